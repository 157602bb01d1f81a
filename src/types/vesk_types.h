// Type nodes: every type is a tree of hash-consed nodes, so that two types are
// structurally equal exactly when they are the same node. Types are built
// bottom-up on the type stack, whose entries each own one reference.
// Unlocked: used under the interpreter lock and, while compiling, the
// compiler lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

// Node kinds. Kinds 0 to 16 are the value tags (T_INT ... T_VOID).
using type_kind = uint16_t;

constexpr type_kind T_MANY = 17;     // further arguments (car) and return type (cdr)
constexpr type_kind T_MARKER_0 = '0'; // markers 0 to 9 are the kinds '0' to '9'
constexpr type_kind T_MARKER_9 = '9';
constexpr type_kind T_ATTRIBUTE = 238; // attribute name (car) on a type (cdr)
constexpr type_kind T_RING = 240;
constexpr type_kind T_NAME = 241;  // name (car) of a type (cdr)
constexpr type_kind T_SCOPE = 243; // level (car) of a type (cdr) whose markers stay inside
constexpr type_kind T_TUPLE = 244;
constexpr type_kind T_ASSIGN = 245; // marker number (car) assigned the type (cdr)
constexpr type_kind T_UNKNOWN = 247;
constexpr type_kind T_MIXED = 251;
constexpr type_kind T_NOT = 253;
constexpr type_kind T_AND = 254;
constexpr type_kind T_OR = 255;

// An operand: a child node, a name (kinds 238 and 241) or a number (kinds 0,
// 11, 243 and 245, stored sign-extended so that equal numbers are equal words).
union type_operand {
    struct vesk_type *type;
    struct vesk_string *name;
    intptr_t number;
};
static_assert(sizeof(type_operand) == sizeof(void *));

// Node flags: bit n, marker n occurs in the type; bit 12 + n, marker n is
// assigned in it.
constexpr uint32_t TYPE_FLAG_MARKERS = 0x3ff;
constexpr uint32_t TYPE_FLAG_ASSIGNED_0 = 1u << 12;
constexpr uint32_t TYPE_FLAG_ASSIGNS = TYPE_FLAG_MARKERS << 12;

struct vesk_type {
    int32_t refs;
    uint32_t hash; // of (kind, car, cdr)
    vesk_type *next; // in the same bucket of the node table
    uint32_t flags;
    type_kind kind;
    type_operand car;
    type_operand cdr;
    // Creation order: orders that a script can observe follow it, never addresses.
    uint64_t serial;
};

// How intern_type_node computes a new node's flags. A scope node's flags
// are always 0, and an assign node adds the assigned bit of its marker.
enum type_flag_source {
    TYPE_FLAGS_NONE = 0,
    TYPE_FLAGS_OF_CAR = 1,
    TYPE_FLAGS_OF_CDR = 2,
    TYPE_FLAGS_OF_BOTH = 3,
    TYPE_FLAGS_OF_MARKER = 4, // 1 << (kind - '0')
};

typedef int32_t program_id_translator(int32_t id);
typedef vesk_type *find_type_predicate(vesk_type *t);

extern "C" {
// The node for (kind, car, cdr) with one new reference. The references the
// caller holds to the operands (child nodes, names) pass to the new node, or
// are released when an equal node exists.
vesk_type *intern_type_node(type_kind kind, type_operand car, type_operand cdr,
                            type_flag_source flags);
// Releases one reference; at zero the node is freed and what it owned released.
void drop_type_ref(vesk_type *t);

// Node records, from their own block allocator.
vesk_type *alloc_vesk_type(void);
void really_free_vesk_type(vesk_type *t);
void count_memory_in_vesk_types(size_t *num, size_t *bytes);
// The collector's visit of a node (gc/gc_visit.h): enters and leaves it as
// kind T_TYPE; unless only complex things are asked for, a count of bytes
// adds one node record, and the node's child nodes and name (car before cdr)
// are reported as internal parts.
void visit_type(void *thing, int action, void *extra);

// Depth-first search (car before cdr; names are not visited): the first
// non-null result of the predicate, or null.
vesk_type *find_type(vesk_type *t, find_type_predicate *predicate);

// Marks remember type-stack positions. Overflowing the 6250 marks, or popping
// from no mark, is fatal.
void push_type_mark(void);
// Pops a mark: the number of entries pushed since it.
INT_TYPE pop_type_mark(void);
// Pops a mark and releases the entries above it.
void type_stack_pop_to_mark(void);
void discard_types_and_remark(void);
// The number of marks, and the drop back to a number of them: the marks
// above the first `marks` go, and so do the entries above the last kept.
size_t type_mark_count(void);
void type_stack_pop_to_mark_count(size_t marks);
// Pops a mark and the one entry pushed since it (fatal for any other count);
// the stack's reference passes to the caller.
vesk_type *pop_unfinished_type(void);

// The top entry without a reference, or null on an empty stack.
vesk_type *peek_type_stack(void);
void push_existing_type(vesk_type *t);
// Kinds with no operands, markers, and the kinds built from the top entries:
// one-operand kinds wrap the top entry; two-operand kinds take the top entry
// as car and the one below as cdr; and and or join the top two entries
// (equal entries give one, a joined chain is joined member by member, and
// or gives the canonical union of type_union.h with zero kept). Other kinds
// are fatal.
void push_type(type_kind kind);
// As push_type, but a two-operand kind takes the first-pushed entry as car.
void push_reverse_type(type_kind kind);
// int(min..max); (0, 0) pushes zero.
void push_int_range_type(INT_TYPE min, INT_TYPE max);
// Installs the translation of program ids that push_object_type_node applies.
void set_program_id_to_id(program_id_translator *translate);
// object(is 1 / implements 0, id); push_object_type is the same entry for
// the value decoder.
void push_object_type_node(int is, int32_t id);
void push_object_type(int is, int32_t id);
// These replace the top entry T by a wrapper of T.
void push_scope_type_node(INT_TYPE level);
void push_assign_type_node(int marker); // the character '0' to '9'
void push_attribute_type_node(vesk_string *name); // adds a reference to the name
void push_name_type_node(vesk_string *name);      // adds a reference to the name
// Replaces the top entry by its operands (car on top); mixed, and
// any_type_string (literal_types.h) unless the expected kind is or, stand
// for every operand and stay. A node of no known kind raises and stays.
void pop_type_stack(type_kind expected);

// The name of a value kind as constant text ("unknown" for others).
const char *get_name_of_type(int tag);
}

// For the builders of the type system: pops the top entry, whose reference
// passes to the caller (fatal on an empty stack).
vesk_type *pop_type_entry();

inline void add_type_ref(vesk_type *t) { ++t->refs; }

inline bool is_marker_kind(type_kind kind) { return kind >= T_MARKER_0 && kind <= T_MARKER_9; }

// Whether a node of the kind owns one child (its car) or two (car and cdr).
inline bool has_one_child(type_kind kind) {
    switch (kind) {
    case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_STRING: case T_TYPE: case T_NOT:
        return true;
    }
    return false;
}

inline bool has_two_children(type_kind kind) {
    switch (kind) {
    case T_MAPPING: case T_FUNCTION: case T_MANY: case T_RING: case T_TUPLE: case T_AND: case T_OR:
        return true;
    }
    return false;
}

// The rest of a signature after the argument of function node f: the next
// function or many node (assign nodes over it are passed over).
inline vesk_type *signature_rest(const vesk_type *f) {
    vesk_type *t = f->cdr.type;
    while (t->kind == T_ASSIGN) t = t->cdr.type;
    return t;
}

// int of the full 32-bit range.
inline bool is_full_int(const vesk_type *t) {
    return t->kind == T_INT && t->car.number == MIN_INT_TYPE && t->cdr.number == MAX_INT_TYPE;
}
