// The copy of a sendfile on its farm thread, without the interpreter lock:
// headers, the source's range and trailers written to the destination,
// then the job handed to the destination's backend.
#include <climits>

#include "io/backend.h"
#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_transfer.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/sendfile_class.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "threads/threads.h"

thread_local sendfile_job *sendfile_starting = nullptr;

namespace {

// Writes the pairs in order (consuming them) until they are written, a
// write fails or makes no progress: the count written.
INT64 write_pairs(int fd, iovec *pairs, int count) {
    INT64 total = 0;
    while (count > 0) {
        ptrdiff_t w = debug_fd_writev(fd, pairs, count < IOV_MAX ? count : IOV_MAX);
        if (w <= 0) break;
        total += w;
        size_t left = size_t(w);
        while (count > 0 && left >= pairs->iov_len) {
            left -= pairs->iov_len;
            pairs++;
            count--;
        }
        if (count > 0) {
            pairs->iov_base = static_cast<char *>(pairs->iov_base) + left;
            pairs->iov_len -= left;
        }
    }
    return total;
}

// The bytes of the next step: a chunk, or what is left of the range.
size_t chunk_of(const sendfile_job *j) {
    return j->len >= 0 && j->len < SENDFILE_CHUNK ? size_t(j->len) : size_t(SENDFILE_CHUNK);
}

// Copies through the buffer until the range or the source ends or a read
// or write fails.
void copy_by_reading(sendfile_job *j) {
    while (j->len != 0) {
        ptrdiff_t n = debug_fd_read(j->from_fd, j->copy_buffer, chunk_of(j));
        if (n <= 0) return;
        j->len -= n;
        j->offset += n;
        for (ptrdiff_t done = 0; done < n;) {
            ptrdiff_t w = debug_fd_write(j->to_fd, j->copy_buffer + done, size_t(n - done));
            if (w <= 0) return;
            done += w;
            j->sent += w;
        }
    }
}

// Copies the range; the kernel copies from a file, anything else goes
// through the buffer.
void copy_range(sendfile_job *j) {
    debug_fd_lseek(j->from_fd, j->offset, 0);
    while (j->len != 0) {
        ptrdiff_t n = debug_fd_sendfile(j->to_fd, j->from_fd, chunk_of(j));
        if (n < 0 && *fd_errno_location() == VESK_EINVAL) {
            copy_by_reading(j);
            return;
        }
        if (n <= 0) return;
        j->len -= n;
        j->offset += n;
        j->sent += n;
    }
}

// The close lock of a file still in use is lifted; a file destructed
// during the copy has its descriptor closed here.
void release_file(object *o, fd_storage *s) {
    if (o->prog) {
        s->flags &= uint16_t(~FILE_LOCK_FD);
        return;
    }
    if (s->box.fd < 0) return;
    debug_fd_close(s->box.fd);
    change_fd_for_box(&s->box, -1);
}

} // namespace

void sendfile_worker(void *arg) {
    sendfile_job *j = static_cast<sendfile_job *>(arg);
    set_nonblocking(j->to_fd, 0);
    if (j->from && j->len != 0) {
        j->sent += write_pairs(j->to_fd, j->pairs, j->header_count);
        copy_range(j);
        j->sent += write_pairs(j->to_fd, j->pairs ? j->pairs + j->header_count : nullptr, j->trailer_count);
    } else {
        j->sent += write_pairs(j->to_fd, j->pairs, j->header_count + j->trailer_count);
    }

    bool lock_held = sendfile_starting == j;
    if (!lock_held) vesk_low_lock_interpreter();
    if (j->from) release_file(j->from, j->from_fd_storage);
    release_file(j->to, j->to_fd_storage);
    backend_storage *b = j->to_fd_storage->box.backend ? j->to_fd_storage->box.backend : default_backend;
    if (b) {
        j->done_entry = backend_debug_add_backend_callback(b, sendfile_done, j, nullptr);
        backend_lower_timeout(b, 0, 0);
        backend_wake_up_backend(b);
    }
    num_threads--;
    if (!lock_held) vesk_unlock_interpreter();
}
