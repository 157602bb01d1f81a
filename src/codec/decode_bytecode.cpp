// Turning a function's portable byte code back into native code. The
// triplets are checked before any of them reaches the assembler, so that no
// input can make it emit code that was not generated here: every code must
// be one the code generator itself emits, every argument must lie within
// what its kind indexes (the program's strings, constants, references,
// inherits and lfuns, the frame's locals), every label that is used must be
// placed, and every instruction that names its label in a following
// "pointer" record must have it, and every path must keep the stacks in
// order (decode_stack_check.cpp). What can only be checked against the
// finished program (constants read after the code, storage offsets) is
// recorded in the decode state and checked by the program reader.
#include "base/heap.h"
#include "codegen/assembler.h"
#include "codegen/instruction_buffer.h"
#include "codegen/peephole.h"
#include "program/builtin_constants.h"
#include "codec/decode_internal.h"
#include "program/lfuns.h"
#include "program/program.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "runtime/options.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"
#include "strings/stralloc.h"

namespace {

// Labels are numbered per function; a larger number is refused, so that
// the assembler's label tables stay small.
constexpr int32_t MAX_LABEL = 1 << 16;
// The largest alignment a function's code may ask for.
constexpr int32_t MAX_ALIGNMENT = 64;


bool has_routine(int32_t code) {
    return code >= FIRST_OPCODE_TABLE_CODE && code < FIRST_OPCODE_TABLE_CODE + int32_t(OPCODE_TABLE_SIZE) &&
           opcode_table[code - FIRST_OPCODE_TABLE_CODE].routine;
}

// The codes without a routine that the code generator emits and the
// assembler knows.
bool is_known_pseudo_code(int32_t code) {
    switch (code) {
    case F_ENTRY: case F_NOP: case F_START_FUNCTION: case F_NOTREACHED: case F_ALIGN: case F_LABEL:
    case F_POINTER:
        return true;
    }
    return false;
}

struct bytecode_check {
    decode_state *s;
    const program *p;
    int32_t locals; // of the frame the function sets up
    char *placed;   // per label
    char *used;
};

void bad_code(bytecode_check *c, const char *fmt, int32_t a, int32_t b) {
    decode_error(c->s, nullptr, fmt, int(a), int(b));
}

void check_range(bytecode_check *c, int32_t code, int32_t value, int32_t low, int32_t limit) {
    if (value < low || value >= limit)
        bad_code(c, "Bad argument %d of byte code instruction %d.\n", value, code);
}

void use_label(bytecode_check *c, int32_t code, int32_t label) {
    check_range(c, code, label, 0, MAX_LABEL);
    c->used[label] = 1;
}

void check_argument(bytecode_check *c, int32_t code, instruction_arg_kind kind, int32_t value) {
    const program *p = c->p;
    const decode_state *s = c->s;
    switch (kind) {
    case ARG_CONSTANT: check_range(c, code, value, 0, p->num_constants); return;
    case ARG_STRING: check_range(c, code, value, 0, p->num_strings); return;
    case ARG_LFUN: check_range(c, code, value, 0, NUM_LFUN_ROWS); return;
    case ARG_IDENTIFIER: check_range(c, code, value, 0, s->reading->expected_references); return;
    case ARG_IDENTIFIER_OR_NONE: check_range(c, code, value, -1, s->reading->expected_references); return;
    case ARG_INHERIT: check_range(c, code, value, 0, s->reading->expected_inherits); return;
    case ARG_INHERIT_OR_NONE: check_range(c, code, value, -1, s->reading->expected_inherits); return;
    case ARG_LOCAL:
        // A lexical local lies in an enclosing function's frame, whose size
        // only the routine knows. The mark of the prologue stands just past
        // the last local.
        if (code == F_LEXICAL_LOCAL || code == F_LEXICAL_LOCAL_LVALUE)
            check_range(c, code, value, 0, UINT16_MAX);
        else
            check_range(c, code, value, 0, c->locals + (code == F_MARK_AT));
        return;
    case ARG_LABEL: use_label(c, code, value); return;
    case ARG_CASES:
        check_range(c, code, value, 0, p->num_constants);
        return;
    case ARG_STORAGE_OFFSET: return; // checked with the type tag, by note_slot
    case ARG_COUNT: case ARG_DEPTH: case ARG_LEVELS:
        check_range(c, code, value, 0, INT32_MAX);
        return;
    default: return;
    }
}

// The number of "pointer" records from i on: a switch's jump table.
int32_t pointers_from(const bytecode_triplet *records, ptrdiff_t i, ptrdiff_t n) {
    int32_t count = 0;
    for (; i < n; i++) {
        const bytecode_triplet &t = records[i];
        if (t.code == F_POINTER) {
            count++;
        } else if (t.code != F_ALIGN && t.code != F_FILENAME && t.code != F_LINE) {
            break;
        }
    }
    return count;
}

void note_use(code_use **uses, int32_t *count, int32_t *room, int32_t what, int32_t kind) {
    if (*count == *room) {
        *room = *room ? 2 * *room : 8;
        void *grown = dlrealloc(*uses, sizeof(code_use) * size_t(*room));
        if (!grown) Vesk_error("Out of memory.\n");
        *uses = static_cast<code_use *>(grown);
    }
    (*uses)[(*count)++] = {what, kind};
}

void note_switch_table(decode_state *s, int32_t constant, int32_t cases) {
    program_reading *r = s->reading;
    note_use(&r->switches, &r->num_switches, &r->switch_room, constant, cases);
}

// The constant operand of an instruction that calls it as a built-in, whose
// routine takes it for a native function unchecked.
void note_builtin_call(bytecode_check *c, const bytecode_triplet &t) {
    int32_t constant;
    switch (t.code) {
    case F_CALL_BUILTIN: case F_CALL_BUILTIN_AND_POP: case F_CALL_BUILTIN_AND_RETURN: case F_MARK_CALL_BUILTIN:
    case F_MARK_CALL_BUILTIN_AND_POP: case F_MARK_CALL_BUILTIN_AND_RETURN: case F_CALL_BUILTIN1:
    case F_CALL_BUILTIN_N: case F_CALL_BUILTIN1_AND_POP: case F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN:
    case F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN_POP:
        constant = t.arg;
        break;
    case F_TYPED_MEMBER_UPDATE: case F_TYPED_MEMBER_UPDATE_AND_POP: constant = t.arg_2; break;
    default: return;
    }
    program_reading *r = c->s->reading;
    note_use(&r->builtins, &r->num_builtins, &r->builtin_room, constant, t.code);
}

// A slot of the storage that an instruction reads or writes directly: a
// full value, or a typed one when the instruction carries the type tag.
void note_slot(bytecode_check *c, const bytecode_triplet &t) {
    const instruction_info *row = t.row;
    if (row->args[0] != ARG_STORAGE_OFFSET) return;
    program_reading *r = c->s->reading;
    int32_t kind = row->args[1] == ARG_TYPE_TAG ? t.arg_2 : VESK_T_MIXED;
    note_use(&r->slots, &r->num_slots, &r->slot_room, t.arg, kind);
}

// A variable of an enclosing program, the second argument levels out. The
// program there is known only when the code runs: its routine checks the
// identifier against it.
void check_external(bytecode_check *c, const bytecode_triplet &t) {
    check_range(c, t.code, t.arg_2, 1, UINT16_MAX);
    check_range(c, t.code, t.arg, t.code == F_EXTERNAL_LVALUE ? 0 : -1, INT32_MAX);
}

void check_triplet(bytecode_check *c, const bytecode_triplet *records, ptrdiff_t i, ptrdiff_t n) {
    const bytecode_triplet &t = records[i];
    if (t.code == catch_return) return;
    const instruction_info *row = t.row;
    if (!row || !(has_routine(t.code) || is_known_pseudo_code(t.code)))
        bad_code(c, "Unknown instruction %d in byte code (%d).\n", t.code, int32_t(i));
    uint32_t flags = row->flags;
    switch (t.code) {
    case F_LABEL:
        if (t.arg >= 0) {
            check_range(c, t.code, t.arg, 0, MAX_LABEL);
            c->placed[t.arg] = 1;
        }
        return;
    case F_POINTER: use_label(c, t.code, t.arg); return;
    case F_ALIGN: check_range(c, t.code, t.arg, 1, MAX_ALIGNMENT + 1); return;
    case F_START_FUNCTION: check_range(c, t.code, t.arg, 0, 2); return;
    case F_INIT_FRAME:
        check_range(c, t.code, t.arg, 0, INT32_MAX);
        check_range(c, t.code, t.arg_2, t.arg, UINT16_MAX);
        return;
    case F_EXTERNAL: case F_MARK_AND_EXTERNAL: case F_EXTERNAL_LVALUE: check_external(c, t); return;
    }
    if (flags & INSTR_HAS_ARG) check_argument(c, t.code, row->args[0], t.arg);
    if (flags & INSTR_HAS_ARG) note_slot(c, t);
    if (flags & INSTR_HAS_ARG2) check_argument(c, t.code, row->args[1], t.arg_2);
    note_builtin_call(c, t);
    if (flags & INSTR_POINTER_LABEL) {
        ptrdiff_t next = i + 1;
        if (next >= n || records[next].code != F_POINTER)
            bad_code(c, "Instruction %d lacks its label in byte code (%d).\n", t.code, int32_t(i));
    }
    for (int a = 0; a < 2; a++) {
        bool present = a == 0 ? (flags & INSTR_HAS_ARG) : (flags & INSTR_HAS_ARG2);
        if (!present || row->args[a] != ARG_CASES) continue;
        int32_t pointers = pointers_from(records, i + 1, n);
        if (pointers % 2 != 1)
            bad_code(c, "Bad jump table of %d entries for byte code instruction %d.\n", pointers, t.code);
        note_switch_table(c->s, a == 0 ? t.arg : t.arg_2, (pointers - 1) / 2);
    }
}

// The assembler sizes a jump table by its case constant, which is read
// only after the code: until then the slot holds an array of as many zeros.
void prepare_switch_constants(decode_state *s) {
    program_reading *r = s->reading;
    program *p = Vesk_compiler->new_program;
    for (int32_t i = 0; i < r->num_switches; i++) {
        const code_use &t = r->switches[i];
        svalue *slot = &p->constants[t.what].sval;
        if (slot->type == T_INT && !r->constant_read[t.what]) {
            *slot = {T_ARRAY, 0, {.array = allocate_array(t.kind)}};
            continue;
        }
        if (slot->type != T_ARRAY || slot->u.array->size != t.kind)
            decode_error(s, nullptr, "Bad case constant %d for a jump table of %d cases.\n", int(t.what),
                         int(t.kind));
    }
}

void free_marks(void *arg) { dlfree(arg); }

const program *conditions_program;
bool conditions_locals_hold_no_objects;

int constant_is_builtin(int32_t constant, const char *name) {
    const program *p = conditions_program;
    if (constant < 0 || constant >= p->num_constants) return 0;
    svalue *builtin = simple_mapping_string_lookup(get_builtin_constants(), name);
    return builtin && is_identical(&p->constants[constant].sval, builtin);
}

int stored_locals_hold_no_objects() {
    return conditions_locals_hold_no_objects && !(debug_options & DEBUG_NO_TAIL_RECURSION);
}

const peephole_conditions decoded_conditions = {stored_locals_hold_no_objects, nullptr, constant_is_builtin};
} // namespace

const peephole_conditions *decoded_function_conditions(const program *p, const bytecode_triplet *records,
                                                      ptrdiff_t n) {
    conditions_program = p;
    conditions_locals_hold_no_objects = false;
    for (ptrdiff_t i = 0; i < n; i++)
        if (records[i].code == F_START_FUNCTION) conditions_locals_hold_no_objects = records[i].arg == 1;
    return &decoded_conditions;
}

void check_code_uses(decode_state *s, const program *p) {
    program_reading *r = s->reading;
    for (int32_t i = 0; i < r->num_switches; i++) {
        const code_use &t = r->switches[i];
        const svalue *v = &p->constants[t.what].sval;
        if (v->type != T_ARRAY || v->u.array->size != t.kind)
            decode_error(s, nullptr, "Bad case constant %d for a jump table of %d cases.\n", int(t.what),
                         int(t.kind));
    }
    for (int32_t i = 0; i < r->num_slots; i++) {
        const code_use &u = r->slots[i];
        bool found = false;
        for (int j = 0; j < p->num_identifiers && !found; j++) {
            const identifier *id = &p->identifiers[j];
            found = (id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) == IDENTIFIER_VARIABLE &&
                    id->func.offset == u.what && id->run_time_type == u.kind;
        }
        if (!found)
            decode_error(s, nullptr, "Byte code uses storage at %d that holds no variable of type %d.\n",
                         int(u.what), int(u.kind));
    }
    for (int32_t i = 0; i < r->num_builtins; i++) {
        const code_use &u = r->builtins[i];
        const svalue *v = &p->constants[u.what].sval;
        if (v->type != T_FUNCTION || v->subtype != SUBTYPE_CALLABLE)
            decode_error(s, nullptr, "Byte code instruction %d calls constant %d, which is not a native function.\n",
                         int(u.kind), int(u.what));
    }
}

namespace {
// The program's string string_number, checked to be in range.
vesk_string *bytecode_string(decode_state *s, int64_t string_number) {
    program *p = Vesk_compiler->new_program;
    if (string_number < 0 || string_number >= p->num_strings)
        decode_error(s, nullptr, "Bad bytecode string number: %d (expected 0 - %d).\n", int(string_number),
                     int(p->num_strings) - 1);
    return p->strings[string_number];
}

// Checks the n records and puts them in the instruction buffer, ready for
// the assembler; on a throw the buffer is freed.
void take_records(decode_state *s, const bytecode_triplet *records, ptrdiff_t n, onerror_entry *buffer) {
    program *p = Vesk_compiler->new_program;
    bytecode_check c = {s, p, 0, nullptr, nullptr};
    // The label marks cover the largest label the records name.
    int32_t labels = 1;
    for (ptrdiff_t i = 0; i < n; i++) {
        const bytecode_triplet &t = records[i];
        if (t.code == F_INIT_FRAME && t.arg_2 > c.locals) c.locals = t.arg_2;
        bool names_label = t.code == F_LABEL || (t.row && (t.row->flags & INSTR_HAS_LABEL));
        if (names_label && t.arg >= labels && t.arg < MAX_LABEL) labels = t.arg + 1;
    }
    c.placed = static_cast<char *>(dlcalloc(2 * size_t(labels), 1));
    if (!c.placed) Vesk_error("Out of memory.\n");
    c.used = c.placed + labels;
    onerror_entry marks;
    set_onerror(&marks, free_marks, c.placed);
    vesk_string *file = nullptr;
    bool have_file = false;
    int32_t line = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
        const bytecode_triplet &t = records[i];
        if (t.code == F_FILENAME) {
            // -1 stands for records the compiler made without a file.
            if (t.arg < -1 || t.arg >= p->num_strings)
                decode_error(s, nullptr, "Bad filename directive number: %d (expected 0 - %d).\n", int(t.arg),
                             int(p->num_strings) - 1);
            file = t.arg < 0 ? nullptr : p->strings[t.arg];
            have_file = true;
        } else if (t.code == F_LINE) {
            line = t.arg;
        } else {
            if (!have_file) decode_error(s, nullptr, "Missing filename directive in byte code.\n");
            if (file && !line) decode_error(s, nullptr, "Missing line directive in byte code.\n");
            check_triplet(&c, records, i, n);
        }
    }
    for (int32_t label = 0; label < labels; label++)
        if (c.used[label] && !c.placed[label])
            decode_error(s, nullptr, "Label %d is used but not placed in byte code.\n", int(label));
    unset_onerror(&marks);
    dlfree(c.placed);
    check_stack_effects(s, records, n, labels);

    // Checked: now the records go to the instruction buffer.
    reset_instruction_buffer();
    set_onerror(buffer, [](void *) { free_instruction_buffer(); }, nullptr);
    emit_bytecode_records(p, records, n);
    prepare_switch_constants(s);
}

void free_records(void *records) { dlfree(records); }

bytecode_triplet *allocate_records(size_t n) {
    // One record more, so that no count asks for zero bytes.
    void *block = dlmalloc(sizeof(bytecode_triplet) * (n + 1));
    if (!block) Vesk_error("Out of memory.\n");
    return static_cast<bytecode_triplet *>(block);
}
} // namespace

bytecode_triplet make_bytecode_triplet(int32_t code, int32_t arg, int32_t arg_2) {
    return {code, arg, arg_2, instruction_info_of(code)};
}

bytecode_triplet *read_bytecode_triplets(const vesk_string *str) {
    ptrdiff_t n = str->len / 3;
    bytecode_triplet *records = allocate_records(size_t(n));
    if (str->size_shift == 1) {
        const p_wchar1 *t = STR1(str);
        for (ptrdiff_t i = 0; i < n; i++, t += 3) records[i] = make_bytecode_triplet(t[0], t[1], t[2]);
    } else {
        const p_wchar2 *t = STR2(str);
        for (ptrdiff_t i = 0; i < n; i++, t += 3) records[i] = make_bytecode_triplet(t[0], t[1], t[2]);
    }
    return records;
}

int32_t decode_bytecode(decode_state *s, int64_t string_number) {
    const vesk_string *bytecode = bytecode_string(s, string_number);
    if (bytecode->len % 3)
        decode_error(s, nullptr, "Bad bytecode string length: %td (expected multiple of 3).\n", bytecode->len);
    if (bytecode->size_shift == 0) {
        if (bytecode->len) decode_error(s, nullptr, "Missing filename directive in byte code.\n");
        decode_error(s, nullptr, "Function without byte code.\n");
    }
    ptrdiff_t n = bytecode->len / 3;
    bytecode_triplet *records = read_bytecode_triplets(bytecode);
    onerror_entry release;
    set_onerror(&release, free_records, records);
    onerror_entry buffer;
    take_records(s, records, n, &buffer);
    if (!(debug_options & DEBUG_NO_PEEPHOLE))
        optimise_instructions(decoded_function_conditions(Vesk_compiler->new_program, records, n));
    int32_t offset = assemble_optimised_instructions(int32_t(string_number));
    unset_onerror(&buffer);
    call_and_unset_onerror(&release);
    return offset;
}

namespace {
int32_t read_record_value(decode_state *s) {
    int64_t v = read_number(s);
    if (v < INT32_MIN || v > INT32_MAX) decode_error(s, nullptr, "Bad optimised byte code value: %ld.\n", long(v));
    return int32_t(v);
}

// Reads the optimised records of a function: their number of triplets, then
// three numbers each, into a new block that release frees; their number in
// *n.
bytecode_triplet *read_optimised_records(decode_state *s, onerror_entry *release, ptrdiff_t *n) {
    int64_t count = read_number(s);
    if (count < 0 || count > (s->length - s->position) / 3)
        decode_error(s, nullptr, "Bad number of optimised byte code records: %ld.\n", long(count));
    bytecode_triplet *records = allocate_records(size_t(count));
    set_onerror(release, free_records, records);
    for (int64_t i = 0; i < count; i++) {
        int32_t code = read_record_value(s);
        int32_t arg = read_record_value(s);
        int32_t arg_2 = read_record_value(s);
        records[i] = make_bytecode_triplet(code, arg, arg_2);
    }
    *n = ptrdiff_t(count);
    return records;
}
} // namespace

int32_t decode_optimised_bytecode(decode_state *s, int64_t string_number) {
    bytecode_string(s, string_number);
    onerror_entry release;
    ptrdiff_t n;
    bytecode_triplet *optimised = read_optimised_records(s, &release, &n);
    // Without the optimiser the function is assembled from its byte code,
    // as if it had been stored alone.
    if (debug_options & DEBUG_NO_PEEPHOLE) {
        call_and_unset_onerror(&release);
        return decode_bytecode(s, string_number);
    }
    onerror_entry buffer;
    take_records(s, optimised, n, &buffer);
    int32_t offset = assemble_optimised_instructions(int32_t(string_number));
    unset_onerror(&buffer);
    call_and_unset_onerror(&release);
    return offset;
}

void emit_bytecode_records(const program *p, const bytecode_triplet *records, ptrdiff_t n) {
    vesk_string *file = nullptr;
    int32_t line = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
        const bytecode_triplet &t = records[i];
        if (t.code == F_FILENAME)
            file = t.arg < 0 ? nullptr : p->strings[t.arg];
        else if (t.code == F_LINE)
            line = t.arg;
        else
            emit_instruction2(t.code, t.arg, t.arg_2, line, file);
    }
}
