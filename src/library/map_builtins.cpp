/*
 * Maps or filters the elements of a container and builds counted sequences. f_map and f_filter
 * first settle their arguments in place on the stack: a missing function becomes 0,
 * prepare_subject replaces an object by what it casts to, and check_function turns away what
 * cannot be applied. map_array then produces one result per element, which goes into the new
 * container for f_map and serves as a selector for f_filter. Intermediate arrays lie on the stack
 * above the arguments, so the stack owns them while callbacks run. f_enumerate has direct integer
 * and float loops and leaves the rest to enumerate_general.
 */
#include "library/map_builtins.h"

#include "runtime/operators.h"
#include "library/view_builtins.h"
#include "program/lfuns.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"

namespace {
constexpr char MAPPABLE[] = "array|mapping|program|function|multiset|string|object";

// Stores a new reference to the value in a slot that holds an integer.
void copy_into(svalue *to, const svalue *from) {
    add_ref_svalue(from);
    *to = *from;
}

// Only integers, objects and functions can be false here; a float 0.0, an empty string or an empty
// array counts as true.
bool is_true(const svalue *v) {
    if (v->type == T_INT) return v->u.integer != 0;
    if (v->type == T_OBJECT || v->type == T_FUNCTION) return complex_svalue_is_true(v);
    return true;
}

// Replaces the args values on the stack by the one value, whose reference
// moves.
void return_value(int args, svalue value) {
    // The arguments go first, which may free what they held, so value must own its reference and
    // not merely borrow one from an argument slot.
    pop_n_elems(args);
    move_svalue_to_stack(&value);
}

// The characters of the string as an array of their codes.
array *string_codes(vesk_string *s) {
    // For example "AB" becomes an array of 65 and 66; an empty string gives an empty array whose
    // type field is 0.
    array *a = allocate_array(s->len);
    CHARSPAN chars = string_charspan(s);
    for (ptrdiff_t i = 0; i < s->len; i++) a->item[i] = svalue{T_INT, 0, {.integer = index_charspan(chars, i)}};
    a->type_field = s->len ? BIT_INT : 0;
    return a;
}

// The string of an array of character codes.
vesk_string *codes_string(array *a) {
    // Checks the items before the string is begun, so the error leaves no half-built string
    // behind.
    for (int i = 0; i < a->size; i++) {
        if (a->item[i].type != T_INT) {
            Vesk_error("Can only cast array(int) to string, item %d is not an integer: %O\n", i, &a->item[i]);
        }
    }
    // Width shift 2 gives each character a four-byte slot, so codes above 255 can be stored
    // without first finding the widest one.
    vesk_string *s = begin_wide_shared_string(a->size, 2);
    for (int i = 0; i < a->size; i++) reinterpret_cast<p_wchar2 *>(s->str)[i] = a->item[i].u.integer;
    return end_shared_string(s);
}

// An object replaced, on the stack slot, by what its cast method gives for
// the first container kind that works; false when none does.
bool cast_object(svalue *slot) {
    object *o = slot->u.object;
    if (!o->prog) return false;
    const inherit *in = &o->prog->inherits[slot->subtype];
    // The number found counts within the program of the inherit that the slot's subtype selects;
    // adding identifier_level below turns it into a number of the object's whole program.
    int cast = lookup_lfun(in->prog, LFUN_CAST);
    if (cast < 0) return false;
    static const struct {
        const char *name;
        int16_t type;
    } kinds[] = {{"array", T_ARRAY}, {"mapping", T_MAPPING}, {"multiset", T_MULTISET}};
    // The kinds are asked for in table order, and a result of another type is popped before the
    // next attempt, so a cast method that can give both an array and a mapping yields the array.
    for (const auto &kind : kinds) {
        push_text(kind.name);
        mega_apply(APPLY_LOW, 1, o, cast + in->identifier_level);
        if (Vesk_sp()[-1].type == kind.type) {
            // The result's reference moves from the stack to the slot. The object is freed first,
            // since overwriting the slot would lose the reference it holds.
            svalue result = *--Vesk_sp();
            free_svalue(slot);
            *slot = result;
            return true;
        }
        pop_stack();
    }
    return false;
}

// map over an array with fun and n extra arguments at the given stack
// slots; the result array is left on the stack.
void map_array(array *x, svalue *fun, svalue *extra, int n) {
    // With a false fun the elements themselves are called, with the extra values as their
    // arguments.
    if (!is_true(fun)) {
        for (int i = 0; i < n; i++) push_svalue(extra + i);
        apply_array(x, n, 0);
        return;
    }
    array *result = allocate_array(x->size);
    // Pushed before the first call, so the stack owns the partly filled array while callbacks run.
    push_array(result);
    for (int i = 0; i < x->size; i++) {
        svalue *element = &x->item[i];
        if (fun->type == T_MAPPING) {
            // A key the mapping lacks leaves the slot at the integer 0 it was allocated with.
            svalue *found = low_mapping_lookup(fun->u.mapping, element);
            if (found) copy_into(&result->item[i], found);
            continue;
        }
        if (fun->type == T_MULTISET) {
            result->item[i] = svalue{T_INT, 0, {.integer = multiset_member(fun->u.multiset, element) != 0}};
            continue;
        }
        svalue *callee = fun;
        if (fun->type == T_STRING) {
            push_svalue(element);
            push_svalue(fun);
            // f_arrow replaces the element and the name by the element's member of that name. The
            // member stays on the stack as the callee, beneath the extra arguments, and is popped
            // after the call; a false one leaves 0 as the result.
            f_arrow(2);
            if (!is_true(Vesk_sp() - 1)) {
                pop_stack();
                continue;
            }
            callee = Vesk_sp() - 1;
        } else {
            push_svalue(element);
        }
        for (int k = 0; k < n; k++) push_svalue(extra + k);
        // A named method receives just the n extra values, as it belongs to the element; any other
        // callee gets the element first, which makes n + 1.
        apply_svalue(callee, fun->type == T_STRING ? n : n + 1);
        result->item[i] = *--Vesk_sp();
        if (fun->type == T_STRING) pop_stack();
    }
    array_fix_type_field(result);
}

// The values of a mapping or the elements of a multiset, mapped.
void map_container(int args, array *elements) {
    // Leaves two values above the arguments, the elements at [-2] and their results at [-1], which
    // the callers read and must pop. base is taken before the push because it is counted from the
    // stack top.
    svalue *base = Vesk_sp() - args;
    push_array(elements);
    map_array(elements, base + 1, base + 2, args - 2);
}

// map once x is a container or a string; the result replaces the arguments.
void map_container_or_string(int args) {
    svalue *x = Vesk_sp() - args;
    switch (x->type) {
        case T_ARRAY: {
            map_array(x->u.array, x + 1, x + 2, args - 2);
            // The result is taken off the stack without being freed, then the arguments beneath it
            // are popped and it takes their place.
            return_value(args, *--Vesk_sp());
            return;
        }
        case T_MULTISET: {
            map_container(args, multiset_index_array(x->u.multiset));
            multiset *m = mkmultiset(Vesk_sp()[-1].u.array);
            pop_n_elems(2);
            return_value(args, svalue{T_MULTISET, 0, {.multiset = m}});
            return;
        }
        case T_MAPPING: case T_PROGRAM: case T_FUNCTION: {
            // Only the values pass through fun and the keys are kept, so a mapping of 1 to 5 with
            // a doubling function gives a mapping of 1 to 10. A program or class function comes
            // out as a mapping too.
            map_container(args, values_of(x));
            array *keys = indices_of(x);
            push_array(keys);
            // The stack now holds values, results and keys in that order, hence the results at
            // [-2] and the three pops.
            mapping *m = mkmapping(keys, Vesk_sp()[-2].u.array);
            pop_n_elems(3);
            return_value(args, svalue{T_MAPPING, 0, {.mapping = m}});
            return;
        }
        default: {
            // The function sees character codes and must give integers, or codes_string raises.
            // Adding 1 turns "AB" into the codes 66 and 67 and so into "BC".
            map_container(args, string_codes(x->u.string));
            vesk_string *s = codes_string(Vesk_sp()[-1].u.array);
            pop_n_elems(2);
            return_value(args, svalue{T_STRING, 0, {.string = s}});
            return;
        }
    }
}

// Checks what map applies, when it is not false.
void check_function(const char *name, int args) {
    // Reads the second argument, so at least two must be on the stack; f_map and f_filter push a 0
    // to ensure it.
    svalue *fun = Vesk_sp() - args + 1;
    if (!is_true(fun)) return;
    switch (fun->type) {
        case T_ARRAY: case T_MAPPING: case T_MULTISET: case T_OBJECT: case T_FUNCTION: case T_PROGRAM:
        case T_STRING: return;
        // Reached by a nonzero integer and by a float, 0.0 included, since is_true calls a float
        // true.
        default: bad_argument(name, args, 2, "function|program|object|string|int(0..0)|multiset");
    }
}

// Checks x for map and filter, casting an object to a container.
void prepare_subject(const char *name, int args, const char *object_expected) {
    svalue *x = Vesk_sp() - args;
    switch (x->type) {
        case T_ARRAY: case T_MAPPING: case T_MULTISET: case T_STRING: return;
        case T_PROGRAM: case T_FUNCTION:
            // A program, or a function naming a class: its constants.
            if (program_from_svalue(x)) return;
            bad_argument(name, args, 1, MAPPABLE);
        case T_OBJECT:
            // On success the slot holds an array, mapping or multiset. The callers' switches
            // depend on that, because their default case reads x as a string.
            if (cast_object(x)) return;
            bad_argument(name, args, 1, object_expected);
        default: bad_argument(name, args, 1, MAPPABLE);
    }
}

// The elements of x whose selector entry is true, as a new array.
array *select_elements(array *x, array *selector) {
    // Counting first lets the result be allocated at its exact size. The second loop ends once
    // that many are copied: for 7, 8, 9 with selector 0, 1, 0 it stops after index 1. The selector
    // needs at least as many entries as x.
    int kept = 0;
    for (int i = 0; i < x->size; i++) kept += is_true(&selector->item[i]);
    array *result = allocate_array(kept);
    for (int i = 0, k = 0; k < kept; i++) {
        if (is_true(&selector->item[i])) copy_into(&result->item[k++], &x->item[i]);
    }
    if (kept) array_fix_type_field(result);
    return result;
}

// enumerate's general form: each element from the previous by `+ or the
// generator.
void enumerate_general(int args) {
    INT_TYPE count;
    // Only the count is converted here; step and start may be of other types, as `+ or the
    // generator decides what to do with them.
    get_all_args("enumerate", args, "%+", &count);
    if (args > 4) {
        pop_n_elems(args - 4);
        args = 4;
    }
    svalue *base = Vesk_sp() - args;
    // step and start are plain copies without a reference of their own and rely on the argument
    // slots, which are not popped until the end.
    svalue step = args > 1 ? base[1] : svalue{T_INT, 0, {.integer = 1}};
    svalue start = args > 2 ? base[2] : svalue{T_INT, 0, {.integer = 0}};
    svalue *generator = args > 3 ? &base[3] : nullptr;
    array *result = allocate_array(count);
    push_array(result);
    if (count) copy_into(&result->item[0], &start);
    // With count 3, step "a" and start "b" the elements are "b", "ba" and "baa". A generator
    // likewise gets the previous element and then the step.
    for (INT_TYPE i = 1; i < count; i++) {
        push_svalue(&result->item[i - 1]);
        push_svalue(&step);
        if (generator) {
            apply_svalue(generator, 2);
        } else {
            f_add(2);
        }
        result->item[i] = *--Vesk_sp();
    }
    array_fix_type_field(result);
    return_value(args, *--Vesk_sp());
}

bool is_number(const svalue *v) { return v->type == T_INT || v->type == T_FLOAT; }
} // namespace

extern "C" {

void f_map(int args) {
    if (args < 1) wrong_number_of_args_error("map", args, 1);
    if (args == 1) {
        push_int(0);
        args = 2;
    }
    prepare_subject("map", args, "object that works in map");
    check_function("map", args);
    map_container_or_string(args);
}

void f_filter(int args) {
    if (args < 1) wrong_number_of_args_error("filter", args, 1);
    if (args == 1) {
        push_int(0);
        args = 2;
    }
    prepare_subject("filter", args,
                    "array|mapping|program|function|multiset|string|object that can be cast to array, multiset or mapping");
    svalue *x = Vesk_sp() - args;
    if (x->type != T_ARRAY || x[1].type != T_ARRAY) check_function("filter", args);
    switch (x->type) {
        case T_ARRAY: {
            if (x[1].type == T_ARRAY) {
                // select_elements indexes the selector by x's positions, so the sizes have to
                // match before it runs.
                if (x[1].u.array->size != x->u.array->size) {
                    bad_argument("filter", args, 2, "array of same size as the first");
                }
                return_value(args, svalue{T_ARRAY, 0, {.array = select_elements(x->u.array, x[1].u.array)}});
                return;
            }
            // The mapped results serve only as the selector; the elements copied out are the
            // original ones.
            map_array(x->u.array, x + 1, x + 2, args - 2);
            array *kept = select_elements(x->u.array, Vesk_sp()[-1].u.array);
            pop_stack();
            return_value(args, svalue{T_ARRAY, 0, {.array = kept}});
            return;
        }
        case T_MULTISET: {
            map_container(args, multiset_index_array(x->u.multiset));
            array *kept = select_elements(Vesk_sp()[-2].u.array, Vesk_sp()[-1].u.array);
            pop_n_elems(2);
            // The stack owns kept while mkmultiset reads it; it is popped once the multiset
            // exists.
            push_array(kept);
            multiset *m = mkmultiset(kept);
            pop_stack();
            return_value(args, svalue{T_MULTISET, 0, {.multiset = m}});
            return;
        }
        case T_MAPPING: case T_PROGRAM: case T_FUNCTION: {
            map_container(args, values_of(x));
            // The function has judged the values, not the keys. Once the keys are pushed, values,
            // selector and keys lie at [-3] to [-1], and one index must name the same pair in all
            // three.
            array *selector = Vesk_sp()[-1].u.array;
            array *keys = indices_of(x);
            push_array(keys);
            array *values = Vesk_sp()[-3].u.array;
            int kept = 0;
            for (int i = 0; i < selector->size; i++) kept += is_true(&selector->item[i]);
            // Sized for the kept pairs with a floor of four, then pushed so that the stack owns
            // the mapping during the inserts.
            mapping *m = allocate_mapping(kept < 4 ? 4 : kept);
            *Vesk_sp()++ = svalue{T_MAPPING, 0, {.mapping = m}};
            for (int i = 0; i < selector->size; i++) {
                if (is_true(&selector->item[i])) mapping_insert(m, &keys->item[i], &values->item[i]);
            }
            svalue result = *--Vesk_sp();
            pop_n_elems(3);
            return_value(args, result);
            return;
        }
        default: {
            map_container(args, string_codes(x->u.string));
            // The kept codes come from the original string, so they pass the integer check in
            // codes_string whatever the function returned.
            array *kept = select_elements(Vesk_sp()[-2].u.array, Vesk_sp()[-1].u.array);
            pop_n_elems(2);
            push_array(kept);
            vesk_string *s = codes_string(kept);
            pop_stack();
            return_value(args, svalue{T_STRING, 0, {.string = s}});
            return;
        }
    }
}

void f_enumerate(int args) {
    if (args < 1) wrong_number_of_args_error("enumerate", args, 1);
    svalue *base = Vesk_sp() - args;
    // A missing step or start counts as an integer, so enumerate(3) takes the integer path and
    // gives 0, 1, 2.
    bool step_int = args < 2 || base[1].type == T_INT, start_int = args < 3 || base[2].type == T_INT;
    bool numbers = (args < 2 || is_number(&base[1])) && (args < 3 || is_number(&base[2]));
    if (args <= 3 && numbers && step_int && start_int) {
        INT_TYPE count, step = 1, start = 0;
        get_all_args("enumerate", args, "%+.%i%i", &count, &step, &start);
        // The distance from start to the final element, 0 for an empty result: count 3, step 2 and
        // start 5 give 4 and the elements 5, 7, 9. The values move in one direction, so the final
        // one lies farthest from start; if it does not survive conversion to INT_TYPE, control
        // drops to enumerate_general, which adds with f_add.
        INT64 last = INT64(count ? count - 1 : 0) * step;
        if (last == INT_TYPE(last) && last + start == INT_TYPE(last + start)) {
            array *result = allocate_array(count);
            // Only the number is written, since the slots of a new array already hold integers.
            for (INT_TYPE i = 0; i < count; i++) result->item[i].u.integer = INT_TYPE(start + INT64(i) * step);
            result->type_field = count ? BIT_INT : 0;
            return_value(args, svalue{T_ARRAY, 0, {.array = result}});
            return;
        }
    } else if (args <= 3 && numbers) {
        INT_TYPE count;
        FLOAT_TYPE step = 1, start = 0;
        get_all_args("enumerate", args, "%+.%F%F", &count, &step, &start);
        array *result = allocate_array(count);
        FLOAT_TYPE value = start;
        // Each value comes from adding step to the one before, so rounding builds up as it does in
        // repeated addition.
        for (INT_TYPE i = 0; i < count; i++, value += step) {
            result->item[i] = svalue{T_FLOAT, 0, {.float_number = value}};
        }
        result->type_field = count ? BIT_FLOAT : 0;
        return_value(args, svalue{T_ARRAY, 0, {.array = result}});
        return;
    }
    enumerate_general(args);
}
}
