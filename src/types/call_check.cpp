/*
 * Works out what is left of a callable type after each argument of a call, and what the whole call
 * returns. check_call takes the argument type apart, check_single takes the callable type apart,
 * and the two meet in check_parameter, which compares one argument with one parameter. Each step
 * hands back a new reference that the caller must drop, or null when the argument does not fit.
 * Marker bindings live in shared tables: check_call clears them, the subtype and match tests fill
 * them, and remainder_with_markers writes them into the remainder, so these steps must stay in
 * that order.
 */
#include "types/call_check.h"

#include "types/function_types.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_attributes.h"
#include "types/type_match.h"
#include "types/type_reporter.h"
#include "types/type_union.h"
#include "types/vesk_types.h"
#include "types/type_building_internal.h"

using namespace type_building;

namespace {
// Bounds the loop in check_splice_call, which would otherwise go on for as long as each
// application gave a new remainder.
constexpr int MAX_SPLICE_APPLICATIONS = 256;

// function( : r) and function(mixed | void ... : r).
vesk_type *signature_returning(vesk_type *further, vesk_type *r) {
    // The type pushed last becomes the car, so the return type goes first and the type of further
    // arguments second.
    push_type_mark();
    push_existing_type(r);
    push_existing_type(further);
    push_type(T_MANY);
    return pop_unfinished_type();
}

// Looks at the two direct sides of the or node; a mixed nested deeper is not found.
bool is_mixed_or_with(const vesk_type *t) {
    return t->kind == T_OR && (t->car.type->kind == T_MIXED || t->cdr.type->kind == T_MIXED);
}

vesk_type *check_single(vesk_type *fun, vesk_type *arg, int flags, const svalue *value);

// The type a marker holds for the later arguments: integer and string
// ranges widen to int and string, so that a marker bound by a literal
// (search(({ 1 }), 5)) does not refuse other values of its kind.
vesk_type *widened_marker(vesk_type *t) {
    switch (t->kind) {
    case T_INT: return new_ref(int_type_string);
    case T_STRING: return new_ref(string_type_string);
    // Both sides are widened on their own, so int(5..5)|string(97..122) becomes int|string. Kinds
    // without a case here, such as arrays, keep their exact type, element ranges included.
    case T_OR: {
        vesk_type *a = widened_marker(t->car.type), *b = widened_marker(t->cdr.type);
        vesk_type *joined = or_types(a, b, UNION_ABSORBS_ZERO);
        drop_type_ref(a);
        drop_type_ref(b);
        return joined;
    }
    }
    return new_ref(t);
}

// The markers that occur in the parameters of the function type.
uint32_t parameter_markers(const vesk_type *t) {
    // The return type is left out on purpose of the result: a marker found there alone is not
    // widened and keeps the exact bound type.
    uint32_t markers = 0;
    for (; t->kind == T_FUNCTION; t = t->cdr.type) markers |= t->car.type->flags;
    if (t->kind == T_MANY) markers |= t->car.type->flags;
    return markers & TYPE_FLAG_MARKERS;
}

// The remainder of the function type with the markers bound so far; those
// the later parameters use are widened, the others keep the bound type.
vesk_type *remainder_with_markers(vesk_type *rest) {
    // One slot for each marker 0 to 9, null where nothing is bound. The entries are references
    // owned by this function, whether widened or not, and are dropped once the substitution is
    // done.
    vesk_type *table[10];
    uint32_t widen = parameter_markers(rest);
    for (int i = 0; i < 10; i++) {
        vesk_type *bound = right_marker_types[i];
        table[i] = !bound ? nullptr : (widen & (1u << i)) ? widened_marker(bound) : new_ref(bound);
    }
    push_type_mark();
    push_type_substituting_markers(rest, table, 0);
    for (vesk_type *t : table)
        if (t) drop_type_ref(t);
    return pop_unfinished_type();
}

// A function or many node against one argument.
vesk_type *check_parameter(vesk_type *fun, vesk_type *arg, int flags, const svalue *value) {
    vesk_type *parameter = fun->car.type;
    vesk_type *copy = nullptr;
    if (!(arg->kind == T_NOT && arg->car.type->kind == T_MIXED) && parameter->kind == T_NOT &&
        is_mixed_or_with(parameter->car.type)) {
        // !(mixed | X) stands for !X here.
        vesk_type *alternatives = parameter->car.type;
        // Takes the side that is not mixed. The node is then rebuilt around it, so
        // many(!(mixed|int), r) is checked as many(!int, r).
        vesk_type *x = alternatives->car.type->kind == T_MIXED ? alternatives->cdr.type : alternatives->car.type;
        push_type_mark();
        push_existing_type(fun->cdr.type);
        push_existing_type(x);
        push_type(T_NOT);
        push_type(fun->kind);
        copy = pop_unfinished_type();
        fun = copy;
        parameter = fun->car.type;
    }
    // The very same node fits without either test being run, so in that case this step binds no
    // markers.
    bool fits = arg == parameter;
    if (!fits) {
        // check_call lets void through unchanged under CALL_OLD_VOID, so it can equal a void
        // parameter above; against other parameters it is tested as zero.
        vesk_type *a = (flags & CALL_OLD_VOID) && arg->kind == T_VOID ? zero_type_string : arg;
        // Under a negation the question is turned round: the parameter has to be a subtype of the
        // argument.
        fits = flags & CALL_INVERTED
                   ? low_type_is_subtype(parameter, a, 0, SUBTYPE_SWAPPED | SUBTYPE_STRICT_ZERO)
                   : low_type_is_subtype(a, parameter, 0, 0);
        // The loose match is a second chance for arguments that are no subtype, and it is what
        // separates a normal check from a strict one.
        if (!fits && !(flags & CALL_STRICT)) fits = low_types_match(a, parameter, MATCH_ALL_ALTERNATIVES);
    }
    vesk_type *remainder = nullptr;
    if (fits) {
        // A many node takes any number of further arguments and stays.
        vesk_type *rest = fun->kind == T_FUNCTION ? fun->cdr.type : fun;
        // Must follow the tests above, which leave the bound markers in the tables. For a many
        // node the rest is the node itself, so unless a marker changes it the same type remains.
        remainder = remainder_with_markers(rest);
        vesk_type *p = parameter;
        while (p->kind == T_NAME) p = p->cdr.type;
        type_attribute_handler *handler = current_type_attribute_handler;
        if (value && p->kind == T_ATTRIBUTE && handler) {
            // The handler may narrow the remainder by the constant's value. and_joined takes over
            // both references, so neither is dropped here.
            if (vesk_type *narrowed = handler->apply_attribute_constant(p->car.name, value, p->cdr.type, remainder))
                remainder = and_joined(narrowed, remainder);
        }
    }
    // Released last, because fun, parameter and rest may all point into the copy until the
    // remainder has been built.
    if (copy) drop_type_ref(copy);
    return remainder;
}

vesk_type *check_negated(vesk_type *fun, vesk_type *arg, int flags, const svalue *value) {
    vesk_type *f = fun->car.type;
    // Flipped rather than set, so that a negation inside a negation restores the normal direction.
    flags ^= CALL_INVERTED;
    if (arg->kind == T_NOT) return check_single(f, arg->car.type, flags, value);
    // A plain argument is negated to match the negated function: !F against A is tested as F
    // against !A, while !F against !A above becomes F against A.
    vesk_type *negated_arg = wrapped(T_NOT, new_ref(arg));
    vesk_type *r = check_single(f, negated_arg, flags, value);
    drop_type_ref(negated_arg);
    // A failed inner check normally fails here too. When more arguments follow and F is a many
    // node, the negated type stays as it is for the next argument.
    if (!r) return (flags & CALL_MORE_ARGUMENTS) && f->kind == T_MANY ? new_ref(fun) : nullptr;
    if (r->kind == T_NOT) {
        // The inner type needs its own reference before the not node around it is dropped, since
        // that node may hold the last one.
        vesk_type *z = new_ref(r->car.type);
        drop_type_ref(r);
        return z;
    }
    if (r->kind == T_MANY && r->car.type->kind == T_NOT && f->kind == T_MANY) {
        drop_type_ref(r);
        return new_ref(mixed_type_string);
    }
    return wrapped(T_NOT, r);
}

vesk_type *check_single(vesk_type *fun, vesk_type *arg, int flags, const svalue *value) {
    // Counts the array levels removed from the callable so that they can be put back round the
    // result. Names, scopes and assigns are peeled in the same loop, as they may lie between array
    // levels, and are not restored.
    int arrays = 0;
    for (;;) {
        // An array of functions is called element by element.
        for (; fun->kind == T_ARRAY; arrays++) fun = fun->car.type;
        if (fun->kind == T_NAME || fun->kind == T_SCOPE || fun->kind == T_ASSIGN) {
            fun = fun->cdr.type;
            continue;
        }
        break;
    }
    vesk_type *r = nullptr;
    // A kind without a case, such as int or string, leaves r null: it cannot be called.
    switch (fun->kind) {
    case T_OBJECT: // no call operator can be looked up by program id yet
    // Stays mixed after each argument, so any number of them is accepted.
    case T_MIXED:
        r = new_ref(mixed_type_string);
        break;
    case T_FUNCTION: case T_MANY:
        r = check_parameter(fun, arg, flags, value);
        break;
    case T_PROGRAM: {
        // No create can be looked up by program id yet: any arguments.
        vesk_type *call = signature_returning(any_type_string, fun->car.type);
        // Goes through the general path with a signature that takes any arguments and returns the
        // program's own type operand.
        r = check_single(call, arg, flags, value);
        drop_type_ref(call);
        break;
    }
    case T_TYPE: // a type value takes exactly one argument
        // The argument itself is not tested. The remainder takes void as further arguments, so a
        // second one is too many.
        r = signature_returning(void_type_string, fun->car.type);
        break;
    case T_ATTRIBUTE: {
        vesk_type *inner = fun->cdr.type;
        // The wrapped type is checked first, and the handler is asked only if that fits; it can
        // still refuse the argument. The attribute is then put back, so it also applies to the
        // arguments that follow.
        r = check_single(inner, arg, flags, value);
        type_attribute_handler *handler = current_type_attribute_handler;
        if (r && handler && !handler->apply_type_attribute(fun->car.name, inner, arg)) {
            drop_type_ref(r);
            r = nullptr;
        }
        r = with_attribute(fun->car.name, r);
        break;
    }
    case T_NOT:
        r = check_negated(fun, arg, flags, value);
        break;
    // Both parts must accept the argument. The first result has to be dropped when the second part
    // fails.
    case T_AND: {
        vesk_type *a = check_single(fun->car.type, arg, flags, value);
        if (!a) break;
        vesk_type *b = check_single(fun->cdr.type, arg, flags, value);
        if (!b) {
            drop_type_ref(a);
            break;
        }
        r = and_joined(a, b);
        break;
    }
    // One accepting alternative is enough. united receives null for the one that does not fit and
    // takes over the references.
    case T_OR:
        r = united(check_single(fun->car.type, arg, flags, value),
                   check_single(fun->cdr.type, arg, flags, value), UNION_ABSORBS_ZERO);
        break;
    }
    for (; r && arrays; arrays--) r = wrapped(T_ARRAY, r);
    return r;
}

// Whether a void argument is refused outright. As one alternative of an or argument it counts as
// zero even in a strict check, so int|void is not refused for its void part here.
bool strict(int flags) { return (flags & CALL_STRICT) && !(flags & CALL_IN_ALTERNATIVES); }

vesk_type *check_call(vesk_type *fun, vesk_type *arg, int flags, const svalue *value) {
    for (;;) {
        // Done for each part of the argument, so that a marker bound by one alternative does not
        // constrain the next.
        clear_marker_types();
        switch (arg->kind) {
        case T_VOID:
            if (!(flags & CALL_OLD_VOID)) {
                if (strict(flags)) return nullptr;
                arg = zero_type_string;
            }
            return check_single(fun, arg, flags & ~CALL_IN_ALTERNATIVES, value);
        case T_NAME: case T_ASSIGN:
            arg = arg->cdr.type;
            continue;
        // Both parts of an and argument must fit on their own, in loose checks too; what remains
        // is the intersection of the two remainders.
        case T_AND: {
            vesk_type *a = check_call(fun, arg->car.type, flags & ~CALL_IN_ALTERNATIVES, value);
            if (!a) return nullptr;
            vesk_type *b = check_call(fun, arg->cdr.type, flags & ~CALL_IN_ALTERNATIVES, value);
            if (!b) {
                drop_type_ref(a);
                return nullptr;
            }
            return intersected(a, b);
        }
        // For function(int : string) and the argument int|string, a loose check succeeds through
        // int alone, while a strict check returns null because string does not fit.
        case T_OR: {
            bool strict_mode = flags & CALL_STRICT;
            vesk_type *a = check_call(fun, arg->car.type, flags | CALL_IN_ALTERNATIVES, value);
            if (!a) {
                if (strict_mode) return nullptr;
                arg = arg->cdr.type;
                continue;
            }
            vesk_type *b = check_call(fun, arg->cdr.type, flags | CALL_IN_ALTERNATIVES, value);
            if (b) return united(a, b, UNION_ABSORBS_ZERO);
            if (!strict_mode) return a;
            drop_type_ref(a);
            return nullptr;
        }
        }
        return check_single(fun, arg, flags & ~CALL_IN_ALTERNATIVES, value);
    }
}

// The element type of a spliced expression's type.
vesk_type *splice_element_type(vesk_type *t) {
    for (;;) {
        switch (t->kind) {
        case T_ARRAY:
            return new_ref(t->car.type);
        case T_NAME: case T_ATTRIBUTE: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        // Alternatives are unpacked separately: array(int)|array(string) gives int|string.
        case T_OR:
            return united(splice_element_type(t->car.type), splice_element_type(t->cdr.type),
                          UNION_ABSORBS_ZERO);
        }
        // Something that is not an array gives mixed elements, so a splice of unknown type is
        // still checked loosely against the parameters.
        return new_ref(t->kind == T_ZERO ? zero_type_string : mixed_type_string);
    }
}

// The matched type's result under a call template.
vesk_type *result_type(vesk_type *call_template, vesk_type *t) {
    switch (t->kind) {
    case T_ARRAY: return wrapped(T_ARRAY, result_type(call_template, t->car.type));
    case T_ATTRIBUTE: return with_attribute(t->car.name, result_type(call_template, t->cdr.type));
    case T_RING: return result_type(call_template, t->car.type);
    case T_NAME: case T_SCOPE: return result_type(call_template, t->cdr.type);
    case T_AND: {
        vesk_type *first = result_type(call_template, t->car.type);
        if (!first) return nullptr;
        // The first part only has to be callable; the result type is taken from the second part.
        drop_type_ref(first);
        return result_type(call_template, t->cdr.type);
    }
    case T_OR:
        return united(result_type(call_template, t->car.type), result_type(call_template, t->cdr.type),
                      UNION_KEEPS_ZERO);
    }
    // The type stands on the left of this match, so its markers are bound in left_marker_types,
    // which the substitution below reads. check_parameter has the parameter on the right and reads
    // the other table.
    if (!low_types_match(t, call_template, MATCH_ALL_ALTERNATIVES)) return nullptr;
    switch (t->kind) {
    case T_FUNCTION: case T_MANY: {
        // Skips the parameters to reach the closing many node, whose cdr is the return type.
        vesk_type *s = t;
        while (s->kind == T_FUNCTION) s = signature_rest(s);
        push_type_mark();
        push_type_substituting_markers(s->cdr.type, left_marker_types, 0);
        return pop_unfinished_type();
    }
    case T_PROGRAM: case T_TYPE:
        return new_ref(t->car.type);
    }
    return new_ref(mixed_type_string);
}
} // namespace

extern "C" {

vesk_type *low_check_call(vesk_type *fun, vesk_type *argument, int flags, const svalue *value) {
    return check_call(fun, argument, flags, value);
}

vesk_type *check_splice_call(const type_reporter *reporter, vesk_string *name, vesk_type *fun,
                             int n, vesk_type *argument, const svalue *value, int flags) {
    vesk_type *element = splice_element_type(argument);
    // The splice may be empty, so the untouched function type is the first member of the union.
    vesk_type *result = new_ref(fun);
    vesk_type *current = new_ref(fun);
    int applied = 0;
    bool failed = false;
    // With array(int) spliced into function(int, int : string), two applications succeed and the
    // third fails. The result is the union of the type after zero, one and two arguments, and
    // applied is 2, the length named in the strict warning.
    while (applied < MAX_SPLICE_APPLICATIONS) {
        vesk_type *remainder = low_check_call(current, element, flags | CALL_MORE_ARGUMENTS, value);
        if (!remainder) {
            failed = true;
            break;
        }
        // The argument left the type unchanged, as a many node does, so further elements cannot
        // add anything.
        if (remainder == current) {
            drop_type_ref(remainder);
            break;
        }
        applied++;
        vesk_type *old = result;
        push_type_mark();
        push_or_of_types(old, remainder, UNION_ABSORBS_ZERO);
        result = pop_unfinished_type();
        // Also stops when the union gained nothing from the remainder or is the remainder itself.
        // Types are compared as nodes, by address.
        bool settled = result == old || result == remainder;
        drop_type_ref(old);
        drop_type_ref(current);
        current = remainder;
        if (settled) break;
    }
    drop_type_ref(current);
    drop_type_ref(element);
    // A failure here ends the loop but not the check: the union collected so far is returned in
    // either case, so the result is never null.
    if (failed && !(flags & CALL_NO_SPLICE_WARNINGS)) {
        if (!applied)
            report_type_warning(reporter, "In argument %d to %S: The @-operator argument must be an empty array.",
                                n, name);
        else if (reporter->strict_types)
            report_type_warning(reporter, "In argument %d to %S: The @-operator argument has a max length of %d.",
                                n, name, applied);
    }
    return result;
}

vesk_type *check_argument_type(const type_reporter *reporter, vesk_type *fun, vesk_string *name,
                               int *counter, vesk_type *argument, const svalue *value, int spliced,
                               int flags) {
    // Null means an earlier argument already used up the signature. It is passed on without
    // counting, so the arguments after one that was too many give no further reports.
    if (!fun) return nullptr;
    int n = ++*counter;
    if (spliced) return check_splice_call(reporter, name, fun, n, argument, value, flags);
    // The loose check decides whether the argument is accepted. The strict one below serves the
    // warning alone, and its remainder is dropped.
    if (vesk_type *remainder = low_check_call(fun, argument, flags, value)) {
        if (reporter->strict_types && !(flags & CALL_NO_STRICT_PASS)) {
            // Without the value: the constant's hooks ran in the first check.
            vesk_type *strictly = low_check_call(fun, argument, flags | CALL_STRICT, nullptr);
            if (strictly) {
                drop_type_ref(strictly);
            } else {
                vesk_type *expected = get_first_arg_type(fun, flags | CALL_MORE_ARGUMENTS);
                report_type_diagnostic(reporter, 1, expected, argument, "Type mismatch in argument %d to %S.", n,
                                       name);
                if (expected) drop_type_ref(expected);
            }
        }
        return remainder;
    }
    vesk_type *expected = get_first_arg_type(fun, flags | CALL_MORE_ARGUMENTS);
    // No expected type means that no parameter is left. For the third argument of a function
    // taking two, n is 3 and the message says 2.
    if (!expected) {
        report_type_diagnostic(reporter, 2, nullptr, nullptr, "Too many arguments to %S (expected %d arguments).",
                               name, n - 1);
        return nullptr;
    }
    report_type_diagnostic(reporter, 2, expected, argument, "Bad argument %d to %S.", n, name);
    // Go on as if an argument of the expected type had been passed.
    vesk_type *remainder = low_check_call(fun, expected, flags, nullptr);
    drop_type_ref(expected);
    return remainder;
}

vesk_type *function_part_of_type(const type_reporter *reporter, vesk_type *call_template,
                                 vesk_type *type, int strict) {
    // result_type reads the marker tables without clearing them, so bindings from an earlier check
    // have to go first.
    clear_marker_types();
    vesk_type *r = result_type(call_template, type);
    // A null result is returned without any report, which leaves it to the caller to deal with a
    // value that cannot be called.
    if (!r || !strict || some_alternative_is_subtype(type, call_template)) return r;
    // A very general signature, used to choose the message: a type that is no subtype of it is
    // reported as no function at all, any other as having incompatible arguments. The result is
    // returned after either warning.
    vesk_type *callable = signature_returning(zero_type_string, mixed_type_string);
    if (!type_is_subtype(type, callable))
        report_type_diagnostic(reporter, 1, function_type_string, type, "Calling non-function value.");
    else
        report_type_diagnostic(reporter, 1, type, call_template, "Arguments not strictly compatible.");
    drop_type_ref(callable);
    return r;
}
}
