// What the iterator classes' methods share: their storage, their argument
// checks and the making of a moved copy.
#pragma once

#include "classes/iterator_classes.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"

// Optimiser flags of every method: side effects and outside dependence.
constexpr int ITERATOR_METHOD_FLAGS = 0x24;

template <typename Storage> Storage *this_iterator() {
    return reinterpret_cast<Storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

inline object *this_iterator_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }

// The storage of a clone of the current object's class that corresponds to
// the current storage (the class may be inherited at an offset).
template <typename Storage> Storage *storage_in_copy(object *copy) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    return reinterpret_cast<Storage *>(copy->storage + (f->current_storage - f->current_object->storage));
}

inline void iterator_no_args(const char *name, int args) {
    if (args != 0) wrong_number_of_args_error(name, args, 0);
}

inline void iterator_one_arg(const char *name, int args) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
}

// Pushes the object, taking over its reference.
inline void push_iterator_object(object *o) {
    svalue *s = Vesk_sp()++;
    s->type = T_OBJECT;
    s->subtype = 0;
    s->u.object = o;
}

// Replaces the arguments by the current object.
inline void return_this_iterator(int args) {
    pop_n_elems(args);
    object *o = this_iterator_object();
    o->refs++;
    push_iterator_object(o);
}

// The step count of `+ and `+= for the classes that only go forwards.
inline INT_TYPE forward_steps(const char *name, int args) {
    iterator_one_arg(name, args);
    svalue *n = Vesk_sp() - 1;
    if (n->type != T_INT) bad_argument(name, args, 1, "int(0..)");
    if (n->u.integer < 0) {
        bad_arg_error(name, n, 1, 1, "int(0..)", n, "This iterator doesn't support going backwards.\n");
    }
    return n->u.integer;
}

// The step count of `+, `+= and `- for the classes that go both ways.
inline INT_TYPE signed_steps(const char *name, int args) {
    iterator_one_arg(name, args);
    svalue *n = Vesk_sp() - 1;
    if (n->type != T_INT) bad_argument(name, args, 1, "int");
    return n->u.integer;
}

// A position moved by n: wrapping 32-bit arithmetic, so that a position
// far outside the container simply has no element.
inline int32_t moved_position(int32_t position, INT_TYPE n) {
    return int32_t(uint32_t(position) + uint32_t(n));
}

// Each adds one class's exit handler and methods to the program being built.
void add_mapping_iterator_methods();
void add_array_iterator_methods();
void add_multiset_iterator_methods();
void add_string_iterator_methods();
void add_file_line_iterator_methods();
void add_string_split_iterator_methods();
