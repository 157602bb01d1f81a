// Descriptor callback boxes: how a descriptor takes part in an event
// backend. A box is embedded, as its first member, in the record of whoever
// watches the descriptor (a file object, a port, the backend's own wake-up
// box, a compat_cb_box of the plain callback interface), and names the
// backend, the descriptor, the events wanted and the function to call.
//
// A backend files its boxes by descriptor in its active table, or, for a
// box without a descriptor, in its inactive table, where the box's fd is ~i
// for its entry i. Every change of a descriptor's wanted events reaches the
// backend through its update_fd_set_handler. One map per process records
// which backend watches each descriptor.
//
// Everything here runs under the interpreter lock, except wake_up_backend.
// Internal inconsistencies (a backend asked to watch a descriptor that is
// not a socket, a backend without a handler, a table that cannot grow) are
// fatal.
#pragma once

#include <cstddef>

struct object;
struct backend_storage;

// The events of a box; the event sets hold 1 << event.
enum fd_event : int {
    FD_EVENT_READ = 0,
    FD_EVENT_WRITE = 1,
    FD_EVENT_READ_OOB = 2,
    FD_EVENT_WRITE_OOB = 3,
    FD_EVENT_ERROR = 4,
    FD_EVENT_FS = 5,
};
constexpr int NUM_FD_EVENTS = 6;

struct fd_callback_box;
// A result of -1 ends the dispatch of the backend pass.
typedef int fd_box_callback(fd_callback_box *box, int event);

struct fd_callback_box {
    backend_storage *backend; // null while unregistered
    object *ref_obj;          // holds one reference from the box while it wants events; may be null
    fd_callback_box *next;    // in the pending ring of a backend pass; null when not pending
    int fd;                   // negative when the box has no descriptor
    int events;               // wanted
    int revents;              // found in the current pass
    int flags;                // file-system events wanted
    int rflags;               // file-system events found
    fd_box_callback *callback;
};

typedef void update_fd_set_handler_fn(backend_storage *backend, void *data, int fd, int old_events,
                                      int new_events, int flags);

// The box tables of a backend; the backend's record.
struct backend_storage {
    object *backend_obj;            // the object whose storage this is
    fd_callback_box **fd_boxes;     // active table, indexed by fd - fd_boxes_start
    int fd_boxes_start;
    int fd_boxes_size;
    fd_callback_box **inactive_boxes; // free entries chain to the next free entry
    fd_callback_box **free_inactive_box;
    int inactive_boxes_size;
    update_fd_set_handler_fn *update_fd_set_handler;
    void *handler_data;
};

// The plain callback interface's box: its callbacks and their data for read,
// write, read_oob, write_oob and fs_event.
typedef int fd_plain_callback(int fd, void *data);
struct compat_cb_box {
    fd_callback_box box;
    fd_plain_callback *read, *write, *read_oob, *write_oob, *fs_event;
    void *read_data, *write_data, *read_oob_data, *write_oob_data, *fs_event_data;
    int unused;
};

extern "C" {
// The backend watching descriptors that no backend was chosen for; null
// until the event backend exists.
extern backend_storage *default_backend;

// Registers a filled-in box with its backend, announcing its descriptor's
// events; a box that wants events takes a reference to its ref object.
void hook_fd_callback_box(fd_callback_box *box);
// Takes a box out of its backend (nothing when it has none): its events are
// announced as 0 and dropped, with the ref object's reference.
void unhook_fd_callback_box(fd_callback_box *box);
// Changes the wanted events and file-system flags of a registered box.
void set_fd_callback_events(fd_callback_box *box, int events, int flags);
// Moves a box to another backend (null: none).
void change_backend_for_box(fd_callback_box *box, backend_storage *backend);
// Gives a box another descriptor (negative: none); revents and rflags clear.
void change_fd_for_box(fd_callback_box *box, int fd);
// The box filed for a descriptor (fd from 0) or inactive entry ~fd; null
// when there is none.
fd_callback_box *get_fd_callback_box_for_fd(backend_storage *backend, int fd);

// Records the backend watching a descriptor; a box another backend has for
// it moves along (null: it is unhooked, a compat_cb_box freed).
void set_backend_for_fd(int fd, backend_storage *backend);
// The object of the backend watching the descriptor (the default backend's
// for one none was chosen for); null without a default backend.
object *get_backend_obj_for_fd(int fd);
object *get_backend_obj(backend_storage *backend);

// Wakes the default backend (nothing before it exists or has made its
// wake-up pair), whether or not a pass waits: the next wait returns at once
// when none does now. Takes no lock and touches no interpreter state, so a
// signal handler may call it.
void wake_up_backend(void);

// The plain callback interface: a callback per event of a descriptor, kept
// in a compat_cb_box of the descriptor's backend, made by the first setter
// and freed when the last callback is cleared. A query gives 0 for a
// descriptor without such a callback.
void set_read_callback(int fd, fd_plain_callback *callback, void *data);
void set_write_callback(int fd, fd_plain_callback *callback, void *data);
void set_read_oob_callback(int fd, fd_plain_callback *callback, void *data);
void set_write_oob_callback(int fd, fd_plain_callback *callback, void *data);
void set_fs_event_callback(int fd, fd_plain_callback *callback, void *data, int event_mask);
fd_plain_callback *query_read_callback(int fd);
fd_plain_callback *query_write_callback(int fd);
fd_plain_callback *query_read_oob_callback(int fd);
fd_plain_callback *query_write_oob_callback(int fd);
fd_plain_callback *query_fs_event_callback(int fd);
void *query_read_callback_data(int fd);
void *query_write_callback_data(int fd);
void *query_read_oob_callback_data(int fd);
void *query_write_oob_callback_data(int fd);
void *query_fs_event_callback_data(int fd);

// compat_cb_box records in use and their bytes.
void count_memory_in_compat_cb_boxes(size_t *num, size_t *bytes);
}
