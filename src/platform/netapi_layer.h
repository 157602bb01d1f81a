// The account database as the network account functions of the _system
// module see it: lists of names of users, groups, a user's groups, a
// group's members and the users logged on. Each list is a heap array of
// heap strings ended by a null, freed with net_free_names; null when memory
// is out or, where stated, the account does not exist. The enumerations of
// the database are not reentrant: callers hold the interpreter lock.
#pragma once

extern "C" {
char **net_user_names(void);
char **net_group_names(void);
// The groups of the user (its primary group first); null for an unknown
// user.
char **net_user_groups(const char *user);
// The members of the group: its listed members, then the users whose
// primary group it is; null for an unknown group.
char **net_group_members(const char *group);
// The user names of the login sessions in the system's record of them.
char **net_logged_on_users(void);
// 1 when the user exists.
int net_user_exists(const char *user);
void net_free_names(char **names);
}
