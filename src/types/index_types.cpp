/*
 * Works out the types of index, range and key expressions by recursion over the type tree.
 * Indexing takes two steps: possible gives a three-way verdict, and indexed turns -1 into zero and
 * 0 into null before it builds a type for 1. For an or both alternatives are asked and their
 * answers united, so an impossible one drops out; for an and the answer is built from the second
 * operand alone. The entry points clear the marker tables before the recursion starts, since
 * matching may bind markers in them.
 */
#include "types/index_types.h"

#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "types/type_reporter.h"
#include "types/type_union.h"
#include "types/vesk_types.h"
#include "types/type_building_internal.h"

using namespace type_building;

namespace {
vesk_type *or_mixed(vesk_type *t) { return t ? t : new_ref(mixed_type_string); }

bool matches(vesk_type *a, vesk_type *b) { return low_types_match(a, b, 0) != nullptr; }

bool is_wrapper(type_kind kind) {
    return kind == T_NAME || kind == T_ATTRIBUTE || kind == T_SCOPE || kind == T_ASSIGN;
}
vesk_type *unwrapped(vesk_type *t) {
    while (is_wrapper(t->kind)) t = t->cdr.type;
    return t;
}

int possible(vesk_type *t, vesk_type *i) {
    for (;;) {
        switch (t->kind) {
        case T_INT: case T_PROGRAM:
            return matches(i, string_type_string);
        case T_ARRAY:
            // -1 counts as true here: an array of mapping(int : int) indexed with a string gives
            // 1, since the elements can still answer zero.
            if (matches(i, string_type_string) && possible(t->car.type, i)) return 1;
            return matches(i, int_type_string);
        case T_MAPPING: case T_MULTISET:
            return matches(i, t->car.type) ? 1 : -1;
        case T_OBJECT:
            return 1; // the program is not found
        case T_FUNCTION: case T_MANY: {
            vesk_type *s = t;
            while (s->kind == T_FUNCTION) s = signature_rest(s);
            vesk_type *r = s->cdr.type;
            return r->kind == T_OBJECT && r->car.number == 1 && matches(i, string_type_string);
        }
        case T_STRING:
            return matches(i, int_type_string);
        case T_MIXED:
            return 1;
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_NOT:
            // Both 0 and -1 become 1 under a negation; only 1 becomes 0.
            return possible(t->car.type, i) != 1;
        case T_AND:
            if (!possible(t->car.type, i)) return 0;
            t = t->cdr.type;
            // -1 is flattened to 1 here and in T_OR. Nothing is lost for indexed, because it asks
            // possible again for the operand it descends into.
            return possible(t, i) != 0;
        case T_OR:
            if (possible(t->car.type, i)) return 1;
            return possible(t->cdr.type, i) != 0;
        }
        return 0;
    }
}

vesk_type *indexed(const type_reporter *reporter, vesk_type *t, vesk_type *i) {
    switch (possible(t, i)) {
    case -1: return new_ref(zero_type_string);
    case 0: return nullptr;
    }
    // possible sees through wrappers by itself, but the switch on kind below does not, so both
    // types are unwrapped first.
    t = unwrapped(t);
    i = unwrapped(i);
    switch (t->kind) {
    case T_FLOAT: case T_ZERO: case T_TYPE: case T_VOID: case T_RING:
        return nullptr;
    case T_ARRAY: {
        vesk_type *element = t->car.type;
        bool by_int = matches(i, int_type_string);
        // The elements are indexed only if i can be a string and they accept one.
        // array(mapping(string : int)) indexed with string gives array(int); with int | string it
        // gives array(int) | mapping(string : int), because by_int adds the plain element.
        if (!low_type_is_subtype(string0_type_string, i, 0, 0) || !possible(element, string0_type_string))
            return by_int ? new_ref(element) : nullptr;
        // An array indexed by a string indexes each element.
        vesk_type *of_elements = or_mixed(indexed(reporter, element, string0_type_string));
        push_type_mark();
        push_existing_type(of_elements);
        drop_type_ref(of_elements);
        push_type(T_ARRAY);
        vesk_type *a = pop_unfinished_type();
        return by_int ? united(a, new_ref(element), UNION_KEEPS_ZERO) : a;
    }
    case T_MAPPING:
        return new_ref(t->cdr.type);
    case T_MULTISET:
        return new_ref(int_type_string);
    // A string type keeps the range of its characters in car, so a string of characters 97..122
    // gives int(97..122).
    case T_STRING:
        if (t->car.type->kind == T_ZERO) report_type_warning(reporter, "Indexing the empty string.");
        return new_ref(t->car.type);
    case T_MIXED:
        // reporter is read without a test, so callers must pass one even if they want no
        // diagnostics.
        if (reporter->strict_types) report_type_warning(reporter, "Indexing mixed.");
        return new_ref(mixed_type_string);
    case T_AND:
        // The first operand has no say in the type, but possible has already required that it can
        // be indexed.
        return indexed(reporter, t->cdr.type, i);
    case T_OR:
        return united(indexed(reporter, t->car.type, i), indexed(reporter, t->cdr.type, i), UNION_ABSORBS_ZERO);
    }
    // Objects, and ints as possible big integers, of programs not found.
    return new_ref(mixed_type_string);
}

// Null passes through because an open range bound is null.
vesk_type *skip_names(vesk_type *t) {
    while (t && (t->kind == T_NAME || t->kind == T_ATTRIBUTE)) t = t->cdr.type;
    return t;
}

vesk_type *ranged(const type_reporter *reporter, vesk_type *t, vesk_type *low, vesk_type *high) {
    switch (t->kind) {
    case T_INT: case T_FLOAT: case T_ZERO: case T_MAPPING: case T_MULTISET: case T_TYPE: case T_VOID:
    case T_RING:
        return nullptr;
    case T_ARRAY: case T_STRING: {
        vesk_type *bounds[2] = {low, high};
        // An open bound is skipped. The first bad bound ends the call, so a wrong low bound hides
        // a wrong high one. For an or the check runs again for each array or string alternative
        // and may report the same bound twice.
        for (int n = 0; n < 2; n++) {
            if (bounds[n] && !matches(bounds[n], int_type_string)) {
                report_type_diagnostic(reporter, 1, int_type_string, bounds[n],
                                       n ? "Bad argument 2 to range operator on %T."
                                         : "Bad argument 1 to range operator on %T.",
                                       t);
                return nullptr;
            }
        }
        // A part of an array or string still has the type of the whole, so t itself is the answer.
        return new_ref(t);
    }
    case T_OBJECT: // the program is not found
    case T_MIXED:
        if (reporter->strict_types)
            report_type_warning(reporter, t->kind == T_OBJECT ? "Ranging generic object." : "Ranging mixed.");
        return new_ref(mixed_type_string);
    case T_AND:
        return ranged(reporter, skip_names(t->cdr.type), low, high);
    case T_OR:
        return united(ranged(reporter, skip_names(t->car.type), low, high),
                      ranged(reporter, skip_names(t->cdr.type), low, high), UNION_ABSORBS_ZERO);
    }
    return new_ref(t);
}

vesk_type *keys(vesk_type *t) {
    while (t->kind == T_NAME || t->kind == T_ATTRIBUTE || t->kind == T_AND) t = t->cdr.type;
    switch (t->kind) {
    case T_INT: case T_FLOAT: case T_ZERO: case T_TYPE: case T_VOID: case T_RING:
        return nullptr;
    case T_ARRAY: case T_STRING:
        return new_ref(int_type_string);
    case T_MAPPING: case T_MULTISET:
        return new_ref(t->car.type);
    case T_OBJECT: // the program is not found
        return new_ref(string_type_string);
    case T_OR:
        return united(keys(t->car.type), keys(t->cdr.type), UNION_ABSORBS_ZERO);
    }
    return new_ref(mixed_type_string);
}
} // namespace

extern "C" {

int index_is_possible(vesk_type *t, vesk_type *i) {
    clear_marker_types();
    return possible(t, i);
}

vesk_type *low_index_type(const type_reporter *reporter, vesk_type *t, vesk_type *i) {
    clear_marker_types();
    return indexed(reporter, t, i);
}

vesk_type *index_type(const type_reporter *reporter, vesk_type *t, vesk_type *i) {
    return or_mixed(low_index_type(reporter, t, i));
}

vesk_type *range_type(const type_reporter *reporter, vesk_type *t, vesk_type *low, vesk_type *high) {
    clear_marker_types();
    return ranged(reporter, skip_names(t), skip_names(low), skip_names(high));
}

vesk_type *checked_range_type(const type_reporter *reporter, vesk_type *t, vesk_type *low, vesk_type *high) {
    // A bad bound also comes back as null, so its warning is followed by this error, and the
    // caller still gets a type to go on with.
    if (vesk_type *r = range_type(reporter, t, low, high)) return r;
    report_type_diagnostic(reporter, 2, nullptr, nullptr, "Invalid range operation.");
    return new_ref(t);
}

vesk_type *low_key_type(vesk_type *t) {
    clear_marker_types();
    return keys(t);
}

vesk_type *key_type(vesk_type *t) { return or_mixed(low_key_type(t)); }
}
