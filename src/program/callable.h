// The record that wraps a native function registered as a global function.
// A function value of subtype SUBTYPE_CALLABLE holds one counted reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct vesk_type;
struct vesk_string;
struct program;
struct node;

// A native function: called with its argument count, it pops its arguments
// and pushes its result.
typedef void vesk_native_function(int args);

// Optimiser and code-generator callbacks of a native function.
typedef node *callable_optimize_function(node *n);
typedef int callable_docode_function(node *n);

struct callable {
    int32_t refs;
    vesk_native_function *function;
    vesk_type *type;   // counted
    vesk_string *name; // counted
    program *prog;     // the program being compiled at registration; not counted
    uint16_t flags;    // optimiser flags
    uint16_t internal_flags;
    callable_optimize_function *optimize;
    callable_docode_function *docode;
};

// The record kind a callable's visit enters.
constexpr int CALLABLE_VISIT_KIND = 10004;

extern "C" {
// A new record with refs 1, taking over the references to name and type.
callable *low_make_callable(vesk_native_function *function, vesk_string *name, vesk_type *type,
                            uint16_t flags, callable_optimize_function *optimize,
                            callable_docode_function *docode);
// The same with the name as text and the type as a type text (parse_type).
callable *make_callable(vesk_native_function *function, const char *name, const char *type,
                        uint16_t flags, callable_optimize_function *optimize,
                        callable_docode_function *docode);
// Frees a record whose count reached zero, dropping its name and type.
void really_free_callable(callable *record);
// The collector's visit of a record (kind CALLABLE_VISIT_KIND): its size
// when counting bytes, and its type and name unless references are skipped.
void visit_callable(void *thing, int action, void *extra);
// Records in use and the bytes of their allocator.
void count_memory_in_callables(size_t *num, size_t *bytes);
}
