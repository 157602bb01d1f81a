#include "main/master_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/heap.h"
#include "runtime/error.h"

extern "C" {
// Kept in the executable even though nothing here writes the field.
__attribute__((used)) const char master_cookie[MASTER_COOKIE_LENGTH + MASTER_PATH_FIELD_LENGTH] =
    "(#*&)@(*&$Master Cookie:";
char *master_file;
}

namespace {
// The path field, read as data an installer may have changed, not as the
// zeros the compiler knows of.
char *path_field() {
    const char *field = master_cookie + MASTER_COOKIE_LENGTH;
    asm("" : "+r"(field));
    return const_cast<char *>(field);
}

// n bytes of the heap. The path is settled before the interpreter exists,
// so there is nothing to raise to: a heap that is out is fatal.
char *path_allocation(size_t n) {
    char *p = static_cast<char *>(dlmalloc(n));
    if (!p) Vesk_fatal("Out of memory - failed to allocate %ld bytes.\n", long(n));
    return p;
}

// master_file becomes a copy of the length bytes.
void set_master_file(const char *path, size_t length) {
    char *copy = path_allocation(length + 1);
    memcpy(copy, path, length);
    copy[length] = 0;
    if (master_file != path_field()) dlfree(master_file);
    master_file = copy;
}

bool is_absolute(const char *path) {
    if (path[0] == '/' || path[0] == '\\') return true;
    return ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) && path[1] == ':';
}

// Joins a relative master_file to the executable's folder.
void join_to_executable_folder() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    if (n < 0 || size_t(n) >= sizeof exe) {
        fprintf(stderr, "Failed to get path to exe file: %d\n", n < 0 ? errno : ENAMETOOLONG);
        return;
    }
    while (n > 0 && exe[n - 1] != '/') n--;
    if (n > 0) n--; // the folder, without its '/'
    size_t path_length = strlen(master_file);
    char *joined = path_allocation(size_t(n) + 1 + path_length + 1);
    memcpy(joined, exe, size_t(n));
    joined[n] = '/';
    memcpy(joined + n + 1, master_file, path_length + 1);
    if (master_file != path_field()) dlfree(master_file);
    master_file = joined;
}
} // namespace

extern "C" {

void read_master_from_registry(registry_root root) {
    if (*master_file) return;
    registry_key key = registry_open_key(root, MASTER_REGISTRY_KEY);
    if (key < 0) return;
    char buffer[4095];
    ptrdiff_t length = registry_query_value(key, MASTER_REGISTRY_VALUE, buffer, sizeof buffer);
    // The data is a string: it ends at its first NUL byte.
    if (length >= 0) set_master_file(buffer, strnlen(buffer, size_t(length)));
    registry_close_key(key);
}

void locate_master_file(void) {
    if (master_file && master_file != path_field()) dlfree(master_file);
    master_file = path_field();
    if (const char *environment = getenv("VESK_MASTER")) set_master_file(environment, strlen(environment));
    read_master_from_registry(HKEY_CURRENT_USER);
    read_master_from_registry(HKEY_LOCAL_MACHINE);
    if (!*master_file && strncmp(DEFAULT_MASTER, "NONE/", 5)) set_master_file(DEFAULT_MASTER, strlen(DEFAULT_MASTER));
    if (!is_absolute(master_file)) join_to_executable_folder();
}

bool master_dump_requested;

void scan_master_option(int argc, char **argv) {
    locate_master_file();
    for (int word = 1; word < argc && argv[word][0] == '-'; word++) {
        if (!strcmp(argv[word], "--dump-master")) {
            master_dump_requested = true;
            continue;
        }
        char letter = argv[word][1];
        if (!letter) continue;
        const char *rest = argv[word] + 2;
        switch (letter) {
        case 'm':
            if (!*rest) {
                if (word + 1 >= argc) {
                    fputs("Missing argument to -m\n", stderr);
                    exit(1);
                }
                rest = argv[++word];
            }
            set_master_file(rest, strlen(rest));
            break;
        case 'q':
            if (!*rest) word++;
            break;
        case 's':
            if (!*rest || !strcmp(rest, "s")) word++;
            break;
        }
    }
}
}
