/*
 * Gives scripts the local users and groups as identifier objects, looks accounts up by name, and
 * reads or changes the owner and group of a path. An identifier travels as an account_sid:
 * push_sid_object copies it to the heap and hands the copy to a new object, and sid_of and
 * sid_value find it again. Both that object and the accessors depend on sid_program and
 * sid_offset, so init_account_functions has to run first. The script functions read their
 * arguments in place on the stack, pop them once nothing points into them any longer, and leave
 * one result.
 */
#include "modules/system/account_functions.h"

#include <initializer_list>

#include "base/fatal.h"
#include "base/heap.h"
#include "io/fd_path_text.h"
#include "platform/account_layer.h"
#include "platform/errno_map.h"
#include "platform/names_layer.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/mapping.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Kept so that the shutdown can give back the reference to the class.
program *user_token_program = nullptr;
program *sid_program = nullptr;
// Distance from the storage pointer of the class to its sid_storage. The init code sets it, and
// both accessors below have to add it.
ptrdiff_t sid_offset = 0;

// A SID object's storage: its identifier, or null for one a script cloned.
struct sid_storage {
    account_sid *sid;
};

// Accepts anything a script may hand over: a null object, a destructed one (no prog), one without
// this class in it, or a call made before the class exists all give null.
sid_storage *sid_of(object *o) {
    char *storage = o && o->prog && sid_program ? static_cast<char *>(get_storage(o, sid_program)) : nullptr;
    // Null is tested before the offset is added, since null plus an offset would pass for a real
    // pointer.
    return storage ? reinterpret_cast<sid_storage *>(storage + sid_offset) : nullptr;
}

// Valid only while a method or callback of the class runs, because it takes the storage from the
// current call frame.
sid_storage *this_sid() {
    return reinterpret_cast<sid_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage + sid_offset);
}

// The null marks an object without an identifier. sid_exit, sid_equal and sid_account all test for
// it.
void sid_init(object *) { this_sid()->sid = nullptr; }

// The object owns its heap copy, so it is freed here together with the object.
void sid_exit(object *) {
    sid_storage *s = this_sid();
    if (s->sid) dlfree(s->sid);
    s->sid = nullptr;
}

} // namespace

// The copy is allocated before the object is cloned, so running out of memory there raises with no
// half-made object left behind.
extern "C" void push_sid_object(const account_sid &sid) {
    account_sid *copy = static_cast<account_sid *>(dlmalloc(sizeof(account_sid)));
    if (!copy) Vesk_error("Out of memory.\n");
    *copy = sid;
    object *o = low_clone(sid_program);
    call_c_initializers(o);
    // This has to follow call_c_initializers: that runs sid_init, which would reset the pointer to
    // null and lose the copy.
    sid_of(o)->sid = copy;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

namespace {

// Pushes the domain of local accounts: the machine's name.
void push_domain() {
    char name[16];
    // Goes in as the size of the buffer and is used afterwards as the length of the name.
    uint32_t size = sizeof name;
    if (GetComputerNameA(name, &size)) push_string(make_shared_binary_string(name, ptrdiff_t(size)));
    else push_text("");
}

// Replaces the top three stack values by one array of them in the same order: name, domain, kind
// becomes ({ name, domain, kind }). The references move from the stack into the array, so no count
// is changed.
void push_triple() {
    array *a = allocate_array(3);
    for (int i = 0; i < 3; i++) a->item[i] = Vesk_sp()[i - 3];
    // The type field must cover the types actually stored, so it is rebuilt from the three items.
    a->type_field = 0;
    for (int i = 0; i < 3; i++) a->type_field |= type_field(1u << a->item[i].type);
    // The slots are dropped without freeing, because the array owns their values now.
    Vesk_sp() -= 3;
    push_array(a);
}

// A lookup that finds nothing gives ({ 0, 0, 0 }), so the caller can take three elements apart
// either way.
void push_failed_lookup() {
    for (int i = 0; i < 3; i++) push_int(0);
    push_triple();
}

// Two identifiers are equal when kind and number both match, so user 100 and group 100 differ. Two
// objects without an identifier are equal, one with and one without are not, and a value that is
// no SID object is unequal rather than an error.
void sid_equal(int args) {
    check_all_args("system.SID->`==", args, uint32_t(BIT_MIXED), 0u);
    svalue *other = Vesk_sp() - 1;
    sid_storage *mine = this_sid();
    sid_storage *theirs = other->type == T_OBJECT ? sid_of(other->u.object) : nullptr;
    bool equal = theirs && (!mine->sid || !theirs->sid
                                ? !mine->sid && !theirs->sid
                                : mine->sid->kind == theirs->sid->kind && mine->sid->id == theirs->sid->id);
    // The answer is worked out before this, because popping may free the other object.
    pop_n_elems(args);
    push_int(equal);
}

// Gives ({ name, domain, kind }) for the identifier held. An object without one raises, while an
// identifier that no account has gives the three zeros.
void sid_account(int args) {
    check_all_args("SID->account", args, uint32_t(BIT_STRING | BIT_VOID), 0u);
    const account_sid *sid = this_sid()->sid;
    if (!sid) Vesk_error("SID->account on uninitialized SID.\n");
    // A copy on the C stack serves the lookup and the kind pushed at the end, independent of the
    // object's own block.
    account_sid copy = *sid;
    pop_n_elems(args);
    char name[1024];
    if (!LookupAccountSidA(&copy, name, sizeof name)) return push_failed_lookup();
    push_text(name);
    push_domain();
    push_int(copy.kind);
    push_triple();
}

// Gives ({ SID object, domain, kind }), or three zeros when the name is not found or the system is
// not this one. The integer 0 and the empty string both stand for this machine.
void f_lookup_account_name(int args) {
    check_all_args("LookupAccountName", args, uint32_t(BIT_STRING | BIT_INT), uint32_t(BIT_STRING), 0u);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type == T_STRING && argv[0].u.string->size_shift)
        Vesk_error("LookupAccountName: System name is wide string.\n");
    if (argv[1].u.string->size_shift) Vesk_error("LookupAccountName: Account name is wide string.\n");
    // Only the local machine's accounts exist: another system's name is
    // refused rather than read as this one.
    bool local = argv[0].type == T_INT || argv[0].u.string->len == 0;
    account_sid sid = {};
    bool found = false;
    if (local) {
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        // Other threads may run during the lookup. The name stays alive because the arguments are
        // still on the stack, so the pop has to wait until the lock is held again.
        vesk_threads_allow(state);
        found = LookupAccountNameA(argv[1].u.string->str, &sid);
        vesk_threads_disallow(state);
    } else {
        *fd_errno_location() = VESK_ENOENT;
    }
    pop_n_elems(args);
    if (!found) return push_failed_lookup();
    // Pushed in the order in which push_triple stores them.
    push_sid_object(sid);
    push_domain();
    push_int(sid.kind);
    push_triple();
}

// Passes the request on and pushes the number that comes back. A domain given as an integer
// reaches the call as null.
void f_logon_user(int args) {
    check_all_args("System.LogonUser", args, uint32_t(BIT_STRING), uint32_t(BIT_STRING | BIT_INT),
                   uint32_t(BIT_STRING), uint32_t(BIT_INT | BIT_VOID), uint32_t(BIT_INT | BIT_VOID), 0u);
    svalue *argv = Vesk_sp() - args;
    const char *domain = argv[1].type == T_STRING ? argv[1].u.string->str : nullptr;
    // The defaults equal LOGON32_LOGON_NETWORK (3) and LOGON32_PROVIDER_DEFAULT (0) as registered
    // below.
    int type = args > 3 ? int(argv[3].u.integer) : 3, provider = args > 4 ? int(argv[4].u.integer) : 0;
    int token = LogonUserA(argv[0].u.string->str, domain, argv[2].u.string->str, type, provider);
    pop_n_elems(args);
    push_int(token);
}

// The code of a request for what Linux does not have (access lists).
constexpr int WINDOWS_NOT_SUPPORTED = 50;

// Gives a mapping with "owner" and "group" as SID objects, or 0 when the path cannot be examined.
// Bit 1 of the third argument asks for the owner and bit 2 for the group; the default 7 includes
// both.
void f_get_named_security_info(int args) {
    check_all_args("GetSecurityInfo", args, uint32_t(BIT_STRING), uint32_t(BIT_INT | BIT_VOID),
                   uint32_t(BIT_INT | BIT_VOID), 0u);
    svalue *argv = Vesk_sp() - args;
    INT_TYPE flags = args > 2 ? argv[2].u.integer : 7;
    vesk_string *name = argv[0].u.string;
    // A wide name has no path here and takes the failure route.
    char *path = name->size_shift ? nullptr : system_path(name->str, size_t(name->len), false);
    struct stat st;
    int failed = !path || stat(path, &st) < 0;
    // errno is used before dlfree and the pops, which could change it.
    if (failed && path) set_errno_from_win32_error(errno, 0);
    if (path) dlfree(path);
    pop_n_elems(args);
    if (failed) {
        push_int(0);
        return;
    }
    // Only the owner and the group exist here; no access list is reported.
    ptrdiff_t entries = 0;
    if (flags & 1) {
        push_text("owner");
        push_sid_object({ACCOUNT_USER, uint32_t(st.st_uid)});
        entries++;
    }
    if (flags & 2) {
        push_text("group");
        push_sid_object({ACCOUNT_GROUP, uint32_t(st.st_gid)});
        entries++;
    }
    // Counts single values, a key and a value for each entry: flags 7 gives 4, flags 1 gives 2,
    // and flags with neither bit give 0 and so an empty mapping.
    f_aggregate_mapping(INT_TYPE(2 * entries));
}

// The identifier of a SID object holding one, else null.
const account_sid *sid_value(const svalue *v) {
    sid_storage *s = v && v->type == T_OBJECT ? sid_of(v->u.object) : nullptr;
    return s ? s->sid : nullptr;
}

// Checks an access list as a script gives it: each entry ({ type, flags,
// mask, SID }) with a type that begins with "ac", "au" or "de".
void check_access_list(const array *list) {
    for (ptrdiff_t i = 0; i < list->size; i++) {
        const svalue *entry = &list->item[i];
        if (entry->type != T_ARRAY) Vesk_error("Index %d in ACL is not an array.\n", int(i));
        const array *ace = entry->u.array;
        if (ace->size != 4) Vesk_error("Index %d in ACL is not of size 4.\n", int(i));
        if (ace->item[0].type != T_STRING) Vesk_error("ACE[%d][%d] is not a string.\n", int(i), 0);
        for (int j = 1; j < 3; j++)
            if (ace->item[j].type != T_INT) Vesk_error("ACE[%d][%d] is not an integer.\n", int(i), j);
        // A SID object that a script cloned and that holds no identifier is refused here as well.
        if (!sid_value(&ace->item[3])) Vesk_error("ACE[%d][%d] is not a SID class.\n", int(i), 3);
        const vesk_string *type = ace->item[0].u.string;
        // The width is tested first, as strncmp can only read 8-bit characters. Just the first two
        // letters count, so "ac" and "accept" both pass.
        bool known = type->size_shift == 0 && type->len >= 2 &&
                     (!strncmp(type->str, "ac", 2) || !strncmp(type->str, "au", 2) || !strncmp(type->str, "de", 2));
        if (!known) Vesk_error("ACE[%d][0] is not a known ACE type.\n", int(i));
    }
}

// Checks the whole mapping before it touches the path. Malformed information raises, while a
// change that fails comes back as a number, with 0 for success or for nothing to change.
void f_set_named_security_info(int args) {
    char *name = nullptr;
    mapping *info = nullptr;
    get_all_args("SetNamedSecurityInfo", args, "%s%m", &name, &info);
    const svalue *type = simple_mapping_string_lookup(info, "type");
    if (type && type->type != T_INT) Vesk_error("Bad 'type' in SetNamedSecurityInfo.\n");
    const svalue *owner = simple_mapping_string_lookup(info, "owner");
    const account_sid *owner_sid = owner ? sid_value(owner) : nullptr;
    // The kind matters because only the number reaches chown: group 100 given as owner would
    // otherwise make user 100 the owner.
    if (owner && (!owner_sid || owner_sid->kind != ACCOUNT_USER)) Vesk_error("Bad 'owner' in SetNamedSecurityInfo.\n");
    const svalue *group = simple_mapping_string_lookup(info, "group");
    const account_sid *group_sid = group ? sid_value(group) : nullptr;
    if (group && (!group_sid || group_sid->kind != ACCOUNT_GROUP))
        Vesk_error("Bad 'group' in SetNamedSecurityInfo.\n");
    bool access_lists = false;
    for (const char *key : {"dacl", "sacl"}) {
        const svalue *list = simple_mapping_string_lookup(info, key);
        if (!list) continue;
        if (list->type != T_ARRAY) Vesk_error("Bad '%s' in SetNamedSecurityInfo.\n", key);
        check_access_list(list->u.array);
        access_lists = true;
    }
    int code = 0;
    // One access list, even an empty one, refuses the whole request, so an owner or group given
    // with it stays unchanged.
    if (access_lists) {
        code = WINDOWS_NOT_SUPPORTED;
    } else if (owner_sid || group_sid) {
        char *path = system_path(name, strlen(name), false);
        // chown leaves an id of -1 as it is. With only a group of number 100 the call is
        // chown(path, -1, 100).
        uid_t uid = owner_sid ? uid_t(owner_sid->id) : uid_t(-1);
        gid_t gid = group_sid ? gid_t(group_sid->id) : gid_t(-1);
        if (!path || chown(path, uid, gid) < 0) code = path ? *set_errno_from_win32_error(errno, 0) : VESK_ENOENT;
        if (path) dlfree(path);
    }
    // The name and both identifiers lie inside the arguments, so these are popped only after the
    // last use.
    pop_n_elems(args);
    push_int(code);
}

} // namespace

extern "C" {

// What is added between debug_start_new_program and debug_end_program goes into that class; what
// is added outside goes into the module.
void init_account_functions(void) {
    add_function_constant("LogonUser", f_logon_user, "function(string,string,string,int|void,void|int:object)", 0x24);
    static const struct {
        const char *name;
        int value;
    } logon_constants[] = {{"LOGON32_LOGON_BATCH", 4}, {"LOGON32_LOGON_INTERACTIVE", 2},
                           {"LOGON32_LOGON_SERVICE", 5}, {"LOGON32_LOGON_NETWORK", 3},
                           {"LOGON32_PROVIDER_DEFAULT", 0}};
    for (const auto &c : logon_constants) add_integer_constant(c.name, c.value, 0);

    // Holds a logon token; no logon succeeds here, so none is ever made.
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->flags |= PROGRAM_DESTRUCT_IMMEDIATE;
    low_add_storage(sizeof(int), alignof(int), 0);
    user_token_program = debug_end_program();
    add_program_constant("UserToken", user_token_program, 0);

    debug_start_new_program(__LINE__, __FILE__);
    // Kept for sid_of and this_sid, which cannot find the identifier without it.
    sid_offset = low_add_storage(sizeof(sid_storage), alignof(sid_storage), 0);
    vesk_add_function2("`==", sid_equal, "function(mixed:int)", 0, 0x24);
    vesk_add_function2("account", sid_account, "function(:array(string|int))", 0, 0x24);
    // Both callbacks have to be set while the class is still under construction.
    set_init_callback(sid_init);
    set_exit_callback(sid_exit);
    sid_program = debug_end_program();
    add_program_constant("SID", sid_program, 0);

    add_function_constant("LookupAccountName", f_lookup_account_name, "function(string|int,string:array(mixed))",
                          0x24);
    add_function_constant("SetNamedSecurityInfo", f_set_named_security_info,
                          "function(string,mapping(string:mixed):array(mixed))", 0x24);
    add_function_constant("GetNamedSecurityInfo", f_get_named_security_info,
                          "function(string,void|int:mapping(mixed:mixed))", 0x24);
}

void exit_account_functions(void) {
    // Each pointer is tested and then cleared, so a shutdown after an incomplete start, or a
    // second one, releases nothing twice. From then on sid_of gives null.
    for (program **p : {&user_token_program, &sid_program}) {
        if (*p) do_free_program(*p);
        *p = nullptr;
    }
}
}
