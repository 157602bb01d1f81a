/*
 * Answers questions about the first argument and replaces all arguments with the result. The kind
 * predicates share one test that lets an object answer for itself, and the others inspect the
 * value directly. Destructed objects are recognised by their null program, which the two live
 * helpers check before anything else is read.
 */
#include "library/predicate_builtins.h"

#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "types/value_types.h"
#include "values/cyclic.h"

namespace {
// The program of a live object value at its inherit, or null.
const inherit *live_inherit(const svalue *v) {
    if (v->type != T_OBJECT || !v->u.object->prog) return nullptr;
    return &v->u.object->prog->inherits[v->subtype];
}

// The subtype is tested first because a native function has no object whose program could be read.
bool live_function(const svalue *v) {
    return v->type == T_FUNCTION && (v->subtype == SUBTYPE_CALLABLE || v->u.object->prog);
}

// The caller computes n before the pop, while the argument is still held by the stack.
void answer(int args, INT_TYPE n) {
    pop_n_elems(args);
    push_int(n);
}

// The kind test, unless the object answers through _is_type.
void kind_test(const char *name, int args, int16_t kind, const char *type_name) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    svalue *v = Vesk_sp() - args;
    if (const inherit *in = live_inherit(v)) {
        int is_type = lookup_lfun(in->prog, LFUN__IS_TYPE);
        if (is_type >= 0) {
            push_text(type_name);
            // The lookup gives a number relative to the inherited program, and adding
            // identifier_level turns it into one for the whole object. The arguments stay below
            // the call, so the object remains referenced while it runs.
            mega_apply(APPLY_LOW, 1, v->u.object, is_type + in->identifier_level);
            // The result is taken off without being freed, so its reference moves to the new top
            // once the arguments are gone.
            svalue result = *--Vesk_sp();
            pop_n_elems(args);
            move_svalue_to_stack(&result);
            return;
        }
    }
    answer(args, v->type == kind);
}

// The value of the first argument; the count is checked.
svalue *subject(const char *name, int args) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    return Vesk_sp() - args;
}

const char callable_operation = 0;
} // namespace

extern "C" {

void f_intp(int args) { kind_test("intp", args, T_INT, "int"); }
void f_mappingp(int args) { kind_test("mappingp", args, T_MAPPING, "mapping"); }
void f_arrayp(int args) { kind_test("arrayp", args, T_ARRAY, "array"); }
void f_multisetp(int args) { kind_test("multisetp", args, T_MULTISET, "multiset"); }
void f_stringp(int args) { kind_test("stringp", args, T_STRING, "string"); }
void f_floatp(int args) { kind_test("floatp", args, T_FLOAT, "float"); }

void f_objectp(int args) {
    svalue *v = subject("objectp", args);
    // The null test comes first, so a destructed object answers 0 without reaching the big-integer
    // check.
    answer(args, live_inherit(v) && !is_bignum_object(v->u.object));
}

void f_functionp(int args) { answer(args, live_function(subject("functionp", args))); }

void f_programp(int args) {
    svalue *v = subject("programp", args);
    answer(args, v->type == T_PROGRAM || (live_function(v) && v->subtype != SUBTYPE_CALLABLE &&
                                          program_from_function(v) != nullptr));
}

int callablep(const svalue *value) {
    switch (value->type) {
        case T_FUNCTION: return live_function(value);
        case T_PROGRAM: return 1;
        case T_OBJECT: {
            const inherit *in = live_inherit(value);
            return in && lookup_lfun(in->prog, LFUN_CALL) >= 0;
        }
        case T_ARRAY: {
            array *a = value->u.array;
            type_field types = array_fix_type_field(a);
            // No type bits means no elements to object to, so an empty array is callable.
            if (!types) return 1;
            // One foreign kind, such as a string, settles the answer without a walk. The kinds
            // that remain may still fail one by one, for instance an object without `().
            if (types & ~(BIT_INT | BIT_ARRAY | BIT_OBJECT | BIT_FUNCTION | BIT_PROGRAM)) return 0;
            cyclic_record guard;
            // The array is already being examined further up the recursion. Answering 1 leaves the
            // verdict to its other elements and ends the recursion. The record is unlinked on this
            // path too, as on the normal one.
            if (begin_cyclic(&guard, &callable_operation, current_thread_id(), a, nullptr)) {
                unlink_cyclic(&guard);
                return 1;
            }
            int all = 1;
            for (int i = 0; i < a->size && all; i++) {
                // Integers pass only as elements: 5 alone is not callable, but an array holding
                // just 5 is.
                if (a->item[i].type != T_INT) all = callablep(&a->item[i]);
            }
            unlink_cyclic(&guard);
            return all;
        }
        default: return 0;
    }
}

void f_callablep(int args) { answer(args, callablep(subject("callablep", args))); }

void f__refs(int args) {
    svalue *v = subject("_refs", args);
    if (!refcounted_type(v->type)) {
        bad_arg_error("refs", v, args, 1, "array|mapping|multiset|object|function|program|string", v,
                      "Bad argument %d to %s(). Expected %s.\n", 1, "refs",
                      "array|mapping|multiset|object|function|program|string");
    }
    // The count includes the reference held by the argument on the stack.
    answer(args, *v->u.refs);
}

void f__typeof(int args) {
    vesk_type *t = type_of_svalue(subject("_typeof", args));
    // The type is worked out before this pop, since the value may be freed by it.
    pop_n_elems(args);
    *Vesk_sp()++ = svalue{T_TYPE, 0, {.type = t}};
}
}
