// Copies that spare the caller's buffers: vectored writes from several
// memory ranges, and the kernel's copy from one descriptor into another.
// Each call holds the slots shared for the length of one system call, fails
// as the calls of fd_ops.h fail, and never with EINTR.
#pragma once

#include <cstddef>
#include <sys/uio.h>

extern "C" {
// Writes the ranges in order, as one write: the count written, which may be
// short.
ptrdiff_t debug_fd_writev(int fd, const iovec *ranges, int count);

// The kernel copies at most count bytes from the source's own position,
// which moves past them, into the target: the count copied, 0 at the end
// of the source. A source the kernel cannot copy from (a pipe, a socket)
// gives EINVAL before anything is read.
ptrdiff_t debug_fd_sendfile(int target, int source, size_t count);
}
