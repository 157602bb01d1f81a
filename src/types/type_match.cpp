/*
 * Decides by structure whether two types can share a value, recording marker bindings as it goes,
 * and rewrites types with those bindings in place of their markers. The matcher unwraps the first
 * type down to a plain kind, then the second, and hands the pair to match_plain, which recurses
 * into elements, arguments and return types. Assign nodes met on the way store the opposite type
 * through bind_marker_type, which first substitutes markers from the other side's table. Bindings
 * outlive a match, even a failed one, so low_types_match sees what earlier calls left, while
 * types_match starts from empty tables.
 */
#include "types/type_match.h"

#include <initializer_list>

#include "program/program_ids.h"
#include "program/program_relations.h"
#include "types/literal_types.h"
#include "types/type_union.h"
#include "types/vesk_types.h"

// Each side has its own table, so marker 0 in the first type and marker 0 in the second are
// unrelated.
vesk_type *left_marker_types[10];
vesk_type *right_marker_types[10];

namespace {
// Zero and mixed are free passes in match_plain only while neither bit is set: strictness on one
// side switches the pass off for both.
constexpr int STRICT_FLAGS = MATCH_SECOND_STRICT | MATCH_FIRST_STRICT;

// Element, index, value and return types.
constexpr int element_flags(int flags) { return flags & ~STRICT_FLAGS; }
// Argument types of signatures.
constexpr int argument_flags(int flags) { return (flags & ~7) | MATCH_NESTED; }

bool match(vesk_type *a, vesk_type *b, int flags);

bool is_signature(const vesk_type *t) { return t->kind == T_FUNCTION || t->kind == T_MANY; }

// Matches through the binding X of marker m with the slot emptied meanwhile;
// a binding the match made meanwhile is united with X.
template <typename Matcher> bool match_through_binding(vesk_type **table, int m, Matcher match_binding) {
    // With the slot empty, a binding that mentions its own marker finds it unbound and reads it as
    // mixed, instead of recursing for ever.
    vesk_type *binding = table[m];
    table[m] = nullptr;
    bool matched = match_binding(binding);
    if (vesk_type *rebound = table[m]) {
        // With X = int and a new binding string the slot ends as their union; the two old
        // references are released only after the union exists.
        table[m] = or_types(rebound, binding, UNION_KEEPS_ZERO);
        drop_type_ref(rebound);
        drop_type_ref(binding);
    } else {
        table[m] = binding;
    }
    return matched;
}

// The type of every value of a container or function kind, or null.
vesk_type *general_type_of(type_kind kind) {
    switch (kind) {
    case T_ARRAY: return array_type_string;
    case T_MAPPING: return mapping_type_string;
    case T_MULTISET: return multiset_type_string;
    case T_FUNCTION: case T_MANY: return function_type_string;
    }
    return nullptr;
}

// A type value can be called with one argument: function(mixed : T).
vesk_type *call_type_of_type_value(const vesk_type *t) {
    // Operands are pushed last child first: T and void become the many node, then mixed and that
    // node become the function node.
    push_type_mark();
    push_existing_type(t->car.type);
    push_type(T_VOID);
    push_type(T_MANY);
    push_type(T_MIXED);
    push_type(T_FUNCTION);
    return pop_unfinished_type();
}

bool match_with_call_type(vesk_type *a, vesk_type *b, int flags, bool a_is_type_value) {
    vesk_type *call = call_type_of_type_value(a_is_type_value ? a : b);
    bool matched = a_is_type_value ? match(call, b, flags) : match(a, call, flags);
    drop_type_ref(call);
    return matched;
}

// Arguments pairwise (a signature at its many node offers its further
// arguments' type), further arguments unless either takes none, then the
// return types, a void one counting as zero against a non-void one.
bool match_signatures(vesk_type *a, vesk_type *b, int flags) {
    int arguments = argument_flags(flags);
    // Only a function node steps on; a many node stays and is compared again. For function(int,
    // int : void) against function(int ... : void), both ints of a meet the one int of b, after
    // which both sides stand at their many nodes.
    while (a->kind == T_FUNCTION || b->kind == T_FUNCTION) {
        if (!is_signature(a) || !is_signature(b)) return false;
        if (!match(a->car.type, b->car.type, arguments)) return false;
        if (a->kind == T_FUNCTION) a = signature_rest(a);
        if (b->kind == T_FUNCTION) b = signature_rest(b);
    }
    if (a->kind != T_MANY || b->kind != T_MANY) return false;
    vesk_type *further_a = a->car.type, *further_b = b->car.type;
    if (further_a->kind != T_VOID && further_b->kind != T_VOID && !match(further_a, further_b, arguments))
        return false;
    vesk_type *return_a = a->cdr.type, *return_b = b->cdr.type;
    // The return types are compared without strict flags, so zero fits any plain type but void
    // here, whereas void left as it is would fit only void.
    if (return_a->kind == T_VOID && return_b->kind != T_VOID) return_a = zero_type_string;
    else if (return_b->kind == T_VOID && return_a->kind != T_VOID) return_b = zero_type_string;
    return match(return_a, return_b, element_flags(flags));
}

// Objects of two programs that both exist match when the programs are
// compatible.
bool objects_match(const vesk_type *a, const vesk_type *b) {
    int32_t first = int32_t(a->cdr.number), second = int32_t(b->cdr.number);
    // An id of 0 names no particular program and fits every object. An id for which no program is
    // found also matches, since there is nothing to compare.
    if (!first || !second || first == second) return true;
    program *p = program_for_id(first), *q = program_for_id(second);
    return !p || !q || is_compatible(p, q);
}

// Two types that are no markers, rings, assigns, negations, ands, ors,
// attributes, names or scopes.
bool match_plain(vesk_type *a, vesk_type *b, int flags) {
    type_kind ka = a->kind, kb = b->kind;
    bool loose = !(flags & STRICT_FLAGS);
    if ((ka == T_ZERO || ka == T_MIXED) && loose && kb != T_VOID) {
        // The result is ignored because the pass is already decided. Without this call, mixed
        // against array(0=int) would succeed without ever reaching the assign inside the array.
        if (vesk_type *general = general_type_of(kb)) match(general, b, flags); // binds b's markers
        return true;
    }
    if ((kb == T_ZERO || kb == T_MIXED) && loose && ka != T_VOID) {
        if (vesk_type *general = general_type_of(ka)) match(a, general, flags);
        return true;
    }
    // Reached only under a strict flag, since the free pass above takes zero otherwise. The range
    // must then contain 0: int(-1..1) matches zero, int(1..5) does not.
    if (ka == T_INT && kb == T_ZERO) return a->car.number <= 0 && 0 <= a->cdr.number;
    if (ka == T_ZERO && kb == T_INT) return b->car.number <= 0 && 0 <= b->cdr.number;
    // The call operator of an object's program is not consulted yet: an
    // object matches a signature unless the object side is strict.
    if (ka == T_OBJECT && is_signature(b)) return !(flags & MATCH_FIRST_STRICT);
    if (is_signature(a) && kb == T_OBJECT) return !(flags & MATCH_SECOND_STRICT);
    if (is_signature(a)) {
        if (is_signature(b)) return match_signatures(a, b, flags);
        if (kb == T_PROGRAM) return true;
        if (kb == T_TYPE) return match_with_call_type(a, b, flags, false);
        return false;
    }
    if (ka == T_PROGRAM && is_signature(b)) return true;
    if (ka == T_TYPE && is_signature(b)) return match_with_call_type(a, b, flags, true);
    if ((ka == T_PROGRAM && kb == T_TYPE) || (ka == T_TYPE && kb == T_PROGRAM))
        return match(a->car.type, b->car.type, element_flags(flags));
    if (ka != kb) return false;
    switch (ka) {
    case T_INT:
        // Two ranges overlap when each starts no later than the other ends: int(0..5) and
        // int(5..9) share 5, while int(0..4) and int(5..9) fail because 5 <= 4 is false.
        return a->car.number <= b->cdr.number && b->car.number <= a->cdr.number;
    case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_STRING: case T_TYPE:
        return match(a->car.type, b->car.type, element_flags(flags));
    case T_MAPPING:
        return match(a->car.type, b->car.type, element_flags(flags)) &&
               match(a->cdr.type, b->cdr.type, element_flags(flags));
    }
    if (ka == T_OBJECT) return objects_match(a, b);
    return true;
}

bool match(vesk_type *a, vesk_type *b, int flags) {
    // The same node on both sides succeeds at once, so no assign inside it binds anything.
    if (a == b) return true;
    for (;;) {
        if (is_marker_kind(a->kind)) {
            int m = a->kind - T_MARKER_0;
            // An unbound marker puts no constraint on the other side, so it is matched as mixed.
            if (!left_marker_types[m]) {
                a = mixed_type_string;
                break;
            }
            return match_through_binding(left_marker_types, m,
                                         [&](vesk_type *x) { return match(x, b, flags); });
        }
        switch (a->kind) {
        case T_RING:
            a = a->car.type;
            continue;
        case T_ASSIGN: {
            // The inner type is matched first, so this node binds nothing when it fails. On
            // success the marker gets the whole of b: 0=mixed against int|string binds 0 to
            // int|string.
            if (!match(a->cdr.type, b, flags)) return false;
            int m = int(a->car.number);
            // Void is stored only in an empty slot; a marker already bound to int stays int rather
            // than becoming int or void.
            if (!(left_marker_types[m] && b->kind == T_VOID))
                bind_marker_type(left_marker_types, m, b, right_marker_types);
            return true;
        }
        case T_NOT:
            // Negation turns "may match" into "must match", so this side's strictness is toggled.
            // For !int against mixed, the inner match of int with mixed is strict and fails,
            // giving true; a loose one would succeed and wrongly rule out mixed. A second negation
            // toggles it back.
            return !match(a->car.type, b, (flags | MATCH_NESTED) ^ MATCH_FIRST_STRICT);
        case T_AND:
            // Both parts must match, and the second is matched with the bindings the first has
            // made.
            if (!match(a->car.type, b, flags)) return false;
            a = a->cdr.type;
            continue;
        case T_OR:
            if (match(a->car.type, b, flags)) {
                // Run only for the bindings it makes; its result cannot change the success already
                // found.
                if (flags & MATCH_ALL_ALTERNATIVES) match(a->cdr.type, b, flags);
                return true;
            }
            a = a->cdr.type;
            continue;
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE:
            a = a->cdr.type;
            continue;
        }
        break;
    }
    // From here a is a plain kind, with its markers, ors and names resolved. Assigns in b
    // therefore bind one alternative of a at a time: int|string against 0=mixed binds 0 to int
    // alone, unless MATCH_ALL_ALTERNATIVES also brings string here.
    for (;;) {
        if (is_marker_kind(b->kind)) {
            int m = b->kind - T_MARKER_0;
            if (!right_marker_types[m]) {
                b = mixed_type_string;
                break;
            }
            return match_through_binding(right_marker_types, m,
                                         [&](vesk_type *x) { return match(a, x, flags); });
        }
        switch (b->kind) {
        case T_RING:
            b = b->car.type;
            continue;
        case T_ASSIGN: {
            if (!match(a, b->cdr.type, flags)) return false;
            int m = int(b->car.number);
            if (!(right_marker_types[m] && a->kind == T_VOID))
                bind_marker_type(right_marker_types, m, a, left_marker_types);
            return true;
        }
        case T_NOT:
            // The mirror of the first loop: the strictness of the second side is toggled, as the
            // negation stands there.
            return !match(a, b->car.type, (flags | MATCH_NESTED) ^ MATCH_SECOND_STRICT);
        case T_AND:
            if (!match(a, b->car.type, flags)) return false;
            b = b->cdr.type;
            continue;
        case T_OR:
            if (match(a, b->car.type, flags)) {
                if (flags & MATCH_ALL_ALTERNATIVES) match(a, b->cdr.type, flags);
                return true;
            }
            b = b->cdr.type;
            continue;
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE:
            b = b->cdr.type;
            continue;
        }
        break;
    }
    return match_plain(a, b, flags);
}

// Tells whether a type may stay as a string's character range. A marker passes because its binding
// is judged when it is substituted; both parts of an and or an or must pass.
bool is_int_like(const vesk_type *t) {
    for (;;) {
        if (is_marker_kind(t->kind)) return true;
        switch (t->kind) {
        case T_INT: case T_ZERO: case T_VOID:
            return true;
        case T_NAME: case T_ATTRIBUTE: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_AND: case T_OR:
            if (!is_int_like(t->car.type)) return false;
            t = t->cdr.type;
            continue;
        }
        return false;
    }
}

// Hands the caller's reference over to the type stack, which holds one of its own after the push.
void push_owned(vesk_type *t) {
    push_existing_type(t);
    drop_type_ref(t);
}

void substitute_marker(vesk_type *t, vesk_type **table, unsigned keep) {
    int m = t->kind - T_MARKER_0;
    vesk_type *binding = table[m];
    if (binding) {
        // Emptied for the same reason as in matching: a binding that uses its own marker must find
        // it unbound. Only the string range bit is passed on, since the other keep bits concern
        // markers of the surrounding type, not those of the binding.
        table[m] = nullptr;
        push_type_substituting_markers(binding, table, keep & KEEP_IN_STRING_RANGE);
        table[m] = binding;
        // Markers can remain when the binding assigns and uses one within itself; such a result is
        // wrapped in a scope node.
        if (peek_type_stack()->flags & (TYPE_FLAG_MARKERS | TYPE_FLAG_ASSIGNS)) push_scope_type_node(0);
    }
    // For a marker bound to int, the result is int when it is not kept and the union of int and
    // the marker when it is.
    if (keep & (1u << m)) {
        push_type(t->kind);
        if (binding) push_type(T_OR);
    } else if (!binding) {
        push_type(T_ZERO);
    }
}

// Both operands of a two-child node; a marker assigned in one part and used
// in the other stays untouched.
void substitute_both(vesk_type *t, vesk_type **table, unsigned keep) {
    vesk_type *car = t->car.type, *cdr = t->cdr.type;
    // The shifts turn assign flags into use bits and back. If car assigns marker 1 and cdr uses
    // it, flag bit 13 becomes keep bit 1 for cdr, and use bit 1 becomes keep bit 13 for car, so
    // both ends of the pair survive. Substituting cdr first leaves car on top, the order in which
    // push_type takes its operands.
    push_type_substituting_markers(cdr, table, keep | (car->flags & TYPE_FLAG_ASSIGNS) >> 12);
    push_type_substituting_markers(car, table, keep | (cdr->flags & TYPE_FLAG_MARKERS) << KEEP_ASSIGNS_SHIFT);
    if (t->kind != T_OR && t->kind != T_AND) {
        push_type(t->kind);
        return;
    }
    // An or or an and is taken off the stack again, car first, so that it can be simplified
    // instead of just rebuilt.
    vesk_type *new_car = pop_type_entry();
    vesk_type *new_cdr = pop_type_entry();
    if (t->kind == T_OR) {
        push_or_of_types(new_car, new_cdr, UNION_ABSORBS_ZERO);
        drop_type_ref(new_car);
        drop_type_ref(new_cdr);
    } else if (new_car->kind == T_ZERO || new_cdr->kind == T_ZERO) {
        // An and with a zero part, such as one left by an unbound marker, collapses to zero as a
        // whole.
        drop_type_ref(new_car);
        drop_type_ref(new_cdr);
        push_type(T_ZERO);
    } else {
        push_owned(new_cdr);
        push_owned(new_car);
        push_type(T_AND);
    }
}
} // namespace

extern "C" {

void bind_marker_type(vesk_type **table, int m, vesk_type *value, vesk_type **other) {
    push_type_mark();
    // The value comes from the opposite side, so its markers mean nothing in this table; they are
    // resolved now, while the other table still holds the bindings in force.
    push_type_substituting_markers(value, other, 0);
    vesk_type *substituted = pop_unfinished_type();
    vesk_type *old = table[m];
    if (!old) {
        table[m] = substituted;
        return;
    }
    // A second binding widens the first: int followed by string gives int|string. The old type is
    // dropped only after the union has been built from it.
    push_type_mark();
    push_or_of_types(old, substituted, UNION_KEEPS_ZERO);
    table[m] = pop_unfinished_type();
    drop_type_ref(old);
    drop_type_ref(substituted);
}

void clear_marker_types(void) {
    for (vesk_type **table : {left_marker_types, right_marker_types}) {
        for (int m = 0; m < 10; m++) {
            if (table[m]) drop_type_ref(table[m]);
            // The slot must be nulled once its reference is gone, or the next clear would release
            // it again.
            table[m] = nullptr;
        }
    }
}

int types_match(vesk_type *a, vesk_type *b) {
    clear_marker_types();
    return match(a, b, 0);
}

// Bindings from earlier calls take part, so a caller can match several pairs in a row and let
// markers carry over; clear_marker_types starts afresh.
vesk_type *low_types_match(vesk_type *a, vesk_type *b, int flags) {
    return match(a, b, flags) ? a : nullptr;
}

void push_type_substituting_markers(vesk_type *t, vesk_type **table, unsigned keep) {
    unsigned kept_assigns = keep >> KEEP_ASSIGNS_SHIFT & KEEP_MARKER_USES;
    unsigned assigns = (t->flags & TYPE_FLAG_ASSIGNS) >> 12;
    // A type with no markers and no assigns to drop is pushed as it is, shared rather than
    // rebuilt, so its name nodes survive; names are dropped only above something that needs
    // substitution.
    if (!(t->flags & TYPE_FLAG_MARKERS) && !(assigns & ~kept_assigns)) {
        // With marker 0 bound to mixed, string(0) becomes string(int), as mixed cannot be a
        // character range.
        bool widen = (keep & KEEP_IN_STRING_RANGE) && !is_int_like(t);
        push_existing_type(widen ? int_type_string : t);
        return;
    }
    if (is_marker_kind(t->kind)) {
        substitute_marker(t, table, keep);
        return;
    }
    switch (t->kind) {
    case T_ASSIGN: {
        int m = int(t->car.number);
        unsigned bit = 1u << (KEEP_ASSIGNS_SHIFT + m);
        if (!(keep & bit)) {
            push_type_substituting_markers(t->cdr.type, table, keep);
            return;
        }
        // The bit is cleared for the inner type, so a nested assign of the same marker is dropped
        // and only the outer one stays.
        push_type_substituting_markers(t->cdr.type, table, keep & ~bit);
        push_assign_type_node('0' + m);
        return;
    }
    case T_NAME:
        push_type_substituting_markers(t->cdr.type, table, keep);
        return;
    case T_ATTRIBUTE:
        push_type_substituting_markers(t->cdr.type, table, keep);
        push_attribute_type_node(t->car.name);
        return;
    }
    if (has_two_children(t->kind)) {
        substitute_both(t, table, keep);
    } else {
        push_type_substituting_markers(t->car.type, table,
                                       t->kind == T_STRING ? keep | KEEP_IN_STRING_RANGE : keep);
        push_type(t->kind);
    }
}
}
