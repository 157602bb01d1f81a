// The interest set of a SelectBackend: one level-triggered epoll set that
// holds, for every descriptor whose box wants events, the kernel events
// those wants map to (read: IN; read-oob: PRI; write and write-oob: OUT).
// The set changes one descriptor at a time, through the backend's
// update_fd_set_handler, so a wait costs the descriptors that are ready,
// not a walk of every box.
//
// A descriptor the kernel cannot wait on (a regular file, /dev/null) counts
// as ready for everything it wants on every wait. A descriptor closed while
// its box still wants events (closed under the backend) leaves the set
// before its kernel descriptor goes (select_backends_forget_fd, called by
// the descriptor layer), as does one found closed when its interest
// changes; the next wait reports it once on standard error and dispatches
// nothing. Its box stays filed but gets no events until its interest is
// set again.
//
// The sets are guarded by one process-wide mutex, since the descriptor
// layer may close from any thread; everything else runs under the
// interpreter lock.
#pragma once

#include <cstdint>

struct backend_storage;
struct poll_backend;

// What the set knows of one descriptor.
struct select_interest {
    int handle;      // the kernel descriptor registered; -1 when none
    uint32_t events; // the kernel events registered; 0 when not in the set
    uint32_t serial; // changes with every registration, so a late event of an old one is dropped
    uint8_t state;   // a select_interest_state
};

enum select_interest_state : uint8_t {
    INTEREST_NONE = 0,
    INTEREST_IN_SET = 1,       // registered with the kernel
    INTEREST_ALWAYS_READY = 2, // refused by the kernel as always ready
};

struct select_backend_storage {
    poll_backend *backend;
    int epoll_fd;               // -1 once the backend is gone
    int highest;                // the highest descriptor with interest, -1 when none
    select_interest *interest;  // indexed by descriptor
    int interest_size;
    int always_ready;           // descriptors with INTEREST_ALWAYS_READY
    int closed;                 // descriptors closed under the backend, not yet reported
    uint32_t next_serial;
    select_backend_storage *next_set, *prev_set; // every live set, for the close hook
};

// A descriptor found ready by a wait, with the box events found.
struct select_ready {
    int fd;
    int found;
};

extern "C" {
// Makes the set for a backend and installs its update_fd_set_handler.
// Raises "Couldn't create backend event set! errno=%d.\n" when the kernel
// gives no set.
void init_select_backend(select_backend_storage *s, poll_backend *b);
// Closes the set and takes it out of the close hook's reach; the backend's
// boxes may still be unhooked afterwards. exit_poll_backend calls it first.
void exit_select_backend(select_backend_storage *s);

// The update_fd_set_handler of a SelectBackend: brings the descriptor's
// registration in line with the box's wanted events and wakes a wait in
// progress when the box wants an event it did not. A registration the
// kernel refuses for another reason than those above ends the process
// with "Filedescriptor %d (%s) caused fatal error %d in backend.\n".
void select_backend_update_fd_set(backend_storage *b, void *data, int fd, int old_events,
                                  int new_events, int flags);

// Waits at most the microseconds given (negative: without limit), with the
// interpreter lock released, and stores up to room ready descriptors in
// ascending order; returns their number. When descriptors were closed under
// the backend, drops them, writes "Bad filedescriptor to select().\nfd
// closed in another thread?\n" to standard error and returns 0. A bad time
// ends the process with "Invalid timeout to select().\n", any other failure
// of the wait with "Error in backend %d\n".
int select_backend_wait(select_backend_storage *s, int64_t microseconds, select_ready *ready, int room);

// Removes the kernel descriptor of a descriptor from every set before the
// descriptor layer closes or replaces it; a set that still had interest in
// it marks it closed under the backend and wakes its backend. Any thread.
void select_backends_forget_fd(int fd, int handle);
}
