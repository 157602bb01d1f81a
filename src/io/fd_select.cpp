/*
 * Implements select over ppoll. The members of the three sets are gathered into one poll entry per
 * descriptor, with its slot held through the wait, and the results are written back as set bits.
 * The sets are changed only after a successful wait, so errors leave them as they were. Every path
 * after the allocations passes the same cleanup, which releases just the slots that were taken.
 */
#include "io/fd_select.h"

#include <cstring>
#include <ctime>
#include <poll.h>

#include "base/heap.h"
#include "io/fd_slots_internal.h"
#include "platform/errno_map.h"

namespace {
// What select counts as ready for each set.
constexpr short readable = POLLIN | POLLHUP | POLLERR, writable = POLLOUT | POLLERR, urgent = POLLPRI;

bool member(const debug_fd_set *set, int fd) { return set && debug_fd_set_has(set, fd); }

short wanted_events(int fd, const debug_fd_set *read, const debug_fd_set *write, const debug_fd_set *except) {
    return short((member(read, fd) ? POLLIN : 0) | (member(write, fd) ? POLLOUT : 0) |
                 (member(except, fd) ? POLLPRI : 0));
}

// The monotonic clock is used so that changes to the system time cannot stretch or shorten a wait.
INT64 now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return INT64(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// ppoll until it is not interrupted, going on with the time left.
int wait_for_events(pollfd *polls, int n, INT64 timeout_us) {
    INT64 deadline = timeout_us < 0 ? 0 : now_us() + timeout_us;
    for (;;) {
        timespec left = {}, *limit = nullptr;
        if (timeout_us >= 0) {
            // Recomputed on each round: with a timeout of 5000000, a signal after two seconds
            // leaves about 3000000. A deadline already past becomes 0, which makes ppoll check
            // once without blocking.
            INT64 us = deadline - now_us();
            if (us < 0) us = 0;
            left.tv_sec = time_t(us / 1000000);
            left.tv_nsec = long(us % 1000000) * 1000;
            // A limit left null makes ppoll wait without end.
            limit = &left;
        }
        int ready = ppoll(polls, nfds_t(n), limit, nullptr);
        if (ready >= 0 || errno != EINTR) return ready;
    }
}

// Clears only descriptors below count; bits from count upwards keep their value.
void clear_below(debug_fd_set *set, int count) {
    if (!set) return;
    for (int fd = 0; fd < count; fd++) set->bits[fd / 64] &= ~(uint64_t(1) << (fd % 64));
}

// Puts the descriptor back into the set when it asked for the event and
// got one that counts for it; 1 then, else 0.
int mark_ready(debug_fd_set *set, int fd, const pollfd &p, short asked, short counted) {
    // The asked test is needed because poll reports POLLHUP and POLLERR unrequested. Without it, a
    // descriptor only in the write set would be added to the read set on a hangup.
    if (!(p.events & asked) || !(p.revents & counted)) return 0;
    debug_fd_set_add(set, fd);
    return 1;
}
} // namespace

extern "C" {

void debug_fd_set_zero(debug_fd_set *set) { memset(set, 0, sizeof *set); }

void debug_fd_set_add(debug_fd_set *set, int fd) {
    // Descriptor 70 is bit 6 of word 1.
    if (fd >= 0 && fd < FD_TABLE_SIZE) set->bits[fd / 64] |= uint64_t(1) << (fd % 64);
}

int debug_fd_set_has(const debug_fd_set *set, int fd) {
    return fd >= 0 && fd < FD_TABLE_SIZE && (set->bits[fd / 64] >> (fd % 64) & 1);
}

int debug_fd_select(int count, debug_fd_set *read, debug_fd_set *write, debug_fd_set *except,
                    INT64 timeout_us) {
    if (count < 0 || count > FD_TABLE_SIZE) return fd_fail(VESK_EINVAL);
    int n = 0;
    for (int fd = 0; fd < count; fd++)
        if (wanted_events(fd, read, write, except)) n++;
    // At least one element is requested, so that null can only mean memory ran out, even with
    // empty sets.
    pollfd *polls = static_cast<pollfd *>(dlmalloc(sizeof(pollfd) * size_t(n ? n : 1)));
    int *fds = static_cast<int *>(dlmalloc(sizeof(int) * size_t(n ? n : 1)));
    if (!polls || !fds) {
        dlfree(polls);
        dlfree(fds);
        return fd_fail(VESK_ENOMEM);
    }
    int held = 0, result = 0;
    // The bound on held keeps the second pass within the arrays sized by the first.
    for (int fd = 0; fd < count && held < n; fd++) {
        short events = wanted_events(fd, read, write, except);
        if (!events) continue;
        fd_kind kind;
        int handle;
        if (lock_fd_slot(fd, &kind, &handle, 0)) {
            result = -1;
            // held counts only the slots taken so far, and those are what the cleanup releases.
            break;
        }
        polls[held] = {handle, events, 0};
        fds[held++] = fd;
    }
    if (result == 0) {
        result = wait_for_events(polls, held, timeout_us);
        if (result < 0) fd_fail_os();
        // POLLNVAL means the kernel does not know the handle. The failure makes result negative,
        // which also ends the loop.
        for (int i = 0; result >= 0 && i < held; i++)
            if (polls[i].revents & POLLNVAL) result = fd_fail(VESK_EBADF);
    }
    // A timeout comes through here too: the sets are cleared and nothing is put back.
    if (result >= 0) {
        clear_below(read, count);
        clear_below(write, count);
        clear_below(except, count);
        // ppoll counted descriptors, but the result counts memberships: one descriptor ready for
        // both reading and writing adds 2.
        result = 0;
        for (int i = 0; i < held; i++) {
            result += mark_ready(read, fds[i], polls[i], POLLIN, readable);
            result += mark_ready(write, fds[i], polls[i], POLLOUT, writable);
            result += mark_ready(except, fds[i], polls[i], POLLPRI, urgent);
        }
    }
    for (int i = 0; i < held; i++) release_fd_slot(fds[i]);
    dlfree(polls);
    dlfree(fds);
    return result;
}
}
