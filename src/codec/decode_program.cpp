// Reading a full program of the serialised format: the program is rebuilt
// with the services the compiler uses (a compilation, a pass-1 program,
// definitions in the recorded order, each checked to land at its recorded
// reference number), and each function's portable byte code is checked and
// assembled into native code here. Native code (byte-code method 3) is
// always refused with the checksum message, so that no code bytes taken
// from the input run.
#include <cstring>

#include "base/heap.h"
#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/lexer.h"
#include "codec/decode_internal.h"
#include "codec/serial_codec.h"
#include "codec/serial_format.h"
#include "main/version.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_interning.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "program/program_relations.h"
#include "program/reference_name_index.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "types/vesk_types.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/format.h"
#include "strings/string_builder.h"
#include "values/svalue_compare.h"

using namespace serial;

namespace {

// What an error must undo: the pass ends without success (the raised error
// count discards the program), the compilation around gets its pragma set
// and position back, and the reading records are released.
struct program_build {
    decode_state *s;
    program_reading reading;
    program *p;
    bool in_pass;
    object *placeholder; // counted, or null: the codec's stand-in for the program
    compilation *around; // the compilation in progress the pass shares, or null
    int32_t saved_pragmas;
    vesk_string *saved_file; // counted, or null
    int32_t saved_line;
    onerror_entry cleanup;
};

// A decode inside a compilation shares its record, whose pragma set and
// position definitions go by: while the program is read, the record has a
// pragma set of its own (none of the file around it, and no parent saved)
// and follows the file and line the program's entries give.
void take_over_compilation(program_build *b) {
    compilation *around = Vesk_compiler->compilation;
    if (!around) return;
    b->around = around;
    b->saved_pragmas = around->pragmas;
    b->saved_file = around->current_file;
    b->saved_line = around->current_line;
    around->pragmas = PRAGMA_DONT_SAVE_PARENT;
    around->current_file = nullptr;
    around->current_line = 0;
}

// The compilation around follows the position the reader has set.
void follow_position(program_build *b) {
    compilation *around = b->around;
    if (!around) return;
    const compiler_state *c = Vesk_compiler;
    if (around->current_file) free_string(around->current_file);
    around->current_file = c->current_file ? add_ref(c->current_file) : nullptr;
    around->current_line = c->current_line;
}

void give_back_compilation(program_build *b) {
    compilation *around = b->around;
    if (!around) return;
    around->pragmas = b->saved_pragmas;
    if (around->current_file) free_string(around->current_file);
    around->current_file = b->saved_file;
    around->current_line = b->saved_line;
    b->around = nullptr;
}

void release_reading(program_build *b) {
    b->s->reading = b->reading.previous;
    dlfree(b->reading.constant_read);
    dlfree(b->reading.switches);
    dlfree(b->reading.slots);
    dlfree(b->reading.builtins);
}

void abandon_program(void *arg) {
    program_build *b = static_cast<program_build *>(arg);
    if (b->in_pass) {
        b->p->flags &= uint16_t(~PROGRAM_AVOID_CHECK);
        program *q = finish_program_pass(FINISH_PROGRAM);
        if (q) do_free_program(q);
    }
    give_back_compilation(b);
    if (b->placeholder) do_free_object(b->placeholder);
    release_reading(b);
}

// The value at hand of the messages that name the program.
svalue program_value(const program_build *b) { return {T_PROGRAM, 0, {.program = b->p}}; }

[[noreturn]] void program_error(program_build *b, const char *fmt, ...) {
    // The formatted message first, then the error naming the program.
    va_list values;
    va_start(values, fmt);
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_vsprintf(&sb, fmt, values);
    va_end(values);
    push_string(finish_string_builder(&sb));
    svalue at_hand = program_value(b);
    decode_error(b->s, &at_hand, "%S", Vesk_sp()[-1].u.string);
}

void read_version(decode_state *s) {
    decode_one(s);
    push_version_triplet();
    if (!is_eq(Vesk_sp() - 2, Vesk_sp() - 1))
        decode_error(s, nullptr, "Cannot decode programs encoded with other vesk version %O.\n", Vesk_sp() - 2);
    pop_n_elems(2);
}

void read_parent(program_build *b) {
    decode_one(b->s);
    svalue *parent = Vesk_sp() - 1;
    bool none = parent->type == T_INT && parent->u.integer == 0;
    if (parent->type != T_PROGRAM && !none)
        decode_error(b->s, nullptr, "Bad type for parent program (%s).\n", get_name_of_type(parent->type));
    program *p = b->p;
    if (p->enclosing_program) do_free_program(p->enclosing_program);
    p->enclosing_program = nullptr;
    if (!none) {
        p->enclosing_program = parent->u.program;
        p->enclosing_program->refs++;
    }
    pop_stack();
}

// Reads a value that must be a string: a new reference.
vesk_string *read_name(program_build *b, const char *message) {
    decode_one(b->s);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_STRING) program_error(b, message, v);
    vesk_string *name = add_ref(v->u.string);
    pop_stack();
    return name;
}

vesk_type *read_identifier_type(program_build *b) {
    decode_one(b->s);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_TYPE) program_error(b, "Bad identifier type (not a type): %O\n", v);
    vesk_type *t = v->u.type;
    add_type_ref(t);
    pop_stack();
    return t;
}

// The name, type, file and line of a definition; the file and line become
// the compilation's current ones.
struct common_fields {
    vesk_string *name; // counted
    vesk_type *type;   // counted
};

common_fields read_common_fields(program_build *b) {
    decode_state *s = b->s;
    common_fields f;
    f.name = read_name(b, "Bad identifier name (not a string): %O\n");
    push_string(f.name); // released by the throw, should one come
    f.type = read_identifier_type(b);
    int64_t file = read_number(s);
    if (file < 0 || file >= b->p->num_strings) {
        drop_type_ref(f.type);
        decode_error(s, nullptr, "String number out of range: %ld >= %ld", long(file), long(b->p->num_strings));
    }
    compiler_state *c = Vesk_compiler;
    if (c->current_file) free_string(c->current_file);
    c->current_file = add_ref(b->p->strings[file]);
    c->current_line = int32_t(read_number(s));
    follow_position(b);
    add_ref(f.name);
    pop_stack();
    return f;
}

void check_offset(program_build *b, int got, int64_t expected, const char *message) {
    if (got != expected) program_error(b, message, int(got), int(expected));
}

void read_raw_reference(program_build *b, int flags) {
    decode_state *s = b->s;
    program *p = b->p;
    int64_t inherit_number = read_number(s);
    int64_t r = read_number(s);
    if (inherit_number < 0 || inherit_number >= p->num_inherits)
        decode_error(s, nullptr, "Inherit offset out of range %u vs %u.\n", unsigned(inherit_number),
                     unsigned(p->num_inherits));
    const program *inherited = p->inherits[inherit_number].prog;
    // The reference must be one of the inherited program's own definitions:
    // its identifier number counts in that program's identifiers.
    if (uint64_t(r) >= inherited->num_identifier_references || inherited->identifier_references[r].inherit_offset)
        decode_error(s, nullptr, "Identifier reference out of range %u vs %u.\n", unsigned(r),
                     unsigned(inherited->num_identifier_references));
    identifier_reference ref{};
    ref.inherit_offset = uint16_t(inherit_number);
    ref.identifier_offset = inherited->identifier_references[r].identifier_offset;
    ref.id_flags = uint16_t(flags);
    ref.run_time_type = REFERENCE_NOT_CACHED;
    int64_t n = read_number(s);
    if (n < 0 || n > p->num_identifier_references)
        program_error(b, "Bad identifier reference offset: %d != %d\n", int(n), int(p->num_identifier_references));
    if (n == p->num_identifier_references)
        add_identifier_reference(&ref);
    else {
        p->identifier_references[n] = ref;
        reindex_reference(Vesk_compiler, int(n));
    }
}

void read_variable(program_build *b, int flags) {
    common_fields f = read_common_fields(b);
    int64_t n = read_number(b->s);
    int got = define_variable(f.name, f.type, flags);
    free_string(f.name);
    check_offset(b, got, n, "Bad variable identifier offset (got %d, expected %d).\n");
}

void read_function(program_build *b, int flags, int64_t method) {
    decode_state *s = b->s;
    common_fields f = read_common_fields(b);
    push_string(f.name);
    svalue type_value = {T_TYPE, 0, {.type = f.type}};
    *Vesk_sp()++ = type_value;
    int64_t identifier_flags = read_number(s);
    // Only functions of byte code are rebuilt: a native address never comes
    // from the input.
    if ((identifier_flags & ~0xff) || (identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VESK_FUNCTION ||
        (identifier_flags & IDENTIFIER_ALIAS))
        program_error(b, "Bad identifier flags %d for function %S.\n", int(identifier_flags), f.name);
    int64_t code = read_number(s);
    identifier_func func;
    func.offset = -1;
    bool with_code = method != METHOD_NATIVE && code != -1;
    if (with_code)
        func.offset = method == METHOD_PORTABLE_OPTIMISED ? decode_optimised_bytecode(s, code) : decode_bytecode(s, code);
    int64_t opt_flags = read_number(s);
    int64_t n = read_number(s);
    add_type_ref(f.type);
    int got = define_function_identifier(f.name, f.type, flags, int(identifier_flags), with_code ? &func : nullptr,
                                         int(opt_flags & 0xffff));
    program *p = b->p;
    // The definition may land on an earlier reference it overrode, which
    // then matches the one written; the mark of being used is compile-time
    // bookkeeping and may differ between the two.
    bool same = got != n && n >= 0 && n < p->num_identifier_references && got >= 0 &&
                ((p->identifier_references[n].id_flags ^ p->identifier_references[got].id_flags) & ~ID_USED) == 0 &&
                p->identifier_references[n].identifier_offset == p->identifier_references[got].identifier_offset &&
                p->identifier_references[n].inherit_offset == 0;
    if (got != n && !same)
        program_error(b, "Bad function identifier offset for %S:%T: %d != %d\n", f.name, f.type, got, int(n));
    pop_n_elems(2);
}

void read_constant(program_build *b, int flags) {
    decode_state *s = b->s;
    program *p = b->p;
    common_fields f = read_common_fields(b);
    int64_t index = read_number(s);
    int64_t run_time_type = read_number(s);
    int64_t opt_flags = read_number(s);
    int64_t n = read_number(s);
    if (index < -1 || index >= p->num_constants) {
        free_string(f.name);
        drop_type_ref(f.type);
        program_error(b, "Bad constant index %d.\n", int(index));
    }
    int existing = find_identifier_in_compilation(f.name);
    identifier id{};
    id.name = f.name;
    id.type = f.type;
    id.filename_strno = uint32_t(intern_program_string(Vesk_compiler->current_file));
    id.linenumber = Vesk_compiler->current_line;
    id.identifier_flags = IDENTIFIER_CONSTANT;
    id.run_time_type = uint8_t(run_time_type);
    id.opt_flags = uint16_t(opt_flags);
    id.func.offset = int32_t(index);
    add_identifier_entry(&id);
    identifier_reference ref{};
    ref.identifier_offset = uint16_t(p->num_identifiers - 1);
    ref.id_flags = uint16_t(flags);
    ref.run_time_type = REFERENCE_NOT_CACHED;
    add_identifier_reference(&ref);
    int got = p->num_identifier_references - 1;
    if (existing >= 0) {
        int overridden = override_identifier(got, id.name, 0);
        if (overridden >= 0) {
            p->num_identifier_references--;
            reindex_reference(Vesk_compiler, got);
            got = overridden;
        }
    }
    if (got != n) program_error(b, "Bad function identifier offset (expected %d, got %d) for %S.\n", int(n), got, id.name);
}

void read_inherit(program_build *b, int flags) {
    decode_state *s = b->s;
    program *p = b->p;
    int64_t n = read_number(s);
    if (n != p->num_identifier_references) program_error(b, "Bad inherit identifier offset: %d\n", int(n));
    decode_one(s);
    svalue *name = Vesk_sp() - 1;
    if (name->type != T_STRING && !(name->type == T_INT && name->u.integer == 0))
        program_error(b, "Bad inherit name (not a string): %O\n", name);
    decode_one(s);
    svalue *from = Vesk_sp() - 1;
    program *inherited = program_from_svalue(from);
    if (!inherited) program_error(b, "Bad inherit: Expected program, got: %O\n", from);
    if (inherited == placeholder_program)
        program_error(b, "Trying to inherit placeholder program (resolver or codec problem).\n");
    if (!(inherited->flags & (PROGRAM_FINISHED | PROGRAM_PASS_1_DONE)))
        program_error(b, "Cannot inherit a program which is not fully compiled yet (resolver or codec problem): %O\n",
                      from);
    decode_one(s);
    svalue *parent = Vesk_sp() - 1;
    if (parent->type != T_OBJECT && !(parent->type == T_INT && parent->u.integer == 0))
        program_error(b, "Bad inherit: Parent isn't an object: %O\n", parent);
    int64_t parent_identifier = read_number(s);
    int64_t parent_offset = read_number(s);
    int64_t count = read_number(s);
    if (count != inherited->num_identifier_references)
        program_error(b, "Bad number of identifiers in inherit (%d != %d).\n", int(count),
                      int(inherited->num_identifier_references));
    if (parent_offset < INHERIT_NO_PARENT || parent_offset > INT16_MAX || parent_identifier < -1 ||
        parent_identifier > INT16_MAX)
        program_error(b, "Bad inherit parent (%d, %d).\n", int(parent_identifier), int(parent_offset));
    low_inherit(inherited, parent->type == T_OBJECT ? parent->u.object : nullptr, int(parent_identifier),
                int(parent_offset) + PARENT_OFFSET_LEVELS, flags,
                name->type == T_STRING ? name->u.string : nullptr);
    pop_n_elems(3);
}

void read_alias(program_build *b, int flags) {
    decode_state *s = b->s;
    common_fields f = read_common_fields(b);
    int64_t depth = read_number(s);
    int64_t target = read_number(s);
    int64_t n = read_number(s);
    // Aliases of a decoded program stand for references of the program
    // itself: there are no enclosing compilations to reach.
    if (depth != 0 || target < 0 || target >= b->p->num_identifier_references) {
        push_string(f.name);
        drop_type_ref(f.type);
        program_error(b, "Bad alias identifier offset (expected %d, got %d) for %O.\n", int(n), int(target),
                      Vesk_sp() - 1);
    }
    int got = define_alias(f.name, f.type, flags, 0, int(target));
    push_string(f.name);
    if (got != n) program_error(b, "Bad alias identifier offset (expected %d, got %d) for %O.\n", int(n), got, Vesk_sp() - 1);
    pop_stack();
}

void read_identifiers(program_build *b, int64_t kind, int64_t method) {
    decode_state *s = b->s;
    for (; kind != ENTRY_END; kind = read_number(s)) {
        int flags = int(read_number(s) & 0xffff);
        switch (kind) {
        case ENTRY_RAW_REFERENCE: read_raw_reference(b, flags); break;
        case ENTRY_VARIABLE: read_variable(b, flags); break;
        case ENTRY_FUNCTION: read_function(b, flags, method); break;
        case ENTRY_CONSTANT: read_constant(b, flags); break;
        case ENTRY_INHERIT: read_inherit(b, flags); break;
        case ENTRY_ALIAS: read_alias(b, flags); break;
        default: decode_error(s, nullptr, "Unsupported id entry type: %d\n", int(kind));
        }
    }
}

// Reads a constant's value and its name slot into slot i.
void read_constant_value(program_build *b, int i) {
    decode_one(b->s);
    decode_one(b->s);
    pop_stack(); // the name
    svalue *slot = &b->p->constants[i].sval;
    free_svalue(slot);
    *slot = *--Vesk_sp();
    b->p->constants[i].offset = -1;
    b->reading.constant_read[i] = 1;
}

// Reads the early constants (native functions and types); the first kind
// after them.
int64_t read_early_constants(program_build *b) {
    decode_state *s = b->s;
    program *p = b->p;
    int64_t kind;
    while ((kind = read_number(s)) == ENTRY_EFUN_CONSTANT || kind == ENTRY_TYPE_CONSTANT) {
        int64_t i = read_number(s);
        if (i < 0 || i >= p->num_constants)
            program_error(b, "Bad efun/type number: %d (expected 0 - %d).\n", int(i), int(p->num_constants) - 1);
        read_constant_value(b, int(i));
        svalue *v = &p->constants[i].sval;
        if (kind == ENTRY_EFUN_CONSTANT && !(v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE))
            program_error(b, "Expected efun constant: %O\n", v);
        if (kind == ENTRY_TYPE_CONSTANT && v->type != T_TYPE) program_error(b, "Expected type constant: %O\n", v);
    }
    return kind;
}

// The codec may give a clone of __null_program that is to become an
// instance of the new program once it is built; 0 means none.
void register_with_codec(program_build *b) {
    decode_state *s = b->s;
    object *codec = s->no_codec ? nullptr : decode_codec(s);
    if (!codec || !codec_has(codec, "__register_new_program")) return;
    svalue self = program_value(b);
    push_svalue(&self);
    call_codec(codec, "__register_new_program", 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type == T_OBJECT) {
        if (v->u.object->prog != null_program)
            decode_error(s, nullptr, "Placeholder object is not a __null_program clone.\n");
        b->placeholder = v->u.object;
        b->placeholder->refs++;
    } else if (!(v->type == T_INT && v->u.integer == 0)) {
        decode_error(s, nullptr, "Expected placeholder object or zero from __register_new_program.\n");
    }
    pop_stack();
}

// Runs the script initialisers of a placeholder, whose reference the value
// stack takes over.
void initialise_placeholder(object *o) {
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    run_script_initializers(o, 0);
    pop_stack();
}

// Turns the placeholder into an instance of the finished program; its
// script initialisers wait while forward-referenced programs are open.
void complete_placeholder(decode_state *s, object *o, program *p) {
    if (o->prog != null_program) {
        do_free_object(o);
        decode_error(s, nullptr, "Placeholder has been zapped during decoding.\n");
    }
    p->refs++;
    do_free_program(o->prog);
    o->prog = p;
    if (p->storage_size) o->storage = static_cast<char *>(debug_xcalloc(1, size_t(p->storage_size)));
    call_c_initializers(o);
    if (s->delay_count == 0) {
        initialise_placeholder(o);
        return;
    }
    if (s->num_waiting == s->waiting_room) {
        int32_t room = s->waiting_room ? 2 * s->waiting_room : 4;
        void *grown = dlrealloc(s->waiting_placeholders, size_t(room) * sizeof(object *));
        if (!grown) {
            do_free_object(o);
            Vesk_error("Out of memory.\n");
        }
        s->waiting_placeholders = static_cast<object **>(grown);
        s->waiting_room = room;
    }
    s->waiting_placeholders[s->num_waiting++] = o;
}

// Once no forward-referenced program is open, the waiting placeholders
// (newest first) get their script initialisers.
void initialise_waiting_placeholders(decode_state *s) {
    while (s->delay_count == 0 && s->num_waiting > 0) initialise_placeholder(s->waiting_placeholders[--s->num_waiting]);
}

void check_area_sizes(program_build *b, const int64_t *sizes, int64_t method) {
    const program *p = b->p;
    const int64_t actual[PROGRAM_AREAS] = {
        p->num_program,  p->num_relocations, p->num_linenumbers,           p->num_identifier_index,
        p->num_variable_index, p->num_strings, p->num_constants, p->num_identifier_references,
        p->num_inherits, p->num_identifiers};
    static const char *const names[PROGRAM_AREAS] = {
        "num_program",  "num_relocations", "num_linenumbers", "num_identifier_index",
        "num_variable_index", "num_strings", "num_constants", "num_identifier_references",
        "num_inherits", "num_identifiers"};
    for (int i = method == METHOD_NATIVE ? 0 : 3; i < PROGRAM_AREAS; i++)
        if (sizes[i] != actual[i])
            program_error(b, "Value mismatch for %s: %zd != %zd (bytecode method: %d)\n", names[i],
                          size_t(sizes[i]), size_t(actual[i]), int(method));
}
} // namespace

void decode_full_program(decode_state *s, INT_TYPE number, program *embryo) {
    int64_t order = read_number(s);
    if (order != PROGRAM_BYTE_ORDER && order != PROGRAM_BYTE_ORDER_SWAPPED)
        decode_error(s, nullptr, "Unsupported byte-order. Native:%d Encoded:%d\n", int(PROGRAM_BYTE_ORDER),
                     int(order));
    int64_t flags = read_number(s);
    check_serial_stack_room(4);

    program_build b{};
    b.s = s;
    b.reading.previous = s->reading;
    s->reading = &b.reading;
    set_onerror(&b.cleanup, abandon_program, &b);
    int ignored_ref;
    drop_type_ref(begin_program_pass(embryo, 1, nullptr, 0, &ignored_ref));
    b.in_pass = true;
    compiler_state *c = Vesk_compiler;
    b.p = c->new_program;
    take_over_compilation(&b);
    program *p = b.p;
    p->flags = uint16_t((flags & ~0xf & 0xffff) | PROGRAM_AVOID_CHECK);
    c->num_parse_error++;
    register_with_codec(&b);
    svalue self = program_value(&b);
    // Registered before its contents, which may refer to it.
    if (embryo) {
        s->delay_count--;
    } else {
        svalue key = {T_INT, 0, {.integer = number}};
        mapping_insert(s->decoded, &key, &self);
    }

    read_version(s);
    s->pickiness++;
    read_parent(&b);
    int64_t sizes[PROGRAM_AREAS];
    for (int64_t &n : sizes) n = read_number(s);
    b.reading.expected_references = int32_t(sizes[7] < 0 ? 0 : sizes[7] > INT32_MAX ? INT32_MAX : sizes[7]);
    b.reading.expected_inherits = int32_t(sizes[8] < 0 ? 0 : sizes[8] > INT32_MAX ? INT32_MAX : sizes[8]);
    int64_t method = read_number(s);
    if (method != METHOD_PORTABLE && method != METHOD_PORTABLE_OPTIMISED && method != METHOD_NATIVE)
        decode_error(s, nullptr, "Unsupported byte-code method: %d\n", int(method));
    if (method == METHOD_NATIVE) {
        // The stored checksum is never taken as this build's.
        int64_t stored = read_number(s);
        decode_error(s, nullptr, "Bad instruction checksum: %d (expected %d)\n", int(stored),
                     int(instruction_checksum));
    }
    int64_t num_strings = sizes[5], num_constants = sizes[6];
    if (num_strings < 0 || num_strings > UINT16_MAX || num_strings > s->length - s->position)
        program_error(&b, "Bad number of strings: %d\n", int(num_strings));
    if (num_constants < 0 || num_constants > UINT16_MAX || num_constants > s->length - s->position)
        program_error(&b, "Bad number of constants: %d\n", int(num_constants));
    for (int64_t i = 0; i < num_strings; i++) {
        decode_one(s);
        svalue *v = Vesk_sp() - 1;
        if (v->type != T_STRING) program_error(&b, "Nonstrings in string table: %O\n", v);
        add_string_entry(add_ref(v->u.string));
        pop_stack();
    }
    b.reading.constant_read = static_cast<char *>(dlcalloc(size_t(num_constants) + 1, 1));
    if (!b.reading.constant_read) Vesk_error("Out of memory.\n");
    for (int64_t i = 0; i < num_constants; i++) add_constant_entry(&svalue_undefined, -1);

    int64_t kind = read_early_constants(&b);
    read_identifiers(&b, kind, method);

    c->num_parse_error--;
    p->flags |= PROGRAM_PASS_1_DONE;
    b.in_pass = false;
    program *finished = finish_program_pass(FINISH_DECODED_PROGRAM);
    if (!finished) program_error(&b, "Failed to decode program.\n");
    do_free_program(finished); // the decoded mapping and the stack hold it
    check_area_sizes(&b, sizes, method);
    for (int64_t i = 0; i < num_constants; i++)
        if (!b.reading.constant_read[i]) read_constant_value(&b, int(i));
    check_code_uses(s, p);
    s->pickiness--;
    p->flags &= uint16_t(~PROGRAM_AVOID_CHECK);
    object *placeholder = b.placeholder;
    b.placeholder = nullptr;
    give_back_compilation(&b);
    unset_onerror(&b.cleanup);
    release_reading(&b);
    p->refs++;
    *Vesk_sp()++ = self;
    if (placeholder) complete_placeholder(s, placeholder, p);
    initialise_waiting_placeholders(s);
}
