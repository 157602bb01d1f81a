// Setters and variable-wise serialisation: a Setter assigns one variable of
// one object; Serializable reports an object's variables to a callback
// (value, name, type) and fills them again through Setters, and the module
// functions serialize and deserialize start either walk.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct object;

// The storage of a Setter.
struct setter_storage {
    short_svalue o;      // the object whose variable is set, or null
    int32_t identifier;  // the variable's number in o
};

extern "C" {
// A new Setter (the caller owns its reference) that assigns identifier
// number ref of o.
object *get_setter(object *o, int ref);
// _get_setter(object, name): the `() of a Setter for the variable of that
// name, UNDEFINED when the name is no variable.
void f__get_setter(int args);
// serialize(object, callback) and deserialize(object, callback): the
// object's _serialize or _deserialize with both arguments.
void f_serialize(int args);
void f_deserialize(int args);
}

// Declare the variables and methods of Setter (the module's class 13) and of
// Serializable (class 15) into the class being built.
void define_setter_class(void);
void define_serializable_class(void);
