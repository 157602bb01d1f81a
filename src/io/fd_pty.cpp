/*
 * Builds a pseudo-terminal pair from three resources per end: a record, a table slot and a kernel
 * descriptor. Records and slots are obtained first and the kernel ends last, so each failure
 * undoes just what was made before it. Once everything exists, each slot gets its handle and
 * record before it is released. The window-size calls go through on_pty, which holds the slot and
 * checks its kind around one ioctl.
 */
#include "io/fd_pty.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "io/fd_slots_internal.h"
#include "platform/errno_map.h"

namespace {
// Opens the two kernel ends; -1 with errno on failure, nothing left open.
int open_pair(int handles[2]) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    char name[128];
    // The console end can be opened only after grantpt and unlockpt. ptsname_r is compared with
    // zero because it reports failure as a nonzero value, not as -1.
    if (grantpt(master) < 0 || unlockpt(master) < 0 || ptsname_r(master, name, sizeof name) != 0) {
        // close may overwrite errno, which the caller still has to report.
        int saved = errno;
        close(master);
        errno = saved;
        return -1;
    }
    int console = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console < 0) {
        int saved = errno;
        close(master);
        errno = saved;
        return -1;
    }
    handles[0] = master;
    handles[1] = console;
    return 0;
}

// Runs a window-size request on a pseudo-terminal end.
template <typename Request> int on_pty(int fd, Request request) {
    fd_kind kind;
    int handle;
    // Holding the slot keeps the handle from being closed while the request runs.
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    int result = -1;
    if (kind != FD_PTY) fd_fail(VESK_ENOTTY);
    else if ((result = request(handle)) < 0) fd_fail_os();
    release_fd_slot(fd);
    return result < 0 ? -1 : 0;
}
} // namespace

extern "C" {

int debug_fd_openpty(int *controlling, int *console, int rows, int columns) {
    pty_record *records[2];
    if (new_pty_records(records) < 0) return -1;
    int fds[2];
    for (int i = 0; i < 2; i++) {
        fds[i] = alloc_fd_slot(FD_PTY, -1);
        if (fds[i] < 0) {
            // When the second slot fails, i is 1 and the first must be given back; when the first
            // fails, there is none to free.
            if (i) free_fd_slot(fds[0]);
            release_pty_record(records[0]);
            release_pty_record(records[1]);
            return -1;
        }
    }
    int handles[2];
    if (open_pair(handles) < 0) {
        fd_fail_os();
        free_fd_slot(fds[0]);
        free_fd_slot(fds[1]);
        release_pty_record(records[0]);
        release_pty_record(records[1]);
        return -1;
    }
    winsize size = {};
    // The defaults apply only when both values are 0: 0 by 0 gives 25 by 80, but 40 by 0 stays 40
    // by 0.
    size.ws_row = uint16_t(rows || columns ? rows : 25);
    size.ws_col = uint16_t(rows || columns ? columns : 80);
    // Set before either descriptor is handed out, so its first user finds the size in place.
    ioctl(handles[0], TIOCSWINSZ, &size);
    for (int i = 0; i < 2; i++) {
        set_fd_slot_handle(fds[i], handles[i]);
        share_pty_record(fds[i], records[i]);
        release_fd_slot(fds[i]);
    }
    *controlling = fds[0];
    *console = fds[1];
    return 0;
}

int debug_fd_get_window_size(int fd, int *rows, int *columns) {
    return on_pty(fd, [&](int handle) {
        // Zeroed because the fields are copied out even when the ioctl fails; the caller then gets
        // 0 by 0.
        winsize size = {};
        int result = ioctl(handle, TIOCGWINSZ, &size);
        *rows = size.ws_row;
        *columns = size.ws_col;
        return result;
    });
}

int debug_fd_set_window_size(int fd, int rows, int columns) {
    return on_pty(fd, [&](int handle) {
        winsize size = {};
        // Only the low 16 bits are kept, so 65560 becomes 24.
        size.ws_row = uint16_t(rows);
        size.ws_col = uint16_t(columns);
        return ioctl(handle, TIOCSWINSZ, &size);
    });
}
}
