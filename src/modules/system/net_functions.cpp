/*
 * Answers script calls about users, groups, members and logged-on users from this machine's
 * accounts, and raises Windows error numbers for what it cannot answer. An enumeration checks the
 * argument types, then that the server is this machine, then the level, and only after that
 * fetches a null-terminated list of names, which finish_with_names turns into an array and frees.
 * The helpers report failure by raising, so the code after them relies on their checks.
 * init_net_functions registers each function together with the constants of its table row.
 */
#include "modules/system/net_functions.h"

#include <cstring>
#include <iterator>
#include <unistd.h>

#include "base/fatal.h"
#include "modules/system/account_functions.h"
#include "modules/system/windows_errors.h"
#include "platform/account_layer.h"
#include "platform/netapi_layer.h"
#include "program/module_support.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/array.h"

namespace {

// Numbers from Windows' own error numbering, raised through throw_windows_error.
constexpr int NOT_SUPPORTED = 50;
constexpr int NETWORK_PATH_NOT_FOUND = 53;
constexpr int NO_SUCH_ALIAS = 1376;
constexpr int GROUP_NOT_FOUND = 2220;
constexpr int USER_NOT_FOUND = 2221;
constexpr int DOMAIN_CONTROLLER_NOT_FOUND = 2453;

// The argument at position which (from 1), or null when not given.
svalue *argument(int args, int which) { return which <= args ? Vesk_sp() - args + which - 1 : nullptr; }

// A server argument names the local machine: not a string, the empty
// string, or the host name (or its first label). A wider string raises the
// width error; another machine's name is not found.
void check_server(const svalue *server, const char *width_error, const char *operation) {
    // A missing server or an integer such as 0 means this machine.
    if (!server || server->type != T_STRING) return;
    const vesk_string *s = server->u.string;
    if (s->size_shift) Vesk_error("%s", width_error);
    if (s->len == 0) return;
    char host[256];
    // If the host name cannot be read it counts as empty, and then no server name given matches
    // it.
    if (gethostname(host, sizeof host) < 0) host[0] = 0;
    // gethostname may leave a name that was cut short without a terminator.
    host[sizeof host - 1] = 0;
    // For the host "alpha.example" the label is 5 long, so "alpha" is accepted. "alph" is not,
    // because the lengths have to agree as well. Case matters in both comparisons.
    size_t label = strcspn(host, ".");
    const char *name = s->str;
    if (!strcmp(name, host) || (strlen(name) == label && !strncmp(name, host, label))) return;
    throw_windows_error(NETWORK_PATH_NOT_FOUND, operation);
}

// The level argument (or the default), refused unless it is in the set; a
// level above 0 is one whose fields Linux lacks.
INT_TYPE checked_level(const svalue *level, INT_TYPE fallback, const INT_TYPE *levels, size_t count,
                       const char *message, const char *operation) {
    // A level that is missing or not an integer takes the fallback.
    INT_TYPE n = level && level->type == T_INT ? level->u.integer : fallback;
    bool known = false;
    for (size_t i = 0; i < count; i++) known |= levels[i] == n;
    // An unknown level raises the caller's message, a known one above 0 the Windows number 50. For
    // the user levels, 4 gives the first and 3 the second; only 0 comes back to the caller.
    if (!known) Vesk_error(message, int(n));
    if (n != 0) throw_windows_error(NOT_SUPPORTED, operation);
    return n;
}

// An 8-bit name argument, or null for a wider one (no account has one).
const char *name_argument(const svalue *v) {
    // The pointer lies inside the argument's string, so the argument has to stay on the stack
    // while it is used.
    return v && v->type == T_STRING && !v->u.string->size_shift ? v->u.string->str : nullptr;
}

// Replaces the arguments by the names as an array of strings, or of SIDs
// of the users named.
void finish_with_names(int args, char **names, bool as_user_sids = false) {
    // Takes over the list and frees it at the end. A null list is treated as a failed allocation,
    // so callers rule out other meanings of null first.
    if (!names) Vesk_error("Out of memory.\n");
    ptrdiff_t count = 0;
    while (names[count]) count++;
    pop_n_elems(args);
    array *a = allocate_array(count);
    // Pushed before it is filled, so the stack owns the array if a later step raises.
    push_array(a);
    for (ptrdiff_t i = 0; i < count; i++) {
        account_sid sid;
        if (as_user_sids && LookupAccountNameA(names[i], &sid)) {
            push_sid_object(sid);
            // Moves the new object's reference from the stack into the array; the slot is given up
            // without freeing.
            a->item[i] = *--Vesk_sp();
            a->type_field |= BIT_OBJECT;
        } else if (!as_user_sids) {
            // The new string's reference goes straight to the array.
            a->item[i] = {T_STRING, 0, {.string = make_shared_string(names[i])}};
            a->type_field |= BIT_STRING;
        } else {
            // A name without an account keeps its slot as allocate_array made it, so the positions
            // still match the list.
            a->type_field |= BIT_INT;
        }
    }
    net_free_names(names);
}

// The levels each call recognises. Being listed decides only which error is raised, since levels
// above 0 yield no data.
const INT_TYPE USER_LEVELS[] = {0, 1, 2, 3, 10, 11, 20};
const INT_TYPE GROUP_LEVELS[] = {0, 1, 2};
// Also used by NetUserGetGroups and NetGroupGetUsers, so a change here reaches those two as well.
const INT_TYPE LOCAL_GROUP_LEVELS[] = {0, 1};
const INT_TYPE MEMBER_LEVELS[] = {0, 1, 2, 3};
const INT_TYPE SESSION_LEVELS[] = {0, 1, 2, 10, 502};
const INT_TYPE ZERO_LEVEL[] = {0};

// Takes the length from the array's type, so passing a plain pointer does not compile.
template <size_t N> constexpr size_t count_of(const INT_TYPE (&)[N]) { return N; }

// Gives the user's name at level 0. Without a level 1 is taken, which raises not-supported for an
// existing user, so a caller that wants the name has to pass 0.
void f_net_user_get_info(int args) {
    check_all_args("NetUserGetInfo", args, uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_STRING),
                   uint32_t(BIT_INT | BIT_VOID), 0u);
    check_server(argument(args, 1), "NetUserGetInfo, server name string is too wide.\n", "NetGetUserInfo");
    const svalue *user = argument(args, 2);
    // Only 32-bit names raise the width error. A 16-bit name passes here and ends as user not
    // found.
    if (user->u.string->size_shift == 2) Vesk_error("NetUserGetInfo, user name string is too wide.\n");
    INT_TYPE level = argument(args, 3) ? argument(args, 3)->u.integer : 1;
    bool known = false;
    for (INT_TYPE l : USER_LEVELS) known |= l == level;
    if (!known) Vesk_error("Unsupported information level in NetUserGetInfo.\n");
    const char *name = name_argument(user);
    // Tested before the level, so an unknown user is reported as such at any recognised level.
    if (!name || !net_user_exists(name)) throw_windows_error(USER_NOT_FOUND, "NetGetUserInfo");
    if (level != 0) throw_windows_error(NOT_SUPPORTED, "NetGetUserInfo");
    // Made before the pop, because name points into the argument.
    vesk_string *result = make_shared_string(name);
    pop_n_elems(args);
    push_string(result);
}

void f_net_user_enum(int args) {
    check_all_args("NetUserEnum", args, uint32_t(BIT_STRING | BIT_INT | BIT_VOID), uint32_t(BIT_INT | BIT_VOID),
                   uint32_t(BIT_INT | BIT_VOID), 0u);
    check_server(argument(args, 1), "Bad string width.\n", "NetUserEnum");
    checked_level(argument(args, 2), 0, USER_LEVELS, count_of(USER_LEVELS),
                  "Unsupported information level in NetUserEnum.\n", "NetUserEnum");
    // Fetched after the checks, so a refused call has no list to free.
    finish_with_names(args, net_user_names());
}

// Global and local groups both come from net_group_names; the two callers differ only in name,
// levels and message.
void group_enumeration(int args, const char *operation, const INT_TYPE *levels, size_t count,
                       const char *message) {
    check_all_args(operation, args, uint32_t(BIT_STRING | BIT_INT | BIT_VOID), uint32_t(BIT_INT | BIT_VOID), 0u);
    check_server(argument(args, 1), "Bad string width.\n", operation);
    checked_level(argument(args, 2), 0, levels, count, message, operation);
    finish_with_names(args, net_group_names());
}

void f_net_group_enum(int args) {
    group_enumeration(args, "NetGroupEnum", GROUP_LEVELS, count_of(GROUP_LEVELS),
                      "Unsupported information level in NetGroupEnum.\n");
}

void f_net_local_group_enum(int args) {
    group_enumeration(args, "NetLocalGroupEnum", LOCAL_GROUP_LEVELS, count_of(LOCAL_GROUP_LEVELS),
                      "Unsupported information level in NetLocalGroupEnum.\n");
}

// Lists the groups of one user, for global and local groups alike. The optional fourth argument is
// checked only for its type.
void user_groups(int args, const char *operation, const INT_TYPE *levels, size_t count, const char *message) {
    check_all_args(operation, args, uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_STRING),
                   uint32_t(BIT_INT | BIT_VOID), uint32_t(BIT_INT | BIT_VOID), 0u);
    check_server(argument(args, 1), "Bad string width.\n", operation);
    checked_level(argument(args, 3), 0, levels, count, message, operation);
    const char *user = name_argument(argument(args, 2));
    char **groups = user ? net_user_groups(user) : nullptr;
    // A null list has two meanings: for an unknown user it raises here, and for an existing one it
    // goes on to finish_with_names, which reports the lack of memory.
    if (!groups && !(user && net_user_exists(user))) throw_windows_error(USER_NOT_FOUND, operation);
    finish_with_names(args, groups);
}

void f_net_user_get_groups(int args) {
    user_groups(args, "NetUserGetGroups", LOCAL_GROUP_LEVELS, count_of(LOCAL_GROUP_LEVELS),
                "Unsupported information level in NetUserGetGroups.\n");
}

// Recognises level 0 alone, so level 1 raises the message here, while NetUserGetGroups answers it
// with not-supported.
void f_net_user_get_local_groups(int args) {
    user_groups(args, "NetUserGetLocalGroups", ZERO_LEVEL, count_of(ZERO_LEVEL),
                "Unsupported information level in NetUserGetLocalGroups.\n");
}

// A null list is read as a group that does not exist. The caller supplies the number for that,
// 2220 for a global group and 1376 for a local one, and chooses between names and SID objects.
void group_members(int args, const char *operation, const INT_TYPE *levels, size_t count, const char *message,
                   int missing, bool as_sids) {
    check_all_args(operation, args, uint32_t(BIT_STRING | BIT_INT | BIT_VOID), uint32_t(BIT_STRING),
                   uint32_t(BIT_INT | BIT_VOID), 0u);
    check_server(argument(args, 1), "Bad string width.\n", operation);
    checked_level(argument(args, 3), 0, levels, count, message, operation);
    const char *name = name_argument(argument(args, 2));
    char **members = name ? net_group_members(name) : nullptr;
    if (!members) throw_windows_error(missing, operation);
    finish_with_names(args, members, as_sids);
}

void f_net_group_get_users(int args) {
    group_members(args, "NetGroupGetUsers", LOCAL_GROUP_LEVELS, count_of(LOCAL_GROUP_LEVELS),
                  "Unsupported information level in NetGroupGetUsers.\n", GROUP_NOT_FOUND, false);
}

// Members come back as SID objects, with an integer in the place of a name that has no account.
void f_net_local_group_get_members(int args) {
    group_members(args, "NetLocalGroupGetMembers", MEMBER_LEVELS, count_of(MEMBER_LEVELS),
                  "Unsupported information level in NetLocalGroupGetMembers.\n", NO_SUCH_ALIAS, true);
}

// Does not return: arguments that pass the checks end in the error for a missing domain
// controller. The checks decide only which error a caller sees first.
void domain_controller(int args, const char *operation, const char *server_width, const char *domain_width) {
    // A domain that is not a string (normally 0) is the machine's own.
    check_all_args(operation, args, uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_STRING | BIT_INT), 0u);
    check_server(argument(args, 1), server_width, operation);
    const svalue *domain = argument(args, 2);
    if (domain->type == T_STRING && domain->u.string->size_shift == 2) Vesk_error("%s", domain_width);
    throw_windows_error(DOMAIN_CONTROLLER_NOT_FOUND, operation);
}

void f_net_get_dc_name(int args) {
    domain_controller(args, "NetGetDCName", "NetGetDCName, server name string is too wide.\n",
                      "NetGetDCName, domain name string is too wide.\n");
}

void f_net_get_any_dc_name(int args) {
    domain_controller(args, "NetGetAnyDCName", "NetGetAnyDCName, server name string is too wide.\n",
                      "NetGetAnyDCName, domain name string is too wide.\n");
}

// The strings of the session and workstation calls: any width but 32 bits.
void check_widths(int args) {
    for (int i = 1; i <= args; i++) {
        const svalue *v = argument(args, i);
        // Strings of 16 bits pass here, but as a server name check_server still refuses them.
        if (v->type == T_STRING && v->u.string->size_shift == 2) Vesk_error("Bad string width.\n");
    }
}

// Sessions of clients on this machine are not kept by Linux.
void f_net_session_enum(int args) {
    check_all_args("System.NetSessionEnum", args, uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_STRING | BIT_INT),
                   uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_INT), 0u);
    check_widths(args);
    INT_TYPE level = argument(args, 4)->u.integer;
    bool known = false;
    // An unknown level is reported before a foreign server, and both before the final
    // not-supported error.
    for (INT_TYPE l : SESSION_LEVELS) known |= l == level;
    if (!known) Vesk_error("NetSessionEnum: Unsupported level: %d.\n", int(level));
    check_server(argument(args, 1), "Bad string width.\n", "NetSessionEnum");
    throw_windows_error(NOT_SUPPORTED, "NetSessionEnum");
}

// Gives the logged-on users at level 0, each in an array of its own. Level 1 is recognised but
// raises not-supported, after the server has been checked.
void f_net_wksta_user_enum(int args) {
    check_all_args("System.NetWkstaUserEnum", args, uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_INT), 0u);
    check_widths(args);
    INT_TYPE level = argument(args, 2)->u.integer;
    if (level != 0 && level != 1) Vesk_error("NetWkstaUserEnum: Unsupported level: %d.\n", int(level));
    check_server(argument(args, 1), "Bad string width.\n", "NetWkstaUserEnum");
    if (level != 0) throw_windows_error(NOT_SUPPORTED, "NetWkstaUserEnum");
    char **users = net_logged_on_users();
    finish_with_names(args, users);
    // Level 0 records are one-element arrays.
    array *a = Vesk_sp()[-1].u.array;
    // Wraps each name in place: ({ "root" }) becomes ({ ({ "root" }) }).
    for (ptrdiff_t i = 0; i < a->size; i++) {
        array *record = allocate_array(1);
        // The string's reference moves into the record, so the old slot is overwritten without
        // freeing it.
        record->item[0] = a->item[i];
        record->type_field = BIT_STRING;
        a->item[i] = {T_ARRAY, 0, {.array = record}};
    }
    // The items are arrays now, so the string type that finish_with_names recorded has to be
    // replaced. An empty result holds no types.
    a->type_field = a->size ? BIT_ARRAY : 0;
}

// One integer that a script sees under this name in the module.
struct constant {
    const char *name;
    int value;
};

// Three independent sets told apart by prefix, so equal values such as USER_PRIV_USER and
// UF_SCRIPT do not clash.
const constant user_info_constants[] = {
    {"USER_PRIV_GUEST", 0}, {"USER_PRIV_USER", 1}, {"USER_PRIV_ADMIN", 2}, {"UF_SCRIPT", 1},
    {"UF_ACCOUNTDISABLE", 2}, {"UF_HOMEDIR_REQUIRED", 8}, {"UF_PASSWD_NOTREQD", 32},
    {"UF_PASSWD_CANT_CHANGE", 64}, {"UF_LOCKOUT", 16}, {"UF_DONT_EXPIRE_PASSWD", 65536},
    {"UF_NORMAL_ACCOUNT", 512}, {"UF_TEMP_DUPLICATE_ACCOUNT", 256}, {"UF_WORKSTATION_TRUST_ACCOUNT", 4096},
    {"UF_SERVER_TRUST_ACCOUNT", 8192}, {"UF_INTERDOMAIN_TRUST_ACCOUNT", 2048}, {"AF_OP_PRINT", 1},
    {"AF_OP_COMM", 2}, {"AF_OP_SERVER", 4}, {"AF_OP_ACCOUNTS", 8},
};
const constant user_enum_constants[] = {
    {"FILTER_TEMP_DUPLICATE_ACCOUNT", 1}, {"FILTER_NORMAL_ACCOUNT", 2}, {"FILTER_INTERDOMAIN_TRUST_ACCOUNT", 8},
    {"FILTER_WORKSTATION_TRUST_ACCOUNT", 16}, {"FILTER_SERVER_TRUST_ACCOUNT", 32},
};
const constant group_enum_constants[] = {
    {"SE_GROUP_ENABLED_BY_DEFAULT", 2}, {"SE_GROUP_MANDATORY", 1}, {"SE_GROUP_OWNER", 8},
};
const constant local_groups_constants[] = {{"LG_INCLUDE_INDIRECT", 1}};
const constant member_constants[] = {
    {"SidTypeUser", 1}, {"SidTypeGroup", 2}, {"SidTypeDomain", 3}, {"SidTypeAlias", 4},
    {"SidTypeWellKnownGroup", 5}, {"SidTypeDeletedAccount", 6}, {"SidTypeInvalid", 7}, {"SidTypeUnknown", 8},
};
const constant session_constants[] = {{"SESS_GUEST", 1}, {"SESS_NOENCRYPTION", 2}};

// One row for each script function, with its type and the constants registered beside it. Rows
// without constants have a null pointer and a count of 0, so the loop over them does not run.
const struct {
    const char *name;
    vesk_native_function *function;
    const char *type;
    const constant *constants;
    size_t constant_count;
} net_functions[] = {
    {"NetUserGetInfo", f_net_user_get_info, "function(string,string,int|void:string|array(string|int))",
     user_info_constants, std::size(user_info_constants)},
    {"NetUserEnum", f_net_user_enum,
     "function(string|int|void,int|void,int|void:array(string|array(string|int)))", user_enum_constants,
     std::size(user_enum_constants)},
    {"NetGroupEnum", f_net_group_enum, "function(string|int|void,int|void:array(string|array(string|int)))",
     group_enum_constants, std::size(group_enum_constants)},
    {"NetLocalGroupEnum", f_net_local_group_enum, "function(string|int|void,int|void:array(array(string|int)))",
     nullptr, 0},
    {"NetUserGetGroups", f_net_user_get_groups, "function(string|int,string,int|void:array(string|array(int|string)))",
     nullptr, 0},
    {"NetUserGetLocalGroups", f_net_user_get_local_groups,
     "function(string|int,string,int|void,int|void:array(string))", local_groups_constants,
     std::size(local_groups_constants)},
    {"NetGroupGetUsers", f_net_group_get_users,
     "function(string|int|void,string,int|void:array(string|array(int|string)))", nullptr, 0},
    {"NetLocalGroupGetMembers", f_net_local_group_get_members,
     "function(string|int|void,string,int|void:array(string|array(int|string)))", member_constants,
     std::size(member_constants)},
    {"NetGetDCName", f_net_get_dc_name, "function(string|int,string|int:string)", nullptr, 0},
    {"NetGetAnyDCName", f_net_get_any_dc_name, "function(string|int,string|int:string)", nullptr, 0},
    {"NetSessionEnum", f_net_session_enum, "function(string|int,string|int,string|int,int:array(int|string))",
     session_constants, std::size(session_constants)},
    {"NetWkstaUserEnum", f_net_wksta_user_enum, "function(string|int,int:array(mixed))", nullptr, 0},
};

} // namespace

// Goes through the table in order and adds a function's constants directly after it, so the order
// of the rows is the order of registration. It needs a module under construction.
extern "C" void init_net_functions(void) {
    for (const auto &f : net_functions) {
        add_function_constant(f.name, f.function, f.type, 0x24);
        for (size_t i = 0; i < f.constant_count; i++)
            add_integer_constant(f.constants[i].name, f.constants[i].value, 0);
    }
}
