#include "platform/file_layer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.h"

namespace {

constexpr mode_t WRITE_BITS = S_IWUSR | S_IWGRP | S_IWOTH;

// Copies the rest of from into to: in the kernel where it can, else through
// a buffer (across file systems that refuse the kernel copy).
bool copy_data(int from, int to) {
    for (;;) {
        ssize_t n = retry_on_eintr([&] { return copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0); });
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = retry_on_eintr([&] { return read(from, buffer, sizeof buffer); });
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = retry_on_eintr([&] { return write(to, buffer + done, size_t(n - done)); });
            if (w < 0) return false;
            done += w;
        }
    }
}

} // namespace

extern "C" {

int CopyFileA(const char *from, const char *to, int fail_if_exists) {
    int source = open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (source < 0) return fd_fail_os(), 0;
    struct stat st, there;
    if (fstat(source, &st) < 0) {
        fd_fail_os();
        close(source);
        return 0;
    }
    if (stat(to, &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino) {
        close(source);
        return fd_fail(VESK_EINVAL), 0;
    }
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | (fail_if_exists ? O_EXCL : 0);
    int target = open(to, flags, st.st_mode & 07777);
    if (target < 0) {
        fd_fail_os();
        close(source);
        return 0;
    }
    bool done = copy_data(source, target) && fchmod(target, st.st_mode & 07777) == 0;
    if (!done) fd_fail_os();
    close(source);
    if (close(target) < 0 && done) {
        fd_fail_os();
        done = false;
    }
    return done;
}

int GetFileAttributesA(const char *path) {
    struct stat st;
    if (lstat(path, &st) < 0) return fd_fail_os();
    int bits = 0;
    if (!(st.st_mode & WRITE_BITS)) bits |= FILE_ATTRIBUTE_READONLY;
    if (S_ISDIR(st.st_mode)) bits |= FILE_ATTRIBUTE_DIRECTORY;
    return bits ? bits : FILE_ATTRIBUTE_NORMAL;
}

int SetFileAttributesA(const char *path, int attributes) {
    struct stat st;
    if (stat(path, &st) < 0) return fd_fail_os(), 0;
    mode_t mode = st.st_mode & 07777;
    mode = attributes & FILE_ATTRIBUTE_READONLY ? mode & ~WRITE_BITS : mode | S_IWUSR;
    if (chmod(path, mode) < 0) return fd_fail_os(), 0;
    return 1;
}
}
