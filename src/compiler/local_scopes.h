// The locals of the functions being compiled: one scope per function (or
// lambda, or implicit function of a class body), chained from the innermost
// outwards. The parser declares locals here, finds names here before it
// looks at the class, reaches the locals of enclosing functions for
// closures, and ends blocks by popping the locals they declared. The pass is
// that of Vesk_compiler; positions are its compilation's (where the scanner
// is), or its own outside a compilation.
#pragma once

#include <cstdint>

#include "base/global.h"

struct node_s;
struct vesk_string;
struct vesk_type;

// Slots of a scope; one fewer can be used.
constexpr int MAX_LOCAL_SLOTS = 256;
constexpr int MAX_LOCALS = MAX_LOCAL_SLOTS - 1;

// Bits of local_scope::lexical_scope.
enum : int32_t {
    SCOPE_LOOKS_OUTWARD = 1,      // names may be found in enclosing scopes
    SCOPE_USES_OUTER_LOCAL = 2,   // refers to a local of an enclosing scope
    SCOPE_LOCAL_USED_INSIDE = 4,  // an inner scope refers to one of its locals
};

// Bit of local_variable::flags.
enum : int32_t { LOCAL_VARIABLE_USED = 1 };

// The parser's mark in local_scope::opt_flags that the statement just
// parsed was a loop.
constexpr int32_t OPT_FLAG_LOOP_STATEMENT = 0x10000;
// local_scope::opt_flags of a new scope.
constexpr int32_t INITIAL_SCOPE_OPT_FLAGS = 36;

struct local_variable {
    vesk_string *name; // counted
    vesk_type *type;   // counted
    node_s *def;       // counted, or null: stands for the variable in place of a local reference
    vesk_string *file; // counted: where it was declared
    int32_t line;
    int32_t flags;
};

struct local_scope {
    local_scope *previous;          // the scope of the enclosing function
    vesk_type *current_type;        // counted, or null: the type of the declaration being parsed
    vesk_type *current_return_type; // counted, or null
    int32_t current_number_of_locals;
    int32_t max_number_of_locals;
    int32_t min_number_of_locals;   // locals below stay reserved when their block ends
    int32_t last_block_level;       // first local of the innermost block; -1 at creation
    int32_t num_args;               // -1 until the body is finished
    int32_t lexical_scope;
    int32_t current_function_number; // -2 at creation
    int32_t recur_label;            // -1 at creation
    int32_t recur_copy;             // 0 at creation
    int32_t entry_label;            // -1 but while a function's code is made: see generate_function_body
    int32_t opt_flags;
    local_variable variable[MAX_LOCAL_SLOTS];
};

// What the scopes ask of the compiler: the subtype test and the nodes.
struct local_scope_services {
    // a is a subtype of b.
    int (*type_is_subtype)(vesk_type *a, vesk_type *b);
    // A node that refers to local `number` of the scope `depth` levels out.
    node_s *(*make_local_node)(int32_t number, int32_t depth);
    // A new reference to the node (how a def node is handed out).
    node_s *(*copy_node)(node_s *n);
    void (*free_node)(node_s *n);
    // Takes over n (which may be null) and gives the sequence of n and an
    // assignment of 0 to local `number` of the current scope.
    node_s *(*append_local_clear)(node_s *n, int32_t number);
    // A warning at the given file and line, the internal formatter's directives.
    void (*warning_at)(vesk_string *file, int32_t line, const char *fmt, ...);
};

// The scope chain of one compilation.
struct local_scope_chain {
    local_scope *current; // null outside functions
    const local_scope_services *services;
};

extern "C" {
// A new scope with the creation defaults, made current.
local_scope *push_local_scope(local_scope_chain *chain, int32_t lexical_flags);
// Pops every local of the current scope, releases it and makes the
// enclosing scope current.
void pop_local_scope(local_scope_chain *chain);

// Declares a local (taking over the references of type and def; the name
// gets its own): its number, or -1 when the scope is full.
int32_t low_add_local_name(local_scope_chain *chain, local_scope *scope, vesk_string *name,
                           vesk_type *type, node_s *def);
int32_t add_local_name(local_scope_chain *chain, vesk_string *name, vesk_type *type, node_s *def);
// The newest local of the name in the current scope, marked used; -1 when none.
int32_t find_local_name(local_scope_chain *chain, vesk_string *name);
// A node for the local of the name in the current scope or, while
// SCOPE_LOOKS_OUTWARD allows it, an enclosing one; null when none. A local
// found outward keeps its slot when its block ends.
node_s *find_lexical_local(local_scope_chain *chain, vesk_string *name);

// Pops locals down to the level; each popped local extends a given node
// with its clearing assignment. Returns the node.
node_s *pop_local_variables(local_scope_chain *chain, int32_t level, node_s *n);
// Ends a block whose locals start at the level, keeping the slots below
// min_number_of_locals (their names become empty).
node_s *pop_local_variables_keeping(local_scope_chain *chain, int32_t level, node_s *n);
}
