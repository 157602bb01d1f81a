/*
 * Checks the non-blocking mode of descriptors and the list of descriptors marked for closing on
 * exec. The mode is tested by its effect on a read as well as by the query. The list cannot be
 * seen directly, so the tests mark descriptors, flush the list with close_fds_to_close and look at
 * which are still open or which numbers are handed out next.
 */
#include <gtest/gtest.h>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
// A descriptor for nothing in particular, so that slots can be counted.
int new_descriptor() { return wrap(FD_PIPE, dup(STDERR_FILENO)); }

bool is_open(int fd) { return strcmp(debug_fd_info(fd), "NOT OPEN") != 0; }
} // namespace

// A pipe end is an open descriptor of the wrong kind and a negative number is none at all, and the
// two must fail with different errors.
TEST(NonBlocking, OnlySockets) {
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    EXPECT_EQ(set_nonblocking(pipe_fds[0], 1), -1);
    EXPECT_EQ(err(), VESK_ENOTSOCK);
    EXPECT_EQ(set_nonblocking(-1, 1), -1);
    EXPECT_EQ(err(), VESK_EBADF);

    EXPECT_EQ(query_nonblocking(socket_fds[0]), 0);
    EXPECT_EQ(set_nonblocking(socket_fds[0], 1), 0);
    EXPECT_EQ(query_nonblocking(socket_fds[0]), 1);
    char c;
    // The pair is empty, so this read would block forever if the mode had not taken effect.
    EXPECT_EQ(debug_fd_read(socket_fds[0], &c, 1), -1);
    EXPECT_EQ(err(), VESK_EWOULDBLOCK);
    EXPECT_EQ(set_nonblocking(socket_fds[0], 0), 0);
    EXPECT_EQ(query_nonblocking(socket_fds[0]), 0);
    // The query has no error result: a bad descriptor counts as blocking.
    EXPECT_EQ(query_nonblocking(-1), 0);
    for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1]}) debug_fd_close(fd);
}

// The order in which the list closes shows in the free list: the last
// descriptor closed is the next one handed out.
TEST(CloseOnExec, UnmarkingMovesTheLastEntryIntoThePlace) {
    // The test counts on the numbers 3, 4 and 5, so it needs a table that no other test has used.
    in_fresh_process([] {
        bool ok = new_descriptor() == 3 && new_descriptor() == 4 && new_descriptor() == 5;
        for (int fd : {3, 4, 5}) set_close_on_exec(fd, 1);
        set_close_on_exec(3, 0);  // the list is now 5, 4
        close_fds_to_close();
        ok &= is_open(3) && !is_open(4) && !is_open(5);
        // The list closed 5 and then 4, so 4 is handed out first. Had the entries moved down in
        // order, 5 would come first.
        ok &= new_descriptor() == 4 && new_descriptor() == 5;
        return ok;
    });
}

TEST(CloseOnExec, ADescriptorIsListedOnce) {
    int fd = new_descriptor();
    set_close_on_exec(fd, 1);
    set_close_on_exec(fd, 1);
    // One unmarking must undo both markings; a second entry in the list would close the descriptor
    // below.
    set_close_on_exec(fd, 0);
    close_fds_to_close();
    EXPECT_TRUE(is_open(fd));
    debug_fd_close(fd);
}

TEST(CloseOnExec, TheMarkOutlivesTheDescriptorUntilFlushed) {
    int fd = new_descriptor();
    set_close_on_exec(fd, 1);
    debug_fd_close(fd);
    int later = new_descriptor();
    // The mark belongs to the number, so it now hits an unrelated descriptor that was not marked
    // itself.
    ASSERT_EQ(later, fd);
    close_fds_to_close();
    EXPECT_FALSE(is_open(later));
    // The list is empty afterwards.
    int again = new_descriptor();
    close_fds_to_close();
    EXPECT_TRUE(is_open(again));
    debug_fd_close(again);
}

TEST(CloseOnExec, ManyEntries) {
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        fds.push_back(new_descriptor());
        set_close_on_exec(fds.back(), 1);
    }
    close_fds_to_close();
    for (int fd : fds) EXPECT_FALSE(is_open(fd)) << fd;
}
