/*
 * Turns each name into a heap string with system_path, runs one system call on it, and frees the
 * string on success and failure alike. Simple calls share on_path for this, while opening,
 * resolving and listing follow the same steps with resources of their own. Error numbers are
 * recorded before cleanup, since freeing memory may change errno. Text read back from the system
 * passes through vesk_dwim_utf8 before a caller sees it.
 */
#include "io/fd_paths.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_map.h"
#include "io/fd_ops.h"
#include "io/fd_path_text.h"
#include "io/fd_slots_internal.h"
#include "base/heap.h"

// One heap block per listing. It owns the stream and the current entry's name, which is replaced
// on each read and freed with the listing.
struct fd_dir {
    fd_dirent entry;  // first, so the entry's address is the listing's
    DIR *stream;
};

namespace {
constexpr int permission_bits = 0777;

// The open(2) flags of the layer's open flags, or -1 for a combination that
// has none.
int open_flags(int flags) {
    int access = flags & (FD_OPEN_READ | FD_OPEN_WRITE);
    bool create = flags & FD_OPEN_CREATE, truncate = flags & FD_OPEN_TRUNCATE,
         exclusive = flags & FD_OPEN_EXCLUSIVE;
    // O_CLOEXEC keeps the descriptor out of programs started by exec, and O_NOCTTY keeps an opened
    // terminal from becoming the process's controlling terminal.
    int result = O_CLOEXEC | O_NOCTTY;
    if (access == (FD_OPEN_READ | FD_OPEN_WRITE))
        result |= O_RDWR;
    else if (access == FD_OPEN_WRITE)
        result |= O_WRONLY;
    else if (access == FD_OPEN_READ)
        result |= O_RDONLY;
    else
        return -1;
    // Tested first because a file that must be new is empty already, so the truncate flag adds
    // nothing. The exclusive flag without create falls through and has no effect.
    if (create && exclusive)
        result |= O_CREAT | O_EXCL;
    else if (create)
        result |= O_CREAT | (truncate ? O_TRUNC : 0);
    else if (truncate) {
        if (!(access & FD_OPEN_WRITE)) return -1;
        result |= O_TRUNC;
    }
    if (flags & FD_OPEN_APPEND) result |= O_APPEND;
    return result;
}

// Runs a system call on the path made from a name: its result, or -1 with
// the error number.
template <typename Call> int on_path(const char *path, size_t length, Call call) {
    char *name = system_path(path, length, false);
    if (!name) return -1;
    int result = retry_on_eintr([&] { return call(name); });
    if (result < 0) fd_fail_os();
    dlfree(name);
    return result;
}
} // namespace

extern "C" {

// The slot is reserved before the file is opened, so a full table fails before O_CREAT or O_TRUNC
// can have changed anything on disk.
int debug_fd_open(const char *path, size_t length, int flags, int mode) {
    int oflags = open_flags(flags);
    if (oflags < 0) return fd_fail(VESK_EINVAL);
    char *name = system_path(path, length, true);
    if (!name) return -1;
    int fd = alloc_fd_slot(FD_FILE, -1);
    if (fd < 0) {
        dlfree(name);
        return -1;
    }
    int handle = retry_on_eintr([&] { return open(name, oflags, mode & permission_bits); });
    if (handle < 0) fd_fail_os();
    dlfree(name);
    if (handle < 0) {
        // Gives back the reserved slot, so a failed open uses no descriptor.
        free_fd_slot(fd);
        return -1;
    }
    set_fd_slot_handle(fd, handle);
    // The slot must be released before the seek below, because debug_fd_lseek takes it again by
    // number.
    release_fd_slot(fd);
    if (flags & FD_OPEN_APPEND) debug_fd_lseek(fd, 0, SEEK_END);
    return fd;
}

int debug_fd_truncate(const char *path, size_t path_length, INT64 length) {
    return on_path(path, path_length, [&](const char *name) { return truncate(name, length); });
}

int debug_fd_rmdir(const char *path, size_t length) {
    return on_path(path, length, [](const char *name) { return rmdir(name); });
}

int debug_fd_unlink(const char *path, size_t length) {
    return on_path(path, length, [](const char *name) { return unlink(name); });
}

int debug_fd_mkdir(const char *path, size_t length, int mode) {
    return on_path(path, length, [&](const char *name) { return mkdir(name, mode & permission_bits); });
}

int debug_fd_rename(const char *old_path, size_t old_length, const char *new_path,
                    size_t new_length) {
    char *old_name = system_path(old_path, old_length, false);
    if (!old_name) return -1;
    // Both converted names must exist during the call, so the old one is freed only afterwards.
    // When the new name cannot be converted, on_path returns -1 without renaming.
    int result = on_path(new_path, new_length,
                         [&](const char *new_name) { return rename(old_name, new_name); });
    dlfree(old_name);
    return result;
}

int debug_fd_chdir(const char *path, size_t length) {
    return on_path(path, length, [](const char *name) { return chdir(name); });
}

char *debug_fd_get_current_dir_name(void) {
    // getcwd reports ERANGE for a buffer that is too small, so the size doubles until the name
    // fits: a path of 300 bytes fails at 256 and succeeds at 512. Any other error ends the loop.
    for (size_t size = 256;; size *= 2) {
        char *buf = static_cast<char *>(dlmalloc(size));
        if (!buf) {
            fd_fail(VESK_ENOMEM);
            return nullptr;
        }
        if (getcwd(buf, size)) {
            char *result = vesk_dwim_utf8(buf, strlen(buf), nullptr);
            dlfree(buf);
            return result;
        }
        // Saved before dlfree, which may change errno.
        int error = errno;
        dlfree(buf);
        if (error != ERANGE) {
            set_errno_from_win32_error(error, 0);
            return nullptr;
        }
    }
}

char *debug_fd_normalize_path(const char *path, size_t length) {
    char *name = system_path(path, length, false);
    if (!name) return nullptr;
    // realpath needs room for PATH_MAX bytes when the caller supplies the buffer.
    char *resolved = static_cast<char *>(dlmalloc(PATH_MAX));
    char *result = nullptr;
    if (!resolved)
        fd_fail(VESK_ENOMEM);
    else if (!realpath(name, resolved))
        fd_fail_os();
    else
        result = vesk_dwim_utf8(resolved, strlen(resolved), nullptr);
    // Every outcome arrives here, including a failed allocation; dlfree does nothing with null.
    dlfree(resolved);
    dlfree(name);
    return result;
}

fd_dir *debug_fd_opendir(const char *path, size_t length) {
    char *name = system_path(path, length, false);
    if (!name) return nullptr;
    fd_dir *dir = static_cast<fd_dir *>(dlmalloc(sizeof(fd_dir)));
    // A null stream stands for either failure, so the test after the error is recorded covers
    // both, and dir may be null there.
    DIR *stream = dir ? opendir(name) : nullptr;
    if (!dir)
        fd_fail(VESK_ENOMEM);
    else if (!stream)
        fd_fail_os();
    dlfree(name);
    if (!stream) {
        dlfree(dir);
        return nullptr;
    }
    // dlmalloc does not clear memory, and the first debug_fd_readdir frees this pointer.
    dir->entry.d_name = nullptr;
    dir->stream = stream;
    return dir;
}

fd_dirent *debug_fd_readdir(fd_dir *dir) {
    dlfree(dir->entry.d_name);
    // Cleared at once, so that reaching the end or failing to convert the next name does not leave
    // a freed pointer for the next read or the close to free again.
    dir->entry.d_name = nullptr;
    // readdir returns null both at the end and on an error; only an errno that was zero beforehand
    // tells them apart.
    errno = 0;
    const dirent *entry = readdir(dir->stream);
    if (!entry) {
        if (errno)
            fd_fail_os();
        else
            fd_fail(VESK_ENOENT);
        return nullptr;
    }
    // A copy is needed in any case, since the stream may overwrite its own entry on the next read.
    dir->entry.d_name = vesk_dwim_utf8(entry->d_name, strlen(entry->d_name), nullptr);
    return dir->entry.d_name ? &dir->entry : nullptr;
}

void debug_fd_closedir(fd_dir *dir) {
    closedir(dir->stream);
    dlfree(dir->entry.d_name);
    dlfree(dir);
}
}
