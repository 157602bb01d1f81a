// Writing a whole program: its header fields and area sizes, its strings
// (among them the portable byte code of every function), its constants, and
// its identifier table walked in reference order, each inherit's entry just
// before the references it brought in.
#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "codec/decode_internal.h"
#include "codec/encode_internal.h"
#include "codec/serial_format.h"
#include "main/version.h"
#include "codegen/assembler.h"
#include "codegen/byte_code.h"
#include "codegen/instruction_buffer.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "codec/serial_codec.h"
#include "program/callable.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "strings/stralloc.h"

using namespace serial;

namespace encoder {
namespace {

void put_value(encode_state *s, svalue v, int flag = 0) { encode(s, &v, flag); }
void put_string_value(encode_state *s, vesk_string *str) { put_value(s, {T_STRING, 0, {.string = str}}); }
void put_zero(encode_state *s) { put_value(s, {T_INT, 0, {.integer = 0}}); }

// The name, type, file number and line of an identifier.
void put_common_fields(encode_state *s, const identifier *id) {
    put_string_value(s, id->name);
    put_value(s, {T_TYPE, 0, {.type = id->type}});
    put_number(s, id->filename_strno);
    put_number(s, id->linenumber);
}

// The number of the string that holds a compiled function's byte code: the
// word the assembler stores just before its code.
int64_t bytecode_string_number(const program *p, const identifier *id) {
    if (id->func.offset < 4) return -1;
    int32_t word;
    memcpy(&word, p->program + id->func.offset - 4, sizeof word);
    return word;
}

int32_t string_number_of(vesk_string *file, void *context) {
    const program *p = static_cast<const program *>(context);
    for (int i = 0; i < p->num_strings; i++)
        if (p->strings[i] == file) return i;
    debug_fatal("encode_value: a byte-code file name outside the program's strings.\n");
}

void release_records(void *) { free_instruction_buffer(); }

void free_triplets(void *triplets) { dlfree(triplets); }

// The records of a function's byte code as the assembler optimises them
// when the function is decoded (a new reference). The program's byte code
// was made by its compiler, so it is fed to the assembler as it stands.
vesk_string *optimised_records(const program *p, const vesk_string *bytecode) {
    ptrdiff_t count = bytecode->len / 3;
    bytecode_triplet *triplets = read_bytecode_triplets(bytecode);
    onerror_entry release;
    set_onerror(&release, free_triplets, triplets);
    reset_instruction_buffer();
    onerror_entry records;
    set_onerror(&records, release_records, nullptr);
    emit_bytecode_records(p, triplets, count);
    optimise_instructions(decoded_function_conditions(p, triplets, count));
    const code_instruction *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
    int32_t n = int32_t(instruction_buffer.length / sizeof(code_instruction));
    vesk_string *result = bytecode_of_records(r, n, string_number_of, const_cast<program *>(p));
    call_and_unset_onerror(&records);
    call_and_unset_onerror(&release);
    return result;
}

// The optimised records of a function with code: their number of triplets,
// then each triplet's three numbers.
void put_optimised_records(encode_state *s, const program *p, const identifier *id) {
    vesk_string *records = optimised_records(p, p->strings[bytecode_string_number(p, id)]);
    put_number(s, records->len / 3);
    for (ptrdiff_t i = 0; i < records->len; i++) put_number(s, int32_t(index_shared_string(records, i)));
    free_string(records);
}

// A reference into an inherit or a hidden one, written as the inherit and
// the reference of the inherited program that it repeats.
void put_raw_reference(encode_state *s, const program *p, int d) {
    const identifier_reference *ref = PTR_FROM_INT(p, d);
    const program *inherited = p->inherits[ref->inherit_offset].prog;
    int found = -1;
    for (int j = 0; j < inherited->num_identifier_references && found < 0; j++) {
        const identifier_reference *r = &inherited->identifier_references[j];
        if (r->inherit_offset == 0 && !(r->id_flags & ID_HIDDEN) && r->identifier_offset == ref->identifier_offset)
            found = j;
    }
    if (found < 0) Vesk_error("Failed to reverse explicit reference\n");
    put_number(s, ENTRY_RAW_REFERENCE);
    put_number(s, ref->id_flags);
    put_number(s, ref->inherit_offset);
    put_number(s, found);
    put_number(s, d);
}

// The flags of inherit k: those its references gained over the inherited
// program's, less those some reference lost.
int16_t inherit_flags(const program *p, const inherit *in) {
    uint16_t mask = uint16_t(~(ID_HIDDEN | ID_INHERITED)), set = 0;
    const program *inherited = in->prog;
    for (int j = 0; j < inherited->num_identifier_references; j++) {
        const identifier_reference *r = &p->identifier_references[in->identifier_ref_offset + j];
        uint16_t own = inherited->identifier_references[j].id_flags;
        if (r->inherit_offset == 0) {
            mask &= uint16_t(~ID_LOCAL);
        } else if (!(r->id_flags & ID_HIDDEN)) {
            set |= uint16_t(r->id_flags & ~own);
            mask &= uint16_t(r->id_flags | ((own & ID_PUBLIC) ? ID_PRIVATE : 0));
        }
    }
    return int16_t(set & mask);
}

void put_inherit(encode_state *s, const program *p, const inherit *in) {
    if (!in->name) Vesk_error("Cannot encode programs with unnamed inherits.\n");
    put_number(s, ENTRY_INHERIT);
    put_number(s, inherit_flags(p, in));
    put_number(s, in->identifier_ref_offset);
    put_string_value(s, in->name);
    put_value(s, {T_PROGRAM, 0, {.program = in->prog}}, 1);
    if (in->parent)
        put_value(s, {T_OBJECT, 0, {.object = in->parent}});
    else
        put_zero(s);
    put_number(s, in->parent_identifier);
    put_number(s, in->parent_offset);
    put_number(s, in->prog->num_identifier_references);
}

// The flags written for a definition: those of its reference, but a getter's
// or setter's are those of the variable it stands for, which the reader
// defines along with the function from the flags given.
int written_flags(const program *p, const identifier_reference *ref, const identifier *id) {
    bool setter;
    vesk_string *variable = getter_setter_variable(id->name, &setter);
    if (!variable) return ref->id_flags;
    int found = really_low_find_shared_string_identifier(variable, p, SEE_PROTECTED | SEE_PRIVATE);
    free_string(variable);
    return found >= 0 ? p->identifier_references[found].id_flags : ref->id_flags;
}

struct identifier_walk {
    const program *p;
    char *written; // one mark per identifier of the program
    int d_min;     // own definitions at references below it are put off
};

void put_reference(encode_state *s, identifier_walk *w, int d) {
    const program *p = w->p;
    const identifier_reference *ref = PTR_FROM_INT(p, d);
    if (ref->id_flags & ID_INHERITED) return;
    const identifier *id = ID_FROM_INT(p, d);
    int kind = id->identifier_flags & IDENTIFIER_KIND_MASK;
    bool alias = id->identifier_flags & IDENTIFIER_ALIAS;
    if (!alias && kind == IDENTIFIER_VARIABLE && id->run_time_type == VESK_T_GET_SET) return;
    if (ref->inherit_offset != 0 || (ref->id_flags & ID_HIDDEN)) {
        put_raw_reference(s, p, d);
        return;
    }
    char *mark = &w->written[ref->identifier_offset];
    if (*mark) return;
    // A definition of the program's own that overrides inherited references
    // is written at its own reference, which follows them: that is where the
    // reader's definition lands.
    if (d < w->d_min) return;
    *mark = 1;
    if (alias) {
        const identifier_reference *target =
            id->func.ext_ref.depth == 0 ? PTR_FROM_INT(p, id->func.ext_ref.id) : nullptr;
        const identifier *aliased = target ? ID_FROM_INT(p, id->func.ext_ref.id) : nullptr;
        bool plain_variable = aliased && !(aliased->identifier_flags & IDENTIFIER_ALIAS) &&
                              (aliased->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE &&
                              aliased->name == id->name;
        if (!plain_variable) {
            put_number(s, ENTRY_ALIAS);
            put_number(s, ref->id_flags);
            put_common_fields(s, id);
            put_number(s, id->func.ext_ref.depth);
            put_number(s, id->func.ext_ref.id);
            put_number(s, d);
            return;
        }
        kind = IDENTIFIER_VARIABLE;
    }
    switch (kind) {
    case IDENTIFIER_VARIABLE:
        put_number(s, ENTRY_VARIABLE);
        put_number(s, ref->id_flags);
        put_common_fields(s, id);
        break;
    case IDENTIFIER_CONSTANT:
        put_number(s, ENTRY_CONSTANT);
        put_number(s, ref->id_flags);
        put_common_fields(s, id);
        put_number(s, id->func.offset);
        put_number(s, id->run_time_type);
        put_number(s, id->opt_flags);
        break;
    case IDENTIFIER_C_FUNCTION:
        Vesk_error("Cannot encode functions implemented in C (identifier=\"%S\").\n", id->name);
    default:
        put_number(s, ENTRY_FUNCTION);
        put_number(s, written_flags(p, ref, id));
        put_common_fields(s, id);
        put_number(s, id->identifier_flags);
        put_number(s, bytecode_string_number(p, id));
        if (s->optimised && bytecode_string_number(p, id) >= 0) put_optimised_records(s, p, id);
        put_number(s, id->opt_flags);
        break;
    }
    put_number(s, d);
}

void put_identifier_table(encode_state *s, const program *p) {
    identifier_walk w = {p, static_cast<char *>(debug_xalloc(size_t(p->num_identifiers) + 1)), 0};
    memset(w.written, 0, size_t(p->num_identifiers) + 1);
    onerror_entry release;
    set_onerror(&release, debug_xfree, w.written);
    int d = 0, k = 1;
    while (d < p->num_identifier_references || k < p->num_inherits) {
        int end = k < p->num_inherits ? int(p->inherits[k].identifier_ref_offset) : p->num_identifier_references;
        for (; d < end; d++) put_reference(s, &w, d);
        if (k < p->num_inherits) {
            const inherit *in = &p->inherits[k];
            put_inherit(s, p, in);
            w.d_min = in->identifier_level + in->prog->num_identifier_references;
            k += in->prog->num_inherits;
        }
    }
    unset_onerror(&release);
    debug_xfree(w.written);
    put_number(s, ENTRY_END);
}

bool is_early_constant(const svalue *v) {
    return (v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE) || v->type == T_TYPE;
}
} // namespace

void put_full_program(encode_state *s, program *p) {
    check_serial_stack_room(1);
    put_number(s, PROGRAM_BYTE_ORDER);
    put_number(s, int16_t(p->flags));
    push_version_triplet();
    encode(s, Vesk_sp() - 1, 0);
    pop_stack();
    if (p->enclosing_program)
        put_value(s, {T_PROGRAM, 0, {.program = p->enclosing_program}});
    else
        put_zero(s);
    const int64_t sizes[PROGRAM_AREAS] = {
        p->num_program,  p->num_relocations, p->num_linenumbers,           p->num_identifier_index,
        p->num_variable_index, p->num_strings, p->num_constants, p->num_identifier_references,
        p->num_inherits, p->num_identifiers};
    for (int64_t n : sizes) put_number(s, n);
    put_number(s, s->optimised ? METHOD_PORTABLE_OPTIMISED : METHOD_PORTABLE);
    for (int i = 0; i < p->num_strings; i++) put_string_value(s, p->strings[i]);
    for (int i = 0; i < p->num_constants; i++) {
        const svalue *v = &p->constants[i].sval;
        if (!is_early_constant(v)) continue;
        put_number(s, v->type == T_TYPE ? ENTRY_TYPE_CONSTANT : ENTRY_EFUN_CONSTANT);
        put_number(s, i);
        encode(s, v, 0);
        put_zero(s);
    }
    put_identifier_table(s, p);
    for (int i = 0; i < p->num_constants; i++) {
        const svalue *v = &p->constants[i].sval;
        if (is_early_constant(v)) continue;
        encode(s, v, 0);
        put_zero(s);
    }
}

} // namespace encoder
