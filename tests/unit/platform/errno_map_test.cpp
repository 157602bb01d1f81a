/*
 * Checks how Linux errno values are translated to the system's own numbering and where the result
 * is kept. The second argument of set_errno_from_win32_error tells whether a socket call failed,
 * which changes some numbers: EINTR gives 4 from an ordinary call and 10004 from a socket. The
 * function stores the number for the calling thread and returns the same address as
 * fd_errno_location.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/errno_map.h"

TEST(ErrnoMap, LinuxValuesBecomeTheSystemsNumbers) {
    struct {
        int os_errno;
        int number;         // from any other call
        int socket_number;  // from a call on a socket
    } cases[] = {
        {EPERM, 1, 1},
        {ENOENT, 2, 2},
        {EINTR, 4, 10004},
        {EBADF, 9, 10009},
        {EAGAIN, 11, 10035},
        {EACCES, 13, 10013},
        {EFAULT, 14, 10014},
        {EINVAL, 22, 10022},
        {EMFILE, 24, 10024},
        {EPIPE, 32, 32},
        {ERANGE, 34, 34},
        // Linux numbers these differently from the system.
        {EDEADLK, 36, 36},
        {ENAMETOOLONG, 38, 10063},
        {ENOLCK, 39, 39},
        {ENOSYS, 40, 40},
        {ENOTEMPTY, 41, 10066},
        {EILSEQ, 42, 42},
        {ELOOP, 10062, 10062},
        // Socket errors have the socket numbers from any call.
        {EINPROGRESS, 10036, 10036},
        {ENOTSOCK, 10038, 10038},
        {EOPNOTSUPP, 10045, 10045},
        {ENOTSUP, 10045, 10045},
        {EADDRINUSE, 10048, 10048},
        {ECONNRESET, 10054, 10054},
        {ENOTCONN, 10057, 10057},
        {ETIMEDOUT, 10060, 10060},
        {ECONNREFUSED, 10061, 10061},
        {EDQUOT, 10069, 10069},
        // Values the numbering has no name for.
        {ETXTBSY, 13, 10013},
        {EOVERFLOW, 22, 10022},
        {ENOTBLK, 5, 5},
        {ENOMEDIUM, 5, 5},
        {EPROTO, 5, 5},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.os_errno);
        EXPECT_EQ(*set_errno_from_win32_error(c.os_errno, 0), c.number);
        // Reads the number back through the other accessor, so it was stored and not merely
        // returned. This must come before the socket call below overwrites it.
        EXPECT_EQ(*fd_errno_location(), c.number);
        EXPECT_EQ(*set_errno_from_win32_error(c.os_errno, 1), c.socket_number);
    }
}

TEST(ErrnoMap, EachThreadHasItsOwnNumber) {
    EXPECT_EQ(set_errno_from_win32_error(ENOENT, 0), fd_errno_location());
    int in_thread = 0;
    int *thread_location = nullptr;
    std::thread([&] {
        // Read before the thread sets anything: it must start at 0 although the main thread
        // already holds ENOENT.
        in_thread = *fd_errno_location();
        thread_location = set_errno_from_win32_error(EPIPE, 0);
    }).join();
    EXPECT_EQ(in_thread, 0);
    // The thread has ended, so its address is only compared and never read through.
    EXPECT_NE(thread_location, fd_errno_location());
    EXPECT_EQ(*fd_errno_location(), VESK_ENOENT);
}
