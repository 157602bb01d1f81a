#include "platform/registry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr char STORE[] = "vesk/registry";

// The store's folder for the root, opened as a directory, or -1.
int open_root(registry_root root) {
    if (root == HKEY_LOCAL_MACHINE) return open("/etc/vesk/registry", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *base = getenv("XDG_CONFIG_HOME");
    const char *tail = "";
    if (!base || !*base) {
        base = getenv("HOME");
        tail = "/.config";
        if (!base || !*base) return -1;
    }
    char folder[PATH_MAX];
    int length = snprintf(folder, sizeof folder, "%s%s/%s", base, tail, STORE);
    if (length < 0 || size_t(length) >= sizeof folder) return -1;
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A name that stays inside its directory.
bool is_plain_name(const char *name, size_t length) {
    if (length == 0 || memchr(name, '/', length)) return false;
    return !(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.');
}

// Opens the directory called name (of length bytes) inside dir.
int open_part(int dir, const char *name, size_t length) {
    char part[NAME_MAX + 1];
    if (!is_plain_name(name, length) || length > NAME_MAX) return -1;
    memcpy(part, name, length);
    part[length] = 0;
    return openat(dir, part, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}
} // namespace

extern "C" {

registry_key registry_open_key(registry_root root, const char *path) {
    int dir = open_root(root);
    while (dir >= 0 && *path) {
        const char *end = strchr(path, '\\');
        size_t length = end ? size_t(end - path) : strlen(path);
        int next = open_part(dir, path, length);
        close(dir);
        dir = next;
        path += length + (end ? 1 : 0);
    }
    return dir;
}

ptrdiff_t registry_query_value(registry_key key, const char *name, char *buf, size_t size) {
    if (key < 0 || !is_plain_name(name, strlen(name))) return -1;
    int fd = openat(key, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    ptrdiff_t length = -1;
    if (!fstat(fd, &st) && S_ISREG(st.st_mode) && size_t(st.st_size) <= size) {
        size_t done = 0;
        while (done < size_t(st.st_size)) {
            ssize_t n = read(fd, buf + done, size_t(st.st_size) - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done == size_t(st.st_size)) length = ptrdiff_t(done);
    }
    close(fd);
    return length;
}

void registry_close_key(registry_key key) {
    if (key >= 0) close(key);
}
}
