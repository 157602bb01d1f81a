// The global functions that inspect values, build and take apart
// containers, draw random elements and look into programs and functions.
#pragma once

extern "C" {
// basetype(x): the name of x's kind; an object answers through
// _sprintf('t') when it has one.
void f_basetype(int args);
// column(array, index): every element indexed with index.
void f_column(int args);
// mkmultiset(array) and mkmapping(indices, values).
void f_mkmultiset(int args);
void f_mkmapping(int args);
// m_delete(mapping|object, key): the removed value, UNDEFINED when absent;
// an object answers through _m_delete.
void f_m_delete(int args);
// get_weak_flag(array|mapping|multiset): 0, 2 (indices), 4 (values) or 6.
void f_get_weak_flag(int args);
// random(int|float|array|multiset|mapping|object): a random value below
// the number, a random element ({index, value}) for a mapping, or what
// the object's _random answers.
void f_random(int args);
// function_name, function_object and function_program of a function or
// program (0 where there is none).
void f_function_name(int args);
void f_function_object(int args);
void f_function_program(int args);
// object_secure(object): marks the object's storage to be cleared when it
// is freed and answers the object.
void f_object_secure(int args);
// program_implements(a, b), program_inherits(a, b): 0 or 1.
void f_program_implements(int args);
void f_program_inherits(int args);
// program_defined(program): "file:line", "file" or 0.
void f_program_defined(int args);
// __empty_program(line?, file?): a new, unfinished, empty program.
void f_empty_program(int args);
// _describe_program(program): for every identifier reference, ({ reference
// flags, name, type, identifier flags, position (code offset, constant
// index or storage offset; -2 for native functions), inherit number,
// inherit depth }).
void f__describe_program(int args);
// _get_program_layout(program): for a finished program, the machine-code
// address of each of its own byte-code functions by name, and under 0 the
// size of its code area; the empty mapping otherwise.
void f__get_program_layout(int args);
// _map_all_programs(function): calls it with every finished program and
// answers how many there were; errors in the callback are reported and
// passed over.
void f_map_all_programs(int args);

// Identifier numbers of program_implements, program_inherits and
// program_defined in the Builtin class; the others of the exported
// interface are never set and read 0.
extern int f_program_implements_fun_num, f_program_inherits_fun_num, f_program_defined_fun_num;
extern int f_get_weak_flag_2_fun_num, f_get_weak_flag_3_fun_num;
extern int f_random_2_fun_num, f_random_3_fun_num, f_random_4_fun_num, f_random_5_fun_num, f_random_6_fun_num;
}
