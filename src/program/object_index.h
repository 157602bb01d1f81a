// Object indexing: reading and writing an object's identifiers by number or
// name, with the resolution of each identifier reference to its slot cached
// in the reference (shared by every object of the program), typed slots,
// variables that do not count a reference to their own object, getters and
// setters, the indexing methods, equality of two objects, and the arrays
// behind indices, values and types of an object.
//
// The cache of a reference: its run_time_type holds the slot kind
// (REFERENCE_NOT_CACHED until the first access) and its func word the
// payload: the storage offset of a variable, the address of a constant, or
// the getter (low 16 bits) and setter (high 16 bits) reference numbers.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct array;
struct comparison_chain;
struct identifier_reference;
struct object;

// Slot kinds cached in a reference, besides the value kinds 0 to 15 and
// VESK_T_MIXED: the NO_THIS_REF flag of the identifier adds SLOT_NO_THIS_REF.
constexpr uint16_t SLOT_NO_THIS_REF = 256;
constexpr uint16_t SLOT_CONSTANT = 20;
constexpr uint16_t SLOT_FUNCTION = 21;

// A full value that a variable with the NO_THIS_REF flag holds without
// counting a reference: the object the variable lies in, or a function of it.
inline bool is_uncounted_self_value(const svalue *v, const object *o) {
    return (v->type == T_OBJECT || (v->type == T_FUNCTION && v->subtype != SUBTYPE_CALLABLE)) &&
           v->u.object == o;
}

extern "C" {
// Reads identifier ref of the object's program into to (the caller owns the
// reference). Raises "Cannot access variables in destructed object.\n".
void low_object_index_no_free(svalue *to, object *o, int ref);
// Indexing without the indexing methods: a string (looked up in the given
// inherit's program; UNDEFINED when it names nothing) or an obj_index value
// (the identifier number itself).
void object_index_no_free2(svalue *to, object *o, int inherit_number, const svalue *index);
// Indexing through `-> (a string index with a non-zero subtype) or `[]
// when the program has it.
void object_index_no_free(svalue *to, object *o, int inherit_number, const svalue *index);

// Stores a copy of the value into identifier ref.
void object_low_set_index(object *o, int ref, const svalue *from);
// Storing by string or obj_index without the indexing methods.
void object_set_index2(object *o, int inherit_number, const svalue *index, const svalue *from);
// Storing through `->= or `[]= when the program has it.
void object_set_index(object *o, int inherit_number, const svalue *index, const svalue *from);

// The address of a variable's payload when it holds a value of kind, for
// in-place operators; null when it does not, when the program assigns
// through an indexing method, or for an index that is neither a string nor
// an obj_index.
short_svalue *object_get_pointer_if_this_type(object *o, int inherit_number, const svalue *index,
                                              int kind);
short_svalue *low_object_get_pointer_if_this_type(int ref, object *o, int kind);

// equal() of two objects; chain holds the pairs already under comparison.
int object_equal_p(object *a, object *b, const comparison_chain *chain);

// The arrays behind indices, values and types, each with one reference for
// the caller: through _indices, _values and _types when the inherit's
// program has them, else from the program's identifier index.
array *object_indices(object *o, int inherit_number);
array *object_values(object *o, int inherit_number);
array *object_types(object *o, int inherit_number);

// The per-kind read and write of a resolved (cached) reference.
void low_object_read_slot(svalue *to, object *o, int ref, identifier_reference *r);
void low_object_write_slot(object *o, int ref, identifier_reference *r, const svalue *from);
}
