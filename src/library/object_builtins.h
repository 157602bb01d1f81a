// Objects as a whole: destructing them, walking the list of all objects
// and the allocation lists of other records,
// the program of an object, whether a name is a variable of it, and the
// weak flags of containers.
#pragma once

extern "C" {
// destruct(object|void): destructs the object (the current one without an
// argument); the integer 0 does nothing. Raises "Object can't be destructed
// explicitly.\n" for an object whose program forbids it.
void f_destruct(int args);
// next_object(object|void): the first live object of the list of all
// objects, or the live one after the given object; 0 at the end.
void f_next_object(int args);
// object_program(x): the program of a live object (through its inherit), or
// the function value naming its class in the parent for a program that
// uses its parent; 0 for anything else.
void f_object_program(int args);
// object_variablep(object, name): 1 when the name is a variable of the
// object's program.
void f_object_variablep(int args);
// _next(x) and _prev(x): the next (previous) record of x's kind in its
// allocation list (arrays, mappings, multisets, objects, destructed ones
// included, and programs; for _next also strings, in the order of the
// shared string table), or 0 at the end.
void f__next(int args);
void f__prev(int args);
// _map_all_objects(function): calls the function with every live object in
// list order, errors going to the master; the number of entries visited.
void f__map_all_objects(int args);
// _find_all_clones(program, include_inheriting): the objects of the program
// in list order, and with a true second argument those whose program
// inherits it.
void f__find_all_clones(int args);
// set_weak_flag(container, flags): sets the weak flags (1 means both) of an
// array, mapping or multiset; the container, another array for an array.
void f_set_weak_flag(int args);
}
