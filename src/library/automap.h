// Automap, the run-time half of element-wise calls: the compiled code wraps
// each argument marked [*] (n marks: n levels deep) in an automap_marker
// and calls __automap__(fun, args...), which calls fun once per element and
// answers the array of results.
#pragma once

struct program;

extern "C" {
extern program *automap_marker_program;
// __automap__(fun, args...): markers are indexed level by level down to
// the deepest mark; other arguments pass whole to every call. Arrays of
// one level of different sizes give the length of the shortest.
void f___automap__(int args);
// Builds the automap_marker class (program id 44) and adds it as the
// constant automap_marker of the class being built and as the built-in
// constant the compiler's marker calls name.
void init_automap(void);
}
