/*
 * Translates between account names and numeric identifiers through the system's user and group
 * databases. Both directions run a reentrant lookup inside with_scratch, which supplies the buffer
 * and sets the error number on failure.
 */
#include "platform/account_layer.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/heap.h"
#include "platform/errno_map.h"

namespace {

// Runs the lookup with a scratch buffer of the size the system suggests:
// true when it found the entry; the error number is set otherwise.
template <typename Lookup> bool with_scratch(int size_name, Lookup lookup) {
    long suggested = sysconf(size_name);
    // sysconf gives -1 when the system suggests no size, and the fixed size is used then.
    size_t length = suggested > 0 ? size_t(suggested) : 16384;
    char *scratch = static_cast<char *>(dlmalloc(length));
    if (!scratch) return fd_fail(VESK_ENOMEM), false;
    int code = 0;
    // The entry's strings lie in the scratch buffer, so the lookup must copy what it needs before
    // returning.
    bool found = lookup(scratch, length, &code);
    dlfree(scratch);
    // A code of 0 means the lookup itself worked but gave no usable result, which is reported as
    // ENOENT.
    if (!found) fd_fail(code ? *set_errno_from_win32_error(code, 0) : VESK_ENOENT);
    return found;
}

bool copy_name(const char *name, char *buf, size_t size) {
    // Equal length is refused too, as the terminating zero needs a byte: size 8 holds 7
    // characters.
    if (strlen(name) >= size) return false;
    strcpy(buf, name);
    return true;
}

} // namespace

extern "C" {

int LookupAccountNameA(const char *name, account_sid *sid) {
    bool user = with_scratch(_SC_GETPW_R_SIZE_MAX, [&](char *scratch, size_t length, int *code) {
        passwd entry, *found = nullptr;
        *code = getpwnam_r(name, &entry, scratch, length, &found);
        if (found) *sid = {ACCOUNT_USER, uint32_t(found->pw_uid)};
        return found != nullptr;
    });
    // A name that is both a user and a group gives the user. When only the group exists, the
    // failed user lookup has already set the error number, so callers must go by the return value.
    if (user) return 1;
    return with_scratch(_SC_GETGR_R_SIZE_MAX, [&](char *scratch, size_t length, int *code) {
        group entry, *found = nullptr;
        *code = getgrnam_r(name, &entry, scratch, length, &found);
        if (found) *sid = {ACCOUNT_GROUP, uint32_t(found->gr_gid)};
        return found != nullptr;
    });
}

int LookupAccountSidA(const account_sid *sid, char *buf, size_t size) {
    if (sid->kind == ACCOUNT_USER)
        return with_scratch(_SC_GETPW_R_SIZE_MAX, [&](char *scratch, size_t length, int *code) {
            passwd entry, *found = nullptr;
            *code = getpwuid_r(uid_t(sid->id), &entry, scratch, length, &found);
            return found && copy_name(found->pw_name, buf, size);
        });
    // Every kind other than ACCOUNT_USER is looked up as a group.
    return with_scratch(_SC_GETGR_R_SIZE_MAX, [&](char *scratch, size_t length, int *code) {
        group entry, *found = nullptr;
        *code = getgrgid_r(gid_t(sid->id), &entry, scratch, length, &found);
        return found && copy_name(found->gr_name, buf, size);
    });
}

int LogonUserA(const char *, const char *, const char *, int, int) { return fd_fail(VESK_ENOSYS), 0; }
}
