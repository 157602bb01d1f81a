/*
 * Decides by structural recursion whether one type fits within another. The core test walks a pair
 * of types together: it unwraps the left operand, then the right, settles array depth, and last
 * compares plain kinds, each step either answering or replacing an operand and looping. Function
 * arguments and negations re-enter the test with the operands exchanged, which the flags record.
 * Marker bindings live in tables shared by successive tests, so the order in which parts are
 * compared matters, and a failed test can leave bindings behind.
 */
#include "types/subtype.h"

#include "program/program_ids.h"
#include "program/program_relations.h"
#include "types/literal_types.h"
#include "types/program_mismatch.h"
#include "types/type_attributes.h"
#include "types/type_match.h"
#include "types/vesk_types.h"

namespace {
bool is_signature(const vesk_type *t) { return t->kind == T_FUNCTION || t->kind == T_MANY; }

// When this holds, and/or branches are still walked after the answer is settled, because skipping
// them would leave their markers unbound.
bool assigns_markers(const vesk_type *a, const vesk_type *b) {
    return (a->flags | b->flags) & TYPE_FLAG_ASSIGNS;
}

// After an odd number of exchanges the operand now on the left came from the right type, so its
// markers belong to the right table.
vesk_type **left_table(int flags) {
    return flags & SUBTYPE_SWAPPED ? right_marker_types : left_marker_types;
}
vesk_type **right_table(int flags) {
    return flags & SUBTYPE_SWAPPED ? left_marker_types : right_marker_types;
}

// Binds marker m in the table to what it was compared with, in the given
// number of array levels.
void bind(vesk_type **table, vesk_type **other, int m, vesk_type *value, int arrays) {
    // The value is wrapped on the type stack, so a count of zero or less adds no levels. The
    // temporary reference is dropped once the binding is made.
    push_type_mark();
    push_existing_type(value);
    for (; arrays > 0; arrays--) push_type(T_ARRAY);
    vesk_type *wrapped = pop_unfinished_type();
    bind_marker_type(table, m, wrapped, other);
    drop_type_ref(wrapped);
}

// function(mixed : T) for a type value type(T).
vesk_type *call_type_of_type_value(const vesk_type *t) {
    // Pushed from the inside out: the return type, void for no further arguments, then the one
    // mixed argument. The caller must drop the returned reference.
    push_type_mark();
    push_existing_type(t->car.type);
    push_type(T_VOID);
    push_type(T_MANY);
    push_type(T_MIXED);
    push_type(T_FUNCTION);
    return pop_unfinished_type();
}

// Smallest and largest value of an int range, 1 and -1 counting as 0.
INT_TYPE low_end(const vesk_type *t) { return t->car.number == 1 ? 0 : INT_TYPE(t->car.number); }
INT_TYPE high_end(const vesk_type *t) { return t->cdr.number == -1 ? 0 : INT_TYPE(t->cdr.number); }

bool sub(vesk_type *a, vesk_type *b, int n, int flags);

// Objects of two different programs: a's program implements b's (or, for
// an "implements" type with SUBTYPE_COMPATIBLE, is compatible with it). A
// pair that does not fit is recorded for the mismatch explanations.
bool programs_fit(const vesk_type *a, const vesk_type *b, int flags) {
    int32_t got = int32_t(a->cdr.number), expected = int32_t(b->cdr.number);
    program *p = program_for_id(got), *q = program_for_id(expected);
    // An id without a program fails here before anything is recorded.
    if (!p || !q) return false;
    bool compatible_question = (flags & SUBTYPE_COMPATIBLE) && a->car.number == 0;
    if ((compatible_question ? is_compatible(p, q) : implements(p, q)) == 1) return true;
    record_program_mismatch(got, expected, !compatible_question);
    return false;
}

// Arguments contravariant, return types covariant.
bool signature_is_subtype(vesk_type *a, vesk_type *b, int n, int flags) {
    int arguments = flags ^ SUBTYPE_SWAPPED;
    // The lists may differ in length. A side that has reached its T_MANY node stays there, and its
    // further-arguments type is compared with each remaining argument of the other.
    while (a->kind == T_FUNCTION || b->kind == T_FUNCTION) {
        vesk_type *argument = a->car.type;
        if ((argument->kind != T_VOID || (flags & SUBTYPE_VOID_ARGUMENTS)) &&
            !sub(b->car.type, argument, 0, arguments))
            return false;
        if (a->kind == T_FUNCTION) a = signature_rest(a);
        if (b->kind == T_FUNCTION) b = signature_rest(b);
    }
    // Void means no further arguments, and on either side it ends the comparison in favour of a
    // fit.
    vesk_type *further_a = a->car.type, *further_b = b->car.type;
    if (further_a->kind != T_VOID && further_b->kind != T_VOID && !sub(further_b, further_a, 0, arguments))
        return false;
    vesk_type *return_a = a->cdr.type, *return_b = b->cdr.type;
    if (return_a->kind == T_VOID || return_b->kind == T_VOID) return true;
    // The depth n applies to the result alone; arguments are compared at depth 0.
    return sub(return_a, return_b, n, flags);
}

bool through_call_type(vesk_type *a, vesk_type *b, int n, int flags, bool a_is_type_value) {
    vesk_type *call = call_type_of_type_value(a_is_type_value ? a : b);
    bool result = a_is_type_value ? sub(call, b, n, flags) : sub(a, call, n, flags);
    drop_type_ref(call);
    return result;
}

bool sub(vesk_type *a, vesk_type *b, int n, int flags) {
    for (;;) {
        // Identical nodes answer before any marker is looked up or bound.
        if (a == b) return true;
        // The left operand.
        if (a->kind != T_OR) flags &= ~SUBTYPE_LEFT_SCOPE;
        if (is_marker_kind(a->kind)) {
            // An unbound marker counts as mixed.
            vesk_type *binding = left_table(flags)[a->kind - T_MARKER_0];
            a = binding ? binding : mixed_type_string;
            continue;
        }
        switch (a->kind) {
        case T_ATTRIBUTE:
            // The same attribute on both sides cancels out without the handler being asked.
            if (b->kind == T_ATTRIBUTE && b->car.name == a->car.name) {
                a = a->cdr.type;
                b = b->cdr.type;
                continue;
            }
            if (type_attribute_handler *handler = current_type_attribute_handler) {
                if (!sub(a->cdr.type, b, n, flags)) return false;
                return handler->pop_type_attribute(a->car.name, a->cdr.type, b) != 0;
            }
            a = a->cdr.type;
            continue;
        case T_RING:
            a = a->car.type;
            continue;
        case T_NAME:
            a = a->cdr.type;
            continue;
        case T_SCOPE:
            flags |= SUBTYPE_LEFT_SCOPE;
            a = a->cdr.type;
            continue;
        case T_ASSIGN: {
            if (!sub(a->cdr.type, b, n, flags)) return false;
            int m = int(a->car.number);
            vesk_type **table = left_table(flags);
            // Binding waits until the inner type fits, and void does not replace a binding that
            // already exists.
            if (!(table[m] && b->kind == T_VOID)) bind(table, right_table(flags), m, b, n);
            return true;
        }
        case T_NOT: {
            vesk_type *x = a->car.type;
            if (b->kind == T_NOT) {
                // not(x) fits not(y) when y fits x, so the operands change places, and with them
                // the sign of n and the marker tables.
                a = b->car.type;
                b = x;
                n = -n;
                flags ^= SUBTYPE_SWAPPED;
                continue;
            }
            if (x->kind == T_ZERO || x->kind == T_VOID) {
                a = mixed_type_string;
                continue;
            }
            if (x->kind == T_MIXED) {
                a = zero_type_string;
                continue;
            }
            if (x->kind == T_NOT) {
                a = x->car.type;
                continue;
            }
            // Passes when neither x nor b fits the other: not(string) against int succeeds, since
            // string and int are unrelated.
            if (sub(x, b, n, flags)) return false;
            return !sub(b, x, -n, flags ^ SUBTYPE_SWAPPED);
        }
        case T_AND:
            // One fitting part of an intersection is enough; the second is then tested for its
            // bindings and its result ignored.
            if (sub(a->car.type, b, n, flags)) {
                if (assigns_markers(a, b)) sub(a->cdr.type, b, n, flags);
                return true;
            }
            a = a->cdr.type;
            continue;
        case T_OR: {
            vesk_type *first = a->car.type, *rest = a->cdr.type;
            if (first->kind == T_VOID) {
                if (flags & SUBTYPE_LEFT_SCOPE) return true;
                a = rest;
                continue;
            }
            bool fits = sub(first, b, n, flags);
            // Without a scope every alternative must fit, with one any may.
            if (fits == bool(flags & SUBTYPE_LEFT_SCOPE)) {
                if (assigns_markers(a, b)) sub(rest, b, n, flags);
                return fits;
            }
            // A trailing void is settled here, because as the sole left operand it would fit
            // nothing but void. Thus int|void passes against int once int has fitted.
            if (rest->kind == T_VOID) return true;
            a = rest;
            continue;
        }
        }
        // The right operand.
        if (b->kind != T_OR) flags &= ~SUBTYPE_RIGHT_SCOPE;
        if (is_marker_kind(b->kind)) {
            vesk_type *binding = right_table(flags)[b->kind - T_MARKER_0];
            b = binding ? binding : mixed_type_string;
            continue;
        }
        switch (b->kind) {
        case T_ATTRIBUTE:
            if (type_attribute_handler *handler = current_type_attribute_handler) {
                // The handler is asked only after the inner type fits, and that inner test also
                // compares void arguments.
                if (!sub(a, b->cdr.type, n, flags | SUBTYPE_VOID_ARGUMENTS)) return false;
                return handler->push_type_attribute(b->car.name, a, b->cdr.type) != 0;
            }
            b = b->cdr.type;
            continue;
        case T_RING:
            b = b->car.type;
            continue;
        case T_NAME:
            b = b->cdr.type;
            continue;
        case T_SCOPE:
            flags |= SUBTYPE_RIGHT_SCOPE;
            b = b->cdr.type;
            continue;
        case T_ASSIGN: {
            if (!sub(a, b->cdr.type, n, flags)) return false;
            int m = int(b->car.number);
            vesk_type **table = right_table(flags);
            // The sign of n is turned for this side: with n = -1 and a = int, the marker is bound
            // to array(int).
            if (!(table[m] && a->kind == T_VOID)) bind(table, left_table(flags), m, a, -n);
            return true;
        }
        case T_NOT: {
            vesk_type *y = b->car.type;
            if (y->kind == T_ZERO || y->kind == T_VOID) {
                b = mixed_type_string;
                continue;
            }
            if (y->kind == T_MIXED) {
                b = zero_type_string;
                continue;
            }
            if (y->kind == T_NOT) {
                b = y->car.type;
                continue;
            }
            if (sub(a, y, n, flags)) return false;
            // Neither operand is an or here, so both scope bits are already clear and the reversed
            // test starts with both set. One alternative of y that fits a then refuses it: int
            // fails against not(int 0..5|string) because 0..5 fits int, although string does not.
            int scopes = flags & (SUBTYPE_LEFT_SCOPE | SUBTYPE_RIGHT_SCOPE);
            int swapped = flags ^ SUBTYPE_SWAPPED;
            if (!scopes || scopes == (SUBTYPE_LEFT_SCOPE | SUBTYPE_RIGHT_SCOPE))
                swapped ^= SUBTYPE_LEFT_SCOPE | SUBTYPE_RIGHT_SCOPE;
            return !sub(y, a, -n, swapped);
        }
        case T_AND:
            if (!sub(a, b->car.type, n, flags)) return false;
            b = b->cdr.type;
            continue;
        case T_OR: {
            bool fits = sub(a, b->car.type, n, flags);
            // Without a scope one alternative suffices, with one all must fit.
            if (fits != bool(flags & SUBTYPE_RIGHT_SCOPE)) {
                if (assigns_markers(a, b)) sub(a, b->cdr.type, n, flags);
                return fits;
            }
            b = b->cdr.type;
            continue;
        }
        }
        // Array depth.
        if (n < 0 && b->kind == T_ARRAY) {
            // A negative n counts array levels taken off a that b must still supply. For
            // array(function(:int)) against function(:array(int)), stripping a gives n = -1; the
            // return types int and array(int) meet at that depth, b loses its array, and int meets
            // int at 0.
            for (; n < 0 && b->kind == T_ARRAY; n++) b = b->car.type;
            continue;
        }
        if (n > 0 && a->kind == T_ARRAY) {
            for (; n > 0 && a->kind == T_ARRAY; n--) a = a->car.type;
            continue;
        }
        // void, mixed and zero.
        type_kind ka = a->kind, kb = b->kind;
        // Void is tested before mixed, so mixed does not accept it.
        if (ka == T_VOID) return n == 0 && kb == T_VOID;
        if (kb == T_VOID && n <= 0) return false;
        // With n above 0, b still stands inside array levels that a must supply, so mixed there
        // does not accept everything.
        if (kb == T_MIXED && n <= 0) return true;
        if (ka == T_MIXED && n >= 0) return false;
        if (ka == T_ZERO && n >= 0) return !(flags & SUBTYPE_STRICT_ZERO) || (kb == T_INT && n == 0);
        if (kb == T_ZERO && n <= 0) return false;
        // Different kinds.
        if (ka == T_ARRAY && is_signature(b)) {
            // A call of an array of functions calls each element.
            for (; a->kind == T_ARRAY; n--) a = a->car.type;
            continue;
        }
        if (is_signature(a) && kb == T_ARRAY) {
            // The mirror case: levels taken off b raise n, and a's return type has to supply them.
            for (; b->kind == T_ARRAY; n++) b = b->car.type;
            continue;
        }
        // The call operator of an object's program is not consulted yet:
        // an object counts as callable any way.
        if ((ka == T_OBJECT && is_signature(b)) || (is_signature(a) && kb == T_OBJECT)) return true;
        if (is_signature(a)) {
            if (is_signature(b)) return signature_is_subtype(a, b, n, flags);
            if (kb == T_PROGRAM) return true;
            if (kb == T_TYPE) return through_call_type(a, b, n, flags, false);
            return false;
        }
        if (ka == T_PROGRAM && is_signature(b)) return true;
        if (ka == T_TYPE && is_signature(b)) return through_call_type(a, b, n, flags, true);
        if ((ka == T_PROGRAM && kb == T_TYPE) || (ka == T_TYPE && kb == T_PROGRAM)) {
            // A program and a type value are compared by the types they hold.
            a = a->car.type;
            b = b->car.type;
            continue;
        }
        // Array levels still owed at this point can no longer be matched, so equal kinds fail too.
        if (ka != kb || n != 0) return false;
        switch (ka) {
        case T_INT:
            // The range of a must lie inside that of b: 3..5 fits 0..10, but 3..12 does not, as 12
            // exceeds 10.
            return low_end(b) <= low_end(a) && high_end(a) <= high_end(b);
        case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_STRING: case T_TYPE:
            a = a->car.type;
            b = b->car.type;
            continue;
        case T_MAPPING:
            // Index types are compared in the same direction as value types, unlike function
            // arguments.
            if (!sub(a->car.type, b->car.type, 0, flags)) return false;
            a = a->cdr.type;
            b = b->cdr.type;
            continue;
        case T_OBJECT:
            // Program id 0 on the right accepts every object, while on the left it fits only
            // another 0. Equal ids need no program lookup.
            if (b->cdr.number == 0) return true;
            if (a->cdr.number == 0) return false;
            if (a->cdr.number == b->cdr.number) return true;
            return programs_fit(a, b, flags);
        }
        return true;
    }
}
} // namespace

extern "C" {

int type_is_subtype(vesk_type *a, vesk_type *b) {
    clear_marker_types();
    return sub(a, b, 0, 0);
}

// Bindings from earlier tests stay in force and may be added to.
int low_type_is_subtype(vesk_type *a, vesk_type *b, int n, int flags) { return sub(a, b, n, flags); }

// For array(string|int) against int, the array is passed over, string fails, and int gives 1.
// Markers are not cleared between alternatives.
int some_alternative_is_subtype(vesk_type *a, vesk_type *b) {
    for (;;) {
        while (a->kind == T_ARRAY || a->kind == T_SCOPE) a = a->kind == T_ARRAY ? a->car.type : a->cdr.type;
        if (a->kind != T_OR) return sub(a, b, 0, 0);
        if (sub(a->car.type, b, 0, 0)) return 1;
        a = a->cdr.type;
    }
}
}
