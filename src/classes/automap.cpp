/*
 * Runs a function over the elements of marked arguments and collects the results in nested arrays.
 * f___automap__ unwraps the markers into n working values on the value stack, above an array of
 * their depths, and automap_apply then recurses level by level, replacing the working values with
 * that level's result. Everything in progress stays on the value stack, so an error in the called
 * function releases it. The marker class holds the wrapped array and its depth in storage that
 * script code can also write.
 */
#include "classes/automap.h"

#include <cstddef>

#include "base/fatal.h"
#include "classes/builtin_classes_internal.h"
#include "library/sprintf.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/options.h"
#include "values/array.h"

namespace {

// Native stack one level of automap_apply may use, its callee's call aside.
constexpr ptrdiff_t LEVEL_C_STACK = 1024;

constexpr int MARKER_CLASS = 12;

using marker_storage = automap_marker_storage;

marker_storage *this_marker() { return static_cast<marker_storage *>(builtin_class_this_storage(MARKER_CLASS)); }

// The storage of a marker argument; subclasses of the marker do not count.
marker_storage *marker_of(const svalue *v) {
    if (v->type != T_OBJECT || v->u.object->prog != builtin_class_program(MARKER_CLASS)) return nullptr;
    return reinterpret_cast<marker_storage *>(v->u.object->storage + builtin_class_storage_offset(MARKER_CLASS));
}

void check_room(INT64 need) {
    custom_check_stack(ptrdiff_t(need), Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size),
                       long(need));
}

// Pushes the result of one level: the n working values are on top of the
// stack; depths holds each argument's mark (0 for none). The working values
// are replaced by the result.
void automap_apply(int level, INT_TYPE deepest, svalue *fun, const svalue *depths, int n) {
    check_c_stack(LEVEL_C_STACK);
    if (n == 0) Vesk_error("No automap markers found in __automap__\n");
    svalue *work = Vesk_sp() - n;
    ptrdiff_t size = -1;
    for (int j = 0; j < n; j++) {
        // An argument marked less deeply than this level is not indexed and sets no length. With
        // depths 1 and 2, level 1 indexes both and level 2 only the second.
        if (depths[j].u.integer < level) continue;
        if (work[j].type != T_ARRAY)
            index_error("__automap__", nullptr, 0, &work[j], nullptr, "Automap on non-array.\n");
        ptrdiff_t here = work[j].u.array->size;
        if (size < 0 || here < size) size = here;
    }
    // Reached when no argument is marked: f___automap__ then passes deepest 0 and no depth reaches
    // level 1.
    if (size < 0) Vesk_error("No automap markers found in __automap__\n");
    array *result = allocate_array(size);
    // On the stack before any call, so that an error in fun frees the partial result.
    push_array(result);
    for (ptrdiff_t i = 0; i < size; i++) {
        for (int j = 0; j < n; j++) {
            if (depths[j].u.integer >= level)
                push_svalue(&array_slots(work[j].u.array)[i]);
            else
                push_svalue(&work[j]);
        }
        if (level == deepest)
            apply_svalue(fun, n);
        else
            automap_apply(level + 1, deepest, fun, depths, n);
        // Both branches leave one value in place of the n pushed; its reference moves into the
        // result.
        array_slots(result)[i] = *--Vesk_sp();
    }
    array_fix_type_field(result);
    // The result is lifted off first because the working values lie beneath it.
    svalue done = *--Vesk_sp();
    pop_n_elems(n);
    *Vesk_sp()++ = done;
}

void marker_create(int args) {
    if (args != 2) wrong_number_of_args_error("create", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_ARRAY) bad_argument("create", args, 1, "array");
    if (a[1].type != T_INT) bad_argument("create", args, 2, "int");
    if (a[1].u.integer < 1) bad_argument("create", args, 2, "int(1..)");
    marker_storage *m = this_marker();
    // The argument on the stack still holds a reference, so the array survives this even when it
    // is the one already stored.
    if (m->arg.array) free_array(m->arg.array);
    m->arg.array = a[0].u.array;
    a[0].u.array->refs++;
    m->depth.integer = a[1].u.integer;
    pop_n_elems(args);
}

void marker_sprintf(int args) {
    if (args != 2) wrong_number_of_args_error("_sprintf", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (a[1].type != T_MAPPING) bad_argument("_sprintf", args, 2, "mapping(mixed:mixed)");
    INT_TYPE conversion = a[0].u.integer;
    pop_n_elems(args);
    if (conversion != 'O') {
        push_undefined();
        return;
    }
    marker_storage *m = this_marker();
    push_text("%O%*'[*]'n");
    if (m->arg.array)
        push_array((m->arg.array->refs++, m->arg.array));
    else
        push_int(0);
    // Each level prints three characters, so depth 2 gives width 6, filled as [*][*].
    push_int64(INT64(m->depth.integer) * 3);
    f_sprintf(3);
}

const builtin_function_row marker_methods[] = {
#include "classes/automap_marker_methods.inc"
};

} // namespace

void define_automap_marker_class(void) {
    // Maps the script variables straight onto the C fields, so both see the same slots.
    ptrdiff_t offset = builtin_class_storage_offset(MARKER_CLASS);
    map_variable("arg", "array(mixed)", 0, offset + ptrdiff_t(offsetof(marker_storage, arg)), T_ARRAY);
    map_variable("depth", "int", 0, offset + ptrdiff_t(offsetof(marker_storage, depth)), T_INT);
    add_builtin_methods(marker_methods, sizeof marker_methods / sizeof marker_methods[0]);
}

extern "C" {

void f___automap__(int args) {
    if (args < 1) wrong_number_of_args_error("__automap__", args, 1);
    int n = args - 1;
    // One slot for depths and one for each working value.
    check_room(INT64(n) + 1);
    svalue *base = Vesk_sp() - args;
    array *depths = allocate_array(n);
    push_array(depths);
    INT_TYPE deepest = 0;
    for (int j = 0; j < n; j++) {
        const svalue *v = base + 1 + j;
        marker_storage *m = marker_of(v);
        if (!m) {
            push_svalue(v);
            continue;
        }
        // The depth is a public variable, so it is checked at each use.
        if (m->depth.integer < 1) bad_argument("__automap__", args, j + 2, "automap marker of depth 1 or more");
        // Unmarked arguments keep the integer 0 of a fresh array slot, below every level.
        array_slots(depths)[j].u.integer = m->depth.integer;
        if (m->depth.integer > deepest) deepest = m->depth.integer;
        if (m->arg.array) {
            m->arg.array->refs++;
            push_array(m->arg.array);
        } else {
            push_int(0);
        }
    }
    // Each level pushes its result and n values, with one slot to spare: deepest 2 and n 3 reserve
    // 10.
    check_room(INT64(deepest) * (INT64(n) + 2));
    automap_apply(1, deepest, base, array_slots(depths), n);
    svalue result = *--Vesk_sp();
    // Drops fun, the arguments and depths; automap_apply has already replaced the working values.
    pop_n_elems(args + 1);
    *Vesk_sp()++ = result;
}

void init_automap_constant(void) {
    add_global_program("__builtin.automap_marker", builtin_class_program(MARKER_CLASS));
}
}
