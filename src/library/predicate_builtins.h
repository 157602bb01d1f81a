// The type predicates (intp ... callablep) and the exact looks at a value:
// its reference count (_refs) and its exact type (_typeof).
#pragma once

struct svalue;

extern "C" {
// intp, mappingp, arrayp, multisetp, stringp, floatp: whether the value is
// of the kind; an object with _is_type answers for itself.
void f_intp(int args);
void f_mappingp(int args);
void f_arrayp(int args);
void f_multisetp(int args);
void f_stringp(int args);
void f_floatp(int args);
// objectp: a live object that is no big integer. functionp: a native
// function or one of a live object. programp: a program or a function
// naming a class.
void f_objectp(int args);
void f_functionp(int args);
void f_programp(int args);
void f_callablep(int args);
// 1 when the value can be called: a function of a live object or a native
// one, a program, an object with `(), or an array whose elements are all
// integers or callable. An array met again inside itself counts as callable.
int callablep(const svalue *value);
void f__refs(int args);
void f__typeof(int args);
}
