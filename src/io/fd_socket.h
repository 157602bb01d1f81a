// Descriptors for sockets and pipes, the one-to-one socket calls on them,
// and addresses as text.
//
// A call that makes descriptors gives -1 and frees every slot it took when
// the kernel refuses; no free slot gives EMFILE. The socket calls hold the
// socket's slot shared for the length of the system call, so several
// threads may block on one socket; another kind of descriptor gives ENOTSOCK
// (10038), a bad one EBADF. Kernel failures of socket calls report the
// socket numbers (errno_map.h): a non-blocking accept with nothing pending
// gives 10035. No call fails with EINTR: an interrupted call is repeated,
// and an interrupted blocking connect waits for the connection the kernel
// goes on making. Addresses are the kernel's socket addresses.
#pragma once

#include <cstddef>
#include <sys/socket.h>

extern "C" {
// An FD_SOCKET descriptor for a new socket.
int debug_fd_socket(int family, int type, int protocol);
// Accepts a connection on a listening socket into a new FD_SOCKET
// descriptor; address and length may be null.
int debug_fd_accept(int fd, sockaddr *address, socklen_t *length);
// A pipe: fds[0] reads, fds[1] writes; both FD_PIPE.
int debug_fd_pipe(int fds[2]);
// Two connected FD_SOCKET descriptors of a local stream socket pair, which
// both read and write and may each shut one direction down.
int debug_fd_socketpair(int fds[2]);

int debug_fd_bind(int fd, const sockaddr *address, socklen_t length);
int debug_fd_connect(int fd, const sockaddr *address, socklen_t length);
int debug_fd_listen(int fd, int backlog);
int debug_fd_getsockopt(int fd, int level, int option, void *value, socklen_t *length);
int debug_fd_setsockopt(int fd, int level, int option, const void *value, socklen_t length);
ptrdiff_t debug_fd_recv(int fd, void *buf, size_t size, int flags);
ptrdiff_t debug_fd_recvfrom(int fd, void *buf, size_t size, int flags, sockaddr *address, socklen_t *length);
ptrdiff_t debug_fd_send(int fd, const void *data, size_t length, int flags);
ptrdiff_t debug_fd_sendto(int fd, const void *data, size_t length, int flags, const sockaddr *address,
                          socklen_t address_length);
int debug_fd_getsockname(int fd, sockaddr *address, socklen_t *length);
int debug_fd_getpeername(int fd, sockaddr *address, socklen_t *length);
// how: SHUT_RD, SHUT_WR or SHUT_RDWR.
int debug_fd_shutdown(int fd, int how);

// The text of an AF_INET (4 bytes) or AF_INET6 (16 bytes) address into buf:
// dotted decimal, or lower-case hexadecimal groups with the first longest
// run of two or more zero groups written "::" (an IPv4-mapped address ends
// in dotted decimal: "::ffff:127.0.0.1"). Returns buf; null with
// EAFNOSUPPORT (10047) for another family, ENOSPC when size is too small.
const char *debug_fd_inet_ntop(int family, const void *address, char *buf, size_t size);
}
