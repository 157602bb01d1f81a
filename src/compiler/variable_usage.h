// Variable dependencies between subtrees: an analysis marks, per scope,
// which locals and which variables of the programs being compiled a subtree
// reads before writing them, or may write; from two such analyses follows
// whether one subtree may read what another writes.
#pragma once

#include <cstdint>

#include "compiler/syntax_tree.h"

// The marks of one block of variables of one scope: a scope id (a local's
// lexical depth, or a program id for the variables of programs being
// compiled) and the variables numbered from 2048 * block on. A mark is 1
// (not seen), 3 (read before any write on this path, or written, depending
// on the analysis) or 0 (written before being read on every path seen, so
// earlier values cannot reach the reader).
constexpr int SCOPE_MARKS = 2048;
constexpr uint8_t MARK_UNUSED = 1;
constexpr uint8_t MARK_USED = 3;
constexpr uint8_t MARK_BLOCKED = 0;

struct scope_marks {
    scope_marks *next;
    int32_t scope;
    int32_t block;
    uint8_t marks[SCOPE_MARKS];
};

// One analysis: its outside-state mark (3 when the subtree calls something
// with side effects) and its records for locals and for variables of
// programs being compiled, each list sorted by scope and block.
struct variable_usage {
    int32_t outside_state;
    scope_marks *locals;
    scope_marks *externals;
};

extern "C" {
// A deep copy of the analysis; "Out of memory in copy_vars.\n" when the heap
// is out (nothing copied is kept).
void copy_vars(variable_usage *to, const variable_usage *from);
// Frees the records of the analysis.
void free_vars(variable_usage *usage);
// Whether b must be evaluated after a: b depends on outside state, or b may
// read a variable that a may write. False when either is missing.
int node_depends_on(node_s *a, node_s *b);
// Whether b may read a variable that a may write (a call with side effects
// in a may write every variable of the programs being compiled).
int node_depends_on_writes(node_s *a, node_s *b);
// Whether b may read what an assignment to the lvalue l writes.
int assignment_depends_on(node_s *l, node_s *b);
}
