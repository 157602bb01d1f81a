// Syntax-tree nodes: the record, its optimisation flags, the per-pass node
// allocator, the constructors (make_node with its rewriting of operators
// into calls), sharing, release and the sweep after parse errors. Every
// constructor works on the current compiler_state and takes the file and
// line of the current compilation; operands handed to a constructor are
// consumed, and a constructor returns a node with one reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compiler/node_kinds.h"
#include "values/svalue.h"

struct program;
struct vesk_type;
struct vesk_string;
struct compiler_state;
struct local_scope;

// compiler_state::state_flags: the state of a class of the file being
// parsed. Its nodes come from the allocator of the file's state, since the
// enclosing parse holds nodes made while the class is parsed (the lookahead,
// position markers) and releases nodes of the class after it has ended.
constexpr int COMPILER_STATE_CLASS_OF_FILE = 0x4;

struct node_s {
    uint32_t refs;
    vesk_string *current_file; // counted, or null
    vesk_type *type;           // counted, or null
    vesk_string *name;         // counted, or null: carried for diagnostics
    node_s *parent;            // not counted
    int32_t line_number;
    uint16_t node_info;
    uint16_t tree_info;
    uint16_t kind;             // node_kind; FREED_NODE_KIND for a freed record
    union {
        struct {
            node_s *car;
            node_s *cdr;
        } node;
        svalue sval; // constants
        struct {
            int32_t a;
            int32_t b;
        } integer;
        struct {
            int32_t number;     // the nested function's identifier number
            local_scope *scope; // the frame it is called through; not counted
        } trampoline;
    } u;
    struct program *program; // trampoline nodes: the program being compiled; not counted
};

// Flags of node_info, tree_info and the optimiser flags of built-ins.
constexpr uint16_t OPT_OPTIMIZED = 0x0001;
constexpr uint16_t OPT_NOT_CONST = 0x0002;
constexpr uint16_t OPT_SIDE_EFFECT = 0x0004;
constexpr uint16_t OPT_ASSIGNMENT = 0x0008;
constexpr uint16_t OPT_TRY_OPTIMIZE = 0x0010;
constexpr uint16_t OPT_EXTERNAL_DEPEND = 0x0020;
constexpr uint16_t OPT_CASE = 0x0040;
constexpr uint16_t OPT_CONTINUE = 0x0080;
constexpr uint16_t OPT_BREAK = 0x0100;
constexpr uint16_t OPT_RETURN = 0x0200;
constexpr uint16_t OPT_TYPE_NOT_FIXED = 0x0400;
constexpr uint16_t OPT_APPLY = 0x1000;
constexpr uint16_t OPT_FLAG_NODE = 0x2000;
constexpr uint16_t OPT_SAFE = 0x4000; // tree_info only: evaluates without error

// Bits that make a subtree not constant, and those that forbid dropping it.
constexpr uint16_t OPT_NOT_CONSTANT_MASK = 0x03CE;
constexpr uint16_t OPT_NOT_DROPPABLE_MASK = 0x03CC;

inline bool car_holds_node(const node_s *n) { return !kind_holds_no_nodes(n->kind) && n->u.node.car; }
inline bool cdr_holds_node(const node_s *n) { return !kind_holds_no_nodes(n->kind) && n->u.node.cdr; }
inline node_s *CAR(const node_s *n) { return n->u.node.car; }
inline node_s *CDR(const node_s *n) { return n->u.node.cdr; }
inline bool node_is_constant(const node_s *n) { return !n || !(n->tree_info & OPT_NOT_CONSTANT_MASK); }

// The position that new nodes and diagnostics take: the compilation's
// while one runs, else the compiler state's.
struct node_position {
    int32_t *line;
    vesk_string **file;
};
node_position current_node_position();
// Sets the position to the line and file (holding its own reference).
void move_node_position(node_position p, int32_t line, vesk_string *file);
// The current position and a copy of it (the file counted), for a walk that
// moves the position node by node and puts it back at the end.
struct saved_node_position {
    node_position at;
    int32_t line;
    vesk_string *file;
};
saved_node_position save_node_position();
void restore_node_position(saved_node_position saved);

extern "C" {
// Start-up of the module; nothing to do.
void init_las(void);

node_s *new_node(void);
node_s *make_node(int kind, node_s *car, node_s *cdr);
node_s *make_string_node(vesk_string *s);         // adds a reference to s
node_s *make_int_node(INT_TYPE i);
node_s *make_new_int_node(INT_TYPE i);
node_s *make_float_node(FLOAT_TYPE f);
node_s *make_type_node(vesk_type *t);             // adds a reference to t
node_s *make_constant_node(const svalue *value);  // copies the value
node_s *make_svalue_node(const svalue *value);
node_s *make_literal_node(const svalue *value);
node_s *make_program_node(program *p);
node_s *make_version_node(INT_TYPE major, INT_TYPE minor);
// Local `number` of the scope `depth` levels out from the current one; a
// negative depth is a local declared at this point of an lvalue list.
node_s *make_local_node(int32_t number, int32_t depth);
// Nested function i of the current program, called through the frame of
// the scope (which, with the scopes inside it, is marked as reached from
// within).
node_s *make_trampoline_node(int i, local_scope *scope);
// Identifier i of p, a program being built (-1: the object of p itself).
node_s *make_external_node(program *p, int i);
node_s *make_identifier_node(int i);
// The object of p, a program being built, seen as its inherit i (-1: as p
// itself); the states inside the one that builds p are marked as using
// their parents.
node_s *make_this_node(program *p, int i);
node_s *make_cast_node(vesk_type *t, node_s *n);  // adds a reference to t
// A soft cast of n to t; in pass 2 the cast is checked first and a cast to
// void or to n's own type gives a warning and no cast.
node_s *make_soft_cast_node(vesk_type *t, node_s *n); // adds a reference to t
node_s *make_apply_node(node_s *fun, node_s *args);
node_s *make_efun_call_node(const char *name, node_s *args);
node_s *make_operator_call_node(const char *name, node_s *a, node_s *b);

node_s *share_node(node_s *n);
void release_node(node_s *n);
// After parse errors (cumulative_parse_error not 0): frees every node the
// current compiler_state's allocator still holds and resets the count. A
// class of the file frees nothing: its nodes are its file's.
void free_all_nodes(void);
// Destroys the node allocator of the state (at the end of its pass).
void destroy_node_allocator(compiler_state *c);
// Records in use and bytes of the node allocators of the chain of states.
void count_memory_in_node_ss(size_t *num, size_t *bytes);
}
