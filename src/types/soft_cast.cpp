/*
 * Casts types to each other by structure and checks values against types. cast peels target
 * wrappers, then source wrappers, and compares kinds last; it narrows to what both types share or,
 * with SOFT_CAST_WIDEN, widens to cover both, and flips that flag for arguments and mapping
 * indices. Types passed in are borrowed; results are new references, or null for no fit. On the
 * value side, remainder_after_value takes one argument off a function type, so a call is checked
 * by feeding each result back in with the next value.
 */
#include "types/soft_cast.h"

#include <algorithm>

#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_union.h"
#include "types/vesk_types.h"
#include "strings/string_ops.h"
#include "values/svalue.h"
#include "types/type_building_internal.h"

using namespace type_building;

namespace {
vesk_type *int_range(INT_TYPE min, INT_TYPE max) {
    push_type_mark();
    push_int_range_type(min, max);
    return pop_unfinished_type();
}

// function(further ... : r).
vesk_type *many_returning(vesk_type *further, vesk_type *r) {
    push_type_mark();
    push_existing_type(r);
    push_existing_type(further);
    push_type(T_MANY);
    return pop_unfinished_type();
}

// function(mixed : T) for type(T).
vesk_type *call_type_of_type_value(vesk_type *t) {
    // The stack is built from the end: T and void make function(void ... : T), then mixed is put
    // in front as the one argument.
    push_type_mark();
    push_existing_type(t);
    push_type(T_VOID);
    push_type(T_MANY);
    push_type(T_MIXED);
    push_type(T_FUNCTION);
    return pop_unfinished_type();
}

vesk_type *cast(vesk_type *t, vesk_type *s, int flags);

bool is_signature(const vesk_type *t) { return t->kind == T_FUNCTION || t->kind == T_MANY; }

vesk_type *many_of(vesk_type *f) {
    while (f->kind == T_FUNCTION) f = signature_rest(f);
    return f;
}

// Casts the function type s to the signature f, whose return type is
// cast to return_target when that is given.
vesk_type *cast_signature(vesk_type *f, vesk_type *s, int flags, vesk_type *return_target) {
    // Array levels of the source go around the return type at the end, not around the function:
    // array(function(void : int)) cast to a signature gives one returning array(int).
    int arrays = 0;
    for (; s->kind == T_ARRAY; arrays++) s = s->car.type;
    while (s->kind == T_NAME || s->kind == T_SCOPE || s->kind == T_ASSIGN) s = s->cdr.type;
    if (s->kind == T_PROGRAM) {
        // No create can be looked up by program id yet: the cast holds when
        // the target's further arguments accept the object.
        vesk_type *further = cast(many_of(f)->car.type, s->car.type, flags ^ SOFT_CAST_WIDEN);
        if (!further) return nullptr;
        drop_type_ref(further);
        return new_ref(f);
    }
    if (s->kind == T_OBJECT) return new_ref(s); // no call operator can be looked up yet
    if (!is_signature(s)) return nullptr;
    push_type_mark();
    INT_TYPE arguments = 0;
    bool failed = false;
    // The loop runs until both sides are at their T_MANY node. A side that gets there first stays
    // on it, so its further-argument type is paired with each declared argument left on the other
    // side.
    while (!failed && (f->kind == T_FUNCTION || s->kind == T_FUNCTION)) {
        // Arguments work against the direction of the return type, as a function that accepts more
        // is the narrower one, so the flag is flipped. Narrowing an argument int(0..5) with
        // int(3..9) therefore gives int(0..9).
        vesk_type *argument = cast(f->car.type, s->car.type, flags ^ SOFT_CAST_WIDEN);
        if (!argument) {
            failed = true;
            break;
        }
        // A void result stands for no argument, so it is left out and not counted.
        if (argument->kind == T_VOID) {
            drop_type_ref(argument);
        } else {
            push_existing_type(argument);
            drop_type_ref(argument);
            arguments++;
        }
        if (f->kind == T_FUNCTION) f = signature_rest(f);
        if (s->kind == T_FUNCTION) s = signature_rest(s);
    }
    vesk_type *further = failed ? nullptr : cast(f->car.type, s->car.type, flags ^ SOFT_CAST_WIDEN);
    vesk_type *returns = further ? cast(return_target ? return_target : f->cdr.type, s->cdr.type, flags) : nullptr;
    if (!returns) {
        if (further) drop_type_ref(further);
        // The arguments cast before the failure are still on the stack and must go together with
        // the mark.
        type_stack_pop_to_mark();
        return nullptr;
    }
    for (; arrays; arrays--) returns = wrapped(T_ARRAY, returns);
    // The arguments are on the stack, first at the bottom.
    vesk_type *result = many_returning(further, returns);
    drop_type_ref(further);
    drop_type_ref(returns);
    // Popping gives the last argument first, so the signature grows from its end: with int and
    // string stacked, string is put in front of the T_MANY node, then int. Each round works under
    // a mark of its own, above the arguments still waiting.
    for (; arguments; arguments--) {
        vesk_type *argument = pop_type_entry();
        push_type_mark();
        push_existing_type(result);
        push_existing_type(argument);
        push_type(T_FUNCTION);
        drop_type_ref(result);
        drop_type_ref(argument);
        result = pop_unfinished_type();
    }
    pop_type_mark();
    return result;
}

vesk_type *cast_objects(vesk_type *t, vesk_type *s, int flags) {
    int32_t tid = int32_t(t->cdr.number), sid = int32_t(s->cdr.number);
    // Id 0 stands for any program, so narrowing returns the other type and widening the one with
    // id 0. For equal ids a car number of 0 in s makes s the wider one: narrowing returns t and
    // widening s. Unrelated programs give null when narrowing and plain object when widening.
    bool s_implements = s->car.number == 0;
    if (!(flags & SOFT_CAST_WIDEN)) {
        if (!sid) return new_ref(t);
        if (!tid) return new_ref(s);
        if (tid == sid) return new_ref(s_implements ? t : s);
        if (type_is_subtype(t, s)) return new_ref(t);
        return type_is_subtype(s, t) ? new_ref(s) : nullptr;
    }
    if (!sid) return new_ref(s);
    if (!tid) return new_ref(t);
    if (tid == sid) return new_ref(s_implements ? s : t);
    if (type_is_subtype(t, s)) return new_ref(s);
    return new_ref(type_is_subtype(s, t) ? t : object_type_string);
}

// Same-kind targets and sources that are no wrappers.
vesk_type *cast_same_kind(vesk_type *t, vesk_type *s, int flags) {
    switch (t->kind) {
    case T_INT: {
        INT_TYPE tmin = INT_TYPE(t->car.number), tmax = INT_TYPE(t->cdr.number);
        INT_TYPE smin = INT_TYPE(s->car.number), smax = INT_TYPE(s->cdr.number);
        // 0..10 with 5..20 gives 0..20 when widening and 5..10 when narrowing. Ranges that do not
        // meet, such as 0..3 and 5..9, narrow to null but widen to 0..9, gap included.
        if (flags & SOFT_CAST_WIDEN) return int_range(std::min(tmin, smin), std::max(tmax, smax));
        INT_TYPE min = std::max(tmin, smin), max = std::min(tmax, smax);
        return min <= max ? int_range(min, max) : nullptr;
    }
    case T_FLOAT:
        return new_ref(t);
    case T_ARRAY: case T_MULTISET: case T_TYPE: {
        vesk_type *element = cast(t->car.type, s->car.type, flags);
        // Elements without a common type do not fail the cast: array(int) with array(string)
        // narrows to array(zero), which an empty array still fits, and widens to array(mixed).
        if (!element) element = new_ref(flags & SOFT_CAST_WIDEN ? mixed_type_string : zero_type_string);
        return wrapped(t->kind, element);
    }
    case T_MAPPING: {
        vesk_type *index = cast(t->car.type, s->car.type, flags ^ SOFT_CAST_WIDEN);
        vesk_type *value = cast(t->cdr.type, s->cdr.type, flags);
        push_type_mark();
        // The zero type is borrowed from its global, so only real cast results are dropped below.
        push_existing_type(value ? value : zero_type_string);
        push_existing_type(index ? index : zero_type_string);
        push_type(T_MAPPING);
        if (index) drop_type_ref(index);
        if (value) drop_type_ref(value);
        return pop_unfinished_type();
    }
    case T_STRING:
        return wrapped(T_STRING, cast(t->car.type, s->car.type, flags));
    case T_OBJECT:
        return cast_objects(t, s, flags);
    }
    return nullptr;
}

vesk_type *cast(vesk_type *t, vesk_type *s, int flags) {
    bool widen = flags & SOFT_CAST_WIDEN;
    for (;;) {
        if (t == s) return new_ref(t);
        // Target wrappers.
        switch (t->kind) {
        case T_ZERO:
            return new_ref(!widen || s->kind == T_VOID ? t : s);
        // The target's attribute is put back around the result, while its names, scopes and
        // assigns are lost. On the source side the scope is kept as well.
        case T_ATTRIBUTE:
            return with_attribute(t->car.name, cast(t->cdr.type, s, flags));
        case T_NAME: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_MIXED:
            if (widen) return new_ref(t);
            return new_ref(s->kind == T_VOID ? zero_type_string : s);
        case T_AND:
            return intersected(cast(t->car.type, s, flags), cast(t->cdr.type, s, flags));
        case T_OR: {
            vesk_type *a = cast(t->car.type, s, flags);
            // The same pointer means that this alternative handed back the source itself.
            // Narrowing int to int | string ends here with int, without a look at string.
            if (a == s) return a;
            vesk_type *b = cast(t->cdr.type, s, flags);
            if (b == s) {
                if (a) drop_type_ref(a);
                return b;
            }
            return united(a, b);
        }
        }
        // Source wrappers.
        switch (s->kind) {
        case T_ZERO: case T_VOID:
            return new_ref(widen ? t : zero_type_string);
        case T_ATTRIBUTE:
            return with_attribute(s->car.name, cast(t, s->cdr.type, flags));
        case T_NAME: case T_ASSIGN:
            s = s->cdr.type;
            continue;
        case T_SCOPE:
            return with_scope(INT_TYPE(s->car.number), cast(t, s->cdr.type, flags));
        case T_MIXED:
            return new_ref(widen ? s : t);
        case T_AND: {
            // Negations take part unchanged.
            vesk_type *x = s->car.type, *y = s->cdr.type;
            vesk_type *cx = x->kind == T_NOT ? new_ref(x) : cast(t, x, flags);
            if (!cx) return nullptr;
            vesk_type *cy = y->kind == T_NOT ? new_ref(y) : cast(t, y, flags);
            if (!cy) {
                drop_type_ref(cx);
                return nullptr;
            }
            // A positive part that comes back as the same node was not cut by t, so s is returned
            // whole, negation included: string & not(string(zero)) cast to string stays as it is.
            if ((x->kind != T_NOT && cx == x) || (y->kind != T_NOT && cy == y)) {
                drop_type_ref(cx);
                drop_type_ref(cy);
                return new_ref(s);
            }
            return intersected(cx, cy);
        }
        case T_OR: {
            vesk_type *a = cast(t, s->car.type, flags);
            // Here the test is against t: an alternative that yields the whole target makes the
            // other one needless, as mixed does when string | mixed is narrowed to int.
            if (a == t) return a;
            vesk_type *b = cast(t, s->cdr.type, flags);
            if (b == t) {
                if (a) drop_type_ref(a);
                return b;
            }
            return united(a, b);
        }
        }
        // Target kinds.
        switch (t->kind) {
        case T_FUNCTION: case T_MANY:
            return cast_signature(t, s, flags, nullptr);
        case T_PROGRAM:
            // No create can be looked up by program id yet: every function.
            return cast_signature(function_type_string, s, flags, t->car.type);
        case T_TYPE:
            // A source that is no type value is measured against the call a type(T) allows,
            // function(mixed : T).
            if (s->kind != T_TYPE) {
                vesk_type *call = call_type_of_type_value(t->car.type);
                vesk_type *r = cast(call, s, flags);
                drop_type_ref(call);
                return r;
            }
            break;
        case T_VOID:
            return s->kind == T_VOID ? new_ref(t) : nullptr;
        }
        if (t->kind != s->kind) return nullptr;
        return cast_same_kind(t, s, flags);
    }
}

bool callable_object(const svalue *value) {
    const object *o = value->u.object;
    // An object without a program cannot be called. The subtype chooses the inherit whose program
    // is asked.
    if (!o->prog) return false;
    const program *p = o->prog->inherits[value->subtype].prog;
    return lookup_lfun(p, LFUN_CALL) >= 0;
}

bool matches(vesk_type *t, const svalue *v) {
    for (;;) {
        switch (t->kind) {
        case T_INT:
            // Big integers would need the big-integer program, which types
            // cannot see yet.
            return v->type == T_INT && t->car.number <= v->u.integer && v->u.integer <= t->cdr.number;
        case T_ZERO:
            // Besides the integer 0, an object or function value whose object has no program
            // counts as zero.
            if (v->type == T_INT) return v->u.integer == 0;
            return (v->type == T_OBJECT || v->type == T_FUNCTION) && !v->u.object->prog;
        case T_OBJECT:
            // Other programs by id cannot be looked up yet: an object type
            // naming a program takes objects of exactly that program.
            return v->type == T_OBJECT && v->u.object->prog &&
                   (t->cdr.number == 0 || v->u.object->prog->id == t->cdr.number);
        case T_FUNCTION: case T_PROGRAM: case T_MANY:
            // Signatures are not compared: being callable is enough, and an array matches without
            // a look at its elements.
            switch (v->type) {
            case T_ARRAY: case T_FUNCTION: case T_PROGRAM: case T_TYPE:
                return true;
            case T_OBJECT:
                return callable_object(v);
            }
            return false;
        case T_STRING: {
            if (v->type != T_STRING) return false;
            vesk_type *range = t->car.type;
            vesk_string *s = v->u.string;
            if (range->kind == T_ZERO) return s->len == 0;
            // An empty string has no character outside the range and fits. Otherwise the lowest
            // and highest character decide: for 97..122, "abc" gives 97 and 99 and matches, while
            // "aB" has the minimum 66 and does not.
            if (range->kind != T_INT || !s->len) return true;
            INT_TYPE min = 0, max = 0;
            check_string_range(s, 0, &min, &max);
            return range->car.number <= min && max <= range->cdr.number;
        }
        case T_TYPE: case T_MIXED:
            return true;
        case T_VOID:
            // A plain integer 0 is not void; its subtype must be UNDEFINED as well.
            return v->type == T_INT && v->subtype == UNDEFINED && v->u.integer == 0;
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_NOT:
            return !matches(t->car.type, v);
        case T_AND:
            if (!matches(t->car.type, v)) return false;
            t = t->cdr.type;
            continue;
        case T_OR:
            if (matches(t->car.type, v)) return true;
            t = t->cdr.type;
            continue;
        }
        // Containers are compared by kind alone, so array(int) takes an array of strings. This
        // relies on values and types sharing their kind numbers.
        return v->type == t->kind;
    }
}

vesk_type *remainder_after_value(vesk_type *f, int flags, const svalue *v) {
    int arrays = 0;
    for (; f->kind == T_ARRAY; arrays++) f = f->car.type;
    vesk_type *r = nullptr;
    switch (f->kind) {
    case T_OBJECT: // no call operator can be looked up by program id yet
    case T_MIXED:
        r = new_ref(mixed_type_string);
        break;
    case T_FUNCTION:
        // function(int, string : float) with the value 5 leaves function(string : float); with a
        // string value it leaves null. T_MANY leaves itself, since it can take further arguments
        // without end.
        if (value_matches_type(f->car.type, flags, v)) r = new_ref(f->cdr.type);
        break;
    case T_MANY:
        if (value_matches_type(f->car.type, flags, v)) r = new_ref(f);
        break;
    case T_PROGRAM: // no create can be looked up yet: any arguments
        if (value_matches_type(any_type_string, flags, v)) r = many_returning(any_type_string, f->car.type);
        break;
    case T_TYPE:
        // A type takes one value of any sort, and the void leaves no room for a second.
        r = many_returning(void_type_string, f->car.type);
        break;
    case T_NOT:
        // Inverted, a value passes when it does not match: for not(function(string : int)) and the
        // value 5 the test succeeds, and not(function(void : int)) is left.
        r = wrapped(T_NOT, remainder_after_value(f->car.type, flags ^ VALUE_MATCH_INVERTED, v));
        break;
    case T_AND: {
        vesk_type *a = remainder_after_value(f->car.type, flags, v);
        if (!a) break;
        vesk_type *b = remainder_after_value(f->cdr.type, flags, v);
        if (!b) {
            drop_type_ref(a);
            break;
        }
        r = and_joined(a, b);
        break;
    }
    case T_OR:
        r = united(remainder_after_value(f->car.type, flags, v), remainder_after_value(f->cdr.type, flags, v));
        break;
    case T_ATTRIBUTE: case T_NAME: case T_SCOPE: case T_ASSIGN:
        r = remainder_after_value(f->cdr.type, flags, v);
        break;
    }
    for (; r && arrays; arrays--) r = wrapped(T_ARRAY, r);
    return r;
}
} // namespace

extern "C" {

vesk_type *soft_cast_type(vesk_type *target, vesk_type *source, int flags) { return cast(target, source, flags); }

int value_matches_type(vesk_type *t, int flags, const svalue *value) {
    return matches(t, value) != bool(flags & VALUE_MATCH_INVERTED);
}

vesk_type *check_call_with_values(vesk_type *fun, int flags, const svalue *value) {
    return remainder_after_value(fun, flags, value);
}
}
