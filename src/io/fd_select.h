// Waiting on sets of layer descriptors until one can be read, written or
// has urgent data.
#pragma once

#include <cstdint>

#include "base/global.h"
#include "io/fdlib.h"

// A set of layer descriptors, one bit each; any descriptor of the table
// fits.
struct debug_fd_set {
    uint64_t bits[FD_TABLE_SIZE / 64];
};

extern "C" {
void debug_fd_set_zero(debug_fd_set *set);
// Adds a descriptor; one out of range is ignored.
void debug_fd_set_add(debug_fd_set *set, int fd);
// 1 when the descriptor is in the set, else 0.
int debug_fd_set_has(const debug_fd_set *set, int fd);

// Waits until a descriptor below count in the read set can be read (or is
// at its end), one in the write set can be written, or one in the except
// set has urgent data, or until timeout_us microseconds have passed
// (negative: without limit). The sets may be null. Returns the number of
// ready memberships, each set left holding its ready descriptors only; 0
// when the time ran out, every set then empty. A bad or free descriptor in
// a set gives -1 with EBADF at once, without waiting, the sets as they
// were; a count out of 0 to FD_TABLE_SIZE gives EINVAL. The slots are held
// shared during the wait, so closing one of them waits until it ends.
int debug_fd_select(int count, debug_fd_set *read, debug_fd_set *write, debug_fd_set *except,
                    INT64 timeout_us);
}
