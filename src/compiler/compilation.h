// The compilation record (the storage of a VeskCompiler object), the chain
// of compilations in progress, the compiler's module stack, the delayed
// compilations that wait for a program in its first pass elsewhere, and the
// native entry into a compilation. Everything here runs with the interpreter
// lock and the compiler lock held.
#pragma once

#include <cstdint>

#include "compiler/lexer.h"
#include "values/svalue.h"

struct object;
struct program;
struct mapping;
struct node_s;
struct vesk_string;

// Bits of compilation::flags.
constexpr int32_t COMPILATION_IN_USE = 0x1; // a compile runs or is delayed
constexpr int32_t COMPILATION_DONE = 0x2;

struct compilation;
// The scanner of one text width (the lexer supplies them).
typedef int compilation_lexer(compilation *c);
// Runs when the awaited compilation ends its first pass: whether this one
// succeeded.
typedef int compilation_resume_callback(void *data, int status);

struct compilation {
    compilation *previous;       // the compilation current before this one began
    compilation *depends_on;     // the compilation in progress this one waits for
    compilation *dependants;     // head of those waiting for this one
    compilation *next_dependant; // link in the dependants of depends_on
    object *self;                // the compiler object (not counted)
    compilation_resume_callback *resume_callback;
    void *resume_data;
    program *program_in_progress; // the program being built (not counted)
    vesk_string *prog;           // the source text, or null
    object *handler;             // or null
    object *compat_handler;      // or null
    int32_t compat_major, compat_minor; // -1 when not given
    program *target;             // or null
    object *placeholder;         // or null
    int32_t flags;               // COMPILATION_IN_USE, COMPILATION_DONE
    program *p;                  // the result so far, or null
    const void *pos, *end;       // lexer position and end of the text
    int32_t current_line;
    int32_t pragmas;             // the pragma set of the lexer (PRAGMA_*)
    node_s *attributes;          // or null
    vesk_string *current_file;
    compilation_lexer *current_lexer;
    int32_t compilation_inherit; // inherit number of VeskCompiler in the object's program
    svalue default_module;
    svalue *used_modules;        // the module stack; the first entry is the default module
    int32_t used_modules_capacity;
    int32_t num_used_modules;
    int32_t class_depth;         // -1 before the first pass
    int32_t lock_depth;          // compiler lock depth just after compile took it
    mapping *resolve_cache;      // or null
    size_t type_marks;           // marks on the type stack while the parse runs, its own the last
};

// The parser: runs over the record's text from pos to end, in the pass of
// the current compiler_state. Set by the parser's start-up; while it is
// null a pass parses nothing, as for an empty text.
typedef void compilation_parser(compilation *c);

extern "C" {
// The innermost compilation in progress, or null.
extern compilation *current_compilation;
extern compilation_parser *run_yyparse_hook;
// The registered classes (null before init_compiler_classes).
extern program *compiler_environment_program;
extern program *vesk_compiler_program;
extern program *compiler_state_program;
extern program *reporter_program;
extern program *compiler_lock_program;
extern object *default_compiler_environment;

// The record of the compiler object whose method the current frame runs,
// or null.
compilation *compilation_from_frame(void);
// The record of a compiler object.
compilation *compilation_of(object *o);

// Start-up and shutdown of the compiler classes; the start-up adds the
// global programs and DefaultCompilerEnvironment to the built-in constants.
void init_compiler_classes(void);
void exit_compiler_classes(void);

// Clones a VeskCompiler of DefaultCompilerEnvironment and runs a frame
// inside it, with its current file (when given) and line (when not 0), so
// that diagnostics of native code have a compilation to go to; exit_compiler
// pops the frame and drops the object.
void enter_compiler(vesk_string *file, INT_TYPE line);
void exit_compiler(void);

// A name lookup found p, whose compilation has not finished pass 1: makes
// the compilations in progress that build unfinished programs wait for the
// one building p. The count of such dependencies (0 for the program being
// built here, and under COMPILER_FORCE_RESOLVE).
int report_compile_dependency(program *p);
// Resumes every compilation waiting for c with the status; whether all of
// their callbacks returned true.
int call_compile_dependants(compilation *c, int status);
}
