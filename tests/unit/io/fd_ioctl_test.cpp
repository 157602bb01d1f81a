// Device control of layer descriptors over real sockets, pipes, files and
// pty pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/ioctl.h>

#include "io/fd_ioctl.h"
#include "io/fd_ops.h"
#include "io/fd_pty.h"
#include "io/fd_socket.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
// A pty pair that closes itself at scope exit, also when a failed ASSERT returns from the test
// early. The constructor uses EXPECT because ASSERT needs a plain return, which a constructor does
// not allow.
struct Pty {
    int controlling = -1, console = -1;
    Pty() { EXPECT_EQ(debug_fd_openpty(&controlling, &console, 0, 0), 0); }
    ~Pty() {
        debug_fd_close(console);
        debug_fd_close(controlling);
    }
};
} // namespace

TEST(FdIoctl, NonBlockingModeOnSocketsOnly) {
    int pair[2], fds[2];
    make_socketpair(pair);
    make_pipe(fds);
    int on = 1;
    // FIONBIO reads the int behind the pointer: non-zero turns non-blocking mode on, zero turns it
    // off.
    EXPECT_EQ(debug_fd_ioctl(pair[0], FIONBIO, &on), 0);
    char c;
    // Nothing has been written yet, so a socket still in blocking mode would hang here instead of
    // failing.
    EXPECT_EQ(debug_fd_read(pair[0], &c, 1), -1);
    EXPECT_EQ(err(), VESK_EWOULDBLOCK);
    EXPECT_EQ(debug_fd_ioctl(fds[0], FIONBIO, &on), -1);
    EXPECT_EQ(err(), VESK_ENOTSOCK);
    on = 0;
    EXPECT_EQ(debug_fd_ioctl(pair[0], FIONBIO, &on), 0);
    // Written before the read, so that the read, blocking again, has a byte to return.
    ASSERT_EQ(debug_fd_write(pair[1], "z", 1), 1);
    EXPECT_EQ(debug_fd_read(pair[0], &c, 1), 1);
    for (int fd : {pair[0], pair[1], fds[0], fds[1]}) debug_fd_close(fd);
}

TEST(FdIoctl, WindowSizeOnBothEnds) {
    Pty p;
    for (int fd : {p.controlling, p.console}) {
        winsize size = {};
        ASSERT_EQ(debug_fd_ioctl(fd, TIOCGWINSZ, &size), 0);
        EXPECT_EQ(size.ws_row, 25);
        EXPECT_EQ(size.ws_col, 80);
    }
    winsize wanted = {};
    wanted.ws_row = 40;
    wanted.ws_col = 132;
    // Set through one end and read through the other: the size belongs to the pair, not to a
    // descriptor.
    ASSERT_EQ(debug_fd_ioctl(p.controlling, TIOCSWINSZ, &wanted), 0);
    winsize got = {};
    ASSERT_EQ(debug_fd_ioctl(p.console, TIOCGWINSZ, &got), 0);
    EXPECT_EQ(got.ws_row, 40);
    EXPECT_EQ(got.ws_col, 132);
}

TEST(FdIoctl, RefusedRequestsLeaveTheDescriptor) {
    Pty p;
    int pair[2], fds[2];
    make_socketpair(pair);
    make_pipe(fds);
    char name[] = "/tmp/vesk-ioctl-XXXXXX";
    int kernel_file = mkstemp(name);
    ASSERT_GE(kernel_file, 0);
    // The name goes at once; the file lives on through its open handle and leaves nothing in /tmp
    // if a later assertion fails.
    unlink(name);
    int file = wrap(FD_FILE, kernel_file);
    winsize size = {};
    // One refused call and the error it must give. The argument points to real storage in all rows
    // but the last, so those errors come from the descriptor or the request.
    struct Case {
        int fd;
        unsigned long request;
        void *argument;
        int error;
    } cases[] = {
        {pair[0], TIOCGWINSZ, &size, VESK_ENOTTY}, // terminal requests off a pty
        {fds[0], TIOCSWINSZ, &size, VESK_ENOTTY},
        {file, TIOCGWINSZ, &size, VESK_ENOTTY},
        {p.controlling, TCGETS, &size, VESK_EINVAL}, // another terminal request on a pty
        {fds[1], SIOCATMARK, &size, VESK_ENOTSOCK},  // a socket request off a socket
        {p.console, FIONBIO, &size, VESK_ENOTSOCK},
        {-1, TIOCGWINSZ, &size, VESK_EBADF},
        {FD_TABLE_SIZE - 1, FIONBIO, &size, VESK_EBADF},
        {pair[0], FIONBIO, nullptr, VESK_EFAULT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(debug_fd_ioctl(c.fd, c.request, c.argument), -1) << c.fd << " " << c.request;
        EXPECT_EQ(err(), c.error) << c.fd << " " << c.request;
    }
    // Another request on a socket reaches the kernel.
    int tcp = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    // Starts at -1 so that the 0 below shows the call stored a result.
    int at_mark = -1;
    EXPECT_EQ(debug_fd_ioctl(tcp, SIOCATMARK, &at_mark), 0);
    EXPECT_EQ(at_mark, 0);
    debug_fd_close(tcp);
    // The refusals must not have harmed the descriptors: data still crosses the socket pair, and
    // the closes below succeed.
    ASSERT_EQ(debug_fd_write(pair[1], "ok", 2), 2);
    char buf[2];
    EXPECT_EQ(debug_fd_read(pair[0], buf, 2), 2);
    for (int fd : {pair[0], pair[1], fds[0], fds[1], file}) EXPECT_EQ(debug_fd_close(fd), 0);
}
