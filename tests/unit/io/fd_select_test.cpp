// Waiting on sets of layer descriptors: socket pairs, pipes and TCP
// listeners on 127.0.0.1 and ::1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <netinet/in.h>
#include <vector>

#include "io/fd_ops.h"
#include "io/fd_select.h"
#include "io/fd_socket.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
// Holds the three sets of one wait, emptied on construction. A select call rewrites the sets it is
// given, so a member that was dropped must be added again before the next wait on the same object.
struct Sets {
    debug_fd_set read, write, except;
    Sets() {
        debug_fd_set_zero(&read);
        debug_fd_set_zero(&write);
        debug_fd_set_zero(&except);
    }
};

// Lists the descriptors below count that are in the set, in ascending order. Comparing the whole
// vector shows both that the expected descriptors are present and that no others are.
std::vector<int> members(const debug_fd_set &set, int count) {
    std::vector<int> fds;
    for (int fd = 0; fd < count; fd++)
        if (debug_fd_set_has(&set, fd)) fds.push_back(fd);
    return fds;
}

// A TCP listener on the loopback address of the family, at a port the
// kernel picks, and a socket connecting to it.
struct PendingConnect {
    int listener = -1, client = -1;
    explicit PendingConnect(int family) {
        sockaddr_storage a = {};
        socklen_t length;
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&a);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *in;
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&a);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof *in6;
        }
        auto *address = reinterpret_cast<sockaddr *>(&a);
        listener = debug_fd_socket(family, SOCK_STREAM, 0);
        EXPECT_EQ(debug_fd_bind(listener, address, length), 0);
        EXPECT_EQ(debug_fd_listen(listener, 4), 0);
        // The bind above asked for port 0. This call overwrites the same storage with the port the
        // kernel chose, and the connect below would have no valid target without it.
        EXPECT_EQ(debug_fd_getsockname(listener, address, &length), 0);
        client = debug_fd_socket(family, SOCK_STREAM, 0);
        // Succeeds although nobody calls accept: the kernel completes the handshake into the
        // listen queue, which has room for 4. The connection stays queued there, and that is what
        // makes the listener readable.
        EXPECT_EQ(debug_fd_connect(client, address, length), 0);
    }
    ~PendingConnect() {
        debug_fd_close(client);
        debug_fd_close(listener);
    }
};
} // namespace

TEST(FdSelect, PairWithDataWaiting) {
    int pair[2];
    make_socketpair(pair);
    // Bytes written at pair[1] arrive at pair[0], so pair[0] is readable before the wait starts.
    // The wait has no time limit and this test has no second thread that could end it.
    ASSERT_EQ(debug_fd_write(pair[1], "abc", 3), 3);
    Sets s;
    debug_fd_set_add(&s.read, pair[0]);
    debug_fd_set_add(&s.read, pair[1]);
    debug_fd_set_add(&s.write, pair[1]);
    debug_fd_set_add(&s.except, pair[0]);
    int count = FD_TABLE_SIZE;
    // The 2 are pair[0] in the read set and pair[1] in the write set. pair[1] drops out of the
    // read set because nothing was sent to it.
    EXPECT_EQ(debug_fd_select(count, &s.read, &s.write, &s.except, -1), 2);
    EXPECT_EQ(members(s.read, count), std::vector<int>{pair[0]});
    EXPECT_EQ(members(s.write, count), std::vector<int>{pair[1]});
    EXPECT_TRUE(members(s.except, count).empty());
    debug_fd_close(pair[0]);
    debug_fd_close(pair[1]);
}

TEST(FdSelect, NothingWaitingTimesOutEmpty) {
    int fds[2];
    make_pipe(fds);
    Sets s;
    debug_fd_set_add(&s.read, fds[0]);
    debug_fd_set_add(&s.except, fds[0]);
    // A limit of 0 looks once and returns. The result 0 comes with both given sets emptied, and
    // the write set may be null.
    EXPECT_EQ(debug_fd_select(FD_TABLE_SIZE, &s.read, nullptr, &s.except, 0), 0);
    EXPECT_TRUE(members(s.read, FD_TABLE_SIZE).empty());
    EXPECT_TRUE(members(s.except, FD_TABLE_SIZE).empty());
    // A pipe whose writer is gone is readable: its end.
    debug_fd_close(fds[1]);
    // Needed again because the timed-out call above removed fds[0] from the set.
    debug_fd_set_add(&s.read, fds[0]);
    EXPECT_EQ(debug_fd_select(FD_TABLE_SIZE, &s.read, nullptr, nullptr, 0), 1);
    debug_fd_close(fds[0]);
}

TEST(FdSelect, ClosedDescriptorFailsWithoutWaiting) {
    int pair[2];
    make_socketpair(pair);
    debug_fd_close(pair[1]);
    Sets s;
    debug_fd_set_add(&s.read, pair[0]);
    debug_fd_set_add(&s.read, pair[1]);
    // Without a limit: the call must return at once.
    EXPECT_EQ(debug_fd_select(FD_TABLE_SIZE, &s.read, nullptr, nullptr, -1), -1);
    EXPECT_EQ(err(), VESK_EBADF);
    // A failed call leaves the set as it was, with the closed descriptor still in it. members
    // reports in ascending order, while the pair may have been numbered either way round, hence
    // min and max.
    EXPECT_EQ(members(s.read, FD_TABLE_SIZE), (std::vector<int>{std::min(pair[0], pair[1]), std::max(pair[0], pair[1])}));
    // The slot of the open descriptor was given back: it closes at once.
    EXPECT_EQ(debug_fd_close(pair[0]), 0);
    // A negative count is an argument error of its own, reported even when no set is given.
    EXPECT_EQ(debug_fd_select(-1, nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(err(), VESK_EINVAL);
}

TEST(FdSelect, ListenerWithPendingConnectIsReadable) {
    for (int family : {AF_INET, AF_INET6}) {
        PendingConnect c(family);
        Sets s;
        debug_fd_set_add(&s.read, c.listener);
        // The count is one more than the highest descriptor to look at, so listener + 1 is the
        // smallest that still covers the listener.
        EXPECT_EQ(debug_fd_select(c.listener + 1, &s.read, nullptr, nullptr, -1), 1) << family;
        EXPECT_EQ(members(s.read, c.listener + 1), std::vector<int>{c.listener});
    }
}

TEST(FdSelect, DescriptorsBeyondThe1024OfKernelSets) {
    // Placeholder slots without kernel descriptors push the pair above 1024.
    std::vector<int> fillers;
    while (fillers.size() < 1100) fillers.push_back(wrap(FD_FILE, -1));
    int pair[2];
    make_socketpair(pair);
    // The 1100 fillers hold table slots but no kernel descriptors, so the pair gets a high slot
    // number while its kernel numbers can stay low. Kernel sets cover 0 to 1023 only, so the table
    // number must not be used as an index into one.
    ASSERT_GT(pair[0], 1024);
    ASSERT_EQ(debug_fd_write(pair[0], "x", 1), 1);
    Sets s;
    debug_fd_set_add(&s.read, pair[1]);
    EXPECT_EQ(debug_fd_select(FD_TABLE_SIZE, &s.read, nullptr, nullptr, -1), 1);
    EXPECT_TRUE(debug_fd_set_has(&s.read, pair[1]));
    for (int fd : fillers) {
        fd_kind kind;
        int handle;
        // Fillers have no kernel descriptor to close, so each slot is locked and then handed
        // straight back to the table.
        ASSERT_EQ(lock_fd_slot(fd, &kind, &handle, 1), 0);
        free_fd_slot(fd);
    }
    debug_fd_close(pair[0]);
    debug_fd_close(pair[1]);
}
