/*
 * Carries out the basic descriptor operations on the layer's slots. Each one locks the slot to get
 * its kind and kernel handle, makes the system call, records an error while the slot is still
 * held, and then releases it. Closing frees the slot instead, and duplicating fills a second slot
 * before releasing that one.
 */
#include "io/fd_ops.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/errno_map.h"
#include "io/fd_slots_internal.h"

namespace {
// A duplicate of a kernel descriptor, close-on-exec and above the standard
// streams.
int duplicate_handle(int handle) { return fcntl(handle, F_DUPFD_CLOEXEC, 3); }

// The flock(2) operation of the layer's lock flags.
int lock_operation(int flags) {
    // Unlock overrides the other flags, and without the exclusive flag the lock is shared.
    // Exclusive with no-wait gives LOCK_EX | LOCK_NB.
    if (flags & FD_LOCK_UNLOCK) return LOCK_UN;
    return (flags & FD_LOCK_EXCLUSIVE ? LOCK_EX : LOCK_SH) | (flags & FD_LOCK_NOWAIT ? LOCK_NB : 0);
}
} // namespace

extern "C" {

int debug_fd_close(int fd) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 1)) return -1;
    // Closed before the slot is freed, so that a creation that reuses the
    // slot never sees the old object.
    int result = close_fd_handle(fd, kind, handle);
    // Done even when the close reported an error, so the number becomes free either way.
    free_fd_slot(fd);
    return result;
}

ptrdiff_t debug_fd_read(int fd, void *buf, size_t size) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    // Stays 0 for a zero-size read of anything but a socket, which then makes no system call.
    ptrdiff_t count = 0;
    if (kind == FD_SOCKET)
        count = retry_on_eintr([&] { return recv(handle, buf, size, 0); });
    else if (size)
        count = retry_on_eintr([&] { return read(handle, buf, size); });
    // A pty end reads EIO once no descriptor of its other end is open
    // anywhere: that is the end of its data.
    if (count < 0 && kind == FD_PTY && errno == EIO) count = 0;
    if (count < 0) fd_fail_os(kind == FD_SOCKET);
    release_fd_slot(fd);
    return count;
}

int debug_fd_wait_readable(int fd, int milliseconds) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    pollfd p = {handle, POLLIN, 0};
    int ready = retry_on_eintr([&] { return poll(&p, 1, milliseconds); });
    if (ready < 0) fd_fail_os(kind == FD_SOCKET);
    release_fd_slot(fd);
    // Gives 1 when poll reports anything, including a hang-up or error on the descriptor, and 0
    // when the time runs out.
    return ready < 0 ? -1 : ready > 0;
}

ptrdiff_t debug_fd_write(int fd, const void *data, size_t length) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    // May come back smaller than length; the rest is not retried here, so the caller must continue
    // from the count.
    ptrdiff_t count;
    if (kind == FD_SOCKET)
        count = retry_on_eintr([&] { return send(handle, data, length, 0); });
    else
        count = retry_on_eintr([&] { return write(handle, data, length); });
    if (count < 0) fd_fail_os(kind == FD_SOCKET);
    release_fd_slot(fd);
    return count;
}

INT64 debug_fd_lseek(int fd, INT64 offset, int whence) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    // Stays -1 when either check below rejects the call.
    INT64 position = -1;
    if (kind != FD_FILE)
        fd_fail(VESK_EOPNOTSUPP);
    else if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        fd_fail(VESK_EINVAL);  // Linux's further kinds of seek are not the layer's
    else if ((position = lseek(handle, offset, whence)) < 0)
        fd_fail_os();
    release_fd_slot(fd);
    return position;
}

int debug_fd_ftruncate(int fd, INT64 length) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    int result = -1;
    // The offset is read before the cut and pulled back if it would lie past the new end: at 100
    // with length 40 it moves to 40, while at 10 it stays. Otherwise a later write would leave a
    // gap of zeros.
    INT64 position = 0;
    if (kind != FD_FILE)
        fd_fail(VESK_EOPNOTSUPP);
    else if ((position = lseek(handle, 0, SEEK_CUR)) < 0 ||
             retry_on_eintr([&] { return ftruncate(handle, length); }) < 0 ||
             (position > length && lseek(handle, length, SEEK_SET) < 0))
        fd_fail_os();
    else
        result = 0;
    release_fd_slot(fd);
    return result;
}

int debug_fd_flock(int fd, int flags) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    int result = -1;
    if (kind != FD_FILE)
        fd_fail(VESK_EOPNOTSUPP);
    else if (retry_on_eintr([&] { return flock(handle, lock_operation(flags)); }) == 0)
        result = 0;
    else if (errno == EWOULDBLOCK)
        fd_fail(VESK_EACCES);  // a lock held elsewhere: the numbering's lock violation
    else
        fd_fail_os();
    release_fd_slot(fd);
    return result;
}

int debug_fd_dup(int fd) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    // Reserved with handle -1 before the kernel copy is made, so a full table fails without a
    // kernel descriptor to clean up.
    int copy_fd = alloc_fd_slot(kind, -1);
    if (copy_fd < 0) {
        release_fd_slot(fd);
        return -1;
    }
    int copy = duplicate_handle(handle);
    if (copy < 0) fd_fail_os(kind == FD_SOCKET);
    // Taken while the source slot is still locked, so a close of the source cannot drop the record
    // before the copy shares it.
    pty_record *record = copy < 0 ? nullptr : hold_pty_record(fd);
    release_fd_slot(fd);
    if (copy < 0) {
        free_fd_slot(copy_fd);
        return -1;
    }
    // The new slot is released only after its handle and pty record are in place.
    set_fd_slot_handle(copy_fd, copy);
    share_pty_record(copy_fd, record);
    release_fd_slot(copy_fd);
    return copy_fd;
}

int debug_fd_dup2(int fd, int target) {
    // Equal numbers are an error here, unlike POSIX dup2, which returns the descriptor unchanged.
    if (fd == target || target < 0 || target >= FD_TABLE_SIZE) return fd_fail(VESK_EINVAL);
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    // Copied before the target is touched, so a failure here leaves the target as it was.
    int copy = duplicate_handle(handle);
    if (copy < 0) fd_fail_os(kind == FD_SOCKET);
    pty_record *record = copy < 0 ? nullptr : hold_pty_record(fd);
    release_fd_slot(fd);
    if (copy < 0) return -1;
    if (replace_fd_slot(kind, target, copy) < 0) {
        // The target slot did not take over the copy, so both the kernel descriptor and the held
        // record must be given up here.
        close(copy);
        release_pty_record(record);
        return -1;
    }
    share_pty_record(target, record);
    release_fd_slot(target);
    return target;
}
}
