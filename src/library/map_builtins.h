// map and filter: applying something to every element of a container and
// collecting the results or the kept elements; enumerate: arithmetic or
// generated sequences.
#pragma once

extern "C" {
// map(x, fun, extra...): x an array, mapping, multiset, string, a program
// (or a function naming a class: its constants by name), or an object that
// casts to one of the containers; fun a function, a method
// name, a lookup mapping or multiset, or false (each element is called).
// The result is a new container of x's kind.
void f_map(int args);
// filter(x, fun, extra...): the elements of x for which map gives a true
// value, or (for an array) whose entry in a selector array of x's size is
// true.
void f_filter(int args);
// enumerate(count, step = 1, start = 0, generator?): count elements from
// start, each the previous `+ step (or generator(previous, step)).
void f_enumerate(int args);
}
