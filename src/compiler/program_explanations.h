// Why two programs do not fit, identifier by identifier: as compile
// diagnostics (system "type_check") when a type check of the compiler fails,
// or as text appended to a run-time error message. Only the identifiers
// that are neither protected, hidden nor variant, and are not __INIT, are
// considered. Explaining a pair that is already being explained on this
// thread (programs that refer to each other) does nothing.
#pragma once

struct program;
struct string_builder;
struct vesk_type;

extern "C" {
// For each name that both declare (taken from the program with fewer
// references) whose types have no common value: "Identifier %s in %O is
// incompatible with the same in %O." at the second program's identifier,
// with the expected (a's) and the got (b's) type.
void explain_incompatible_programs(int severity, program *a, program *b);
// For each identifier of b (the interface) that a lacks, unless b marks it
// optional: "Missing identifier %S." at a's position, with b's type
// expected. For each whose type in b is not a subtype of a's: "Type of
// identifier %S does not match.", or, when the types still share a value,
// "Type of identifier %S is not strictly compatible." as a warning at most.
void explain_not_implementing(int severity, program *a, program *b);
// The same explanations as text, each ending in a newline.
void describe_incompatible_programs(string_builder *s, program *a, program *b);
void describe_not_implementing(string_builder *s, program *a, program *b);

// The reasons behind a type mismatch, given after its expected and got
// lines: when got is not a subtype of expected because the programs of two
// object types do not fit, why the got program does not implement the
// expected one (or why they are incompatible). Explaining a pair of types
// that is already being explained on this thread does nothing.
void explain_program_mismatch(int severity, vesk_type *expected, vesk_type *got);
// The same as text.
void describe_program_mismatch(string_builder *s, vesk_type *expected, vesk_type *got);
}
