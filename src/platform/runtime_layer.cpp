#include "platform/runtime_layer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.h"

namespace {
int result_of(int result) { return result < 0 ? fd_fail_os() : result; }
} // namespace

extern "C" {

int _umask(int mask) { return int(umask(mode_t(mask) & 0777)); }

int _chmod(const char *path, int mode) { return result_of(chmod(path, mode_t(mode))); }

int _utime64(const char *path, int64_t access_time, int64_t modification_time) {
    const timespec times[2] = {{time_t(access_time), 0}, {time_t(modification_time), 0}};
    return result_of(utimensat(AT_FDCWD, path, times, 0));
}

int _getpid(void) { return int(getpid()); }

void flush_all_drives(void) { sync(); }
}
