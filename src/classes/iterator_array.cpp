// array_iterator and string_iterator: a position in a container that is
// read afresh at every call, so they follow changes of its size.
#include "gc/gc_native.h"
#include "classes/iterator_methods_internal.h"
#include "library/search_builtins.h"
#include "platform/port.h"
#include "program/program_registration.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// A null container counts as size 0 here, so before create has stored one, in_range is false for
// every position and the methods below never read through a null pointer.
template <typename Storage> int32_t container_size(const Storage *st);
template <> int32_t container_size(const array_iterator_storage *st) { return st->a ? st->a->size : 0; }
template <> int32_t container_size(const string_iterator_storage *st) { return st->s ? st->s->len : 0; }

// The size is read again at each test. With 3 elements position 3 is the end; if the container
// later has 4, the same position names an element again, and if it shrinks to 1, position 2 stops
// being valid.
template <typename Storage> bool in_range(const Storage *st) {
    return st->position >= 0 && st->position < container_size(st);
}

template <typename Storage> bool has_container(const Storage *st);
template <> bool has_container(const array_iterator_storage *st) { return st->a != nullptr; }
template <> bool has_container(const string_iterator_storage *st) { return st->s != nullptr; }

// Callers must have checked in_range first, because the container pointer and the index are used
// unchecked. The string overload pushes the character's code as an int, not a one-character
// string.
void push_element(const array_iterator_storage *st) { push_svalue(&st->a->item[st->position]); }
void push_element(const string_iterator_storage *st) { push_int(index_shared_string(st->s, st->position)); }

// At the end, or without a container, the result is undefined rather than an error, so a caller
// can read value and index without testing first.
template <typename Storage> void position_value(int args) {
    iterator_no_args("value", args);
    Storage *st = this_iterator<Storage>();
    if (in_range(st)) push_element(st);
    else push_undefined();
}

template <typename Storage> void position_index(int args) {
    iterator_no_args("index", args);
    Storage *st = this_iterator<Storage>();
    if (in_range(st)) push_int(st->position);
    else push_undefined();
}

// Gives the whole size of the container, not what remains after the position. An empty container
// yields 0 and a missing one yields undefined, which is why this tests has_container and not the
// size.
template <typename Storage> void position_sizeof(int args) {
    iterator_no_args("_sizeof", args);
    Storage *st = this_iterator<Storage>();
    if (has_container(st)) push_int(container_size(st));
    else push_undefined();
}

// The position goes back to 0 even when the container is empty; the result then is 0, since
// position 0 is already the end.
template <typename Storage> void position_first(int args) {
    iterator_no_args("first", args);
    Storage *st = this_iterator<Storage>();
    st->position = 0;
    push_int(container_size(st) > 0);
}

template <typename Storage> void position_next(int args) {
    iterator_no_args("next", args);
    Storage *st = this_iterator<Storage>();
    // The new position is stored before the range test, so a step that runs off the end returns 0
    // and leaves the iterator there, where value and index give undefined.
    st->position = moved_position(st->position, 1);
    push_int(in_range(st));
}

template <typename Storage> void position_not(int args) {
    iterator_no_args("`!", args);
    push_int(!in_range(this_iterator<Storage>()));
}

template <typename Storage> void position_random(int args) {
    iterator_no_args("_random", args);
    Storage *st = this_iterator<Storage>();
    int32_t size = container_size(st);
    // An empty container takes position 0 and so avoids a remainder by zero. Otherwise the
    // remainder lies below size and fits int32_t: with size 5, a random number of 17 selects
    // position 2.
    st->position = size > 0 ? int32_t(my_rand() % uint32_t(size)) : 0;
    return_this_iterator(0);
}

template <typename Storage> void position_set_index(int args) {
    iterator_one_arg("set_index", args);
    svalue *i = Vesk_sp() - 1;
    if (i->type != T_INT) bad_argument("set_index", args, 1, "int");
    Storage *st = this_iterator<Storage>();
    // A position equal to the size is allowed and means the end: for 3 elements, 0 to 3 pass while
    // -1 and 4 fail. The test runs on the full integer before it is narrowed to the 32-bit field,
    // and a failed call keeps the old position.
    if (!has_container(st) || i->u.integer < 0 || i->u.integer > container_size(st)) Vesk_error("Bad position.\n");
    st->position = i->u.integer;
    pop_n_elems(args);
}

// Neither overload tests for null, so the caller has to check has_container first.
void take_reference(array_iterator_storage *st) { st->a->refs++; }
void take_reference(string_iterator_storage *st) { add_ref(st->s); }

// A copy of the current iterator moved n steps.
template <typename Storage> void push_moved_copy(INT_TYPE n) {
    // The copy is made from the program of the running object, not from the fixed class pointers,
    // so an iterator of an inheriting program yields a copy of that same program.
    object *o = fast_clone_object(this_iterator_object()->prog);
    Storage *copy = storage_in_copy<Storage>(o);
    *copy = *this_iterator<Storage>();
    // The structure assignment duplicated the container pointer without counting it. The exit
    // callback of each object frees one reference, so the copy needs its own or the container
    // would be released twice.
    if (has_container(copy)) take_reference(copy);
    copy->position = moved_position(copy->position, n);
    push_iterator_object(o);
}

template <typename Storage> void position_add(int args) {
    // The step count is read before the pop removes the argument. This iterator keeps its
    // position; only the copy moves.
    INT_TYPE n = signed_steps("`+", args);
    pop_n_elems(args);
    push_moved_copy<Storage>(n);
}

template <typename Storage> void position_subtract(int args) {
    INT_TYPE n = signed_steps("`-", args);
    pop_n_elems(args);
    // Subtraction is addition of the negated count: 2 becomes -2 and moves the copy backwards,
    // while -2 moves it forwards.
    push_moved_copy<Storage>(-int64_t(n));
}

// Unlike position_add, this moves the iterator itself and returns it. The argument is still on the
// stack at the end, so return_this_iterator gets args, where position_random passes 0.
template <typename Storage> void position_add_eq(int args) {
    INT_TYPE n = signed_steps("`+=", args);
    Storage *st = this_iterator<Storage>();
    st->position = moved_position(st->position, n);
    return_this_iterator(args);
}

void array_create(int args) {
    iterator_one_arg("create", args);
    if (Vesk_sp()[-1].type != T_ARRAY) bad_argument("create", args, 1, "array");
    array_iterator_storage *st = this_iterator<array_iterator_storage>();
    // A stored array marks the iterator as set up. Overwriting it in a second create would lose
    // the reference held on the first array.
    if (st->a) Vesk_error("Array iterators cannot be reused.\n");
    st->a = Vesk_sp()[-1].u.array;
    // The reference is taken before the argument is popped, since the stack slot may hold the last
    // other one.
    st->a->refs++;
    pop_n_elems(args);
}

void string_create(int args) {
    iterator_one_arg("create", args);
    if (Vesk_sp()[-1].type != T_STRING) bad_argument("create", args, 1, "string");
    string_iterator_storage *st = this_iterator<string_iterator_storage>();
    // As in array_create, a second call is refused so that the reference on the first string is
    // not lost.
    if (st->s) Vesk_error("String iterators cannot be reused.\n");
    st->s = add_ref(Vesk_sp()[-1].u.string);
    pop_n_elems(args);
}

// _search (needle, start): f_search from start or the position; the result
// becomes the position, a miss moves it to the end.
void string_search(int args) {
    if (args < 1 || args > 2) wrong_number_of_args_error("_search", args, args < 1 ? 1 : 2);
    svalue *base = Vesk_sp() - args;
    // An undefined second argument counts as left out and the search starts at the current
    // position, whereas a plain 0 starts at the beginning.
    bool has_start = args == 2 && !(base[1].type == T_INT && base[1].subtype == UNDEFINED);
    if (args == 2 && base[1].type != T_INT) bad_argument("_search", args, 2, "int|void");
    string_iterator_storage *st = this_iterator<string_iterator_storage>();
    if (!st->s) Vesk_error("No data to search.\n");
    // The start is fetched now because the slots from base upwards are about to be overwritten.
    INT_TYPE start = has_start ? base[1].u.integer : st->position;
    svalue needle = base[0];
    // The stack pointer is lowered without freeing anything: the needle's reference lives on in
    // the local copy and goes back one slot higher, giving f_search the order string, needle,
    // start. A dropped second argument is an int and holds no reference.
    Vesk_sp() = base;
    push_string(add_ref(st->s));
    *Vesk_sp()++ = needle;
    push_int(start);
    f_search(3);
    svalue *result = Vesk_sp() - 1;
    // In a string of length 10, a hit at 4 sets position 4 and a result of -1 sets position 10.
    // The result itself stays on the stack unchanged, so the caller still sees the -1.
    if (result->type == T_INT) st->position = result->u.integer >= 0 ? result->u.integer : st->s->len;
}

// The array is null when create never ran or raised an error first, hence the test. Clearing the
// pointer afterwards makes the record read as having no container.
void exit_array_iterator(object *) {
    array_iterator_storage *st = this_iterator<array_iterator_storage>();
    if (st->a) free_array(st->a);
    st->a = nullptr;
}

// The collector sees the array iterated over.
void array_iterator_gc_event(object *) {
    if (array *a = this_iterator<array_iterator_storage>()->a) gc_report_thing(a, T_ARRAY);
}

void exit_string_iterator(object *) {
    string_iterator_storage *st = this_iterator<string_iterator_storage>();
    if (st->s) free_string(st->s);
    st->s = nullptr;
}

void add(const char *name, identifier_native_function *f, const char *type, int flags = 0) {
    vesk_add_function2(name, f, type, flags, ITERATOR_METHOD_FLAGS);
}

using A = array_iterator_storage;
using S = string_iterator_storage;
} // namespace

void add_array_iterator_methods() {
    set_exit_callback(exit_array_iterator);
    // One callback serves both the check and the recurse pass, as the array is the only counted
    // value in the record. These setters act on the program under construction, so this function
    // must run inside build_class.
    set_gc_check_callback(array_iterator_gc_event);
    set_gc_recurse_callback(array_iterator_gc_event);
    add("value", position_value<A>, "function(:mixed)");
    add("index", position_index<A>, "function(:int)");
    add("_sizeof", position_sizeof<A>, "function(:int)", ID_PROTECTED);
    add("`+", position_add<A>, "function(int:object)");
    add("`+=", position_add_eq<A>, "function(int:object)");
    add("`-", position_subtract<A>, "function(int:object)");
    add("first", position_first<A>, "function(:int(0..1))");
    add("set_index", position_set_index<A>, "function(int:void)");
    add("_random", position_random<A>, "function(:object)");
    add("next", position_next<A>, "function(:int(0..1))");
    add("`!", position_not<A>, "function(:int(0..1))");
    add("create", array_create, "function(array(mixed):void)");
}

// No collector callbacks are set here: a string refers to no other values, so it cannot be part of
// a reference cycle.
void add_string_iterator_methods() {
    set_exit_callback(exit_string_iterator);
    add("value", position_value<S>, "function(:int)");
    add("index", position_index<S>, "function(:int)");
    add("_sizeof", position_sizeof<S>, "function(:int)", ID_PROTECTED);
    add("`+", position_add<S>, "function(int:object)");
    add("`+=", position_add_eq<S>, "function(int:object)");
    add("`-", position_subtract<S>, "function(int:object)");
    add("first", position_first<S>, "function(:int(0..1))");
    add("set_index", position_set_index<S>, "function(int:void)");
    add("_random", position_random<S>, "function(:object)");
    add("next", position_next<S>, "function(:int(0..1))");
    add("`!", position_not<S>, "function(:int(0..1))");
    add("_search", string_search, "function(string|int,int|void:int)", ID_PROTECTED);
    add("create", string_create, "function(string:void)");
}
