// Non-blocking mode of sockets and the system's close-on-exec list.
//
// Every kernel descriptor of the layer is close-on-exec already; the list
// records which descriptors file objects asked to have closed before the
// process image is replaced, including the standard streams, which the
// kernel keeps open across an exec. It is used under the interpreter lock.
#pragma once

extern "C" {
// Switches a socket to non-blocking mode (on non-zero) or back; a read on a
// non-blocking socket with nothing waiting then fails with EWOULDBLOCK.
// 0, or -1 with ENOTSOCK for another kind, EBADF for a bad descriptor.
int set_nonblocking(int fd, int on);

// 1 when the descriptor is in non-blocking mode, else 0 (also for a bad
// descriptor, with EBADF).
int query_nonblocking(int fd);

// With on non-zero, adds the descriptor to the close-on-exec list unless it
// is there; with on zero, removes it (its place taken by the last entry).
// Returns 0. Closing a descriptor does not take it off the list, so a later
// descriptor with the same number is marked too.
int set_close_on_exec(int fd, int on);
}

// Closes every descriptor on the list, in list order, and empties the list.
void close_fds_to_close(void);
