/*
 * Stores instruction records in one growable array and edits it mostly at its end. Emitted records
 * go straight to put_record, while a pass takes records one at a time through
 * feed_next_instruction, which empties a last-in, first-out queue before it reads on in
 * pass_input. replace_newest_instructions drops records from the end and queues their
 * replacements, so the next feeds append these. A file reference moves along when a record is
 * copied from the queue or the input to the buffer. An append may move the array, so record
 * pointers must not be kept across it.
 */
#include "codegen/instruction_buffer.h"

#include <cstdarg>
#include <cstring>

#include "runtime/error.h"
#include "base/heap.h"
#include "strings/stralloc.h"

dynamic_buffer instruction_buffer;
int32_t instruction_count;
instruction_pass_input pass_input;

namespace {
code_instruction reinsertion_queue[REINSERTION_QUEUE_SIZE];
// Entries below queue_fill are waiting; the one at queue_fill - 1 leaves first.
int queue_fill;

code_instruction *records() { return reinterpret_cast<code_instruction *>(instruction_buffer.data); }
int32_t records_held() { return int32_t(instruction_buffer.length / sizeof(code_instruction)); }

void add_file_ref(vesk_string *file) {
    if (file) file->refs++;
}

void release_file(vesk_string *file) {
    if (file) free_string(file);
}

// Grows to twice the allocation, or to just what is needed when that is larger: an empty buffer
// gets room for one record, then two, then four. The record must not lie in the buffer itself,
// since dlrealloc may move the array before the copy is made.
int32_t put_record(const code_instruction &record) {
    dynamic_buffer &b = instruction_buffer;
    if (b.allocated - b.length < sizeof record) {
        size_t size = b.allocated * 2 > b.length + sizeof record ? b.allocated * 2 : b.length + sizeof record;
        char *grown = static_cast<char *>(dlrealloc(b.data, size));
        if (!grown) Vesk_fatal("Out of memory in peep.\n");
        b.data = grown;
        b.allocated = size;
    }
    memcpy(b.data + b.length, &record, sizeof record);
    b.length += sizeof record;
    return records_held() - 1;
}

int32_t emit_record(int32_t opcode, int32_t arg, int32_t arg_2, int32_t line, vesk_string *file) {
    add_file_ref(file);
    return put_record({uint16_t(opcode), line, file, arg, arg_2});
}
} // namespace

extern "C" {

// Forgets the array without freeing it: peephole_pass has taken the pointer over by then, and
// free_instruction_buffer has already freed it.
void reset_instruction_buffer(void) {
    instruction_buffer = {};
    instruction_count = 0;
}

int32_t emit_instruction0(int32_t opcode, int32_t line, vesk_string *file) {
    return emit_record(opcode, 0, 0, line, file);
}

int32_t emit_instruction1(int32_t opcode, int32_t arg, int32_t line, vesk_string *file) {
    return emit_record(opcode, arg, 0, line, file);
}

int32_t emit_instruction2(int32_t opcode, int32_t arg, int32_t arg_2, int32_t line, vesk_string *file) {
    return emit_record(opcode, arg, arg_2, line, file);
}

void set_instruction_arg(int32_t position, int32_t value) { records()[position].arg = value; }

void insert_instructions(int32_t position, const instruction_fields *fields, int n) {
    int32_t end = records_held();
    // Empty records make the room first. put_record may move the array, so records() is read only
    // afterwards.
    for (int i = 0; i < n; i++) put_record({});
    code_instruction *r = records();
    // With 5 records, position 2 and n 2, records 2 to 4 move to 4 to 6 and the new ones fill 2
    // and 3.
    memmove(r + position + n, r + position, size_t(end - position) * sizeof *r);
    for (int i = 0; i < n; i++) {
        // From the second one on, this is the record just inserted, which passes the same line and
        // file along.
        const code_instruction &before = r[position - 1];
        add_file_ref(before.file);
        r[position + i] = {uint16_t(fields[i].opcode), before.line, before.file, fields[i].arg, fields[i].arg_2};
    }
}

int32_t append_instruction(const code_instruction *record) {
    instruction_count++;
    return put_record(*record);
}

void free_instruction_buffer(void) {
    for (int32_t i = 0; i < records_held(); i++) release_file(records()[i].file);
    if (instruction_buffer.data) dlfree(instruction_buffer.data);
    reset_instruction_buffer();
}

void queue_instruction(int32_t opcode, int32_t arg, int32_t arg_2, int32_t line, vesk_string *file) {
    if (queue_fill >= REINSERTION_QUEUE_SIZE) Vesk_fatal("Re-insertion queue overflow.\n");
    add_file_ref(file);
    reinsertion_queue[queue_fill++] = {uint16_t(opcode), line, file, arg, arg_2};
}

int feed_next_instruction(void) {
    // Queued records go first, since they stand for code that comes before the next input record.
    if (queue_fill) {
        append_instruction(&reinsertion_queue[--queue_fill]);
        return 1;
    }
    if (pass_input.next >= pass_input.count) return 0;
    append_instruction(&pass_input.records[pass_input.next++]);
    return 1;
}

// Counts back from the end of the array, so the counted records must be the last ones in it.
code_instruction *newest_instruction(int32_t n) {
    if (n < 0 || n >= instruction_count) return nullptr;
    return &records()[records_held() - 1 - n];
}

int32_t newest_opcode(int32_t n) {
    code_instruction *r = newest_instruction(n);
    return r ? r->opcode : -1;
}

// An argument may itself be -1; only newest_opcode tells a missing record apart, as stored opcodes
// are unsigned.
int32_t newest_arg(int32_t n) {
    code_instruction *r = newest_instruction(n);
    return r ? r->arg : -1;
}

int32_t newest_arg_2(int32_t n) {
    code_instruction *r = newest_instruction(n);
    return r ? r->arg_2 : -1;
}

void drop_newest_instructions(int32_t n) {
    if (n > instruction_count) n = instruction_count;
    // The files are released before the length shrinks, because newest_instruction finds records
    // from the current end.
    for (int32_t i = 0; i < n; i++) release_file(newest_instruction(i)->file);
    instruction_count -= n;
    instruction_buffer.length -= size_t(n) * sizeof(code_instruction);
}

int apply_peephole_rewrite(int n_remove, int n_insert, ...) {
    if (n_insert < 0 || n_insert + queue_fill > REINSERTION_QUEUE_SIZE) return 0;
    instruction_fields inserts[REINSERTION_QUEUE_SIZE];
    va_list groups;
    va_start(groups, n_insert);
    // The groups come last record first.
    int given = 0;
    for (int length; given < n_insert && (length = va_arg(groups, int)) != 0; given++) {
        // With n_insert 3, the first group read goes to inserts[2] and the last to inserts[0],
        // which gives program order.
        instruction_fields &f = inserts[n_insert - 1 - given];
        f.opcode = va_arg(groups, int32_t);
        f.arg = length >= 2 ? va_arg(groups, int32_t) : 0;
        f.arg_2 = length >= 3 ? va_arg(groups, int32_t) : 0;
    }
    va_end(groups);
    if (given != n_insert) debug_fatal("apply_peephole_rewrite: %d groups for %d records.\n", given, n_insert);
    return replace_newest_instructions(n_remove, n_insert, inserts);
}

int replace_newest_instructions(int n_remove, int n_insert, const instruction_fields *inserts) {
    if (n_insert + queue_fill > REINSERTION_QUEUE_SIZE) return 0;
    code_instruction *newest = newest_instruction(0);
    int32_t line = newest ? newest->line : 0;
    vesk_string *file = newest ? newest->file : nullptr;
    // Dropping the records may release the last other reference to the file, so one is held until
    // each queued record has taken its own.
    add_file_ref(file);
    drop_newest_instructions(n_remove);
    // The queue is last in, first out: the last record goes on first.
    for (int i = n_insert - 1; i >= 0; i--)
        queue_instruction(inserts[i].opcode, inserts[i].arg, inserts[i].arg_2, line, file);
    release_file(file);
    return 1;
}
}
