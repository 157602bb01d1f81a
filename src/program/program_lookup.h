// Identifier lookup: lfuns of a program through its lfun cache, identifiers
// by name (a linear search while a program is built, a binary search of the
// identifier index with a global cache once it is fixed), inherits by name,
// and indexing a program value by the names of its constants.
//
// The identifier index of a fixed program holds the reference numbers seen
// from outside, ordered by the characters of their names (shorter names
// first, then by width and bytes: an order that repeats between runs), equal
// names by reference number.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct array;
struct object;
struct program;
struct vesk_string;

// Visibility bits of the linear search.
constexpr int SEE_PROTECTED = 0x1;
constexpr int SEE_PRIVATE = 0x2;

// Most entries of the global identifier lookup cache (a power of two).
constexpr int IDENTIFIER_LOOKUP_CACHE_SIZE = 16384;

// Names longer than this are not quoted in lookup errors.
constexpr int32_t LONG_IDENTIFIER_LENGTH = 1024;

extern "C" {
// Fatal: "Invalid lfun number: %d\n".
[[noreturn]] void find_lfun_fatal(int lfun);
// The reference number of lfun in p (protected references seen), or -1; in a
// fixed program a compiled function without code counts as absent.
int low_find_lfun(const program *p, int lfun);
// The lfun cache of a fixed program for lfuns below NUM_LFUNS, else
// low_find_lfun. The form every test for an operator method uses.
int lookup_lfun(const program *p, int lfun);
// The lfun's reference in the inherit an object value sees through its
// subtype, offset by that inherit's identifier level, or -1 (also for a
// destructed object). The value must be an object.
int object_value_lfun(const svalue *v, int lfun);
// The lfun number of a name, or -1; after init_lfun_tables. An entry that
// is not an integer is reported as a compile error and gives -1.
int lfun_index_by_name(vesk_string *name);

// The linear search, from the last reference to the first: an own
// definition wins at once; among inherited ones the one reached through the
// shallowest inherit, the later reference on equal terms. Hidden and variant
// references are never seen, protected ones with SEE_PROTECTED, inherited
// private ones with SEE_PRIVATE.
int really_low_find_shared_string_identifier(vesk_string *name, const program *p, int visibility);
// The binary search of the identifier index of a fixed program; the linear
// search with visibility 0 otherwise.
int find_identifier_in_index(vesk_string *name, const program *p);
// The general lookup by shared string, through the global cache for fixed
// programs.
int lookup_identifier_cached(vesk_string *name, const program *p);
// Lookup by text: -1 for a name that is not a shared string (none is made).
// A null program (a destructed object's) raises "Lookup of identifier %s in
// destructed object.\n", or "Lookup of long identifier in destructed
// object.\n" for names of LONG_IDENTIFIER_LENGTH bytes or more.
int find_identifier(const char *name, const program *p);
// The linear search in the program being built, protected and private seen.
int find_identifier_in_compilation(vesk_string *name);
// The inherit of p named name (compared by identity) with the smallest
// level, the last on equal levels; 0 when none.
int find_inherit_by_name(const program *p, vesk_string *name);

// The names, values and types of p's visible constants (not protected,
// private, hidden or variant, not aliases, not programs that use their
// parent), from the last reference to the first, entry by entry alike. Each
// array has one reference for the caller.
array *program_indices(const program *p);
array *program_values(const program *p);
array *program_types(const program *p);
// Indexes a program, or a function value naming a program constant, with a
// string: the constant's value, or UNDEFINED. 0 when what is neither (the
// caller indexes it otherwise); raises "Can't index a program with a %s
// (expected string)\n" for another index.
int program_index_no_free(svalue *to, const svalue *what, const svalue *index);
// The value of the constant reference ref of p (with a reference; integer 0
// for a constant without value) in to: 1, or 0 when ref is not a constant.
// Aliases are not found: the walk through the parent objects does not exist
// yet.
int program_constant_value(svalue *to, const program *p, int ref, object *parent,
                           int parent_identifier);
// The name of the constant of p's enclosing program that holds p (no
// reference added), or null.
vesk_string *program_constant_name(program *p);

// For the program being built, whose identifier index holds the references
// seen from outside: the index sorted with entries of the same identifier
// kept once, PROGRAM_FIXED, then lfun cache entries 1 to NUM_LFUNS - 1 with
// the used flag on each lfun found. Nothing for a program already fixed.
void fix_program_lookups(void);
}
