// Calls on an open descriptor of the descriptor layer: close, read, write,
// seek, truncate, whole-file locks and duplication.
//
// Each call holds the descriptor's slot (shared unless stated) for the
// length of one system call and returns -1 with the calling thread's error
// number set on failure: EBADF for a bad or free descriptor, EOPNOTSUPP for
// an operation the descriptor's kind does not support, the system's number
// of the kernel's error otherwise (the socket numbers for calls on
// sockets). A call interrupted by a signal is repeated, so none fails with
// EINTR. Calls on one descriptor from several threads run at the same time.
#pragma once

#include <cstddef>

#include "base/global.h"

// Flags of debug_fd_flock.
constexpr int FD_LOCK_SHARED = 1;
constexpr int FD_LOCK_EXCLUSIVE = 2;
constexpr int FD_LOCK_UNLOCK = 4;
constexpr int FD_LOCK_NOWAIT = 8;

extern "C" {
// Takes the descriptor exclusively (waiting until every running call on it
// has returned), closes its object and frees the slot, which becomes the
// next one handed out. A failing close gives -1; the slot is free all the
// same.
int debug_fd_close(int fd);

// Reads at most size bytes: the count, 0 at the end of the data (a pipe
// whose writers are gone, a socket closed by its peer), -1 on error. A pipe
// or terminal returns what is waiting, blocking for at least one byte. A
// size of 0 reads nothing and returns 0 (a socket still receives).
ptrdiff_t debug_fd_read(int fd, void *buf, size_t size);

// Waits at most the milliseconds given (negative: without limit) until the
// descriptor has data to read, or its end: 1 then, 0 when the time ran out.
int debug_fd_wait_readable(int fd, int milliseconds);

// Writes the bytes and returns the count written, which may be short.
// A pipe or socket without a reader fails with EPIPE.
ptrdiff_t debug_fd_write(int fd, const void *data, size_t length);

// Files only: moves the position (whence 0, 1, 2: from the start, the
// current position, the end; any other gives EINVAL) and returns the new
// one.
INT64 debug_fd_lseek(int fd, INT64 offset, int whence);

// Files only: sets the file's length; a position beyond the new end moves
// to the end, any other stays.
int debug_fd_ftruncate(int fd, INT64 length);

// Files only: a whole-file lock belonging to the open file, so shared by
// its duplicates and released when the last of them is closed. Flags:
// FD_LOCK_UNLOCK releases it; otherwise an exclusive lock with
// FD_LOCK_EXCLUSIVE, else a shared one, waiting for it unless
// FD_LOCK_NOWAIT is set, in which case a lock held through another open
// file fails at once with EACCES. Works on descriptors open for reading
// only as well as for writing.
int debug_fd_flock(int fd, int flags);

// A new descriptor of the same kind for the same object; EMFILE when the
// table is full (nothing is duplicated then).
int debug_fd_dup(int fd);

// Makes target refer to fd's object, closing what target held after
// waiting until nobody uses it; returns target. fd equal to target or a
// target out of range gives EINVAL.
int debug_fd_dup2(int fd, int target);
}
