// The lexical walk outwards from an object to the object of an enclosing
// class: a nested class reaches the variables and functions of the object it
// was cloned in through its parent, and an alias names an identifier a given
// number of such levels out.
#pragma once

struct inherit;
struct object;
struct program;

// Where a walk stands: an object, the inherit of its program being looked
// at, and a reference number in that program.
struct external_variable_context {
    object *o;
    struct inherit *inherit;
    int parent_identifier;
};

extern "C" {
// Walks depth levels out. Each level follows the inherit's parent: the
// object's own parent information (programs that use their parent), the
// inherit's parent object, or, for an inherit made at a number of
// compilation levels out, the walk from its enclosing inherit. The new
// inherit is that of the parent identifier's reference. A destructed
// starting object is seen through the program it had while it is being
// destructed; raises "Cannot access parent of destructed object.\n" when it
// has none, and "Attempting to access parent of destructed object.\n" when
// an object on the way has no program. Returns the program reached (null
// for an object without one).
program *find_external_context(external_variable_context *loc, int depth);

// Calls reference ref of the program `depth` lexical levels out from the
// current frame's object and inherit, in the object found there, with the
// topmost args values. Raises "Apply on parent of destructed object.\n"
// when the current object is destructed.
void apply_external(int depth, int ref, int args);

// Follows the alias that reference ref of o may be: o and ref become the
// object and reference it stands for (repeatedly, while that is an alias).
void resolve_alias(object **o, int *ref);
}
