// The script functions over type values: parsing a type text into its
// compact form, soft casts, checking one argument of a call, the return
// and first argument types of a function type, and a type's attributes.
// Each answers UNDEFINED where the type operation has no result.
#pragma once

extern "C" {
// __parse_vesk_type(string(8bit) text): the compact type string of the type.
void f___parse_vesk_type(int args);
// __soft_cast(type to, type from): the type of from cast to to.
void f___soft_cast(int args);
// __low_check_call(type fun, type arg, int|void flags, mixed|void value):
// what remains of fun after one argument of type arg; bit 1 of the flags
// is inverted before the check.
void f___low_check_call(int args);
// __get_return_type(type fun): the type of a call without further arguments.
void f___get_return_type(int args);
// __get_first_arg_type(type fun): the type of the next argument, the
// argument being last only when no other answer exists.
void f___get_first_arg_type(int args);
// __get_type_attributes(type t): the attribute names around the type,
// outermost first, looking through names.
void f___get_type_attributes(int args);
}
