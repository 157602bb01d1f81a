/*
 * Implements an object that stands for null in script code and finds the true, false and null
 * objects for native callers. Equality is decided by the other value's class through
 * declares_null, so nulls of different classes match. The native lookups go through val_member,
 * which resolves the "Val" module once through the master and then indexes it for the member.
 */
#include "classes/null_value.h"

#include "base/fatal.h"
#include "classes/builtin_classes_internal.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "strings/stralloc.h"

namespace {

constexpr int NULL_CLASS = 14;

void null_not(int args) {
    pop_n_elems(args);
    push_int(1);
}

void null_sprintf(int args) {
    if (args < 1) wrong_number_of_args_error("_sprintf", args, 1);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    bool o = a[0].u.integer == 'O';
    pop_n_elems(args);
    if (o)
        push_text("Val.null");
    else
        push_undefined();
}

// Nulls compare equal to each other, so they need equal hashes; a fixed number gives that, where
// one based on the address would not.
void null_hash(int args) {
    pop_n_elems(args);
    push_int(17);
}

vesk_string *is_val_null_name;

// The other value counts as null when its class declares the constant
// is_val_null as a non-zero integer; the object's own indexing is not asked.
bool declares_null(const svalue *v) {
    // A destructed object has no program and does not count as null.
    if (v->type != T_OBJECT || !v->u.object->prog) return false;
    if (!is_val_null_name) is_val_null_name = make_shared_string("is_val_null");
    svalue prog = {T_PROGRAM, 0, {.program = v->u.object->prog}};
    svalue index = {T_STRING, 0, {.string = is_val_null_name}};
    svalue found = {T_INT, 0, {.integer = 0}};
    // Writes the result without releasing what found held, hence the plain 0 put there before and
    // the free_svalue after the test.
    program_index_no_free(&found, &prog, &index);
    bool yes = found.type == T_INT && found.u.integer != 0;
    free_svalue(&found);
    return yes;
}

void null_eq(int args) {
    if (args != 1) wrong_number_of_args_error("`==", args, 1);
    bool same = declares_null(Vesk_sp() - 1);
    pop_stack();
    push_int(same);
}

void null_encode_json(int args) {
    pop_n_elems(args);
    push_text("null");
}

const builtin_function_row null_methods[] = {
#include "classes/null_methods.inc"
};

// The module "Val" once resolved (one reference), and the master's resolv
// as found in the master program of that id.
object *val_module;
int resolv_ref = -1;
int32_t resolv_program_id = -1;

object *resolve_val_module() {
    if (val_module) return val_module;
    push_text("Val");
    object *master = debug_master();
    // An identifier number belongs to one program, so it is looked up again when the master's
    // program has changed or the last lookup failed.
    if (master->prog->id != resolv_program_id || resolv_ref < 0) {
        resolv_ref = find_identifier("resolv", master->prog);
        resolv_program_id = master->prog->id;
    }
    if (resolv_ref < 0) Vesk_error("Cannot call undefined function \"%s\" in master.\n", "resolv");
    mega_apply(APPLY_LOW, 1, master, resolv_ref);
    if (Vesk_sp()[-1].type != T_OBJECT) Vesk_error("\"Val\" didn't resolve to a module object.\n");
    // The stack's reference moves to val_module without a release. The errors above leave
    // val_module null, so the next call tries again.
    val_module = (--Vesk_sp())->u.object;
    return val_module;
}

vesk_string *member_names[3];

object *val_member(int which, const char *name, const char *message) {
    object *module = resolve_val_module();
    if (!member_names[which]) member_names[which] = make_shared_string(name);
    svalue index = {T_STRING, 0, {.string = member_names[which]}};
    // The slot holds a valid value before the indexing runs, and on success its reference passes
    // to the caller.
    svalue *to = Vesk_sp()++;
    *to = {T_INT, 0, {.integer = 0}};
    object_index_no_free(to, module, 0, &index);
    if (to->type != T_OBJECT) Vesk_error("%s", message);
    return (--Vesk_sp())->u.object;
}

} // namespace

void define_null_class(void) {
    add_integer_constant("is_val_null", 1, 0);
    add_integer_constant("is_sql_null", 1, 0);
    add_builtin_methods(null_methods, sizeof null_methods / sizeof null_methods[0]);
}

extern "C" {

// The number picks the cached name, so each of the three must keep a number of its own.
object *get_val_true(void) { return val_member(0, "true", "\"Val.true\" didn't resolve to an object.\n"); }
object *get_val_false(void) { return val_member(1, "false", "\"Val.false\" didn't resolve to an object.\n"); }
object *get_val_null(void) { return val_member(2, "null", "\"Val.null\" didn't resolve to an object.\n"); }

program *get_sql_null_prog(void) { return builtin_class_program(NULL_CLASS); }
}
