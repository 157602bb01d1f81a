/*
 * Runs the descriptor operations (read, write, seek, truncate, lock, status, duplicate) on real
 * files, pipes, sockets and a pty handle wrapped as a console. Tests get descriptors from the
 * fixture's open_file or from the pair helpers, act through the debug_fd calls, and compare
 * results and err() with what is expected. Where possible the kernel is the reference, as in the
 * status test, which calls fstat on the underlying handle. err() is read straight after the
 * failing call, before another call can change it. The signal test alone shares state between
 * threads, through atomics.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <thread>
#include <sys/stat.h>

#include "io/fd_ops.h"
#include "io/fd_paths.h"
#include "io/fd_stat.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
class OpsTest : public TempDirTest {
  protected:
    // Opens a name inside the fixture's temporary directory. The default flags create the file but
    // do not empty it, so opening one name twice gives two independent opens of the same file.
    int open_file(const std::string &name, int flags = FD_OPEN_READ | FD_OPEN_WRITE | FD_OPEN_CREATE) {
        std::string p = path(name);
        return debug_fd_open(p.data(), p.size(), flags, 0666);
    }
};

// 5368709120, above the 32-bit limit of 4294967296: an offset cut to 32 bits would come back as 1
// GiB. The cast comes before the shift because 5 << 30 does not fit an int.
constexpr INT64 five_gib = INT64(5) << 30;

// Atomic because the handler runs on the reader thread while the test thread polls the count.
std::atomic<int> signals_caught;
void count_signal(int) { signals_caught++; }
} // namespace

TEST_F(OpsTest, PipeReadsReturnWhatIsWaiting) {
    int fds[2];
    make_pipe(fds);
    char buf[10];
    EXPECT_EQ(debug_fd_write(fds[1], "abc", 3), 3);
    // Ten bytes are asked for and three are waiting: the read returns the three and does not wait
    // for more.
    EXPECT_EQ(debug_fd_read(fds[0], buf, sizeof buf), 3);
    EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    EXPECT_EQ(debug_fd_read(fds[0], buf, 0), 0);  // reads nothing, does not wait

    // The pipe is empty now, so the read below may have to wait until this thread writes.
    std::thread writer([&] { debug_fd_write(fds[1], "d", 1); });
    EXPECT_EQ(debug_fd_read(fds[0], buf, sizeof buf), 1);
    writer.join();
    EXPECT_EQ(buf[0], 'd');

    // With no write end left, a read reports the end of the data as 0, not as an error.
    debug_fd_close(fds[1]);
    EXPECT_EQ(debug_fd_read(fds[0], buf, sizeof buf), 0);
    debug_fd_close(fds[0]);
}

TEST_F(OpsTest, SocketsReadAndWrite) {
    int fds[2];
    make_socketpair(fds);
    char buf[16];
    EXPECT_EQ(debug_fd_write(fds[0], "ping", 4), 4);
    EXPECT_EQ(debug_fd_read(fds[1], buf, sizeof buf), 4);
    EXPECT_EQ(memcmp(buf, "ping", 4), 0);
    debug_fd_close(fds[0]);
    EXPECT_EQ(debug_fd_read(fds[1], buf, sizeof buf), 0);
    debug_fd_close(fds[1]);
}

TEST_F(OpsTest, SeekTruncateAndLockAreForFilesOnly) {
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    int console = wrap(FD_CONSOLE, posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // INT64 holds the result of the seek as well as the int results of the other two, so one loop
    // can check all three.
    std::function<INT64(int)> calls[] = {
        [](int fd) { return debug_fd_lseek(fd, 0, SEEK_SET); },
        [](int fd) { return debug_fd_ftruncate(fd, 0); },
        [](int fd) { return debug_fd_flock(fd, FD_LOCK_SHARED); },
    };
    for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], console}) {
        for (auto &call : calls) {
            EXPECT_EQ(call(fd), -1) << debug_fd_info(fd);
            EXPECT_EQ(err(), VESK_EOPNOTSUPP);
        }
    }
    for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], console}) debug_fd_close(fd);
}

TEST_F(OpsTest, OffsetsBeyondFourGibibytes) {
    int fd = open_file("big");
    // Seeking past the end of an empty file is allowed and does not grow it. The one-byte write
    // below does, to five_gib + 1, leaving a hole before the byte.
    EXPECT_EQ(debug_fd_lseek(fd, five_gib, SEEK_SET), five_gib);
    EXPECT_EQ(debug_fd_write(fd, "x", 1), 1);
    EXPECT_EQ(debug_fd_lseek(fd, 0, SEEK_END), five_gib + 1);
    EXPECT_EQ(debug_fd_lseek(fd, -1, SEEK_CUR), five_gib);
    char c = 0;
    EXPECT_EQ(debug_fd_read(fd, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    stat_record st;
    ASSERT_EQ(debug_fd_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, five_gib + 1);
    EXPECT_EQ(debug_fd_ftruncate(fd, five_gib + 100), 0);
    ASSERT_EQ(debug_fd_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, five_gib + 100);
    // SEEK_SET, SEEK_CUR and SEEK_END are 0, 1 and 2. Linux gives 3 and 4 to SEEK_DATA and
    // SEEK_HOLE, which the kernel may accept, so the layer itself has to refuse them.
    for (int whence : {-1, 3, 4}) {
        EXPECT_EQ(debug_fd_lseek(fd, 0, whence), -1) << whence;
        EXPECT_EQ(err(), VESK_EINVAL);
    }
    EXPECT_EQ(debug_fd_lseek(fd, -1, SEEK_SET), -1);
    EXPECT_EQ(err(), VESK_EINVAL);
    // Still just behind the byte read above: neither the truncation, which grew the file, nor the
    // failed seeks moved the position.
    EXPECT_EQ(debug_fd_lseek(fd, 0, SEEK_CUR), five_gib + 1);
    debug_fd_close(fd);
}

TEST_F(OpsTest, TruncationKeepsThePositionWithinTheFile) {
    struct {
        // A file of 150 bytes cut to 10 pulls position 100 back to 10, while 5 and 10 stay.
        // Growing it to 200 leaves position 0 alone. The system's ftruncate does not move the
        // offset, so the layer has to.
        INT64 position, length, position_after;
    } cases[] = {{100, 10, 10}, {5, 10, 5}, {10, 10, 10}, {0, 200, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(c.position);
        // Emptied on opening because the rounds share one name, and a longer file from the round
        // before would upset the sizes.
        int fd = open_file("t", FD_OPEN_READ | FD_OPEN_WRITE | FD_OPEN_CREATE | FD_OPEN_TRUNCATE);
        std::string data(150, 'd');
        ASSERT_EQ(debug_fd_write(fd, data.data(), data.size()), 150);
        ASSERT_EQ(debug_fd_lseek(fd, c.position, SEEK_SET), c.position);
        EXPECT_EQ(debug_fd_ftruncate(fd, c.length), 0);
        EXPECT_EQ(debug_fd_lseek(fd, 0, SEEK_CUR), c.position_after);
        stat_record st;
        ASSERT_EQ(debug_fd_fstat(fd, &st), 0);
        EXPECT_EQ(st.size, c.length);
        debug_fd_close(fd);
    }
    // A refused length must leave the position alone too, here at 7.
    int fd = open_file("t");
    debug_fd_lseek(fd, 7, SEEK_SET);
    EXPECT_EQ(debug_fd_ftruncate(fd, -1), -1);
    EXPECT_EQ(err(), VESK_EINVAL);
    EXPECT_EQ(debug_fd_lseek(fd, 0, SEEK_CUR), 7);
    debug_fd_close(fd);
}

TEST_F(OpsTest, LocksBelongToTheOpenFile) {
    // Three separate opens of one file compete for the lock although they are in one process.
    int a = open_file("lock");
    int b = open_file("lock");
    int read_only = open_file("lock", FD_OPEN_READ);
    EXPECT_EQ(debug_fd_flock(a, FD_LOCK_EXCLUSIVE | FD_LOCK_NOWAIT), 0);
    // Without FD_LOCK_NOWAIT the call would wait for a lock that this same thread holds, and the
    // test would hang.
    for (int flags : {FD_LOCK_EXCLUSIVE | FD_LOCK_NOWAIT, FD_LOCK_SHARED | FD_LOCK_NOWAIT}) {
        EXPECT_EQ(debug_fd_flock(b, flags), -1);
        EXPECT_EQ(err(), VESK_EACCES);
    }
    int a_copy = debug_fd_dup(a);  // shares a's lock
    EXPECT_EQ(debug_fd_flock(a_copy, FD_LOCK_EXCLUSIVE | FD_LOCK_NOWAIT), 0);
    // The copy keeps the open file alive, so closing the original does not release the lock and b
    // is still refused.
    debug_fd_close(a);
    EXPECT_EQ(debug_fd_flock(b, FD_LOCK_EXCLUSIVE | FD_LOCK_NOWAIT), -1);
    EXPECT_EQ(debug_fd_flock(a_copy, FD_LOCK_UNLOCK), 0);

    // Shared locks can be held side by side, but either of them keeps out the exclusive request
    // from the third open.
    EXPECT_EQ(debug_fd_flock(b, FD_LOCK_SHARED | FD_LOCK_NOWAIT), 0);
    EXPECT_EQ(debug_fd_flock(a_copy, FD_LOCK_SHARED | FD_LOCK_NOWAIT), 0);
    EXPECT_EQ(debug_fd_flock(read_only, FD_LOCK_EXCLUSIVE | FD_LOCK_NOWAIT), -1);
    // Closing the last descriptor of an open file drops its lock. Both must go before the next
    // request, which waits if the lock is taken.
    debug_fd_close(b);
    debug_fd_close(a_copy);
    // A descriptor open for reading only takes an exclusive lock too.
    EXPECT_EQ(debug_fd_flock(read_only, FD_LOCK_EXCLUSIVE), 0);
    debug_fd_close(read_only);
}

TEST_F(OpsTest, StatusOfEachKind) {
    int file = open_file("s");
    ASSERT_EQ(debug_fd_write(file, "12345", 5), 5);
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    int console = wrap(FD_CONSOLE, posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    for (int fd : {file, pipe_fds[0], socket_fds[0], console}) {
        SCOPED_TRACE(debug_fd_info(fd));
        stat_record st;
        ASSERT_EQ(debug_fd_fstat(fd, &st), 0);
        // The kernel's own answer for the underlying handle serves as the expected record.
        struct stat expected;
        ASSERT_EQ(fstat(handle_of(fd), &expected), 0);
        EXPECT_EQ(st.mode, expected.st_mode);
        EXPECT_EQ(st.ino, expected.st_ino);
        EXPECT_EQ(st.dev, expected.st_dev);
        EXPECT_EQ(st.uid, expected.st_uid);
        EXPECT_EQ(st.nlink, expected.st_nlink);
        EXPECT_EQ(st.rdev, expected.st_rdev);
        EXPECT_EQ(st.mtime, expected.st_mtim.tv_sec);
    }
    stat_record st;
    debug_fd_fstat(file, &st);
    EXPECT_EQ(st.mode & S_IFMT, S_IFREG);
    EXPECT_EQ(st.size, 5);
    debug_fd_fstat(pipe_fds[0], &st);
    EXPECT_EQ(st.mode & S_IFMT, S_IFIFO);
    debug_fd_fstat(socket_fds[0], &st);
    EXPECT_EQ(st.mode & S_IFMT, S_IFSOCK);
    debug_fd_fstat(console, &st);
    EXPECT_EQ(st.mode & S_IFMT, S_IFCHR);
    for (int fd : {file, pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], console}) debug_fd_close(fd);
}

TEST_F(OpsTest, DuplicatesAreIndependentDescriptors) {
    int pipe_fds[2], socket_fds[2];
    make_pipe(pipe_fds);
    make_socketpair(socket_fds);
    char buf[8];
    // Index 1 is a pipe's write end and either end of a socket pair, so the same steps suit both.
    for (int *pair : {pipe_fds, socket_fds}) {
        SCOPED_TRACE(debug_fd_info(pair[0]));
        int writer = debug_fd_dup(pair[1]);
        ASSERT_GE(writer, 0);
        EXPECT_STREQ(debug_fd_info(writer), debug_fd_info(pair[1]));
        // Closing the original must leave the duplicate usable and must not yet end the stream for
        // the reader.
        EXPECT_EQ(debug_fd_close(pair[1]), 0);
        EXPECT_EQ(debug_fd_write(writer, "dup", 3), 3);
        EXPECT_EQ(debug_fd_read(pair[0], buf, sizeof buf), 3);
        EXPECT_EQ(debug_fd_close(writer), 0);  // the last writer: the reader sees the end
        EXPECT_EQ(debug_fd_read(pair[0], buf, sizeof buf), 0);
        debug_fd_close(pair[0]);
    }
    // A duplicated file shares its position.
    int file = open_file("d");
    int copy = debug_fd_dup(file);
    debug_fd_write(file, "abc", 3);
    // Written through one descriptor and seen through the other: three bytes moved the common
    // position to 3.
    EXPECT_EQ(debug_fd_lseek(copy, 0, SEEK_CUR), 3);
    debug_fd_close(file);
    debug_fd_close(copy);
}

TEST_F(OpsTest, ReadInterruptedBySignalIsRepeated) {
    struct sigaction action = {}, old;
    action.sa_handler = count_signal;  // no SA_RESTART: the kernel read returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    signals_caught = 0;

    int fds[2];
    make_pipe(fds);
    std::atomic<pid_t> reader_tid{0};
    // A value the read cannot return, so a result that was not stored differs from failure (-1)
    // and end of data (0).
    ptrdiff_t got = -2;
    int error = 0;
    char c = 0;
    std::thread reader([&] {
        // Published before the read starts, so the test thread knows which kernel thread to watch.
        reader_tid = gettid();
        got = debug_fd_read(fds[0], &c, 1);
        error = err();
    });
    while (!reader_tid) sched_yield();
    // The signal has to arrive while the thread is blocked in the read; sent earlier, it would
    // interrupt nothing and prove nothing.
    bool watched = wait_for_syscall(reader_tid, SYS_read);
    if (watched) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        while (!signals_caught) sched_yield();
        EXPECT_TRUE(wait_for_syscall(reader_tid, SYS_read));  // back in the read
    }
    // Sent even when watching failed, since the reader blocks until a byte comes and the join
    // would not return.
    debug_fd_write(fds[1], "s", 1);
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(got, 1) << error;
    EXPECT_EQ(c, 's');
    debug_fd_close(fds[0]);
    debug_fd_close(fds[1]);
    // Skipping comes last because it returns from the test: the thread is joined, the old handler
    // restored and the pipe closed by then.
    if (!watched) GTEST_SKIP() << "cannot watch threads through /proc";
}
