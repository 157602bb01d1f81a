// The name index of the program being built: for each name, its references
// in number order, so that defining and looking up a name costs the
// references of that name instead of all references. It lives beside the
// compilation, follows appended references on its own, and is told of a
// reference overwritten in place or dropped from the end.
#pragma once

#include "program/program.h"

extern "C" {
// The first (lowest) reference of c's program whose identifier has the
// name, or -1. Also brings the index up to date.
int first_reference_named(compiler_state *c, const vesk_string *name);
// The last (highest) such reference, or -1. Also brings the index up to date.
int last_reference_named(compiler_state *c, const vesk_string *name);
// The next higher and the next lower reference of the same name as ref,
// which the last call of the two above has indexed; -1 past the ends.
int next_reference_named(compiler_state *c, int ref);
int previous_reference_named(compiler_state *c, int ref);
// Reference ref was overwritten in place (its new name is indexed) or
// dropped from the end of the references.
void reindex_reference(compiler_state *c, int ref);
// The compilation of c's program whose program is p, or null.
compiler_state *compilation_of_program(const program *p);
void free_reference_name_index(compiler_state *c);
}
