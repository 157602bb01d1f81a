/*
 * Copies the kernel's file status into a fixed-width record, for an open descriptor or for a name.
 * The descriptor form pins its slot across fstat; the name form works on a heap copy of the path,
 * freed on both outcomes. The record is written only on success.
 */
#include "io/fd_stat.h"

#include <sys/stat.h>

#include "platform/errno_map.h"
#include "io/fd_path_text.h"
#include "io/fd_slots_internal.h"
#include "base/heap.h"

namespace {
void fill_stat_record(const struct stat &st, stat_record *out) {
    *out = {};
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    // Type and permission bits fit in 16 bits, so the cast loses nothing: a regular file with 0644
    // gives 0x81A4.
    out->mode = uint16_t(st.st_mode);
    out->nlink = uint32_t(st.st_nlink);
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    out->rdev = st.st_rdev;
    out->size = st.st_size;
    out->atime = st.st_atim.tv_sec;
    out->mtime = st.st_mtim.tv_sec;
    out->ctime = st.st_ctim.tv_sec;
}
} // namespace

extern "C" {

int debug_fd_fstat(int fd, stat_record *st) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return -1;
    struct stat status;
    int result = fstat(handle, &status);
    if (result < 0)
        fd_fail_os(kind == FD_SOCKET);
    else
        fill_stat_record(status, st);
    release_fd_slot(fd);
    return result;
}

int debug_fd_stat(const char *path, size_t length, stat_record *st) {
    char *name = system_path(path, length, true);
    if (!name) return -1;
    struct stat status;
    int result = stat(name, &status);
    if (result < 0)
        fd_fail_os();
    else
        fill_stat_record(status, st);
    dlfree(name);
    return result;
}
}
