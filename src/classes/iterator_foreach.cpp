// get_iterator and foreach_step.
#include "classes/iterator_foreach.h"

#include "classes/iterator_classes.h"
#include "classes/iterator_methods_internal.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/lvalue.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

// The error reports the top stack slot as the bad argument, so a caller must first pop whatever it
// pushed above the argument.
[[noreturn]] void get_iterator_error(const char *text) {
    svalue *arg = Vesk_sp() - 1;
    bad_arg_error("get_iterator", arg, 1, 1, nullptr, arg, "Bad argument %d to %s(). %s\n", 1, "get_iterator", text);
}

// Null means that no built-in class fits the type; f_get_iterator then accepts only objects.
program *iterator_class_for(uint16_t kind) {
    switch (kind) {
    case T_ARRAY: return array_iterator_program;
    case T_MAPPING: return mapping_iterator_program;
    case T_MULTISET: return multiset_iterator_program;
    case T_STRING: return string_iterator_program;
    default: return nullptr;
    }
}

// Replaces the top of the stack by the object, taking over its reference.
void replace_top(object *o) {
    pop_stack();
    push_iterator_object(o);
}

// The two lvalue pairs above the iterator.
svalue *index_lvalue() { return Vesk_sp() - 4; }
// From the bottom the stack holds the iterator, two slots for the index and two for the value.
// Both helpers count from the current top, so they are right only while nothing else has been
// pushed.
svalue *value_lvalue() { return Vesk_sp() - 2; }
// An int in the slot stands for a loop variable that was left out; assign_to then does nothing.
bool present(const svalue *lvalue) { return lvalue->type != T_INT; }

void assign_to(svalue *lvalue, svalue *value) {
    if (present(lvalue)) assign_lvalue(lvalue, value);
}

void assign_int(svalue *lvalue, INT_TYPE i) {
    svalue v = {T_INT, SUBTYPE_NUMBER, {.integer = i}};
    assign_to(lvalue, &v);
}

void assign_pair(INT_TYPE index, svalue *value) {
    assign_int(index_lvalue(), index);
    assign_to(value_lvalue(), value);
}

// Without advance the current entry is delivered as it stands, which is how the first round of a
// loop works. With advance the step comes first, and current is read only after it because the
// step replaces it.
int step_mapping(mapping_iterator_storage *st, int advance) {
    if (!st->current) return 0;
    if (advance && !mapping_iterator_step(st)) return 0;
    keypair *k = st->current;
    assign_to(index_lvalue(), &k->ind);
    assign_to(value_lvalue(), &k->val);
    return 1;
}

int step_array(array_iterator_storage *st, int advance) {
    array *a = st->a;
    int32_t size = a ? a->size : 0;
    // The size is fetched anew each round, so an array that has shrunk to or below the position
    // ends the loop here.
    if (st->position < 0 || st->position >= size) return 0;
    // With size 3 and position 2 the increment gives 3 and the loop ends. The position stays at 3,
    // so a further call returns 0 at the test above without counting on.
    if (advance && ++st->position == size) return 0;
    assign_pair(st->position, &a->item[st->position]);
    return 1;
}

int step_multiset(multiset_iterator_storage *st, int advance) {
    if (st->position < 0) return 0;
    // On a first round the node may have been deleted since the iterator was placed on it; the
    // step then reports the end and assigns nothing.
    if (!advance && msnode_is_deleted(st->m, st->position)) return 0;
    if (advance) {
        st->position = multiset_next(st->m, st->position);
        if (st->position < 0) {
            // A position of 0 or more holds one node reference and -1 holds none, so running off
            // the end must give it back. Later calls return at the first test, so this happens
            // once.
            do_sub_msnode_ref(st->m);
            return 0;
        }
    }
    svalue element = msnode_element(&multiset_nodes(st->m->msd)[st->position]);
    assign_to(index_lvalue(), &element);
    // A multiset has no separate values: the element goes to the index variable and the value
    // variable gets 1.
    assign_int(value_lvalue(), 1);
    return 1;
}

int step_string(string_iterator_storage *st, int advance) {
    int32_t length = st->s ? st->s->len : 0;
    if (st->position < 0 || st->position >= length) return 0;
    // Ends like step_array: the position is left equal to the length, so repeated calls keep
    // returning 0.
    if (advance && ++st->position == length) return 0;
    svalue ch = {T_INT, SUBTYPE_NUMBER, {.integer = index_shared_string(st->s, st->position)}};
    assign_pair(st->position, &ch);
    return 1;
}

// Serves both text iterators, which share their leading fields; step replaces current and sets it
// to null when the text is used up.
template <typename Storage> int step_text(Storage *st, int advance, void (*step)(Storage *)) {
    if (!st->head.current) return 0;
    if (advance) {
        step(st);
        if (!st->head.current) return 0;
    }
    // This value borrows the string from the record: no reference is added for it and none is
    // freed here.
    svalue line = {T_STRING, 0, {.string = st->head.current}};
    assign_pair(st->head.counter, &line);
    return 1;
}

// -1 when the iterator is none of the classes.
int step_directly(object *it, int advance) {
    program *p = it->prog;
    if (!(p->flags & PROGRAM_HAS_C_METHODS)) return -1;
    // The programs are compared by identity, so an object of an inheriting class matches none of
    // them. That is needed twice over: its storage may be laid out differently, and its own
    // methods must be called.
    if (p == array_iterator_program) return step_array(iterator_storage<array_iterator_storage>(it), advance);
    if (p == mapping_iterator_program)
        return step_mapping(iterator_storage<mapping_iterator_storage>(it), advance);
    if (p == multiset_iterator_program)
        return step_multiset(iterator_storage<multiset_iterator_storage>(it), advance);
    if (p == string_iterator_program) return step_string(iterator_storage<string_iterator_storage>(it), advance);
    if (p == file_line_iterator_program)
        return step_text(iterator_storage<file_line_iterator_storage>(it), advance, file_line_step);
    if (p == string_split_iterator_program)
        return step_text(iterator_storage<string_split_iterator_storage>(it), advance, split_step);
    return -1;
}

// Called again before each lookup, because a method of the iterator may have destructed it and so
// cleared prog.
program *live_program(object *it) {
    if (!it->prog) Vesk_error("foreach on destructed iterator.\n");
    return it->prog;
}

// Objects and functions are asked for their truth value; every other type except int counts as
// true, so a float 0.0 does not end a loop.
bool is_false(const svalue *v) {
    if (v->type == T_INT) return v->u.integer == 0;
    if (v->type == T_OBJECT || v->type == T_FUNCTION) return !complex_svalue_is_true(v);
    return false;
}

// Calls the method and tells whether its result is false; drops the result.
bool call_is_false(object *it, int ref, int args) {
    mega_apply(APPLY_LOW, args, it, ref);
    bool result = is_false(Vesk_sp() - 1);
    pop_stack();
    return result;
}

// Calls the method and assigns its result through the lvalue, which the
// call does not move: it lies below the result on the stack.
void call_and_assign(object *it, vesk_string *name, const char *missing, svalue *lvalue) {
    int ref = lookup_identifier_cached(name, live_program(it));
    if (ref < 0) Vesk_error("%s", missing);
    mega_apply(APPLY_LOW, 0, it, ref);
    // The assignment comes before the pop, while the stack still holds the result's reference. The
    // caller computed lvalue before the call, as the offsets would be one slot off with the result
    // on top.
    assign_lvalue(lvalue, Vesk_sp() - 1);
    pop_stack();
}

int step_by_protocol(object *it, int advance) {
    // A first round calls no stepping method, so only `! can tell whether there is an element.
    bool test_end = !advance;
    if (advance) {
        int next = lookup_identifier_cached(iterator_next_string, live_program(it));
        if (next >= 0) {
            // The result of next() already says whether an element follows, so this path skips the
            // `! test.
            if (call_is_false(it, next, 0)) return 0;
        } else {
            int add = lookup_lfun(live_program(it), LFUN_ADD_EQ);
            if (add < 0) Vesk_error("Iterator object lacks both next() and `+=().\n");
            push_int(1);
            mega_apply(APPLY_LOW, 1, it, add);
            // The result of `+= is dropped and the loop goes on with the same object. As that
            // result says nothing about the end, the `! test has to follow.
            pop_stack();
            test_end = true;
        }
    }
    if (test_end) {
        int test = lookup_lfun(live_program(it), LFUN_NOT);
        if (test < 0) Vesk_error("Iterator object lacks `!.\n");
        // `! is true at the end: a result of 1 makes call_is_false false and the loop stops, while
        // 0 means there is an element.
        if (!call_is_false(it, test, 0)) return 0;
    }
    // index() and value() are looked up only for variables that are present, so a loop without an
    // index variable also accepts an iterator lacking index().
    if (present(index_lvalue()))
        call_and_assign(it, iterator_index_string, "Iterator object lacks index().\n", index_lvalue());
    if (present(value_lvalue()))
        call_and_assign(it, iterator_value_string, "Iterator object lacks value().\n", value_lvalue());
    return 1;
}
} // namespace

extern "C" {

void f_get_iterator(int args) {
    if (args != 1) wrong_number_of_args_error("get_iterator", args, 1);
    svalue *arg = Vesk_sp() - 1;
    if (program *p = iterator_class_for(arg->type)) {
        // The pushed copy becomes the argument of create; the original stays below it until
        // replace_top exchanges it for the new object.
        push_svalue(arg);
        replace_top(debug_clone_object(p, 1));
        return;
    }
    if (arg->type != T_OBJECT) bad_argument("get_iterator", 1, 1, "multiset|array|string|mapping|object");
    object *o = arg->u.object;
    if (!o->prog) get_iterator_error("Got a destructed object.\n");
    int ref = object_value_lfun(arg, LFUN__GET_ITERATOR);
    // An object without _get_iterator is taken to be an iterator itself and stays on the stack as
    // the result.
    if (ref < 0) return;
    mega_apply(APPLY_LOW, 0, o, ref);
    svalue *result = Vesk_sp() - 1;
    if (result->type != T_OBJECT) {
        pop_stack();
        get_iterator_error("_get_iterator() didn't return an object.\n");
    }
    // The result moves down over the argument: it is copied out, its slot is given up without
    // freeing, the argument is popped, and the copy takes that place with its reference intact.
    svalue iterator = *result;
    Vesk_sp()--;
    pop_stack();
    *Vesk_sp()++ = iterator;
}

int foreach_step(object *it, int advance) {
    // This check must come first, since step_directly reads the program's flags through it->prog.
    live_program(it);
    int stepped = step_directly(it, advance);
    return stepped >= 0 ? stepped : step_by_protocol(it, advance);
}
}
