/*
 * Lists and tests the index-value pairs of containers, strings, objects and programs. indices_of
 * and values_of choose the listing by the value's type and return a new reference, or null when
 * the value has no such view; the stack functions f_indices and f_values wrap them, and the
 * membership tests use them for types without a direct lookup. Arguments stay on the stack until
 * the result is ready, since the listings read from them and errors report them. Where too few
 * arguments are refused, extra ones are accepted and popped with the rest.
 */
#include "library/view_builtins.h"

#include "runtime/operators.h"
#include "library/search_builtins.h"
#include "program/module_support.h"
#include "program/object_index.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "values/svalue_compare.h"

namespace {
// The expected types named in the error when a view function gets a value without a view.
constexpr char VIEWABLE[] = "string|array|mapping|multiset|object|program|function";

[[noreturn]] void bad_argument(const char *name, int args, const char *expected) {
    // The arguments must be the topmost values at this point, so anything pushed on the way has to
    // be popped before calling this. The error names argument 1.
    svalue *base = Vesk_sp() - args;
    bad_arg_error(name, base, args, 1, expected, base, "Bad argument %d to %s(). Expected %s.\n", 1, name, expected);
}

// The program of a program value or of a function naming a class, or null.
const program *program_of(const svalue *x) {
    if (x->type != T_PROGRAM && x->type != T_FUNCTION) return nullptr;
    // A function that does not name a class gives null, which callers treat as a value without a
    // view.
    return program_from_svalue(x);
}

array *counting(INT_TYPE n) {
    array *a = allocate_array(n);
    // Only the integer is written, relying on new slots being integer zeros already. A size of 3
    // gives 0, 1, 2.
    for (INT_TYPE i = 0; i < n; i++) a->item[i].u.integer = i;
    // The field describes the kinds of the elements present, so an empty array has no bits set.
    a->type_field = n ? BIT_INT : 0;
    return a;
}

array *repeated_type(INT_TYPE n, vesk_type *t) {
    array *a = allocate_array(n);
    for (INT_TYPE i = 0; i < n; i++) {
        // Each slot owns a reference to the shared type, so freeing the array balances the count.
        add_type_ref(t);
        a->item[i] = svalue{T_TYPE, 0, {.type = t}};
    }
    if (n) a->type_field = BIT_TYPE;
    return a;
}

// Replaces the arguments by the array, or raises the bad-argument error
// when there is none.
void return_view(const char *name, int args, array *a) {
    if (!a) bad_argument(name, args, VIEWABLE);
    // The array holds its own references, so the values it was listed from can be freed now.
    pop_n_elems(args);
    push_array(a);
}

void return_int(int args, INT_TYPE n) {
    pop_n_elems(args);
    push_int(n);
}

// Whether the array (whose reference is consumed) holds the value.
bool holds(array *a, const svalue *value) {
    // On the stack the array is released even if the comparison raises an error; the pop below
    // releases it otherwise.
    push_array(a);
    bool found = array_search(a, value, 0) != -1;
    pop_stack();
    return found;
}
} // namespace

extern "C" {

array *indices_of(const svalue *x) {
    switch (x->type) {
        case T_ARRAY: return counting(x->u.array->size);
        case T_STRING: return counting(x->u.string->len);
        case T_MAPPING: return mapping_indices(x->u.mapping);
        case T_MULTISET: return multiset_index_array(x->u.multiset);
        case T_OBJECT: return object_indices(x->u.object, x->subtype);
        default: {
            // Functions get here as well as programs, so a function naming a class lists the
            // indices of that class.
            const program *p = program_of(x);
            return p ? program_indices(p) : nullptr;
        }
    }
}

array *values_of(const svalue *x) {
    switch (x->type) {
        case T_ARRAY: return copy_array(x->u.array);
        case T_STRING: {
            vesk_string *s = x->u.string;
            array *a = allocate_array(s->len);
            // Characters are read through index_shared_string, so strings of each character width
            // give their character codes.
            for (ptrdiff_t i = 0; i < s->len; i++) a->item[i].u.integer = index_shared_string(s, i);
            a->type_field = s->len ? BIT_INT : 0;
            return a;
        }
        case T_MAPPING: return mapping_values(x->u.mapping);
        case T_MULTISET: return multiset_value_array(x->u.multiset);
        case T_OBJECT: return object_values(x->u.object, x->subtype);
        default: {
            const program *p = program_of(x);
            return p ? program_values(p) : nullptr;
        }
    }
}

void f_indices(int args) {
    if (args < 1) wrong_number_of_args_error("indices", args, 1);
    return_view("indices", args, indices_of(Vesk_sp() - args));
}

void f_values(int args) {
    if (args < 1) wrong_number_of_args_error("values", args, 1);
    return_view("values", args, values_of(Vesk_sp() - args));
}

void f_types(int args) {
    if (args < 1) wrong_number_of_args_error("types", args, 1);
    svalue *x = Vesk_sp() - args;
    array *a;
    switch (x->type) {
        case T_ARRAY: a = repeated_type(x->u.array->size, mixed_type_string); break;
        // One type per pair, so the count is the number of entries and not the hash size.
        case T_MAPPING: a = repeated_type(x->u.mapping->data->size, mixed_type_string); break;
        case T_MULTISET: a = repeated_type(multiset_sizeof(x->u.multiset), int_type_string); break;
        case T_STRING: a = repeated_type(x->u.string->len, int_type_string); break;
        case T_OBJECT: a = object_types(x->u.object, x->subtype); break;
        default: {
            const program *p = program_of(x);
            a = p ? program_types(p) : nullptr;
        }
    }
    return_view("types", args, a);
}

void f_rows(int args) {
    svalue *x;
    array *wanted;
    get_all_args("rows", args, "%*%a", &x, &wanted);
    // An index array that only the argument refers to holds the result.
    bool in_place = wanted->refs == 1;
    array *result = in_place ? wanted : allocate_array(wanted->size);
    // The new array is put on the stack so that an error while indexing frees it.
    if (!in_place) push_array(result);
    for (int i = 0; i < wanted->size; i++) {
        // Copies of the value and the index are pushed, and f_index replaces them with the
        // element. In place, the index is read before its slot is overwritten, so the loop can run
        // forward over the same array.
        push_svalue(x);
        push_svalue(&wanted->item[i]);
        f_index(2);
        // The element's reference moves from the stack into the slot, whose old content is freed
        // first.
        svalue value = *--Vesk_sp();
        free_svalue(&result->item[i]);
        result->item[i] = value;
    }
    // The elements may now be of other kinds than before, so the type bits are worked out again.
    array_fix_type_field(result);
    if (in_place) {
        // The extra reference lets the array survive the pop of the arguments.
        result->refs++;
    } else {
        // Takes the array off the stack without freeing it; its reference is pushed again below.
        --Vesk_sp();
    }
    pop_n_elems(args);
    push_array(result);
}

void f_has_index(int args) {
    if (args < 2) wrong_number_of_args_error("has_index", args, 2);
    svalue *x = Vesk_sp() - args, *index = x + 1;
    INT_TYPE found;
    switch (x->type) {
        case T_ARRAY:
            // Negative positions are not indices here: for an array of 3, only 0, 1 and 2 are
            // found.
            found = index->type == T_INT && index->u.integer >= 0 && index->u.integer < x->u.array->size;
            break;
        case T_STRING:
            found = index->type == T_INT && index->u.integer >= 0 && index->u.integer < x->u.string->len;
            break;
        case T_MAPPING: found = low_mapping_lookup(x->u.mapping, index) != nullptr; break;
        case T_MULTISET: found = multiset_member(x->u.multiset, index) != 0; break;
        case T_OBJECT: case T_PROGRAM: {
            // The listing is built anew for each test and its reference is used up by holds.
            array *keys = indices_of(x);
            if (!keys) bad_argument("has_index", args, "string|array|mapping|multiset|object|program");
            found = holds(keys, index);
            break;
        }
        default: bad_argument("has_index", args, "string|array|mapping|multiset|object|program");
    }
    return_int(args, found);
}

void f_has_value(int args) {
    if (args < 2) wrong_number_of_args_error("has_value", args, 2);
    svalue *x = Vesk_sp() - args, *value = x + 1;
    INT_TYPE found;
    switch (x->type) {
        case T_ARRAY: found = array_search(x->u.array, value, 0) != -1; break;
        case T_STRING:
            // f_search replaces its two arguments, so it works on copies and the originals stay
            // for return_int. A result of -1 means not found.
            push_svalue(x);
            push_svalue(value);
            f_search(2);
            found = Vesk_sp()[-1].u.integer != -1;
            pop_stack();
            break;
        case T_MAPPING: {
            svalue key;
            mapping_search_no_free(&key, x->u.mapping, value, nullptr);
            // The search reports the key of the value, and a missing one as undefined. Testing the
            // subtype keeps a real key of integer 0 from being taken for a miss.
            found = !(key.type == T_INT && key.subtype == UNDEFINED);
            free_svalue(&key);
            break;
        }
        case T_MULTISET: case T_OBJECT: case T_PROGRAM: {
            array *all = values_of(x);
            if (!all) bad_argument("has_value", args, "string|array|mapping|object|program");
            found = holds(all, value);
            break;
        }
        default: bad_argument("has_value", args, "string|array|mapping|object|program");
    }
    return_int(args, found);
}
}
