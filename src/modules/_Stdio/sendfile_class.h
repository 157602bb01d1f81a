// The background copy sendfile: header strings, a range of a source file
// and trailer strings written to a destination file by a farm thread; the
// destination's backend then calls the script's callback with the count
// sent and any extra arguments.
#pragma once

#include <cstdint>
#include <sys/uio.h>

#include "base/global.h"
#include "values/svalue.h"

struct array;
struct callback;
struct fd_storage;
struct object;

struct sendfile_storage;

// One copy. The worker owns what it reads (the descriptors, the pairs, the
// buffer and the strings the pairs point into, through the arrays) until
// it ends; the completion in the destination's backend then releases the
// record. An object destructed meanwhile only lets go of it (owner null),
// so nothing the worker uses is freed under it.
struct sendfile_job {
    sendfile_storage *owner;   // null once the object is destructed
    object *self;              // the sendfile object, held until the completion
    object *from, *to;         // the source (or null) and destination Fds, counted
    fd_storage *from_fd_storage, *to_fd_storage;
    array *headers, *trailers; // unshared arrays of the strings, or null
    int from_fd, to_fd;
    INT64 offset;              // where the range starts; advanced as it is copied
    INT64 len;                 // bytes still to copy; negative: to the source's end
    INT64 sent;                // bytes written
    iovec *pairs;              // header pairs, then trailer pairs; or null
    int header_count, trailer_count;
    char *copy_buffer;         // the transfer buffer when there is a source
    callback *done_entry;      // the completion in the backend, while registered
};

struct sendfile_storage {
    svalue callback;           // the script variable _callback
    svalue args;               // the script variable _args: the extra arguments
    sendfile_job *job;         // from create until the completion
    int started;               // create has run
};

// The transfer buffer's size: the most copied by one call.
constexpr int SENDFILE_CHUNK = 65536;

// The copy, on a farm thread (a sendfile_job); it ends by handing the job
// to the destination's backend.
void sendfile_worker(void *job);
// The completion, a per-pass callback of that backend (its argument the
// job): calls the script's callback unless the object or the callback's
// object is gone, and releases the job. Run before the pass's wait (data is
// the backend), it lowers the pass's wake-up time so the pass does not block.
void sendfile_done(callback *record, void *job, void *data);
// Set on the thread that starts a worker while it does: a farm that cannot
// start a thread runs the worker there, with the interpreter lock held.
extern thread_local sendfile_job *sendfile_starting;

extern "C" {
// Builds the class as the constant sendfile of the program being built.
void init_sendfile_class(void);
}
