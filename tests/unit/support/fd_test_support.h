// Helpers for the descriptor-layer tests: the layer started once per test
// process, a temporary directory per test, descriptors wrapped around
// kernel pipes and socket pairs, and waiting for a thread to block in a
// system call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/errno_map.h"
#include "io/fd_slots_internal.h"
#include "io/fdlib.h"

namespace fdtest {

struct LayerEnvironment : ::testing::Environment {
    void SetUp() override { init_fdlib(); }
};
inline ::testing::Environment *const layer_environment =
    ::testing::AddGlobalTestEnvironment(new LayerEnvironment);

inline int err() { return *fd_errno_location(); }

// A descriptor of the kind around a kernel descriptor.
inline int wrap(fd_kind kind, int handle) {
    int fd = alloc_fd_slot(kind, handle);
    release_fd_slot(fd);
    return fd;
}

// fds[0] reads, fds[1] writes.
inline void make_pipe(int fds[2]) {
    int kernel[2];
    ASSERT_EQ(pipe2(kernel, O_CLOEXEC), 0);
    fds[0] = wrap(FD_PIPE, kernel[0]);
    fds[1] = wrap(FD_PIPE, kernel[1]);
}

inline void make_socketpair(int fds[2]) {
    int kernel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kernel), 0);
    fds[0] = wrap(FD_SOCKET, kernel[0]);
    fds[1] = wrap(FD_SOCKET, kernel[1]);
}

// The kernel descriptor a descriptor holds.
inline int handle_of(int fd) {
    fd_kind kind;
    int handle = -1;
    if (lock_fd_slot(fd, &kind, &handle, 0) == 0) release_fd_slot(fd);
    return handle;
}

// Runs checks in a fresh copy of the test binary, where the table is as
// init_fdlib left it; the child exits 0 when they hold.
template <typename F> void in_fresh_process(F checks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(checks() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Waits until the thread tid of this process is inside the system call;
// false when it does not get there.
inline bool wait_for_syscall(pid_t tid, long number) {
    std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int tries = 0; tries < 200000; tries++) {
        std::ifstream in(file);
        if (!in) return false;
        long current = -1;
        if (in >> current && current == number) return true;
        sched_yield();
    }
    return false;
}

// A temporary directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    std::string dir;

    void SetUp() override {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesk-fd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    static void write_file(const std::string &p, const std::string &data) {
        std::ofstream(p, std::ios::binary) << data;
    }
    static std::string read_file(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }
};

} // namespace fdtest
