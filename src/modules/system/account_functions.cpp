#include "modules/system/account_functions.h"

#include <initializer_list>

#include "base/fatal.h"
#include "base/heap.h"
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

namespace {

program *user_token_program = nullptr;
program *sid_program = nullptr;
ptrdiff_t sid_offset = 0;

// A SID object's storage: its identifier, or null for one a script cloned.
struct sid_storage {
    account_sid *sid;
};

sid_storage *sid_of(object *o) {
    char *storage = o && o->prog && sid_program ? static_cast<char *>(get_storage(o, sid_program)) : nullptr;
    return storage ? reinterpret_cast<sid_storage *>(storage + sid_offset) : nullptr;
}

sid_storage *this_sid() {
    return reinterpret_cast<sid_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage + sid_offset);
}

void sid_init(object *) { this_sid()->sid = nullptr; }

void sid_exit(object *) {
    sid_storage *s = this_sid();
    if (s->sid) dlfree(s->sid);
    s->sid = nullptr;
}

// Pushes a new SID object holding a copy of the identifier.
void push_sid_object(const account_sid &sid) {
    account_sid *copy = static_cast<account_sid *>(dlmalloc(sizeof(account_sid)));
    if (!copy) Vesk_error("Out of memory.\n");
    *copy = sid;
    object *o = low_clone(sid_program);
    call_c_initializers(o);
    sid_of(o)->sid = copy;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

// Pushes the domain of local accounts: the machine's name.
void push_domain() {
    char name[16];
    uint32_t size = sizeof name;
    if (GetComputerNameA(name, &size)) push_string(make_shared_binary_string(name, ptrdiff_t(size)));
    else push_text("");
}

void push_triple() {
    array *a = allocate_array(3);
    for (int i = 0; i < 3; i++) a->item[i] = Vesk_sp()[i - 3];
    a->type_field = 0;
    for (int i = 0; i < 3; i++) a->type_field |= type_field(1u << a->item[i].type);
    Vesk_sp() -= 3;
    push_array(a);
}

void push_failed_lookup() {
    for (int i = 0; i < 3; i++) push_int(0);
    push_triple();
}

void sid_equal(int args) {
    check_all_args("system.SID->`==", args, uint32_t(BIT_MIXED), 0u);
    svalue *other = Vesk_sp() - 1;
    sid_storage *mine = this_sid();
    sid_storage *theirs = other->type == T_OBJECT ? sid_of(other->u.object) : nullptr;
    bool equal = theirs && (!mine->sid || !theirs->sid
                                ? !mine->sid && !theirs->sid
                                : mine->sid->kind == theirs->sid->kind && mine->sid->id == theirs->sid->id);
    pop_n_elems(args);
    push_int(equal);
}

void sid_account(int args) {
    check_all_args("SID->account", args, uint32_t(BIT_STRING | BIT_VOID), 0u);
    const account_sid *sid = this_sid()->sid;
    if (!sid) Vesk_error("SID->account on uninitialized SID.\n");
    account_sid copy = *sid;
    pop_n_elems(args);
    char name[1024];
    if (!LookupAccountSidA(&copy, name, sizeof name)) return push_failed_lookup();
    push_text(name);
    push_domain();
    push_int(copy.kind);
    push_triple();
}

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
        vesk_threads_allow(state);
        found = LookupAccountNameA(argv[1].u.string->str, &sid);
        vesk_threads_disallow(state);
    } else {
        *fd_errno_location() = VESK_ENOENT;
    }
    pop_n_elems(args);
    if (!found) return push_failed_lookup();
    push_sid_object(sid);
    push_domain();
    push_int(sid.kind);
    push_triple();
}

void f_logon_user(int args) {
    check_all_args("System.LogonUser", args, uint32_t(BIT_STRING), uint32_t(BIT_STRING | BIT_INT),
                   uint32_t(BIT_STRING), uint32_t(BIT_INT | BIT_VOID), uint32_t(BIT_INT | BIT_VOID), 0u);
    svalue *argv = Vesk_sp() - args;
    const char *domain = argv[1].type == T_STRING ? argv[1].u.string->str : nullptr;
    int type = args > 3 ? int(argv[3].u.integer) : 3, provider = args > 4 ? int(argv[4].u.integer) : 0;
    int token = LogonUserA(argv[0].u.string->str, domain, argv[2].u.string->str, type, provider);
    pop_n_elems(args);
    push_int(token);
}

} // namespace

extern "C" {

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
    sid_offset = low_add_storage(sizeof(sid_storage), alignof(sid_storage), 0);
    vesk_add_function2("`==", sid_equal, "function(mixed:int)", 0, 0x24);
    vesk_add_function2("account", sid_account, "function(:array(string|int))", 0, 0x24);
    set_init_callback(sid_init);
    set_exit_callback(sid_exit);
    sid_program = debug_end_program();
    add_program_constant("SID", sid_program, 0);

    add_function_constant("LookupAccountName", f_lookup_account_name, "function(string|int,string:array(mixed))",
                          0x24);
}

void exit_account_functions(void) {
    for (program **p : {&user_token_program, &sid_program}) {
        if (*p) do_free_program(*p);
        *p = nullptr;
    }
}
}
