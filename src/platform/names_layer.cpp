#include "platform/names_layer.h"

#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

#include "base/heap.h"
#include "platform/errno_map.h"

namespace {
constexpr size_t COMPUTER_NAME_LIMIT = 15;
} // namespace

extern "C" {

int GetComputerNameA(char *buf, uint32_t *size) {
    char host[256];
    if (gethostname(host, sizeof host) < 0) return fd_fail_os(), 0;
    host[sizeof host - 1] = 0;
    size_t length = strcspn(host, ".");
    if (length > COMPUTER_NAME_LIMIT) length = COMPUTER_NAME_LIMIT;
    if (length + 1 > *size) return fd_fail(VESK_ENAMETOOLONG), 0;
    memcpy(buf, host, length);
    buf[length] = 0;
    *size = uint32_t(length);
    return 1;
}

int GetUserNameA(char *buf, uint32_t *size) {
    long room = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t length = room > 0 ? size_t(room) : 16384;
    char *scratch = static_cast<char *>(dlmalloc(length));
    if (!scratch) return fd_fail(VESK_ENOMEM), 0;
    passwd entry, *found = nullptr;
    int code = getpwuid_r(geteuid(), &entry, scratch, length, &found);
    int result = 0;
    if (!found) {
        fd_fail(code ? *set_errno_from_win32_error(code, 0) : VESK_ENOENT);
    } else if (strlen(found->pw_name) + 1 > *size) {
        fd_fail(VESK_ENAMETOOLONG);
    } else {
        strcpy(buf, found->pw_name);
        *size = uint32_t(strlen(found->pw_name) + 1);
        result = 1;
    }
    dlfree(scratch);
    return result;
}
}
