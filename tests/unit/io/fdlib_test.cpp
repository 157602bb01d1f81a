/*
 * Exercises the descriptor table: which slot a new descriptor gets, what a slot reports about its
 * kind, how dup, dup2 and close move slots and the kernel descriptors behind them, and which error
 * numbers misuse gives. A descriptor here is a slot number, and handle_of gives the kernel
 * descriptor stored in it. Tests that need exact slot numbers, a full table or altered standard
 * streams run through in_fresh_process, whose body returns one bool, so they collect their checks
 * in ok. The last test uses two threads to show how close and a running read share a slot.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_paths.h"
#include "io/fd_stat.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
class TableTest : public TempDirTest {
  protected:
    // Opens the named file in the test's temporary directory for reading and writing, creating it
    // if needed. The result is a slot number, or -1 when no slot is free.
    int open_new(const std::string &name) {
        std::string p = path(name);
        return debug_fd_open(p.data(), p.size(), FD_OPEN_READ | FD_OPEN_WRITE | FD_OPEN_CREATE, 0666);
    }
};

// Takes kernel descriptors, not slots. An inode number is unique only within its device, so both
// must match; a failed fstat counts as not the same.
bool same_file(int kernel_a, int kernel_b) {
    struct stat a, b;
    return fstat(kernel_a, &a) == 0 && fstat(kernel_b, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Recognises the null device by its Linux device number, major 1 and minor 3, so it works on a
// descriptor whose path is unknown.
bool is_dev_null(int kernel_fd) {
    struct stat st;
    return fstat(kernel_fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}
} // namespace

TEST_F(TableTest, CreationsTakeTheMostRecentlyFreedSlotFirst) {
    in_fresh_process([&] {
        bool ok = true;
        // Slots 0 to 2 belong to the standard streams, so the first file gets 3 and the sixth gets
        // 8.
        for (int expected = 3; expected <= 8; expected++)
            ok &= open_new("f" + std::to_string(expected)) == expected;
        ok &= debug_fd_close(7) == 0 && debug_fd_close(5) == 0;
        // 7 was closed first and 5 last, so 5 comes back before 7. Once both are used again, the
        // next is 9, the lowest never used.
        ok &= open_new("a") == 5 && open_new("b") == 7 && open_new("c") == 9;
        return ok;
    });
}

TEST_F(TableTest, InfoNamesRangeAndKind) {
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    // The slot gets a duplicate, so closing it leaves the process's own stderr open.
    int pty = wrap(FD_PTY, dup(STDERR_FILENO));
    int file = open_new("f");
    // The numbers sit on the edges of the range: -1 is just below it, FD_TABLE_SIZE is the first
    // above it, and FD_TABLE_SIZE - 1 is the last valid slot, which is merely free.
    struct {
        int fd;
        const char *info;
    } cases[] = {
        {-1, "BAD"},
        {INT_MIN, "BAD"},
        {FD_TABLE_SIZE, "OUT OF RANGE"},
        {INT_MAX, "OUT OF RANGE"},
        {FD_TABLE_SIZE - 1, "NOT OPEN"},
        {file, "IS FILE"},
        {socket_fds[0], "IS SOCKET"},
        {pipe_fds[1], "IS PIPE"},
        {pty, "IS PTY"},
    };
    for (auto c : cases) EXPECT_STREQ(debug_fd_info(c.fd), c.info) << c.fd;
    EXPECT_EQ(debug_fd_close(file), 0);
    EXPECT_STREQ(debug_fd_info(file), "NOT OPEN");
    for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], pty}) debug_fd_close(fd);
}

TEST_F(TableTest, StandardStreamsStartAsConsoles) {
    in_fresh_process([] {
        bool ok = true;
        for (int fd = 0; fd < 3; fd++)
            ok &= strcmp(debug_fd_info(fd), "IS CONSOLE") == 0 && handle_of(fd) == fd;
        return ok;
    });
}

TEST_F(TableTest, PropertiesFollowTheKind) {
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    int file = open_new("f");
    // The console and the pty both wrap a duplicate of stderr and still give different properties
    // below, so the result comes from the kind stored in the slot and not from the kernel's view
    // of the descriptor.
    int console = wrap(FD_CONSOLE, dup(STDERR_FILENO));
    int pty = wrap(FD_PTY, dup(STDERR_FILENO));
    EXPECT_EQ(debug_fd_query_properties(file, 0), 1);
    EXPECT_EQ(debug_fd_query_properties(console, 0), 3);
    EXPECT_EQ(debug_fd_query_properties(socket_fds[0], 0), 14);
    EXPECT_EQ(debug_fd_query_properties(pipe_fds[0], 0), 9);
    EXPECT_EQ(debug_fd_query_properties(pty, 0), 25);
    // A bad or free descriptor gives 0 here, not -1.
    EXPECT_EQ(debug_fd_query_properties(-1, 0), 0);
    EXPECT_EQ(debug_fd_query_properties(FD_TABLE_SIZE - 1, 0), 0);
    for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], file, console, pty})
        debug_fd_close(fd);
}

TEST_F(TableTest, IsattyAsksTheKernel) {
    // The master side of a pseudo-terminal counts as a terminal for the kernel, so the test does
    // not depend on how the test program itself was started.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    int terminal = wrap(FD_CONSOLE, master);
    EXPECT_EQ(debug_fd_isatty(terminal), 1);
    int file = open_new("f");
    // A negative answer is 0 with an error number, which tells a descriptor that is no terminal
    // (ENOTTY) from one that is not open (EBADF).
    EXPECT_EQ(debug_fd_isatty(file), 0);
    EXPECT_EQ(err(), VESK_ENOTTY);
    EXPECT_EQ(debug_fd_isatty(-1), 0);
    EXPECT_EQ(err(), VESK_EBADF);
    debug_fd_close(terminal);
    debug_fd_close(file);
}

// Every call on a descriptor fails with EBADF for a descriptor that is out
// of range or free, and does nothing else.
TEST_F(TableTest, BadDescriptorsGiveEbadf) {
    char buf[4] = {};
    stat_record st;
    std::function<long(int)> calls[] = {
        [](int fd) { return debug_fd_close(fd); },
        [&](int fd) { return debug_fd_read(fd, buf, sizeof buf); },
        [&](int fd) { return debug_fd_write(fd, buf, sizeof buf); },
        [](int fd) { return debug_fd_lseek(fd, 0, SEEK_SET); },
        [](int fd) { return debug_fd_ftruncate(fd, 0); },
        [](int fd) { return debug_fd_flock(fd, FD_LOCK_EXCLUSIVE | FD_LOCK_NOWAIT); },
        [&](int fd) { return debug_fd_fstat(fd, &st); },
        [](int fd) { return debug_fd_dup(fd); },
        [](int fd) { return debug_fd_dup2(fd, 100); },
        [](int fd) { return set_nonblocking(fd, 1); },
    };
    int free_slot = FD_TABLE_SIZE - 1;
    for (int fd : {-1, INT_MIN, FD_TABLE_SIZE, INT_MAX, free_slot}) {
        for (auto &call : calls) {
            *fd_errno_location() = 0;
            // The error number was cleared just before, so the EBADF checked next must come from
            // this call and not from the one before it.
            EXPECT_EQ(call(fd), -1) << fd;
            EXPECT_EQ(err(), VESK_EBADF) << fd;
        }
    }
    // One of the calls was a dup2 onto 100 from a bad source. It must not have opened its target.
    EXPECT_STREQ(debug_fd_info(100), "NOT OPEN");
}

TEST_F(TableTest, Dup2RefusesItselfAndTargetsOutOfRange) {
    int file = open_new("f");
    // Unlike the POSIX call, dup2 onto the same descriptor is an error here. A bad target gives
    // EINVAL, while a bad source gives EBADF.
    for (int target : {file, -1, FD_TABLE_SIZE, INT_MAX}) {
        EXPECT_EQ(debug_fd_dup2(file, target), -1) << target;
        EXPECT_EQ(err(), VESK_EINVAL);
    }
    // The refusals, including the one with file as its own target, must leave file open and
    // usable.
    EXPECT_EQ(debug_fd_write(file, "x", 1), 1);
    debug_fd_close(file);
}

TEST_F(TableTest, FullTableGivesEmfile) {
    in_fresh_process([&] {
        bool ok = true;
        int taken = 0;
        while (alloc_fd_slot(FD_FILE, -1) >= 0) taken++;
        // Three slots are in use from the start, so the loop gets FD_TABLE_SIZE - 3 before the
        // first failure. The placeholders carry -1, so the table runs out and not the kernel's
        // limit.
        ok &= taken == FD_TABLE_SIZE - 3 && err() == VESK_EMFILE;
        ok &= debug_fd_dup(0) == -1 && err() == VESK_EMFILE;
        // The open must fail without side effects: no file may be left on disk when there is no
        // slot for it.
        ok &= open_new("f") == -1 && err() == VESK_EMFILE && !exists(path("f"));
        // Gives back one slot from the middle, which is then the only free one, so the next
        // creation has to return 1000.
        free_fd_slot(1000);
        ok &= alloc_fd_slot(FD_PIPE, -1) == 1000;
        return ok;
    });
}

TEST_F(TableTest, CreationRefusesKindsThatAreNotKinds) {
    for (int kind : {0, -1, -7, 5}) {
        EXPECT_EQ(alloc_fd_slot(fd_kind(kind), -1), -1);
        EXPECT_EQ(err(), VESK_EINVAL);
        EXPECT_EQ(replace_fd_slot(fd_kind(kind), 100, -1), -1);
        EXPECT_EQ(err(), VESK_EINVAL);
    }
}

TEST_F(TableTest, KernelDescriptorsAreCloseOnExec) {
    int file = open_new("f");
    int copy = debug_fd_dup(file);
    for (int fd : {file, copy}) {
        // Kernel numbers 0 to 2 are reserved for the standard streams, so an ordinary slot must
        // hold 3 or higher.
        EXPECT_GE(handle_of(fd), 3);
        // The copy is checked too because a plain kernel dup clears the close-on-exec flag on the
        // new descriptor.
        EXPECT_EQ(fcntl(handle_of(fd), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    debug_fd_close(file);
    debug_fd_close(copy);
}

// The slots of the standard streams always hold the kernel's descriptors 0
// to 2: what is stored there becomes the process's stream, and a closed
// stream is /dev/null, so its number never goes to another file.
TEST_F(TableTest, StandardStreamsFollowTheirSlots) {
    in_fresh_process([&] {
        bool ok = true;
        int file = open_new("out");
        ok &= debug_fd_dup2(file, 1) == 1 && strcmp(debug_fd_info(1), "IS FILE") == 0;
        ok &= handle_of(1) == 1 && same_file(1, handle_of(file));
        // The first write goes straight to kernel descriptor 1 and the second through slot 1. Both
        // reach the same open file and share its position, so the texts follow each other.
        ok &= write(1, "kernel ", 7) == 7 && debug_fd_write(1, "slot", 4) == 4;
        ok &= read_file(path("out")) == "kernel slot";
        ok &= fcntl(1, F_GETFD) == 0;  // inherited by child processes

        ok &= debug_fd_close(1) == 0 && strcmp(debug_fd_info(1), "NOT OPEN") == 0 && is_dev_null(1);
        int other = open_new("other");  // takes the freed slot 1
        // After the close, kernel descriptor 1 was held by /dev/null, so a plain kernel open could
        // not have returned 1. The new file has to be placed over it.
        ok &= other == 1 && handle_of(1) == 1 && !is_dev_null(1) && fcntl(1, F_GETFD) == 0;
        ok &= debug_fd_write(other, "o", 1) == 1 && read_file(path("other")) == "o";
        return ok;
    });
}

TEST_F(TableTest, AStreamClosedAtStartIsBoundToDevNull) {
    in_fresh_process([] {
        // Closes the kernel descriptor behind the table's back. Running init_fdlib again then
        // meets a missing stream and must fill it, while the slot still reports a console.
        close(0);
        init_fdlib();
        return is_dev_null(0) && strcmp(debug_fd_info(0), "IS CONSOLE") == 0 && handle_of(0) == 0;
    });
}

TEST_F(TableTest, Dup2ClosesWhatTheTargetHeld) {
    int pipe_fds[2];
    make_pipe(pipe_fds);
    int file = open_new("f");
    // The pipe's only writer goes, so its reader sees the end.
    EXPECT_EQ(debug_fd_dup2(file, pipe_fds[1]), pipe_fds[1]);
    char c;
    EXPECT_EQ(debug_fd_read(pipe_fds[0], &c, 1), 0);
    EXPECT_STREQ(debug_fd_info(pipe_fds[1]), "IS FILE");
    EXPECT_EQ(debug_fd_write(pipe_fds[1], "via dup", 7), 7);
    EXPECT_EQ(read_file(path("f")), "via dup");
    for (int fd : {pipe_fds[0], pipe_fds[1], file}) debug_fd_close(fd);
}

TEST_F(TableTest, Dup2OntoAFreeSlotTakesItOffTheFreeList) {
    in_fresh_process([&] {
        int file = open_new("f");  // 3
        bool ok = debug_fd_dup2(file, 10) == 10 && strcmp(debug_fd_info(10), "IS FILE") == 0;
        // The free list still runs 4, 5, ..., 9, 11 without 10.
        for (int expected : {4, 5, 6, 7, 8, 9, 11}) ok &= debug_fd_dup(file) == expected;
        return ok;
    });
}

// Numbers are handed out as from one list of every free slot: those given
// back, last first, then the never used ones from the lowest, skipping any
// that dup2 opened.
TEST_F(TableTest, SlotsOpenedByDup2AreSkippedAndReusedOnceFreed) {
    in_fresh_process([&] {
        int file = open_new("f"); // 3
        bool ok = debug_fd_dup2(file, 5) == 5;
        // 5 is already open through dup2, so the never used numbers continue 4, 6.
        ok &= debug_fd_dup(file) == 4 && debug_fd_dup(file) == 6;
        debug_fd_close(5);
        // The freed 5 comes before the never used 7.
        ok &= debug_fd_dup(file) == 5 && debug_fd_dup(file) == 7;
        ok &= debug_fd_dup2(file, 20) == 20;
        debug_fd_close(20);
        ok &= debug_fd_dup2(file, 30) == 30;
        debug_fd_close(30);
        // 20 was freed before 30, so 30 is next in line. Taking 20 out from behind it must leave
        // 30 in its place.
        ok &= debug_fd_dup2(file, 20) == 20 && debug_fd_dup(file) == 30;
        for (int expected = 8; expected < 20; expected++) ok &= debug_fd_dup(file) == expected;
        // 8 to 19 were never used and 20 is open again, so 21 follows.
        ok &= debug_fd_dup(file) == 21;
        return ok;
    });
}

TEST_F(TableTest, WritesWithoutReaderFailWithEpipe) {
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    debug_fd_close(pipe_fds[0]);
    debug_fd_close(socket_fds[0]);
    for (int fd : {pipe_fds[1], socket_fds[1]}) {
        EXPECT_EQ(debug_fd_write(fd, "x", 1), -1);
        EXPECT_EQ(err(), VESK_EPIPE);
        debug_fd_close(fd);
    }
}

TEST_F(TableTest, CloseWaitsForARunningRead) {
    int pipe_fds[2];
    make_pipe(pipe_fds);
    std::atomic<pid_t> reader_tid{0};
    // Starts at a value that a read never returns, so a read that did not run cannot pass for a
    // result.
    ptrdiff_t got = -2;
    char c = 0;
    std::thread reader([&] {
        reader_tid = gettid();
        got = debug_fd_read(pipe_fds[0], &c, 1);
    });
    while (!reader_tid) sched_yield();
    // The close must start only once the reader is really inside its read. Where this cannot be
    // observed, one byte is written so that the read returns and the thread can be joined before
    // the test is skipped.
    if (!wait_for_syscall(reader_tid, SYS_read)) {
        debug_fd_write(pipe_fds[1], "a", 1);
        reader.join();
        GTEST_SKIP() << "cannot watch threads through /proc";
    }
    std::atomic<pid_t> closer_tid{0};
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        closer_tid = gettid();
        debug_fd_close(pipe_fds[0]);
        closed = true;
    });
    while (!closer_tid) sched_yield();
    // The closer is now asleep on a futex, waiting for the slot that the reader holds. Until the
    // read ends, the close has not finished and the slot still reports a pipe.
    ASSERT_TRUE(wait_for_syscall(closer_tid, SYS_futex));
    EXPECT_FALSE(closed);
    EXPECT_STREQ(debug_fd_info(pipe_fds[0]), "IS PIPE");
    // This byte ends the read, which releases the slot and lets the close go on.
    EXPECT_EQ(debug_fd_write(pipe_fds[1], "a", 1), 1);
    // got and c are plain variables written by the reader, so they may be looked at only after the
    // join.
    reader.join();
    closer.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(c, 'a');
    EXPECT_STREQ(debug_fd_info(pipe_fds[0]), "NOT OPEN");
    debug_fd_close(pipe_fds[1]);
}
