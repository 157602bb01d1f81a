// Pty ends and their shared records over real pseudo-terminal pairs: the
// end of a controlling end's data, duplicates, and attached processes.
#include <gtest/gtest.h>

#include <string>

#include "io/fd_ops.h"
#include "io/fd_pty.h"
#include "io/fd_pty_record.h"
#include "io/fd_select.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
// What the descriptor has waiting, without blocking: 1 readable, 0 not.
int readable_now(int fd) {
    debug_fd_set set;
    debug_fd_set_zero(&set);
    debug_fd_set_add(&set, fd);
    return debug_fd_select(fd + 1, &set, nullptr, nullptr, 0);
}

std::string read_some(int fd) {
    char buf[100];
    ptrdiff_t n = debug_fd_read(fd, buf, sizeof buf);
    return n < 0 ? "<error " + std::to_string(err()) + ">" : std::string(buf, size_t(n));
}

pty_record *record_of(int fd) {
    lock_fd_table();
    pty_record *record = fd_slot_pty(fd);
    unlock_fd_table();
    return record;
}
} // namespace

TEST(FdPty, ControllingEndReadsToItsEndOnceEveryConsoleDescriptorIsGone) {
    int controlling, console;
    ASSERT_EQ(debug_fd_openpty(&controlling, &console, 0, 0), 0);
    int copy = debug_fd_dup(console);
    int target = debug_fd_dup(console);
    ASSERT_EQ(debug_fd_dup2(console, target), target); // onto a pty end of the same pair
    ASSERT_EQ(debug_fd_write(console, "hi\n", 3), 3);
    EXPECT_EQ(read_some(controlling), "hi\r\n");
    EXPECT_EQ(debug_fd_close(copy), 0);
    EXPECT_EQ(debug_fd_close(console), 0);
    // A duplicate still holds the console end: nothing yet, no end.
    EXPECT_EQ(readable_now(controlling), 0);
    EXPECT_EQ(debug_fd_close(target), 0);
    EXPECT_EQ(readable_now(controlling), 1);
    EXPECT_EQ(read_some(controlling), "");
    EXPECT_EQ(read_some(controlling), "");
    EXPECT_EQ(debug_fd_close(controlling), 0);
}

TEST(FdPty, DuplicatesShareTheRecordUntilTheLastCloses) {
    int controlling, console;
    ASSERT_EQ(debug_fd_openpty(&controlling, &console, 0, 0), 0);
    pty_record *ends[2] = {record_of(controlling), record_of(console)};
    ASSERT_TRUE(ends[0] && ends[1]);
    EXPECT_EQ(ends[0]->peer, ends[1]);
    EXPECT_EQ(ends[1]->peer, ends[0]);
    EXPECT_EQ(ends[0]->controlling, 1);
    EXPECT_EQ(ends[1]->controlling, 0);
    int copy = debug_fd_dup(console);
    EXPECT_EQ(record_of(copy), ends[1]);
    EXPECT_EQ(ends[1]->open_count, 2);
    // dup2 of a pty end onto a socket shares the record too.
    int pair[2];
    make_socketpair(pair);
    ASSERT_EQ(debug_fd_dup2(console, pair[0]), pair[0]);
    EXPECT_STREQ(debug_fd_info(pair[0]), "IS PTY");
    EXPECT_EQ(ends[1]->open_count, 3);
    ASSERT_EQ(debug_fd_dup2(pair[1], pair[0]), pair[0]); // and back to a socket
    EXPECT_EQ(record_of(pair[0]), nullptr);
    EXPECT_EQ(ends[1]->open_count, 2);
    EXPECT_EQ(debug_fd_close(console), 0);
    EXPECT_EQ(ends[0]->peer, ends[1]);
    EXPECT_EQ(debug_fd_close(copy), 0);
    EXPECT_EQ(ends[0]->peer, nullptr); // the console end is gone
    debug_fd_close(controlling);
    debug_fd_close(pair[0]);
    debug_fd_close(pair[1]);
}

TEST(FdPty, ProcessesAttachToTheControllingEndUntilItCloses) {
    int controlling, console;
    ASSERT_EQ(debug_fd_openpty(&controlling, &console, 0, 0), 0);
    pty_process_link first = {}, second = {}, refused = {};
    EXPECT_EQ(pty_attach_process(controlling, &refused), -1); // only a console end attaches
    EXPECT_EQ(err(), VESK_ENOTTY);
    int pair[2];
    make_socketpair(pair);
    EXPECT_EQ(pty_attach_process(pair[0], &refused), -1);
    EXPECT_EQ(err(), VESK_ENOTTY);
    EXPECT_EQ(refused.record, nullptr);
    ASSERT_EQ(pty_attach_process(console, &first), 0);
    ASSERT_EQ(pty_attach_process(console, &second), 0);
    pty_record *record = record_of(controlling);
    EXPECT_EQ(first.record, record);
    EXPECT_EQ(record->attached, &second);
    EXPECT_EQ(second.next, &first);
    pty_detach_process(&second);
    EXPECT_EQ(record->attached, &first);
    EXPECT_EQ(second.record, nullptr);
    // Closing the controlling end detaches the rest; the console end can no
    // longer attach.
    EXPECT_EQ(debug_fd_close(controlling), 0);
    EXPECT_EQ(first.record, nullptr);
    pty_detach_process(&first);
    EXPECT_EQ(pty_attach_process(console, &second), -1);
    debug_fd_close(console);
    debug_fd_close(pair[0]);
    debug_fd_close(pair[1]);
}
