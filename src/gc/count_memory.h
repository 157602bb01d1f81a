// Memory counting and cycle identification: two walks of the reference
// graph by the visit protocol, one at a time under their own interleave
// mutex.
//
// count_memory(options, things...) measures what the things hold privately:
// themselves and everything only they reference, and, with a look-ahead,
// things reachable only through reference cycles that lead back into the
// set. identify_cycle(thing) answers a reference cycle through the thing,
// starting with it, or UNDEFINED.
#pragma once

#include "gc/gc_visit.h"

extern "C" {
// 1 while a count visits internal things, 2 while it searches what the
// outside reaches at the end of a round, else 0.
extern int mc_pass;

// A native class's exit handler asks this while its object is visited: true
// when the object's native bytes are to be added to mc_counted_bytes.
int mc_count_bytes(void *thing);

// The script functions.
void f_count_memory(int args);
void f_identify_cycle(int args);

// The walks' mutex, made when the Builtin module starts and destroyed when
// it ends.
void init_count_memory(void);
void exit_count_memory(void);
}
