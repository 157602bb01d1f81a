/*
 * Switches and reads the non-blocking mode of descriptors and keeps the list of those to close
 * before an exec. The mode goes through the descriptor layer's own calls, while the list is a
 * plain array without duplicates that close_fds_to_close walks and empties.
 */
#include "io/fd_control.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include "platform/errno_map.h"
#include "runtime/error.h"
#include "io/fd_ioctl.h"
#include "io/fd_ops.h"
#include "io/fd_slots_internal.h"
#include "base/heap.h"

namespace {
typedef int fd_datum;

// The close-on-exec list. Its capacity doubles from 2 and always keeps one
// entry spare after an addition.
fd_datum *fds_to_close;
int num_fds_to_close;
int fds_to_close_size;

void grow_fds_to_close() {
    // Called before an addition, so it asks for two free places: with 1 entry in 2 places it grows
    // to 4, and with 2 entries in 4 it returns unchanged.
    int size = fds_to_close_size;
    while (size < num_fds_to_close + 2) size = size ? size * 2 : 2;
    if (size == fds_to_close_size) return;
    void *grown = dlrealloc(fds_to_close, size * sizeof(fd_datum));
    if (!grown) {
        vesk_fatal_location("fd_control", __LINE__);
        debug_fatal("Out of memory in fd_control::grow_fds_to_close()\n"
                    "Tried to allocate %d fd_datum structs\n",
                    size);
    }
    fds_to_close = static_cast<fd_datum *>(grown);
    fds_to_close_size = size;
}
} // namespace

extern "C" {

int set_nonblocking(int fd, int on) { return debug_fd_ioctl(fd, FIONBIO, &on); }

int query_nonblocking(int fd) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return 0;
    int flags = fcntl(handle, F_GETFL);
    release_fd_slot(fd);
    return flags >= 0 && (flags & O_NONBLOCK);
}

int set_close_on_exec(int fd, int on) {
    if (on) {
        for (int i = 0; i < num_fds_to_close; i++)
            if (fds_to_close[i] == fd) return 0;
        grow_fds_to_close();
        fds_to_close[num_fds_to_close++] = fd;
    } else {
        for (int i = 0; i < num_fds_to_close;) {
            // The index stays put after a removal so that the entry moved in is tested too.
            if (fds_to_close[i] == fd)
                fds_to_close[i] = fds_to_close[--num_fds_to_close];
            else
                i++;
        }
    }
    return 0;
}
}

void close_fds_to_close(void) {
    // A failed close is ignored and the rest are still closed.
    for (int i = 0; i < num_fds_to_close; i++) debug_fd_close(fds_to_close[i]);
    num_fds_to_close = 0;
}
