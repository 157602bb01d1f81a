/*
 * Moves data through descriptors, pinning the slots involved and letting the kind of the
 * descriptor written to choose between socket and ordinary error numbers.
 */
#include "io/fd_transfer.h"

#include <sys/sendfile.h>

#include "io/fd_slots_internal.h"
#include "platform/errno_map.h"

extern "C" {

ptrdiff_t debug_fd_writev(int fd, const iovec *ranges, int count) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    ptrdiff_t written = retry_on_eintr([&] { return writev(handle, ranges, count); });
    if (written < 0) fd_fail_os(kind == FD_SOCKET);
    release_fd_slot(fd);
    return written;
}

ptrdiff_t debug_fd_sendfile(int target, int source, size_t count) {
    fd_kind target_kind, source_kind;
    int target_handle, source_handle;
    if (lock_fd_slot(target, &target_kind, &target_handle, 0)) return -1;
    // Shared holds add up, so one descriptor given twice goes from busy 0 to 2 and does not wait
    // for itself. On failure the first hold must be undone, or a later close of the target would
    // wait for ever.
    if (lock_fd_slot(source, &source_kind, &source_handle, 0)) {
        release_fd_slot(target);
        return -1;
    }
    ptrdiff_t copied = -1;
    if (source_kind != FD_FILE) fd_fail(VESK_EINVAL);
    else if ((copied = retry_on_eintr([&] { return sendfile(target_handle, source_handle, nullptr, count); })) < 0)
        fd_fail_os(target_kind == FD_SOCKET);
    release_fd_slot(source);
    release_fd_slot(target);
    return copied;
}
}
