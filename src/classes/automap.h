// Automap, the run-time half of element-wise calls: the compiled code wraps
// each argument marked [*] (n marks: n levels deep) in an automap_marker
// and calls __automap__(fun, args...), which calls fun once per element and
// answers the array of results.
#pragma once

#include "values/svalue.h"

// The storage of an automap_marker, both public variables.
struct automap_marker_storage {
    short_svalue arg;   // the array, or null
    short_svalue depth; // its integer: levels the mark reaches
};

extern "C" {
// __automap__(fun, args...): markers are indexed level by level down to
// the deepest mark; other arguments pass whole to every call. Arrays of
// one level of different sizes give the length of the shortest.
void f___automap__(int args);
// Adds the finished automap_marker class as the built-in constant that the
// compiler's marker calls name.
void init_automap_constant(void);
}

// Declares the variables and methods of automap_marker, the Builtin
// module's class 12, into the class being built.
void define_automap_marker_class(void);
