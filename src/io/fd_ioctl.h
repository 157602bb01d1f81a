// Device control of layer descriptors: non-blocking mode of sockets, the
// window size of pseudo-terminal ends, and other requests on sockets.
#pragma once

extern "C" {
// FIONBIO (argument: an int, non-zero for non-blocking): switches a socket's
// mode; another kind gives ENOTSOCK. A terminal request (second byte 'T'):
// TIOCGWINSZ and TIOCSWINSZ (argument: a struct winsize, rows and columns
// used, pixel sizes reported as 0) on a pty end; another kind gives ENOTTY,
// another terminal request on a pty end EINVAL. Any other request goes to
// the kernel for a socket and gives ENOTSOCK for other kinds. 0 or the
// kernel's result, -1 with the error number (EBADF for a bad descriptor).
int debug_fd_ioctl(int fd, unsigned long request, void *argument);
}
