// Label resolution works on tables indexed by label number, sized by the
// largest label of the buffer. Places that must receive a label's address
// (jump displacements, label words of the instructions that have one, the
// words of switch jump tables and "pointer" words) are collected in a list
// and written once every label is placed.
#include "codegen/assembler.h"

#include "base/fatal.h"
#include "base/heap.h"
#include "codegen/byte_code.h"
#include "codegen/code_amd64.h"
#include "codegen/code_generator.h"
#include "compiler/finish_function.h"
#include "codegen/instruction_buffer.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "codegen/peephole.h"
#include "program/builtin_constants.h"
#include "program/line_numbers.h"
#include "program/program.h"
#include "program/program_interning.h"
#include "runtime/opcodes.h"
#include "runtime/options.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"
#include "strings/stralloc.h"

namespace {

code_instruction *records() { return reinterpret_cast<code_instruction *>(instruction_buffer.data); }
int32_t records_held() { return int32_t(instruction_buffer.length / sizeof(code_instruction)); }

uint32_t flags_of(int32_t code) {
    if (code < FIRST_OPCODE_TABLE_CODE || code >= FIRST_OPCODE_TABLE_CODE + int32_t(OPCODE_TABLE_SIZE)) return 0;
    return opcode_table[code - FIRST_OPCODE_TABLE_CODE].flags;
}

bool takes_label(int32_t code) { return flags_of(code) & INSTR_HAS_LABEL; }

bool is_switch(int32_t code) {
    const instruction_info *row = instruction_info_of(code);
    return row && (row->args[0] == ARG_CASES || row->args[1] == ARG_CASES);
}

void *checked_alloc(size_t n) {
    void *p = dlmalloc(n ? n : 1);
    if (!p) Vesk_fatal("Out of memory.\n");
    return p;
}

struct label_tables {
    int32_t count;
    int32_t *position; // record index while optimising, code offset while emitting; -1 not placed
    int32_t *alias;    // the first label of a run of adjacent labels; -1
    int32_t *uses;
};

// What the peephole rules ask of the function being compiled.
int current_lexical_scope() {
    local_scope_chain *chain = parser_scopes();
    return chain && chain->current ? chain->current->lexical_scope : 0;
}

int constant_is_builtin(int32_t constant, const char *name) {
    program *p = Vesk_compiler->new_program;
    if (constant < 0 || constant >= p->num_constants) return 0;
    svalue *builtin = simple_mapping_string_lookup(get_builtin_constants(), name);
    return builtin && is_identical(&p->constants[constant].sval, builtin);
}

const peephole_conditions compiler_conditions = {locals_hold_no_objects, current_lexical_scope, constant_is_builtin};

// The "function start" records of a function's stored byte code carry, as
// their argument, whether its locals hold no references (1) or may (0): the
// condition of its tail calls, which a decoder of the byte code cannot find
// from the records alone.
void note_locals_in_function_starts() {
    int32_t hold_none = locals_hold_no_objects();
    code_instruction *r = records();
    for (int32_t i = 0, n = records_held(); i < n; i++)
        if (r[i].opcode == F_START_FUNCTION) r[i].arg = hold_none;
}

// Threads every jump through the branches it lands on and turns labels no
// jump uses into "nop": whether any label was removed.
bool thread_jumps(label_tables *t) {
    code_instruction *r = records();
    int32_t n = records_held();
    for (int32_t i = 0; i < t->count; i++) t->position[i] = t->alias[i] = -1, t->uses[i] = 0;
    for (int32_t i = 0; i < n; i++) {
        if (r[i].opcode != F_LABEL || r[i].arg < 0) continue;
        int32_t first = r[i].arg;
        for (int32_t j = i; j < n && r[j].opcode == F_LABEL && r[j].arg >= 0; j++) {
            t->position[r[j].arg] = j;
            t->alias[r[j].arg] = first;
        }
    }
    for (int32_t i = 0; i < n; i++) {
        if (!takes_label(r[i].opcode)) continue;
        if (r[i].arg >= 0 && r[i].arg < t->count && t->alias[r[i].arg] >= 0) r[i].arg = t->alias[r[i].arg];
        // A cycle of branches cannot be longer than the buffer.
        int32_t steps = 0;
        for (; steps <= n; steps++) {
            int32_t label = r[i].arg;
            if (label < 0 || label >= t->count || t->position[label] < 0) break;
            int32_t k = t->position[label];
            while (k < n && (r[k].opcode == F_LABEL || r[k].opcode == F_NOP)) k++;
            if (k >= n) {
                t->uses[label]++;
                break;
            }
            const code_instruction &target = r[k];
            int32_t op = r[i].opcode;
            if (target.opcode == F_BRANCH) {
                if (target.arg == label) {
                    t->uses[label]++;
                    break;
                }
                r[i].arg = target.arg;
                continue;
            }
            if (op == F_BRANCH && (target.opcode == F_RETURN_LOCAL || target.opcode == F_RETURN_1 ||
                                   target.opcode == F_RETURN_0 || target.opcode == F_RETURN)) {
                vesk_string *old = r[i].file;
                r[i] = target;
                if (r[i].file) add_ref(r[i].file);
                if (old) free_string(old);
                break;
            }
            if (op == F_LAND && target.opcode == F_BRANCH_WHEN_ZERO) {
                r[i].opcode = F_BRANCH_WHEN_ZERO;
                r[i].arg = target.arg;
                continue;
            }
            if ((op == F_LAND && target.opcode == F_LAND) || (op == F_LOR && target.opcode == F_LOR)) {
                r[i].arg = target.arg;
                continue;
            }
            if (op == F_LOR && target.opcode == F_BRANCH_WHEN_NON_ZERO) {
                r[i].opcode = F_BRANCH_WHEN_NON_ZERO;
                r[i].arg = target.arg;
                continue;
            }
            if (op == F_LOR && target.opcode == F_RETURN) {
                r[i].opcode = F_RETURN_IF_TRUE;
                r[i].arg = 0;
                break;
            }
            t->uses[label]++;
            break;
        }
        // A branch that threads into itself (a cycle) keeps its label.
        if (steps > n && r[i].arg >= 0 && r[i].arg < t->count) t->uses[r[i].arg]++;
    }
    bool removed = false;
    for (int32_t i = 0; i < n; i++)
        if (r[i].opcode == F_LABEL && r[i].arg >= 0 && !t->uses[r[i].arg]) {
            r[i].opcode = F_NOP;
            removed = true;
        }
    return removed;
}

// A place that receives a label's address.
struct label_use {
    int32_t label;
    int32_t offset;
    bool displacement; // a jump's displacement, else a self-relative word
};

struct use_list {
    label_use *uses;
    int32_t count, capacity;
};

void add_use(use_list *l, int32_t label, int32_t offset, bool displacement) {
    if (l->count == l->capacity) {
        l->capacity = l->capacity ? 2 * l->capacity : 16;
        label_use *grown = static_cast<label_use *>(dlrealloc(l->uses, sizeof(label_use) * size_t(l->capacity)));
        if (!grown) Vesk_fatal("Out of memory.\n");
        l->uses = grown;
    }
    l->uses[l->count++] = {label, offset, displacement};
}

bool placed(const label_tables *t, int32_t label) {
    return label >= 0 && label < t->count && t->position[label] >= 0;
}

int32_t code_size() { return int32_t(Vesk_compiler->new_program->num_program); }

void emit_word(uint32_t w) {
    for (int i = 0; i < 4; i++) add_program_byte(uint8_t(w >> (8 * i)));
}

// Whether the next record makes a position store after a label useless.
bool no_code_follows(const code_instruction *r, int32_t i, int32_t n) {
    if (i + 1 >= n) return true;
    int32_t next = r[i + 1].opcode;
    return next == F_ENTRY || next == F_LABEL || next == F_DATA || next == F_BYTE;
}

void emit_records(label_tables *t, use_list *uses, bool lines) {
    code_instruction *r = records();
    int32_t n = records_held();
    int32_t table = -1, table_words = 0, table_next = 0;
    for (int32_t i = 0; i < n; i++) {
        const code_instruction &rec = r[i];
        if (lines && rec.file) record_line_number(rec.line, rec.file);
        int32_t op = rec.opcode;
        switch (op) {
        case F_ENTRY: Vesk_fatal("F_ENTRY is supposed to be gone here.\n");
        case F_NOP: case F_START_FUNCTION: case F_NOTREACHED: continue;
        case F_ALIGN:
            if (table_words) continue; // the switch aligned its own table
            store_stack_tops();
            while (rec.arg > 0 && code_size() % rec.arg) add_program_byte(0);
            continue;
        case F_LABEL:
            if (rec.arg < 0) continue;
            store_stack_tops();
            reset_register_cache();
            t->position[rec.arg] = code_size();
            if (!no_code_follows(r, i, n)) emit_update_pc();
            continue;
        case F_DATA: store_stack_tops(); emit_word(uint32_t(rec.arg)); continue;
        case F_BYTE: store_stack_tops(); add_program_byte(uint8_t(rec.arg)); continue;
        case catch_return: emit_opcode(F_RETURN); continue;
        case F_POINTER:
            if (table_words) {
                add_use(uses, rec.arg, table + 4 * table_next, false);
                if (++table_next == table_words) table_words = 0;
            } else {
                store_stack_tops();
                add_use(uses, rec.arg, code_size(), false);
                emit_word(0);
            }
            continue;
        }
        uint32_t flags = flags_of(op) & INSTR_CLASS_MASK;
        if (is_switch(op)) {
            table = (flags & INSTR_HAS_ARG2) ? emit_switch_opcode_with_2_args(op, rec.arg, rec.arg_2)
                                             : emit_switch_opcode_with_arg(op, rec.arg);
            int32_t cases = (flags & INSTR_HAS_ARG2) ? rec.arg_2 : rec.arg;
            table_words = 2 * Vesk_compiler->new_program->constants[cases].sval.u.array->size + 1;
            table_next = 0;
            continue;
        }
        switch (flags) {
        case 0: case INSTR_RETURNS_ADDRESS: emit_opcode(op); break;
        case INSTR_HAS_ARG: case INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS: emit_opcode_with_arg(op, rec.arg); break;
        case INSTR_HAS_ARG | INSTR_HAS_ARG2: case INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_RETURNS_ADDRESS:
            emit_opcode_with_2_args(op, rec.arg, rec.arg_2);
            break;
        case INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS: {
            int32_t at = emit_jump_opcode(op, placed(t, rec.arg));
            if (at >= 0)
                add_use(uses, rec.arg, at, true);
            else
                add_use(uses, rec.arg, emit_label_opcode(op), false);
            break;
        }
        case INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL:
        case INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL: {
            if (i + 1 >= n || r[i + 1].opcode != F_POINTER)
                Vesk_fatal("Instruction %d lacks its label.\n", int(op));
            int32_t label = r[++i].arg;
            bool two = flags & INSTR_HAS_ARG2;
            int32_t at = two ? emit_jump_opcode_with_2_args(op, rec.arg, rec.arg_2, placed(t, label))
                             : emit_jump_opcode_with_arg(op, rec.arg, placed(t, label));
            if (at >= 0)
                add_use(uses, label, at, true);
            else if (!two)
                add_use(uses, label, emit_label_opcode_with_arg(op, rec.arg), false);
            else
                add_use(uses, label, emit_label_opcode_with_2_args(op, rec.arg, rec.arg_2), false);
            break;
        }
        }
    }
}

// The label tables for the buffer's records, which they are sized by; every
// "entry" record becomes "nop" on the way.
label_tables make_label_tables() {
    code_instruction *r = records();
    int32_t n = records_held();
    int32_t largest = -1;
    for (int32_t i = 0; i < n; i++) {
        if ((r[i].opcode == F_LABEL || takes_label(r[i].opcode)) && r[i].arg > largest) largest = r[i].arg;
        if (r[i].opcode == F_ENTRY) r[i].opcode = F_NOP;
    }
    label_tables t;
    t.count = largest + 1;
    t.position = static_cast<int32_t *>(checked_alloc(3 * sizeof(int32_t) * size_t(t.count)));
    t.alias = t.position + t.count;
    t.uses = t.alias + t.count;
    return t;
}

// Threading before every pass, so that the rules see threaded jumps; the
// loop ends when a pass changes nothing, or, after the first round, when
// threading removed no label.
void optimise(label_tables *t, const peephole_conditions *conditions) {
    const peephole_conditions *saved = peephole_hooks;
    peephole_hooks = conditions;
    for (bool first = true;; first = false) {
        bool removed = thread_jumps(t);
        if (!first && !removed) break;
        if (!peephole_pass()) break;
    }
    peephole_hooks = saved;
}

// Emits the records after the byte-code word; the code offset of the first
// instruction. Frees the tables and the instruction buffer.
int32_t emit_function(label_tables *t, uint32_t bytecode_word, bool lines) {
    for (int32_t i = 0; i < t->count; i++) t->position[i] = -1;
    emit_word(bytecode_word);
    int32_t entry = code_size();
    reset_register_cache();
    use_list uses = {nullptr, 0, 0};
    set_out_of_line_slow_paths(1);
    emit_records(t, &uses, lines);
    store_stack_tops();
    set_out_of_line_slow_paths(0);
    for (int32_t i = 0; i < uses.count; i++) {
        const label_use &u = uses.uses[i];
        if (!placed(t, u.label)) Vesk_fatal("Label %d is used but not placed.\n", int(u.label));
        if (u.displacement)
            write_jump_target(u.offset, t->position[u.label]);
        else
            write_label_word(u.offset, t->position[u.label]);
    }
    dlfree(uses.uses);
    dlfree(t->position);
    free_instruction_buffer();
    return entry;
}
} // namespace

extern "C" {

int32_t assemble_instructions(int store_bytecode) {
    if (store_bytecode) note_locals_in_function_starts();
    vesk_string *bytecode = store_bytecode ? portable_bytecode(records(), records_held()) : nullptr;
    label_tables t = make_label_tables();
    if (!(debug_options & DEBUG_NO_PEEPHOLE)) optimise(&t, &compiler_conditions);
    uint32_t word = bytecode ? uint32_t(intern_program_string(bytecode)) : 0;
    if (bytecode) free_string(bytecode);
    return emit_function(&t, word, store_bytecode);
}

int32_t assemble_optimised_instructions(int32_t bytecode_string) {
    label_tables t = make_label_tables();
    return emit_function(&t, uint32_t(bytecode_string), true);
}

void optimise_instructions(const peephole_conditions *conditions) {
    label_tables t = make_label_tables();
    optimise(&t, conditions);
    dlfree(t.position);
}
}
