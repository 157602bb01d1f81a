// Small script functions over the value stack and the frames: whether a
// value is undefined or destructed, the current object and its parents, new
// arrays, throwing, the table of global constants and the handlers of the
// compilation in progress.
#pragma once

struct node;

extern "C" {
// zero_type(mixed x): 2 for a destructed object or function, the subtype
// of an integer (1 for UNDEFINED), else 0.
void f_zero_type(int args);
// undefinedp(x) and destructedp(x): whether zero_type(x) is 1, or 2.
void f_undefinedp(int args);
void f_destructedp(int args);
// this_object(void|int(0..) level): the current object, or the object that
// many parents up.
void f_this_object(int args);
// The compiler hooks of this_object. The optimiser's marks the programs
// being compiled that the call may climb out of as using their parent (all
// of the nesting for a level that is not constant) and types a call of
// level 0 as an object of the program being compiled; it never replaces the
// call. The code generator's emits the this_object instruction for a
// constant level of 0 or more and declines otherwise.
node *optimize_this_object(node *call);
int generate_this_object(node *call);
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
