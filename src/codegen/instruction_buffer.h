// The instruction buffer: every instruction record of the function being
// compiled passes through it before it becomes machine code. Also the
// re-insertion queue through which the peephole pass feeds rewritten
// records back, and the accessors with which rules read the newest records.
// Process-wide; used under the compiler lock.
#pragma once

#include <cstdint>

#include "base/dynamic_buffer.h"

struct vesk_string;

struct code_instruction {
    uint16_t opcode; // an instruction_code
    int32_t line;
    vesk_string *file; // counted
    int32_t arg;
    int32_t arg_2;
};

// A record's opcode and arguments: what a rewrite inserts.
struct instruction_fields {
    int32_t opcode;
    int32_t arg;
    int32_t arg_2;
};

// Records the re-insertion queue holds.
constexpr int REINSERTION_QUEUE_SIZE = 256;

// The records a peephole pass reads: the array, its length and the position
// of the next one.
struct instruction_pass_input {
    code_instruction *records;
    int32_t count;
    int32_t next;
};

extern "C" {
// Records back to back; a record's position is its index.
extern dynamic_buffer instruction_buffer;
// Records appended through append_instruction since the last reset; the
// accessors see only these.
extern int32_t instruction_count;
extern instruction_pass_input pass_input;

void reset_instruction_buffer(void);
// Append a record (taking a reference to the file) and return its position;
// they leave instruction_count alone.
int32_t emit_instruction0(int32_t opcode, int32_t line, vesk_string *file);
int32_t emit_instruction1(int32_t opcode, int32_t arg, int32_t line, vesk_string *file);
int32_t emit_instruction2(int32_t opcode, int32_t arg, int32_t arg_2, int32_t line, vesk_string *file);
void set_instruction_arg(int32_t position, int32_t value);
// Inserts n records before the one at position (1 or more), with the line
// and file of the record before them.
void insert_instructions(int32_t position, const instruction_fields *fields, int n);
// Appends a copy (its file reference moves with it) and counts it; running
// out of memory is fatal ("Out of memory in peep.\n").
int32_t append_instruction(const code_instruction *record);
// Releases every record's file reference and gives the buffer up.
void free_instruction_buffer(void);

// Pushes a record on the re-insertion queue, taking a reference to the file.
void queue_instruction(int32_t opcode, int32_t arg, int32_t arg_2, int32_t line, vesk_string *file);
// Appends the newest queued record, else the next record of the pass input:
// 0 when both are exhausted, else 1.
int feed_next_instruction(void);

// The n-th newest record (0 the newest) among those counted, or null.
code_instruction *newest_instruction(int32_t n);
// Its fields, or -1 when there is none.
int32_t newest_opcode(int32_t n);
int32_t newest_arg(int32_t n);
int32_t newest_arg_2(int32_t n);
// Drops the n newest records, releasing their file references.
void drop_newest_instructions(int32_t n);
// Replaces the n_remove newest records by n_insert records given as groups
// introduced by their length (1: opcode; 2: opcode, arg; 3: opcode, arg,
// arg_2) and ended by 0, last record first; they are queued with the line
// and file of the newest record. Returns 1, or 0 with nothing changed when
// the queue has no room for them (so that a pass does not count it as a
// change).
int apply_peephole_rewrite(int n_remove, int n_insert, ...);
// The same with the n_insert records given in program order.
int replace_newest_instructions(int n_remove, int n_insert, const instruction_fields *inserts);
}
