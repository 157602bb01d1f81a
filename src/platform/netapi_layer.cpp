#include "platform/netapi_layer.h"

#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include "base/heap.h"

namespace {

// A growing list of names; failed once memory ran out.
struct name_list {
    char **names = nullptr;
    size_t count = 0, room = 0;
    bool failed = false;

    void add(const char *name) {
        if (failed) return;
        if (count + 1 >= room) {
            size_t grown = room ? 2 * room : 16;
            char **bigger = static_cast<char **>(dlrealloc(names, grown * sizeof(char *)));
            if (!bigger) {
                failed = true;
                return;
            }
            names = bigger;
            room = grown;
        }
        char *copy = static_cast<char *>(dlmalloc(strlen(name) + 1));
        if (!copy) {
            failed = true;
            return;
        }
        names[count++] = strcpy(copy, name);
        names[count] = nullptr;
    }
    bool has(const char *name) const {
        for (size_t i = 0; i < count; i++)
            if (!strcmp(names[i], name)) return true;
        return false;
    }
    char **finish() {
        if (!failed && !names) {
            names = static_cast<char **>(dlmalloc(sizeof(char *)));
            if (names) names[0] = nullptr;
            else failed = true;
        }
        if (failed) {
            if (names) {
                names[count] = nullptr;
                net_free_names(names);
            }
            return nullptr;
        }
        return names;
    }
};

} // namespace

extern "C" {

char **net_user_names(void) {
    name_list list;
    setpwent();
    while (passwd *p = getpwent()) list.add(p->pw_name);
    endpwent();
    return list.finish();
}

char **net_group_names(void) {
    name_list list;
    setgrent();
    while (group *g = getgrent()) list.add(g->gr_name);
    endgrent();
    return list.finish();
}

char **net_user_groups(const char *user) {
    passwd *p = getpwnam(user);
    if (!p) return nullptr;
    gid_t primary = p->pw_gid;
    int count = 64;
    gid_t *groups = static_cast<gid_t *>(dlmalloc(sizeof(gid_t) * size_t(count)));
    if (groups && getgrouplist(user, primary, groups, &count) < 0) {
        dlfree(groups);
        groups = static_cast<gid_t *>(dlmalloc(sizeof(gid_t) * size_t(count)));
        if (groups && getgrouplist(user, primary, groups, &count) < 0) count = 0;
    }
    name_list list;
    if (!groups) list.failed = true;
    for (int i = 0; groups && i < count; i++)
        if (group *g = getgrgid(groups[i])) {
            if (!list.has(g->gr_name)) list.add(g->gr_name);
        }
    if (groups) dlfree(groups);
    return list.finish();
}

char **net_group_members(const char *name) {
    group *g = getgrnam(name);
    if (!g) return nullptr;
    gid_t gid = g->gr_gid;
    name_list list;
    for (char **member = g->gr_mem; member && *member; member++) list.add(*member);
    setpwent();
    while (passwd *p = getpwent())
        if (p->pw_gid == gid && !list.has(p->pw_name)) list.add(p->pw_name);
    endpwent();
    return list.finish();
}

char **net_logged_on_users(void) {
    name_list list;
    setutxent();
    while (utmpx *u = getutxent()) {
        if (u->ut_type != USER_PROCESS) continue;
        char name[sizeof u->ut_user + 1];
        memcpy(name, u->ut_user, sizeof u->ut_user);
        name[sizeof u->ut_user] = 0;
        list.add(name);
    }
    endutxent();
    return list.finish();
}

int net_user_exists(const char *user) { return getpwnam(user) != nullptr; }

void net_free_names(char **names) {
    if (!names) return;
    for (char **n = names; *n; n++) dlfree(*n);
    dlfree(names);
}
}
