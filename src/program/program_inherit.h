// Inheriting, overriding and finishing the program being built: an
// inherited program's inherits and references are copied in; a definition
// that reuses a name redirects the references of that name; and finishing
// settles the references and builds the identifier index and lfun cache.
// Also the references made to inherited identifiers, and overloaded
// functions: variants of one name behind a native dispatcher.
#pragma once

#include "program/program.h"

struct vesk_type;

// Callers of low_inherit pass a number n of compilation levels out as
// n + PARENT_OFFSET_LEVELS; smaller parent offsets are taken as they are.
constexpr int PARENT_OFFSET_LEVELS = 42;

// The state flag: final identifiers must be checked at finishing.
constexpr int COMPILER_STATE_CHECK_FINAL = 0x1;

extern "C" {
// Inherits p into the program being built. Pass 1 copies p's storage (at
// p's alignment), inherits and references; the direct inherit gets the
// parent (an object, or a level count) and the name; deeper inherits keep
// their parents, those counted in levels resolved from a real parent now.
// Pass 2 only checks that the inherit of pass 1 was this program. Refusals
// are compile errors: "Illegal program pointer.", "Cannot inherit program
// in pass 1 which is only a placeholder.", "Trying to inherit placeholder
// program (resolver problem).", "Got different program for inherit in
// second pass (resolver problem).", "Cannot inherit program in pass 2 which
// is not fully compiled yet.", "Parent pointer lost, cannot inherit!".
void low_inherit(program *p, object *parent, int parent_identifier, int parent_offset, int flags,
                 vesk_string *name);
// Inherits the program of a value: a program, an object's program, or the
// class a function value names (its object becoming the parent). Any other
// value is reported as an illegal program.
void do_inherit(const svalue *value, int flags, vesk_string *name);

// A reference of the program being built (c null: the current state) to
// reference ref of inherit i's program: an existing one to the same
// identifier with the same flags, or a new local hidden one. -1 for ref -1.
int really_low_reference_inherited_identifier(compiler_state *c, int i, int ref);
// The same for the name in inherit i's program seen with the visibility;
// -1 when absent, hidden, or private without SEE_PRIVATE.
int low_reference_inherited_identifier(compiler_state *c, int i, vesk_string *name, int visibility);
// The same through the direct inherits from the last to the first, all of
// them or those named inherit_name; hidden and private matches skipped.
int reference_inherited_identifier(compiler_state *c, vesk_string *inherit_name, vesk_string *name);

// Points every other visible, non-variant reference named like reference nr
// that has all the required flags at nr's definition. Inherited local and
// doubly extern references are hidden instead; a variable overridden by a
// non-variable becomes local and hidden, with the warning "Attempt to
// override a non local variable %S with a non-variable.". Under strict
// types, a used inherited identifier other than a function whose new type
// does not fit it gives the warning "Type mismatch when overloading %S.".
// The last reference overwritten, or -1.
int override_identifier(int nr, vesk_string *name, int required_flags);
// A local reference to the same definition as reference nr: nr itself when
// it is local, else an existing one or a new hidden one. A variable cannot
// have one (reported; nr is returned).
int make_local_reference(int nr);
// Under strict types, at the end of pass 2: every used inherited function
// that an own definition overrides, and that is used in its own program
// too, must have the new type as a subtype of its own; a misfit is the
// warning "Type mismatch when overloading function %S.".
void check_overridden_function_types(void);

// Finishing the program being built (nothing for a fixed program): function
// kinds, own definitions override, prototypes are unified with their
// definitions, the identifier index (superseded inherited references left
// out) and the lfun cache, the private-unused warning, exit handling, and
// the final check ("Illegal to redefine final identifier %S").
void finish_program_references(void);

// The native function behind every variant dispatcher: calls the variant of
// the running function's name whose type accepts the arguments, or raises
// "No variants of %S() to dispatch to!\n", "Too many arguments to %S().\n",
// "Bad argument %d to %S(). Expected %O.\n" or "Too few arguments to %S().
// Expected %O.\n" with the types expected at the furthest position reached.
void dispatch_variant_call(int args);
// The variant of the name in p at or below reference number start, from
// start down: of exactly type t when given (in pass 2 an own variant whose
// type merely matches is taken when no exact one exists), else the first
// one; protected ones only with SEE_PROTECTED. -1 when none.
int find_variant(vesk_string *name, program *p, vesk_type *t, int start, int visibility);
int is_variant_dispatcher(const identifier *id);
int ref_is_variant_dispatcher(const program *p, int ref);
// Defines a variant of a function (a definition with ID_VARIANT): a
// dispatcher of the name is made or kept in front, and the variant of the
// same type is redefined in place or added. Takes over the type's reference.
int define_variant_function(vesk_string *name, vesk_type *type, int flags, int kind_and_flags,
                            const identifier_func *func, int opt_flags);
// At the end of each pass: every own dispatcher takes the union of its
// variants' types, optimiser flags and reference flags; the variants become
// local.
void fix_variant_dispatchers(void);
}
