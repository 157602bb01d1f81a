/*
 * Answers questions about callable types by walking the node tree by kind. A signature is a chain
 * of T_FUNCTION nodes, each with one argument in car, closed by a T_MANY node with the
 * further-argument type in car and the return type in cdr. Ands and ors are worked out side by
 * side and joined again. The recursive helpers hand over one owned reference or null, and new
 * types are built on the type stack between a mark and pop_unfinished_type.
 */
#include "types/function_types.h"

#include <algorithm>
#include <climits>
#include <initializer_list>

#include "types/literal_types.h"
#include "types/type_match.h"
#include "types/type_union.h"
#include "types/vesk_types.h"
#include "types/type_building_internal.h"

using namespace type_building;

namespace {
constexpr int STRIP_NESTED = 1;

bool accepts_void(vesk_type *argument) { return types_match(argument, void_type_string); }

// not(R) for a result R: none stays none, not(not(Z)) is Z.
vesk_type *negated(vesk_type *r) {
    if (!r || r->kind != T_NOT) return wrapped(T_NOT, r);
    vesk_type *inner = new_ref(r->car.type);
    drop_type_ref(r);
    return inner;
}

vesk_type *low_return_type(vesk_type *t, int flags);

// Leading arguments that accept void can be left out of the call, so they are skipped:
// function(int | void, string ... : float) comes down to its T_MANY node and yields float, while
// function(int : float) stops at int and yields null.
vesk_type *return_type_of_signature(vesk_type *t, int flags) {
    while (t->kind == T_FUNCTION && accepts_void(t->car.type)) t = signature_rest(t);
    if (t->kind == T_FUNCTION) return nullptr; // an argument is required
    return low_return_type(t, flags);
}

vesk_type *low_return_type(vesk_type *t, int flags) {
    // Array levels are counted here and put back around the result at the end: an array of arrays
    // of functions returning int gives array(array(int)).
    int arrays = 0;
    for (; t->kind == T_ARRAY; t = t->car.type) arrays++;
    vesk_type *r = nullptr;
    switch (t->kind) {
    case T_OBJECT: // no call operator can be looked up by program id yet
    case T_MIXED:
        r = new_ref(mixed_type_string);
        break;
    case T_FUNCTION: r = return_type_of_signature(t, flags); break;
    case T_MANY: r = new_ref(t->cdr.type); break;
    case T_PROGRAM: r = new_ref(t->car.type); break; // no create can be looked up yet
    case T_ATTRIBUTE: r = with_attribute(t->car.name, low_return_type(t->cdr.type, flags)); break;
    case T_RING: r = low_return_type(t->car.type, flags); break;
    case T_NAME: case T_SCOPE: case T_ASSIGN: r = low_return_type(t->cdr.type, flags); break;
    case T_NOT: {
        vesk_type *inner = low_return_type(t->car.type, flags);
        // An operand that cannot be called says nothing about its negation, so null becomes mixed
        // here instead of failing the whole type.
        r = inner ? negated(inner) : new_ref(mixed_type_string);
        break;
    }
    case T_AND: {
        vesk_type *a = low_return_type(t->car.type, flags);
        if (!a) return nullptr;
        vesk_type *b = low_return_type(t->cdr.type, flags);
        // intersected takes over both references; when it is not reached, a has to be dropped by
        // hand.
        if (!b) {
            drop_type_ref(a);
            return nullptr;
        }
        r = intersected(a, b);
        break;
    }
    case T_OR: {
        vesk_type *a = low_return_type(t->car.type, flags);
        if (!a) {
            r = low_return_type(t->cdr.type, flags);
            break;
        }
        vesk_type *b = low_return_type(t->cdr.type, flags);
        // Results void and int leave int alone: the swap moves int into a, void is dropped, and b
        // becomes null so that united gets a single result. Two void results skip this step.
        if (b && (a->kind == T_VOID) != (b->kind == T_VOID)) {
            // A void result gives way to a non-void one.
            if (a->kind == T_VOID) std::swap(a, b);
            drop_type_ref(b);
            b = nullptr;
        }
        r = united(a, b);
        break;
    }
    }
    for (; r && arrays; arrays--) r = wrapped(T_ARRAY, r);
    return r;
}

vesk_type *low_first_arg_type(vesk_type *t, int flags) {
    while (t->kind == T_ARRAY) t = t->car.type;
    switch (t->kind) {
    case T_OBJECT: case T_PROGRAM: // no methods can be looked up by program id yet
    case T_TYPE: case T_MIXED:
        return new_ref(mixed_type_string);
    case T_FUNCTION:
        // Without the flag this argument is meant to be the last, so the one straight after it
        // must accept void: function(int, string : void) gives null, but gives int when
        // MORE_ARGUMENTS_FOLLOW is set.
        if (!(flags & MORE_ARGUMENTS_FOLLOW)) {
            vesk_type *rest = signature_rest(t);
            if (rest->kind == T_FUNCTION && !accepts_void(rest->car.type)) return nullptr;
        }
        [[fallthrough]];
    case T_MANY:
        if (t->car.type->kind == T_VOID) return nullptr;
        return strip_argument_type(t->car.type, 0);
    case T_NOT: return negated(low_first_arg_type(t->car.type, flags));
    case T_AND: {
        vesk_type *a = low_first_arg_type(t->car.type, flags);
        if (!a) return nullptr;
        vesk_type *b = low_first_arg_type(t->cdr.type, flags);
        if (!b) {
            drop_type_ref(a);
            return nullptr;
        }
        // Only a direct T_NOT operand counts. With exactly one of them and more arguments to come,
        // int and not(string) join to int | not(string); in the other cases the two are
        // intersected.
        bool one_negation = (t->car.type->kind == T_NOT) != (t->cdr.type->kind == T_NOT);
        return (flags & MORE_ARGUMENTS_FOLLOW) && one_negation ? united(a, b) : intersected(a, b);
    }
    case T_OR:
        return united(low_first_arg_type(t->car.type, flags), low_first_arg_type(t->cdr.type, flags));
    case T_ATTRIBUTE: case T_RING: case T_NAME: case T_SCOPE: case T_ASSIGN:
        return low_first_arg_type(t->cdr.type, flags);
    }
    return nullptr;
}

// Rebuilds a signature with the return type r.
vesk_type *signature_with_return(vesk_type *t, vesk_type *r) {
    push_type_mark();
    INT_TYPE arguments = 0;
    // Arguments go on the stack first to last. Once T_MANY is built, each push_reverse_type puts
    // the argument below it in front of the signature on top: int, string and function(void ... :
    // r) become function(int, string : r). r is only borrowed, as pushing takes its own reference.
    for (; t->kind == T_FUNCTION; t = signature_rest(t), arguments++) push_existing_type(t->car.type);
    push_existing_type(r);
    push_existing_type(t->car.type);
    push_type(T_MANY);
    for (; arguments; arguments--) push_reverse_type(T_FUNCTION);
    return pop_unfinished_type();
}

// Counts use the coding of count_function_arguments: n >= 0 is exact, ~n means n plus further
// arguments, and a second ~ gives n back for comparing. 2 and 3 give 3, 2 and ~1 give ~1, 0 and ~1
// give 0, ~1 and ~3 give ~3.
INT_TYPE arguments_of_and(INT_TYPE a, INT_TYPE b) {
    if (a >= 0 && b >= 0) return std::max(a, b);
    if (a >= 0) return a > 0 ? b : 0;
    if (b >= 0) return b > 0 ? a : 0;
    return ~a > ~b ? a : b;
}

// Two counts of one sort give the smaller: 2 and 3 give 2, ~1 and ~3 give ~1. MAX_INT_TYPE
// therefore yields to another exact count. Between the sorts a positive exact count wins, so 2 and
// ~0 give 2.
INT_TYPE arguments_of_or(INT_TYPE a, INT_TYPE b) {
    if (a >= 0 && b >= 0) return std::min(a, b);
    if (a < 0 && b < 0) return ~a < ~b ? a : b;
    if (a > 0) return a;
    if (b > 0) return b;
    return a < 0 ? a : b; // one is 0, the other takes further arguments
}

// Passes over name, attribute, scope and assign nodes.
vesk_type *without_wrappers(vesk_type *t) {
    while (t->kind == T_NAME || t->kind == T_ATTRIBUTE || t->kind == T_SCOPE || t->kind == T_ASSIGN)
        t = t->cdr.type;
    return t;
}

vesk_type *strip(vesk_type *t, int flags) {
    // The flags stand for the whole subtree, so a nested type without markers and assign nodes
    // needs no rebuilding. At the top level a void may still have to go, so the shortcut is not
    // taken.
    if ((flags & STRIP_NESTED) && !(t->flags & (TYPE_FLAG_MARKERS | TYPE_FLAG_ASSIGNS))) return new_ref(t);
    switch (t->kind) {
    case T_ARRAY: case T_MULTISET:
        return wrapped(t->kind, strip(t->car.type, STRIP_NESTED));
    case T_MAPPING: case T_TUPLE: {
        // Nested parts always strip to a type.
        vesk_type *car = strip(t->car.type, STRIP_NESTED);
        vesk_type *cdr = strip(t->cdr.type, STRIP_NESTED);
        push_type_mark();
        push_existing_type(cdr);
        push_existing_type(car);
        drop_type_ref(cdr);
        drop_type_ref(car);
        push_type(t->kind);
        return pop_unfinished_type();
    }
    case T_VOID:
        return flags & STRIP_NESTED ? new_ref(t) : nullptr;
    case T_ASSIGN:
        return strip(t->cdr.type, flags);
    case T_NOT: {
        vesk_type *operand = t->car.type;
        // A direct mixed alternative is left out of a negated or, so not(mixed | int) strips to
        // not(int). The nested flag below lets an operand that is void survive.
        if (operand->kind == T_OR && operand->car.type->kind == T_MIXED) operand = operand->cdr.type;
        else if (operand->kind == T_OR && operand->cdr.type->kind == T_MIXED) operand = operand->car.type;
        return wrapped(T_NOT, strip(operand, STRIP_NESTED));
    }
    case T_OR:
        // The alternatives are at the same level, so a top-level void
        // alternative is dropped.
        return united(strip(t->car.type, flags), strip(t->cdr.type, flags));
    }
    return new_ref(t);
}
} // namespace

extern "C" {

vesk_type *get_return_type(vesk_type *t, int flags) {
    // Matching during the walk may bind markers. Clearing first keeps the bindings of an earlier
    // query out of the substitution below.
    clear_marker_types();
    vesk_type *r = low_return_type(t, flags);
    if (!r) return nullptr;
    push_type_mark();
    push_type_substituting_markers(r, left_marker_types, 0);
    drop_type_ref(r);
    return pop_unfinished_type();
}

vesk_type *get_first_arg_type(vesk_type *t, int flags) { return low_first_arg_type(t, flags); }

vesk_type *get_argument_type(vesk_type *t, int n) {
    // Each continue restarts the walk at a deeper node. For function(int, string ... : float), n =
    // 0 gives int, n = 1 passes int and gives string, and n = 5 gives string too, because T_MANY
    // answers for whatever n is left.
    for (;;) {
        switch (t->kind) {
        case T_ARRAY:
            t = t->car.type;
            continue;
        case T_NAME: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_FUNCTION:
            if (n > 0) {
                n--;
                t = t->cdr.type;
                continue;
            }
            return new_ref(t->car.type);
        case T_MANY:
            return new_ref(t->car.type);
        case T_ATTRIBUTE:
            return with_attribute(t->car.name, get_argument_type(t->cdr.type, n));
        case T_MIXED:
            return new_ref(mixed_type_string);
        case T_OR:
            return united(get_argument_type(t->car.type, n), get_argument_type(t->cdr.type, n));
        }
        return new_ref(zero_type_string);
    }
}

vesk_type *function_type_with_return(vesk_type *t, vesk_type *r) {
    while (t->kind == T_ARRAY) t = t->car.type;
    switch (t->kind) {
    case T_FUNCTION: case T_MANY:
        return signature_with_return(t, r);
    case T_ATTRIBUTE:
        return with_attribute(t->car.name, function_type_with_return(t->cdr.type, r));
    case T_SCOPE: {
        vesk_type *inner = function_type_with_return(t->cdr.type, r);
        if (!inner) return nullptr;
        push_type_mark();
        push_existing_type(inner);
        drop_type_ref(inner);
        push_scope_type_node(INT_TYPE(t->car.number));
        return pop_unfinished_type();
    }
    case T_NAME:
        return function_type_with_return(t->cdr.type, r);
    case T_MIXED:
        push_type_mark();
        push_existing_type(r);
        push_existing_type(any_type_string);
        push_type(T_MANY);
        return pop_unfinished_type();
    // Both alternatives must be function types, or there is no answer for the whole. r serves both
    // because it is only borrowed.
    case T_OR: {
        vesk_type *a = function_type_with_return(t->car.type, r);
        if (!a) return nullptr;
        vesk_type *b = function_type_with_return(t->cdr.type, r);
        if (!b) {
            drop_type_ref(a);
            return nullptr;
        }
        push_type_mark();
        push_or_of_types(a, b, UNION_KEEPS_ZERO);
        drop_type_ref(a);
        drop_type_ref(b);
        return pop_unfinished_type();
    }
    }
    return nullptr;
}

INT_TYPE count_function_arguments(vesk_type *t) {
    t = without_wrappers(t);
    switch (t->kind) {
    // function(int, string : void) ends in a void T_MANY and counts 2; function(int, string ... :
    // void) counts ~1, which is -2.
    case T_FUNCTION: {
        INT_TYPE n = 0;
        for (; t->kind == T_FUNCTION; t = signature_rest(t)) n++;
        if (t->kind != T_MANY) return MAX_INT_TYPE;
        return t->car.type->kind == T_VOID ? n : ~n;
    }
    case T_MANY:
        return t->car.type->kind == T_VOID ? 0 : ~0;
    case T_AND:
        return arguments_of_and(count_function_arguments(t->car.type), count_function_arguments(t->cdr.type));
    case T_OR:
        return arguments_of_or(count_function_arguments(t->car.type), count_function_arguments(t->cdr.type));
    }
    return MAX_INT_TYPE;
}

INT_TYPE count_required_arguments(vesk_type *t) {
    t = without_wrappers(t);
    switch (t->kind) {
    case T_FUNCTION: {
        INT_TYPE n = 0;
        // Counting stops at the first argument that accepts void: function(int, int | void, string
        // : void) requires 1, although string follows.
        for (; t->kind == T_FUNCTION; t = signature_rest(t), n++)
            if (low_types_match(void_type_string, t->car.type, MATCH_FIRST_STRICT)) break;
        return n;
    }
    case T_AND: case T_OR:
        // A value of the type may be either operand: it needs the larger count.
        return std::max(count_required_arguments(t->car.type), count_required_arguments(t->cdr.type));
    }
    return 0;
}

vesk_type *strip_argument_type(vesk_type *t, int flags) { return strip(t, flags); }
}
