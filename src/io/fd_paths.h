// Calls of the descriptor layer on names: opening a file into a descriptor,
// truncating, removing, making directories, renaming, the current
// directory, normalising and listing.
//
// Names are given as bytes with their length and converted as
// fd_path_text.h describes; a name holding a NUL byte fails with ENOENT.
// Strings the calls return are UTF-8, from the general heap, and freed by
// the caller with dlfree. Every failure returns -1 or null with the calling
// thread's error number set.
#pragma once

#include <cstddef>

#include "base/global.h"

// Flags of debug_fd_open.
constexpr int FD_OPEN_READ = 0x01;
constexpr int FD_OPEN_WRITE = 0x02;
constexpr int FD_OPEN_APPEND = 0x04;
constexpr int FD_OPEN_CREATE = 0x08;
constexpr int FD_OPEN_TRUNCATE = 0x10;
constexpr int FD_OPEN_EXCLUSIVE = 0x20;

// A directory listing, and its current entry: a record whose first member
// is the entry's name.
struct fd_dir;
struct fd_dirent {
    char *d_name;
};

extern "C" {
// Opens a file into a new FD_FILE descriptor. Access is for reading, for
// writing or both; neither gives EINVAL. By the other flags:
//   none, or FD_OPEN_EXCLUSIVE alone: the file must exist;
//   FD_OPEN_CREATE: it is made when missing;
//   FD_OPEN_TRUNCATE (with or without FD_OPEN_EXCLUSIVE): it must exist and
//     is emptied, which needs write access (EINVAL without);
//   FD_OPEN_CREATE | FD_OPEN_TRUNCATE: made when missing, else emptied;
//   FD_OPEN_CREATE | FD_OPEN_EXCLUSIVE (with or without FD_OPEN_TRUNCATE):
//     it must not exist (EEXIST) and is made.
// FD_OPEN_APPEND makes every write go to the end of the file and starts the
// position there. A file made gets the permission bits of mode (0777) less
// the process's umask. Trailing '/' characters of the name are ignored.
// A failure uses no descriptor.
int debug_fd_open(const char *path, size_t length, int flags, int mode);

// Sets the length of the named file.
int debug_fd_truncate(const char *path, size_t path_length, INT64 length);

// Removes an empty directory; removes a name of anything else.
int debug_fd_rmdir(const char *path, size_t length);
int debug_fd_unlink(const char *path, size_t length);

// Makes a directory with the permission bits of mode (0777) less the
// process's umask. An existing name fails with EEXIST and is left as it was.
int debug_fd_mkdir(const char *path, size_t length, int mode);

// Renames old to new, replacing what new named: a file, or an empty
// directory when old is a directory.
int debug_fd_rename(const char *old_path, size_t old_length, const char *new_path,
                    size_t new_length);

// Changes the process's current directory.
int debug_fd_chdir(const char *path, size_t length);

// The current directory as a new string.
char *debug_fd_get_current_dir_name(void);

// The absolute name of an existing file as a new string: symbolic links,
// "." and ".." resolved, no trailing '/' (except for "/" itself).
char *debug_fd_normalize_path(const char *path, size_t length);

// Lists a directory: debug_fd_readdir gives each entry in turn, "." and ".."
// included, and at the end (or on failure) null with ENOENT (or the error).
// An entry is valid until the next debug_fd_readdir or debug_fd_closedir of
// the listing, which ends it.
fd_dir *debug_fd_opendir(const char *path, size_t length);
fd_dirent *debug_fd_readdir(fd_dir *dir);
void debug_fd_closedir(fd_dir *dir);
}
