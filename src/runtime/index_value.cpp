#include "runtime/index_value.h"

#include "program/object_index.h"
#include "program/program_lookup.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

namespace {
// The error for a value that cannot take the index, by the index's kind.
[[noreturn]] void cannot_index(const svalue *what, const svalue *index) {
    const char *kind =
        what->type == T_INT && what->u.integer == 0 ? "the NULL value" : get_name_of_type(what->type);
    switch (index->type) {
    case T_INT: Vesk_error("Cannot index %s with %ld.\n", kind, long(index->u.integer));
    case T_FLOAT: Vesk_error("Cannot index %s with %e.\n", kind, double(index->u.float_number));
    case T_STRING: Vesk_error("Cannot index %s with \"%S\".\n", kind, index->u.string);
    default: Vesk_error("Cannot index %s with %s.\n", kind, get_name_of_type(index->type));
    }
}

void index_string_no_free(svalue *to, vesk_string *s, const svalue *index) {
    if (index->type != T_INT) {
        if (index->type == T_STRING)
            Vesk_error("Expected integer as string index, got \"%S\".\n", index->u.string);
        Vesk_error("Expected integer as string index, got %s.\n", get_name_of_type(index->type));
    }
    INT64 i = index->u.integer, at = i < 0 ? i + s->len : i;
    if (at < 0 || at >= s->len) {
        if (s->len == 0) Vesk_error("Attempt to index the empty string with %ld.\n", long(i));
        Vesk_error("Index %ld is out of string range %d..%d.\n", long(i), -int(s->len), int(s->len) - 1);
    }
    *to = {T_INT, SUBTYPE_NUMBER, {.integer = index_shared_string(s, ptrdiff_t(at))}};
}

// An int's methods by name are those of the big integer of its value; the
// big integer stays on the stack while it is indexed.
void index_int_by_name_no_free(svalue *to, const svalue *what, const svalue *index) {
    push_svalue(what);
    convert_stack_top_to_bignum();
    svalue *number = Vesk_sp() - 1;
    object_index_no_free(to, number->u.object, number->subtype, index);
    pop_stack();
    if (to->type != T_INT || to->subtype != UNDEFINED) return;
    if (what->u.integer == 0) Vesk_error("Indexing the NULL value with \"%S\".\n", index->u.string);
    Vesk_error("Indexing the integer %ld with unknown method \"%S\".\n", long(what->u.integer),
               index->u.string);
}
} // namespace

extern "C" {

void index_value_no_free(svalue *to, const svalue *what, const svalue *index) {
    switch (what->type) {
    case T_INT:
        if (index->type == T_STRING && what->subtype != UNDEFINED) {
            index_int_by_name_no_free(to, what, index);
            return;
        }
        break;
    case T_ARRAY: simple_array_index_no_free(to, what->u.array, index); return;
    case T_MAPPING: mapping_index_no_free(to, what->u.mapping, index); return;
    case T_MULTISET:
        *to = multiset_member(what->u.multiset, index) ? svalue{T_INT, SUBTYPE_NUMBER, {.integer = 1}}
                                                       : svalue_undefined;
        return;
    case T_OBJECT: object_index_no_free(to, what->u.object, what->subtype, index); return;
    case T_FUNCTION:
    case T_PROGRAM:
        if (program_index_no_free(to, what, index)) return;
        break;
    case T_STRING: index_string_no_free(to, what->u.string, index); return;
    }
    cannot_index(what, index);
}

void o_index(void) {
    svalue *s = Vesk_sp() - 2, result;
    // An array by an int in range, the common case: the element takes the
    // array's slot before the array's reference goes, so that the stack is
    // whole if that release runs code.
    if (s[0].type == T_ARRAY && s[1].type == T_INT) {
        array *a = s[0].u.array;
        ptrdiff_t n = element_number(a, s[1].u.integer);
        if (n >= 0) {
            add_ref_svalue(&a->item[n]);
            copy_svalue_words(&s[0], &a->item[n]);
            Vesk_sp() = s + 1;
            free_array(a);
            return;
        }
    }
    // A mapping's value is written over the mapping's slot (the lookup
    // writes it last), then the key is popped and the mapping released.
    if (s[0].type == T_MAPPING) {
        mapping *m = s[0].u.mapping;
        mapping_index_no_free(&s[0], m, &s[1]);
        pop_stack();
        free_mapping(m);
        return;
    }
    index_value_no_free(&result, &s[0], &s[1]);
    pop_n_elems(2);
    *Vesk_sp()++ = result;
}
}
