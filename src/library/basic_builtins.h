// Small script functions over the value stack and the frames: whether a
// value is undefined or destructed, the current object and its parents, new
// arrays, throwing, the table of global constants and the handlers of the
// compilation in progress.
#pragma once

extern "C" {
// zero_type(mixed x): 2 for a destructed object or function, the subtype
// of an integer (1 for UNDEFINED), else 0.
void f_zero_type(int args);
// this_object(void|int(0..) level): the current object, or the object that
// many parents up.
void f_this_object(int args);
// allocate(int(0..) size, void|mixed fill): an array of size elements, each
// 0 or a separate deep copy of fill.
void f_allocate(int args);
// throw(mixed x): throws x.
void f_throw(int args);
// all_constants(): the mapping of global constants itself.
void f_all_constants(int args);
// The compatibility handler and the error handler of the innermost
// compilation running on the frames, or 0.
void f_get_active_compilation_handler(int args);
void f_get_active_error_handler(int args);
}
