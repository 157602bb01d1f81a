// Program passes: a program is built inside a compiler_state pushed when a
// pass over it begins and popped when the pass ends, all under the compiler
// lock; the finishing pass fixes the program's lookups and packs it. Also
// the start-up of program support.
#pragma once

#include "program/program.h"

struct vesk_type;
struct vesk_string;

// The storage of a compiler_state's fake object.
struct fake_object_storage {
    object *enclosing;            // the enclosing state's fake object (counted), or null
    int32_t identifier_in_parent; // the class's reference number there, or -1
};

// The finish argument of finish_program_pass.
constexpr int FINISH_PASS_1 = 0;        // end pass 1 of a two-pass compilation
constexpr int FINISH_PROGRAM = 1;       // finish the program
constexpr int FINISH_DECODED_PROGRAM = 2; // finish a restored program whose __INIT exists

extern "C" {
// Nesting of the passes in progress: -1 outside any, 0 in a top program,
// more in nested classes.
extern int compilation_depth;

// The shared strings kept for the process by init_program_support.
extern vesk_string *this_function_string;
extern vesk_string *this_program_string;
extern vesk_string *this_string;
extern vesk_string *undefined_string;
extern vesk_string *parser_system_string;
extern vesk_string *type_check_system_string;

// Begins a pass over p, or over a new program (null p), which becomes the
// program of the new Vesk_compiler. Takes the compiler lock. With a name,
// a new program is added as a constant of the enclosing program (flags less
// ID_EXTERN), and in pass 2 the name must be a constant of the enclosing
// program ("Program constant disappeared in second pass.\n" is fatal). In
// pass 1 of a nested class the program records its enclosing program. The
// reference number in the enclosing program (-1 without a name) is stored
// in *out_ref. The state gets its fake object. A finished program reports "Pass2: Program already done"
// and the pass builds into a new program that the pass's end discards.
// Returns the void type (a new reference).
vesk_type *begin_program_pass(program *p, int pass, vesk_string *name, int flags, int *out_ref);
// Ends the pass of Vesk_compiler and releases the compiler lock. Without
// errors the program may be cloned (PROGRAM_PASS_1_DONE); finishing also
// fixes its lookups and packs it. The program (a reference for the caller),
// or null when errors were reported.
program *finish_program_pass(int finish);

// Start-up: the kept strings, the lfun tables and the compiler lock.
void init_program_support(void);
}
