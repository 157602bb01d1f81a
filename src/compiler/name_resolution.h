// How the compiler resolves a bare name: the identifiers of the programs
// being built, from the innermost outwards, each level's imported modules,
// and last the compilation's resolver (its handler, compatibility handler
// and the master). Also the nodes of the magic names (this, this_program,
// this_function and the forms after `::`). Failures are compile
// diagnostics; nothing here raises.
#pragma once

#include <cstdint>

struct compiler_state;
struct node_s;
struct program;
struct vesk_string;

// compiler_state::state_flags: names resolve only to inherits the second
// pass has already come to.
constexpr int COMPILER_STATE_DONE_INHERITS_ONLY = 0x2;

extern "C" {
// What the compilation's resolver gives for the name, or null. "UNDEFINED"
// is the UNDEFINED constant; results (UNDEFINED for nothing) are cached in
// the compilation's resolve cache. Outside any compilation the built-in
// constants are the resolver.
node_s *resolve_via_handler(vesk_string *name);
// The program a name must resolve to (a new reference), or null with the
// compile error "Invalid program identifier '%S'." or "Unknown program
// identifier '%S'.".
program *resolve_program(vesk_string *name);
// The parser's resolution of a bare name; identifiers of the programs being
// built are searched only when identifiers_allowed.
node_s *lookup_compiler_identifier(vesk_string *name, int identifiers_allowed);
// The node of a magic name at state s, `depth` levels out, seen as inherit
// number `inherit` (-1: none); after_colons for the forms after `::`: the
// magic index forms, and in pass 2 any other name through the `-> of the
// inherit (of the program itself for -1) when it has one. Null when the
// name is not magic there.
node_s *make_magic_identifier_node(compiler_state *s, int depth, int inherit, vesk_string *name,
                                   int after_colons);
}
