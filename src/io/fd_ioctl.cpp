/*
 * Routes a control request by its number: FIONBIO to the socket mode switch, terminal requests to
 * the window size calls, and the rest to the kernel for sockets. Paths that lock a slot release it
 * before returning, after recording any error.
 */
#include "io/fd_ioctl.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include "io/fd_pty.h"
#include "io/fd_slots_internal.h"
#include "platform/errno_map.h"

namespace {
// FIONBIO's second byte is 'T' too on Linux, so it is tested first.
bool is_terminal_request(unsigned long request) { return (request >> 8 & 0xff) == 'T'; }

int set_socket_blocking_mode(int fd, const int *on) {
    int handle;
    if (lock_socket_slot(fd, &handle, 0)) return -1;
    int result = -1;
    if (!on) {
        fd_fail(VESK_EFAULT);
    } else {
        // The current flags are read first so that only O_NONBLOCK changes and the other status
        // flags survive.
        int flags = fcntl(handle, F_GETFL);
        result = flags < 0 ? -1 : fcntl(handle, F_SETFL, *on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        if (result < 0) fd_fail_os(1);
    }
    release_fd_slot(fd);
    return result < 0 ? -1 : 0;
}

int terminal_request(int fd, unsigned long request, winsize *size) {
    if (request == TIOCGWINSZ || request == TIOCSWINSZ) {
        int rows = 0, columns = 0;
        if (request == TIOCSWINSZ) {
            if (!size) return fd_fail(VESK_EFAULT);
            return debug_fd_set_window_size(fd, size->ws_row, size->ws_col);
        }
        // Runs before the null test, so a bad descriptor is reported ahead of a missing buffer.
        if (debug_fd_get_window_size(fd, &rows, &columns) < 0) return -1;
        if (!size) return fd_fail(VESK_EFAULT);
        *size = {};
        size->ws_row = uint16_t(rows);
        size->ws_col = uint16_t(columns);
        return 0;
    }
    fd_kind kind;
    int handle;
    // The lock serves just to learn the kind, which picks the error number.
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    release_fd_slot(fd);
    return fd_fail(kind == FD_PTY ? VESK_EINVAL : VESK_ENOTTY);
}
} // namespace

extern "C" {

int debug_fd_ioctl(int fd, unsigned long request, void *argument) {
    if (request == FIONBIO) return set_socket_blocking_mode(fd, static_cast<const int *>(argument));
    if (is_terminal_request(request)) return terminal_request(fd, request, static_cast<winsize *>(argument));
    int handle;
    if (lock_socket_slot(fd, &handle, 0)) return -1;
    int result = retry_on_eintr([&] { return ioctl(handle, request, argument); });
    if (result < 0) fd_fail_os(1);
    release_fd_slot(fd);
    return result;
}
}
