/*
 * Brings the forms of replace down to one three-argument case and picks the algorithm by the
 * types. A two-argument call has its mapping split into from and to arrays on the stack, and a
 * single to-string is spread into an array. Arrays and mappings are changed in place and returned,
 * whereas strings give a result string. The compile-time hook relies on that difference when it
 * marks calls that may alter their subject.
 */
#include "library/replace_builtins.h"

#include "classes/replace_many.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/array_text.h"
#include "values/mapping.h"
#include "strings/string_ops.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/vesk_types.h"

namespace {
[[noreturn]] void bad_argument(int args, int which, const char *expected) {
    svalue *base = Vesk_sp() - args;
    bad_arg_error("replace", base, args, which, expected, &base[which - 1], "Bad argument %d to %s(). Expected %s.\n",
                  which, "replace", expected);
}

// The stored type bits may name kinds that are no longer present. The cheap test is tried first,
// and only if it fails are the bits recomputed and tested again.
bool mapping_holds_only_strings(mapping *m) {
    auto only_strings = [m] { return !((m->data->ind_types | m->data->val_types) & ~BIT_STRING); };
    if (only_strings()) return true;
    mapping_fix_type_field(m);
    return only_strings();
}

bool array_holds_only_strings(array *a) {
    if (!(a->type_field & ~BIT_STRING)) return true;
    return !(array_fix_type_field(a) & ~BIT_STRING);
}

// Replaces the stack slot's value by the array, taking over its reference.
void store_array(svalue *slot, array *a) {
    // The old value is released and the array's reference is taken over without adding one, so the
    // caller must not free the array afterwards.
    free_svalue(slot);
    *slot = svalue{T_ARRAY, 0, {.array = a}};
}

void release_context(void *arg) { free_replace_many(static_cast<replace_many_context *>(arg)); }

// The string subject rewritten by the pairs of the two arrays.
vesk_string *replace_by_arrays(vesk_string *subject, array *from, array *to) {
    if (from->size != to->size) Vesk_error("Replace must have equal-sized from and to arrays.\n");
    // With no pairs the subject itself is returned, with a reference added so that the caller owns
    // the result as in the other cases.
    if (!from->size) return add_ref(subject);
    if (!array_holds_only_strings(from)) Vesk_error("replace: from array not array(string).\n");
    if (!array_holds_only_strings(to)) Vesk_error("replace: to array not array(string).\n");
    // One pair needs no search context, so plain string replacement does the work.
    if (from->size == 1) return string_replace(subject, from->item[0].u.string, to->item[0].u.string);
    replace_many_context context;
    init_replace_many(&context, from, to, 0);
    onerror_entry guard;
    // Frees the context if the replacement throws. The call that unsets the handler also runs it,
    // so the normal path releases the context there and needs no separate free.
    set_onerror(&guard, release_context, &context);
    vesk_string *result = execute_replace_many(&context, subject);
    call_and_unset_onerror(&guard);
    return result;
}

// The result of the three-argument form, a new reference.
svalue replace_three(svalue *arg) {
    svalue result;
    switch (arg[0].type) {
        case T_ARRAY:
            array_replace_in_place(arg[0].u.array, &arg[1], &arg[2]);
            // The same array goes back to the caller. The added reference keeps it alive when
            // f_replace pops the arguments.
            add_ref_svalue(&arg[0]);
            return arg[0];
        case T_MAPPING:
            mapping_replace(arg[0].u.mapping, &arg[1], &arg[2]);
            add_ref_svalue(&arg[0]);
            return arg[0];
        case T_STRING: break;
        default: bad_argument(3, 1, "array|mapping|string");
    }
    vesk_string *subject = arg[0].u.string;
    if (arg[1].type == T_STRING) {
        if (arg[2].type != T_STRING) bad_argument(3, 3, "string");
        result = svalue{T_STRING, 0, {.string = string_replace(subject, arg[1].u.string, arg[2].u.string)}};
        return result;
    }
    if (arg[1].type != T_ARRAY) bad_argument(3, 2, "string|array");
    if (arg[2].type == T_STRING) {
        // A to-string stands for as many copies of it as there are from-strings.
        vesk_string *to = arg[2].u.string;
        // With from-strings "a" and "b" and the to-string "x", two copies of "x" are made and
        // "abc" becomes "xxc". Each element gets its own reference.
        array *copies = allocate_array(arg[1].u.array->size);
        for (int i = 0; i < copies->size; i++) copies->item[i] = svalue{T_STRING, 0, {.string = add_ref(to)}};
        // Exact type bits let the later strings-only check pass without a scan.
        copies->type_field = copies->size ? BIT_STRING : 0;
        // Storing the array in the argument slot makes the stack its owner, so it is released with
        // the arguments, also when a later check raises.
        store_array(&arg[2], copies);
    } else if (arg[2].type != T_ARRAY) {
        bad_argument(3, 3, "array|string");
    }
    result = svalue{T_STRING, 0, {.string = replace_by_arrays(subject, arg[1].u.array, arg[2].u.array)}};
    return result;
}
} // namespace

extern "C" {

void f_replace(int args) {
    if (args < 3) {
        if (args != 2) wrong_number_of_args_error("replace", args, 3);
        svalue *table = Vesk_sp() - 1;
        if (table->type != T_MAPPING || !mapping_holds_only_strings(table->u.mapping)) {
            bad_argument(2, 2, "mapping(string:string)");
        }
        mapping *m = table->u.mapping;
        // Indices and values must correspond position by position, since they are paired by index
        // later. The values are pushed as the third argument before the mapping's slot is
        // overwritten, because that step may free the mapping.
        array *from = mapping_indices(m);
        push_array(mapping_values(m));
        store_array(table, from);
        args = 3;
    }
    if (args > 3) {
        pop_n_elems(args - 3);
        args = 3;
    }
    // The result holds its own reference, so popping the three arguments cannot free it.
    svalue result = replace_three(Vesk_sp() - 3);
    pop_n_elems(3);
    move_svalue_to_stack(&result);
}

// Returns null in every case, so the call node is never exchanged. The effect is on its flags.
node *optimize_replace(node *n) {
    node_s *call = reinterpret_cast<node_s *>(n);
    node_s **slot = node_argument_slot(&call->u.node.cdr, 0);
    vesk_type *subject = slot ? (*slot)->type : nullptr;
    if (!subject) return nullptr;
    push_existing_type(zero_type_string);
    push_type(T_ARRAY);
    vesk_type *empty_array = pop_type_entry();
    push_existing_type(zero_type_string);
    push_existing_type(zero_type_string);
    push_type(T_MAPPING);
    vesk_type *empty_mapping = pop_type_entry();
    // If an empty array or mapping would fit the subject's declared type, the call may change its
    // argument in place and is marked as having a side effect. A subject typed as string fits
    // neither and leaves the flags alone.
    if (type_is_subtype(empty_array, subject) || type_is_subtype(empty_mapping, subject)) {
        call->node_info |= OPT_SIDE_EFFECT;
        call->tree_info |= OPT_SIDE_EFFECT;
    }
    drop_type_ref(empty_array);
    drop_type_ref(empty_mapping);
    return nullptr;
}
}
