// Structural relations between programs, as the type system and the
// functions that relate programs ask for them, each with a cache keyed by
// program ids (ids are never reused, so stale entries never match); and the
// program that a value denotes.
#pragma once

struct object;
struct program;
struct svalue;
struct vesk_type;

// Entries of each relation cache.
constexpr int RELATION_CACHE_SIZE = 1024;

extern "C" {
// Whether p provides everything q declares: every reference of q that is
// not protected, hidden or variant and not __INIT is found in p, unless it
// is optional, with a type that q's is a subtype of or at least matches. 1 for the same program, -1 when
// either is null. A pair asked again while it is computed counts as
// implemented.
int implements(program *p, program *q);
// Whether the identifiers that both declare agree: for each name of the
// program with fewer references that the other also has, the two types
// match unless both identifiers have run-time type 0. Symmetric; 1 for the
// same program, -1 when either is null; also 1 when either order is known
// to implement the other.
int is_compatible(program *p, program *q);

// The program that reference ref of o stands for, following aliases: the
// value of a constant holding a program, else null.
program *low_program_from_function(object *o, int ref);
// low_program_from_function of a function value that is not a native
// function; null for anything else.
program *program_from_function(const svalue *v);
// A program itself; an object's program as seen through the value's inherit
// (null when destructed); a function value's program constant, with its
// object and reference number stored in the outs (either may be null); a
// type's program; null otherwise.
program *low_program_from_svalue(const svalue *v, object **parent, int *parent_identifier);
program *program_from_svalue(const svalue *v);
// The program an object type names (by id, program_for_id); for the kinds
// that combine two types the first part, then the second; the wrapped type
// of the wrapping kinds; null for any other type.
program *program_from_type(const vesk_type *t);
}
