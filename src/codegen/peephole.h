// The peephole pass: rewrites the instruction buffer of one function with
// the rules of peephole_rules.txt. Each record of the buffer is appended
// anew and the rules are matched against the newest records after each
// append; a rewrite feeds its replacement back through the re-insertion
// queue, so rules also apply to their own output. The assembler repeats jump
// threading and this pass until nothing changes. Used under the compiler
// lock.
#pragma once

#include <cstdint>

// What some rules ask of the function being compiled. The compiler sets
// peephole_hooks while a body is assembled; without hooks, or a missing
// hook, the answer is the one that lets no such rule fire.
struct peephole_conditions {
    // locals_hold_no_objects of the current local scope.
    int (*locals_hold_no_objects)(void);
    // The current local scope's lexical_scope bits.
    int32_t (*lexical_scope)(void);
    // Whether the function constant numbered constant holds the built-in of
    // that name.
    int (*constant_is_builtin)(int32_t constant, const char *name);
};

extern "C" {
extern const peephole_conditions *peephole_hooks;

// One pass over the buffer: 1 when any rule fired, else 0.
int peephole_pass(void);
// Matches the rules against the newest records once: 1 when a rule fired
// and rewrote the buffer, else 0 (also when the re-insertion queue had no
// room for its replacement, so that repeated passes end). A rule that
// reports a compile error reports it through yyerror.
int match_peephole_rules(void);

// The exact sum or difference of two 32-bit values lies outside 32 bits.
int add_overflows(int32_t a, int32_t b);
int subtract_overflows(int32_t a, int32_t b);
}
