// File status from the descriptor layer: of an open descriptor and of a
// name.
#pragma once

#include <cstddef>
#include <cstdint>

// The status record, filled from the kernel's status of the file. Fields
// are wide enough for Linux's values: device and inode numbers, link counts
// and user and group ids are never cut short.
struct stat_record {
    uint64_t dev;
    uint64_t ino;
    uint16_t mode;   // file type (S_IFIFO 0x1000 ... S_IFSOCK 0xC000) and permission bits
    uint32_t nlink;
    uint32_t uid;
    uint32_t gid;
    uint64_t rdev;
    int64_t size;
    int64_t atime;   // seconds since 1970
    int64_t mtime;
    int64_t ctime;   // last status change
};

extern "C" {
// The status of the descriptor's object (a file, terminal, pipe or socket).
// 0, or -1 with EBADF for a bad descriptor.
int debug_fd_fstat(int fd, stat_record *st);

// The status of the file a name of length bytes names (symbolic links are
// followed); trailing '/' characters are ignored. 0, or -1 with the error
// number (ENOENT for a missing file or a name holding a NUL byte).
int debug_fd_stat(const char *path, size_t length, stat_record *st);
}
