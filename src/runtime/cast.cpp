#include "runtime/cast.h"

#include <cstdio>

#include "platform/port.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/stralloc.h"
#include "values/svalue_compare.h"
#include "values/vesk_math.h"

namespace {
svalue *top() { return Vesk_sp() - 1; }

// The reference of the lfun in the inherit the object value names, or -1.
int method_of(const svalue *v, int lfun) {
    object *o = v->u.object;
    const inherit *seen_as = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(seen_as->prog, lfun);
    return ref < 0 ? -1 : ref + seen_as->identifier_level;
}

// Whether the living object's _is_type says it is of the named kind.
bool says_it_is(const svalue *v, const char *kind) {
    if (v->type != T_OBJECT || !v->u.object->prog) return false;
    int ref = method_of(v, LFUN__IS_TYPE);
    if (ref < 0) return false;
    push_text(kind);
    mega_apply(APPLY_LOW, 1, v->u.object, ref);
    bool yes = svalue_is_true(top());
    pop_stack();
    return yes;
}

// Replaces the living object on top by what its cast method gives for the
// kind, checked: a result of the kind's tag (UNDEFINED refused) or an
// object that says it is of the kind.
void cast_object_on_top(const char *kind, int tag) {
    svalue *v = top();
    int ref = method_of(v, LFUN_CAST);
    if (ref < 0) Vesk_error("No cast method in object.\n");
    push_text(kind);
    mega_apply(APPLY_LOW, 1, v->u.object, ref);
    svalue result = *--Vesk_sp();
    free_svalue(v);
    *v = result;
    if (v->type == T_INT && v->subtype == UNDEFINED) Vesk_error("Cannot cast this object to %s.\n", kind);
    if (v->type == tag || says_it_is(v, kind)) return;
    Vesk_error("Cast failed, wanted %s, got %s\n", kind, get_name_of_type(v->type));
}

void replace_top(svalue with) {
    free_svalue(top());
    *top() = with;
}

// A short narrow string read as a decimal int: it cannot overflow.
INT_TYPE read_short_decimal(const vesk_string *s) {
    const p_wchar0 *c = STR0(s), *end = c + s->len;
    while (c < end && (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\f' || *c == '\v')) c++;
    bool negative = false;
    if (c < end && (*c == '-' || *c == '+')) negative = *c++ == '-';
    INT_TYPE n = 0;
    for (; c < end && *c >= '0' && *c <= '9'; c++) n = n * 10 + (*c - '0');
    return negative ? -n : n;
}

// Characters of an array of ints: the narrowest width that holds them.
int width_of_codes(const array *a) {
    int shift = 0;
    for (ptrdiff_t i = 0; i < a->size; i++) {
        INT_TYPE c = a->item[i].u.integer;
        if (c < 0 || c > 65535) return 2;
        if (c > 255) shift = 1;
    }
    return shift;
}
} // namespace

extern "C" {

void o_cast_to_int(void) {
    svalue *v = top();
    switch (v->type) {
    case T_INT: return;
    case T_FLOAT: {
        double f = double(v->u.float_number);
        if (f > -2147483649.0 && f < 2147483648.0) {
            replace_top({T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(f)}});
            return;
        }
        convert_stack_top_to_bignum();
        return;
    }
    case T_STRING: {
        vesk_string *s = v->u.string;
        if (s->len <= 9 && s->size_shift == 0) replace_top({T_INT, SUBTYPE_NUMBER, {.integer = read_short_decimal(s)}});
        else convert_stack_top_string_to_inumber(10);
        return;
    }
    case T_OBJECT:
        if (!v->u.object->prog) {
            replace_top({T_INT, SUBTYPE_NUMBER, {.integer = 0}});
            return;
        }
        cast_object_on_top("int", T_INT);
        return;
    }
    Vesk_error("Cannot cast %s to int.\n", get_name_of_type(v->type));
}

void o_cast_to_string(void) {
    svalue *v = top();
    switch (v->type) {
    case T_STRING: return;
    case T_INT: {
        char text[16];
        snprintf(text, sizeof text, "%d", int(v->u.integer));
        replace_top({T_STRING, 0, {.string = make_shared_string(text)}});
        return;
    }
    case T_FLOAT: {
        char text[VESK_FLOAT_TEXT_SIZE];
        format_vesk_float(text, v->u.float_number);
        replace_top({T_STRING, 0, {.string = make_shared_string(text)}});
        return;
    }
    case T_ARRAY: {
        array *a = v->u.array;
        for (ptrdiff_t i = 0; i < a->size; i++)
            if (a->item[i].type != T_INT)
                Vesk_error("Can only cast array(int) to string, item %d is not an integer: %O\n", int(i),
                           &a->item[i]);
        int shift = width_of_codes(a);
        vesk_string *s = begin_wide_shared_string(a->size, shift);
        for (ptrdiff_t i = 0; i < a->size; i++) {
            INT_TYPE c = a->item[i].u.integer;
            if (shift == 0) STR0(s)[i] = p_wchar0(c);
            else if (shift == 1) STR1(s)[i] = p_wchar1(c);
            else STR2(s)[i] = p_wchar2(c);
        }
        replace_top({T_STRING, 0, {.string = end_shared_string(s)}});
        return;
    }
    case T_OBJECT:
        if (!v->u.object->prog) {
            static vesk_string *zero_text = nullptr;
            if (!zero_text) zero_text = make_shared_string("0");
            zero_text->refs++;
            replace_top({T_STRING, 0, {.string = zero_text}});
            return;
        }
        cast_object_on_top("string", T_STRING);
        return;
    }
    Vesk_error("Cannot cast %s to string.\n", get_name_of_type(v->type));
}
}
