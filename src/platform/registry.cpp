#include "platform/registry.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/heap.h"

namespace {
constexpr char STORE[] = "vesk/registry";

// The store's folder for the root, opened as a directory, or -1.
int open_root(registry_root root) {
    if (root == HKEY_LOCAL_MACHINE) return open("/etc/vesk/registry", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root == HKEY_CLASSES_ROOT)
        return open("/etc/vesk/registry/SOFTWARE/Classes", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root == HKEY_USERS) return open("/etc/vesk/registry-users", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// A name of a key or value: it stays inside its directory and is not one
// of the store's own.
bool is_plain_name(const char *name, size_t length) {
    return length > 0 && name[0] != '.' && !memchr(name, '/', length);
}

constexpr char TYPES[] = ".type";

// Reads the whole regular file fd into buf: its length, or a failure code.
ptrdiff_t read_file(int fd, char *buf, size_t size) {
    struct stat st;
    if (fstat(fd, &st) || !S_ISREG(st.st_mode)) return REGISTRY_MISSING;
    if (size_t(st.st_size) > size) return REGISTRY_TOO_LARGE;
    size_t done = 0;
    while (done < size_t(st.st_size)) {
        ssize_t n = read(fd, buf + done, size_t(st.st_size) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done == size_t(st.st_size) ? ptrdiff_t(done) : REGISTRY_MISSING;
}

// The type byte of the value, or binary when it has none.
int value_type(int key, const char *name) {
    char path[sizeof TYPES + NAME_MAX + 1];
    if (snprintf(path, sizeof path, "%s/%s", TYPES, name) >= int(sizeof path)) return REGISTRY_BINARY;
    int fd = openat(key, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return REGISTRY_BINARY;
    char type;
    ptrdiff_t n = read_file(fd, &type, 1);
    close(fd);
    return n == 1 ? static_cast<unsigned char>(type) : REGISTRY_BINARY;
}

int compare_names(const void *a, const void *b) {
    return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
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
    int type;
    ptrdiff_t length = registry_query_typed_value(key, name, &type, buf, size);
    return length < 0 ? -1 : length;
}

ptrdiff_t registry_query_typed_value(registry_key key, const char *name, int *type, char *buf, size_t size) {
    if (key < 0 || !is_plain_name(name, strlen(name))) return REGISTRY_MISSING;
    int fd = openat(key, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return REGISTRY_MISSING;
    ptrdiff_t length = read_file(fd, buf, size);
    close(fd);
    *type = value_type(key, name);
    return length;
}

char **registry_list_names(registry_key key, bool subkeys) {
    int fd = key < 0 ? -1 : openat(key, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    size_t count = 0, room = 8;
    char **names = static_cast<char **>(dlmalloc(room * sizeof(char *)));
    while (names) {
        dirent *entry = readdir(dir);
        if (!entry) break;
        if (!is_plain_name(entry->d_name, strlen(entry->d_name))) continue;
        struct stat st;
        if (fstatat(fd, entry->d_name, &st, 0) || (subkeys ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            continue;
        char *name = static_cast<char *>(dlmalloc(strlen(entry->d_name) + 1));
        if (count + 1 == room) {
            char **grown = static_cast<char **>(dlrealloc(names, 2 * room * sizeof(char *)));
            if (grown) {
                names = grown;
                room *= 2;
            }
        }
        if (!name || count + 1 == room) {
            if (name) dlfree(name);
            names[count] = nullptr;
            registry_free_names(names);
            names = nullptr;
            break;
        }
        names[count++] = strcpy(name, entry->d_name);
    }
    closedir(dir);
    if (!names) return nullptr;
    names[count] = nullptr;
    qsort(names, count, sizeof(char *), compare_names);
    return names;
}

void registry_free_names(char **names) {
    if (!names) return;
    for (char **n = names; *n; n++) dlfree(*n);
    dlfree(names);
}

void registry_close_key(registry_key key) {
    if (key >= 0) close(key);
}
}
