// Connected socket pairs: the argument rule and bytes both ways.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "io/fd_ops.h"
#include "io/fd_socket_pairs.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
// Finds the slot the next creation would get by taking it and giving it back at once. The slot
// freed last is handed out first, so the probe does not change the order, and two probes with
// nothing between them agree.
int next_free_descriptor() {
    int fd = wrap(FD_FILE, -1);
    fd_kind kind;
    int handle;
    lock_fd_slot(fd, &kind, &handle, 1);
    free_fd_slot(fd);
    return fd;
}
} // namespace

TEST(SocketPairs, OtherDomainsAndTypesTakeNoSlot) {
    int (*const makers[])(int, int, int, int *) = {loopback_socket_pair, loopback_socket_pair_retry};
    // Each case departs from the accepted AF_UNIX, SOCK_STREAM, 0 in one argument only, so each of
    // the three checks is exercised alone.
    struct Case {
        int domain, type, protocol;
    } cases[] = {{AF_INET, SOCK_STREAM, 0}, {AF_UNIX, SOCK_DGRAM, 0}, {AF_UNIX, SOCK_STREAM, 6}};
    for (auto make : makers) {
        for (const Case &c : cases) {
            int before = next_free_descriptor();
            int pair[2] = {-7, -7};
            EXPECT_EQ(make(c.domain, c.type, c.protocol, pair), -1);
            EXPECT_EQ(err(), VESK_EINVAL);
            // A slot taken and not returned by the refused call would make this probe give a
            // different number.
            EXPECT_EQ(next_free_descriptor(), before);
        }
    }
}

TEST(SocketPairs, BytesGoBothWays) {
    int pair[2];
    ASSERT_EQ(loopback_socket_pair_retry(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_STREQ(debug_fd_info(pair[0]), "IS SOCKET");
    char buf[8];
    ASSERT_EQ(debug_fd_write(pair[0], "ping", 4), 4);
    EXPECT_EQ(debug_fd_read(pair[1], buf, sizeof buf), 4);
    ASSERT_EQ(debug_fd_write(pair[1], "pong!", 5), 5);
    EXPECT_EQ(debug_fd_read(pair[0], buf, sizeof buf), 5);
    // The bytes arrive without a terminator, so the string is built with its length.
    EXPECT_EQ(std::string(buf, 5), "pong!");
    debug_fd_close(pair[0]);
    debug_fd_close(pair[1]);
}
