/*
 * Creates, fills, packs and frees program records. A record from allocate_program_record goes on
 * program_list, start_program_areas gives it ten areas and makes its compilation current, and the
 * appenders grow those areas as entries arrive. pack_program_areas then joins the nine areas after
 * the code in one block, and dropping the last reference takes the whole record down. Compilations
 * nest through Vesk_compiler, which the add_ functions write to, so starts and ends must pair like
 * a stack. Running out of memory for an area is fatal, while reaching an area's limit reports a
 * compile error and drops the entry.
 */
#include "program/program.h"

#include <cstring>
#include <type_traits>
#include <sys/time.h>

#include "runtime/apply.h"
#include "base/block_allocator.h"
#include "compiler/compiler_messages.h"
#include "runtime/error.h"
#include "gc/gc_alloc.h"
#include "base/heap.h"
#include "base/mexec.h"
#include "program/object.h"
#include "program/program_ids.h"
#include "program/program_interning.h"
#include "program/program_lookup.h"
#include "program/reference_name_index.h"
#include "strings/stralloc.h"
#include "types/vesk_types.h"

// Doubly linked, newest first. The list holds no references; a program takes itself off in
// free_program_areas.
program *program_list = nullptr;
compiler_state *Vesk_compiler = nullptr;

namespace {
block_allocator program_allocator = BA_INIT(sizeof(program), 77);
// Raised before use, so the first record gets id 65537.
int32_t program_id_counter = 65536;

[[noreturn]] void out_of_memory() { Vesk_fatal("Out of memory.\n"); }

// Makes room for n more elements of an area whose count and capacity are
// given; false after reporting the area's limit.
bool grow_area(void **area, uint32_t count, uint32_t *capacity, size_t n, size_t element,
               uint32_t limit, const char *message) {
    // The sum is taken in 64 bits, since a 32-bit count near its limit could wrap and seem to fit.
    if (uint64_t(count) + n <= *capacity) return true;
    uint64_t want = uint64_t(count) + n;
    if (want > limit) {
        my_yyerror("%s", message);
        return false;
    }
    // Doubling plus one keeps appends cheap and also gets away from a capacity of 0. From 64, a
    // want of 300 goes 129, 259, 519. With a limit of 65534, the step from 33279 to 66559 is cut
    // to 65534; the loop still ends, because want was checked against the limit above.
    uint64_t cap = *capacity;
    while (cap < want) cap = cap * 2 + 1 > limit ? limit : cap * 2 + 1;
    void *grown = dlrealloc(*area, size_t(cap) * element);
    if (!grown) out_of_memory();
    *area = grown;
    *capacity = uint32_t(cap);
    return true;
}

// Tells its caller nothing about a dropped entry; callers that own references compare the count
// before and after. The value is read after the area may have moved, so it must not be a reference
// into that same area.
template <class T>
void append_entry(T *&area, uint16_t &count, uint32_t &capacity, const T &value,
                  const char *message) {
    // A void pointer copy goes through grow_area, and the typed field is written only on success,
    // so a refused append leaves area, count and capacity as they were.
    void *block = area;
    if (!grow_area(&block, count, &capacity, 1, sizeof(T), AREA_LIMIT_16, message)) return;
    area = static_cast<T *>(block);
    area[count++] = value;
}

// The same as append_entry for the areas with 32-bit counts, relocations and line numbers.
template <class T>
void append_entry32(T *&area, uint32_t &count, uint32_t &capacity, const T &value,
                    const char *message) {
    void *block = area;
    if (!grow_area(&block, count, &capacity, 1, sizeof(T), AREA_LIMIT_32, message)) return;
    area = static_cast<T *>(block);
    area[count++] = value;
}

// Grows the code area to hold n more bytes, keeping every relocated
// displacement pointing at its old target when the block moves.
bool grow_code_area(compiler_state *c, size_t n) {
    program *p = c->new_program;
    uint64_t want = uint64_t(p->num_program) + n;
    uint32_t &capacity = c->capacities.program;
    if (want <= capacity) return true;
    if (want > AREA_LIMIT_32) {
        my_yyerror("%s", "Too many program.");
        return false;
    }
    uint64_t cap = capacity;
    while (cap < want) cap = cap * 2 + 1 > AREA_LIMIT_32 ? AREA_LIMIT_32 : cap * 2 + 1;
    uint8_t *old = p->program;
    uint8_t *grown = static_cast<uint8_t *>(mexec_realloc(old, size_t(cap)));
    if (!grown) out_of_memory();
    // A displacement is the target minus the place it is measured from, so a block that moves up
    // needs smaller ones. If the block goes from 0x1000 to 0x3000, delta is -0x2000 and a
    // displacement of 0x5000 becomes 0x3000, which reaches the same target.
    if (old && grown != old) {
        // Displacements are moved modulo 2^32, so they stay consistent through
        // later moves; one out of reach makes the program fail to compile.
        int64_t delta = int64_t(reinterpret_cast<uintptr_t>(old) - reinterpret_cast<uintptr_t>(grown));
        bool out_of_reach = false;
        for (uint32_t i = p->num_relocations; i-- > 0;) {
            // These entries hold a full address, which does not depend on where the code lies.
            if (p->relocations[i] & RELOCATION_ABSOLUTE64) continue;
            int32_t word;
            // Copied with memcpy because a displacement may start at any byte of the code.
            memcpy(&word, grown + p->relocations[i], 4);
            int64_t moved = word + delta;
            if (moved < INT32_MIN || moved > INT32_MAX) out_of_reach = true;
            word = int32_t(uint32_t(uint64_t(moved)));
            memcpy(grown + p->relocations[i], &word, 4);
        }
        // Reported once per move, however many words overflowed. The new block is still adopted,
        // as the old one is gone after the realloc.
        if (out_of_reach) my_yyerror("%s", "Generated code moved out of reach of its routines.");
    }
    p->program = grown;
    capacity = uint32_t(cap);
    return true;
}

void *allocate_area(size_t bytes) {
    void *block = dlmalloc(bytes);
    if (!block) out_of_memory();
    return block;
}
} // namespace

extern "C" {

// Gives a record whose fields are not set here and which is not on program_list. The count made
// here is balanced by count_collectable_release in really_free_program.
program *alloc_program(void) {
    program *p = static_cast<program *>(ba_alloc(&program_allocator));
    count_collectable_allocation(p);
    return p;
}

// The caller owns the single reference. The areas stay null until start_program_areas.
program *allocate_program_record(void) {
    program *p = alloc_program();
    memset(p, 0, sizeof *p);
    p->max_alignment = 1;
    p->parent_info_offset = -1;
    p->flags = PROGRAM_VIRGIN;
    p->id = ++program_id_counter;
    p->refs = 1;
    // Zero is a valid reference number, so an absent entry has to be -1.
    for (int16_t &l : p->lfuns) l = -1;
    p->next = program_list;
    if (program_list) program_list->prev = p;
    program_list = p;
    timeval now;
    gettimeofday(&now, nullptr);
    p->created[0] = int32_t(now.tv_sec);
    p->created[1] = int32_t(now.tv_usec);
    return p;
}

// Also drops what the entries own and unlinks the program from program_list, but keeps the record
// itself. The entries must be released before their areas are freed, and the counts are zeroed at
// the end so that nothing walks the null areas. Dropping a program or object here can free that
// one too, and so on down the chain.
void free_program_areas(program *p) {
    if (p->enclosing_program) {
        do_free_program(p->enclosing_program);
        p->enclosing_program = nullptr;
    }
    for (uint16_t i = 0; i < p->num_strings; i++) free_string(p->strings[i]);
    for (uint16_t i = 0; i < p->num_identifiers; i++) {
        identifier *id = &p->identifiers[i];
        if (id->name) free_string(id->name);
        if (id->type) drop_type_ref(id->type);
    }
    for (uint16_t i = 0; i < p->num_constants; i++) free_svalue(&p->constants[i].sval);
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        inherit *inh = &p->inherits[i];
        if (inh->name) free_string(inh->name);
        if (inh->parent) do_free_object(inh->parent);
        // Inherit 0 is the program itself and holds no counted reference; dropping one here would
        // release the program a second time.
        if (i > 0) do_free_program(inh->prog);
    }
    // A program with no predecessor that is not the head is not on the list, and the head is then
    // left alone.
    if (p->prev)
        p->prev->next = p->next;
    else if (program_list == p)
        program_list = p->next;
    if (p->next) p->next->prev = p->prev;
    p->next = p->prev = nullptr;

    mexec_free(p->program);
    // Relocations must stay first: in a packed program they start at offset 0 of the shared block,
    // so theirs is the one pointer that dlfree accepts.
    void **areas[] = {
        reinterpret_cast<void **>(&p->relocations), reinterpret_cast<void **>(&p->linenumbers),
        reinterpret_cast<void **>(&p->identifier_index), reinterpret_cast<void **>(&p->variable_index),
        reinterpret_cast<void **>(&p->strings), reinterpret_cast<void **>(&p->constants),
        reinterpret_cast<void **>(&p->identifier_references), reinterpret_cast<void **>(&p->inherits),
        reinterpret_cast<void **>(&p->identifiers),
    };
    bool packed = p->flags & PROGRAM_OPTIMIZED;
    bool block_freed = false;
    for (void **area : areas) {
        // In a packed program only the first pointer is freed and the other eight are just
        // cleared; otherwise each area is its own block.
        if (*area && !(packed && block_freed)) {
            dlfree(*area);
            block_freed = true;
        }
        *area = nullptr;
    }
    p->program = nullptr;
    p->num_program = p->num_relocations = p->num_linenumbers = 0;
    p->num_identifier_index = p->num_variable_index = p->num_strings = p->num_constants = 0;
    p->num_identifier_references = p->num_inherits = p->num_identifiers = 0;
}

void really_free_program(program *p) {
    forget_program_id(p);
    free_program_areas(p);
    count_collectable_release();
    ba_free(&program_allocator, p);
}

// Accepts null. The record may be gone on return, so the caller must not use p again without
// another reference.
void do_free_program(program *p) {
    if (p && --p->refs <= 0) really_free_program(p);
}

// Overwrites the area pointers without freeing them and does not reset the counts, so p must come
// with no areas and no entries.
void start_program_areas(compiler_state *c, program *p) {
    memset(c, 0, sizeof *c);
    p->refs++;
    c->new_program = p;
    c->compiler_pass = 1;
    c->previous = Vesk_compiler;
    // Treats the ten uint32_t capacities as one array, so a field added to program_area_capacities
    // needs this loop changed as well.
    uint32_t *caps = &c->capacities.program;
    for (int i = 0; i < 10; i++) caps[i] = INITIAL_AREA_CAPACITY;
    p->program = static_cast<uint8_t *>(mexec_alloc(INITIAL_AREA_CAPACITY));
    if (!p->program) out_of_memory();
    p->relocations = static_cast<uint32_t *>(allocate_area(INITIAL_AREA_CAPACITY * sizeof(uint32_t)));
    p->linenumbers = static_cast<uint8_t *>(allocate_area(INITIAL_AREA_CAPACITY));
    p->identifier_index = static_cast<uint16_t *>(allocate_area(INITIAL_AREA_CAPACITY * 2));
    p->variable_index = static_cast<uint16_t *>(allocate_area(INITIAL_AREA_CAPACITY * 2));
    p->strings = static_cast<vesk_string **>(allocate_area(INITIAL_AREA_CAPACITY * sizeof(vesk_string *)));
    p->constants = static_cast<program_constant *>(allocate_area(INITIAL_AREA_CAPACITY * sizeof(program_constant)));
    p->identifier_references = static_cast<identifier_reference *>(
        allocate_area(INITIAL_AREA_CAPACITY * sizeof(identifier_reference)));
    p->inherits = static_cast<inherit *>(allocate_area(INITIAL_AREA_CAPACITY * sizeof(inherit)));
    p->identifiers = static_cast<identifier *>(allocate_area(INITIAL_AREA_CAPACITY * sizeof(identifier)));
    p->flags &= uint16_t(~PROGRAM_VIRGIN);
    // Must come before add_inherit_entry, which appends to the program of Vesk_compiler.
    Vesk_compiler = c;
    inherit self = {};
    self.parent_identifier = -1;
    self.parent_offset = INHERIT_NO_PARENT;
    // Not counted: a reference from the program to itself would keep it alive for ever.
    self.prog = p;
    add_inherit_entry(&self);
}

// Expects c to be the current compilation, since it makes c->previous current. The program
// survives only if someone else holds a reference.
void end_program_areas(compiler_state *c) {
    Vesk_compiler = c->previous;
    if (c->current_file) free_string(c->current_file);
    c->current_file = nullptr;
    if (c->last_file) free_string(c->last_file);
    c->last_file = nullptr;
    free_reference_name_index(c);
    free_interning_index(c);
    do_free_program(c->new_program);
    c->new_program = nullptr;
}

void append_program_byte(compiler_state *c, uint8_t b) {
    program *p = c->new_program;
    if (p->num_program >= c->capacities.program && !grow_code_area(c, 1)) return;
    p->program[p->num_program++] = b;
}

// All or nothing: when the area cannot grow, none of the n bytes is stored. The source must not
// lie in the code area, which may move before the copy.
void append_program_bytes(compiler_state *c, const void *bytes, size_t n) {
    program *p = c->new_program;
    // The area is grown only when the bytes do not fit what it holds.
    if (uint64_t(p->num_program) + n > c->capacities.program && !grow_code_area(c, n)) return;
    memcpy(p->program + p->num_program, bytes, n);
    p->num_program += uint32_t(n);
}

void add_program_byte(uint8_t b) { append_program_byte(Vesk_compiler, b); }

void add_relocation(uint32_t offset) {
    program *p = Vesk_compiler->new_program;
    append_entry32(p->relocations, p->num_relocations, Vesk_compiler->capacities.relocations, offset,
                   "Too many relocations.");
}

void add_linenumber_byte(uint8_t b) {
    program *p = Vesk_compiler->new_program;
    append_entry32(p->linenumbers, p->num_linenumbers, Vesk_compiler->capacities.linenumbers, b,
                   "Too many linenumbers.");
}

void add_identifier_index_entry(uint16_t entry) {
    program *p = Vesk_compiler->new_program;
    append_entry(p->identifier_index, p->num_identifier_index,
                 Vesk_compiler->capacities.identifier_index, entry, "Too many identifier_index.");
}

void add_variable_index_entry(uint16_t entry) {
    program *p = Vesk_compiler->new_program;
    append_entry(p->variable_index, p->num_variable_index, Vesk_compiler->capacities.variable_index,
                 entry, "Too many variable_index.");
}

void add_string_entry(vesk_string *s) {
    program *p = Vesk_compiler->new_program;
    uint16_t before = p->num_strings;
    append_entry(p->strings, p->num_strings, Vesk_compiler->capacities.strings, s, "Too many strings.");
    // An unchanged count means the entry was refused, so the reference the caller handed over is
    // released here.
    if (p->num_strings == before) free_string(s);
}

void add_constant_entry(const svalue *value, int32_t offset) {
    program *p = Vesk_compiler->new_program;
    uint16_t before = p->num_constants;
    append_entry(p->constants, p->num_constants, Vesk_compiler->capacities.constants,
                 program_constant{*value, offset}, "Too many constants.");
    // The entry is a plain copy that takes over the value's reference; a refused one has no owner
    // left and is freed.
    if (p->num_constants == before) free_svalue(const_cast<svalue *>(value));
}

void append_identifier_reference(compiler_state *c, const identifier_reference *ref) {
    program *p = c->new_program;
    append_entry(p->identifier_references, p->num_identifier_references,
                 c->capacities.identifier_references, *ref, "Too many identifier_references.");
}

void add_identifier_reference(const identifier_reference *ref) {
    append_identifier_reference(Vesk_compiler, ref);
}

void add_inherit_entry(const inherit *inh) {
    program *p = Vesk_compiler->new_program;
    append_entry(p->inherits, p->num_inherits, Vesk_compiler->capacities.inherits, *inh,
                 "Too many inherits.");
}

void add_identifier_entry(const identifier *id) {
    program *p = Vesk_compiler->new_program;
    uint16_t before = p->num_identifiers;
    append_entry(p->identifiers, p->num_identifiers, Vesk_compiler->capacities.identifiers, *id,
                 "Too many identifiers.");
    if (p->num_identifiers == before) {
        if (id->name) free_string(id->name);
        if (id->type) drop_type_ref(id->type);
    }
}

void append_relocated_word(uint32_t word) {
    add_relocation(Vesk_compiler->new_program->num_program);
    emit_int_bytes(word, add_program_byte);
}

// Shifting makes the order independent of the machine: 0x11223344 is emitted as 0x44, 0x33, 0x22,
// 0x11.
void emit_int_bytes(uint32_t value, void (*emit)(uint8_t b)) {
    for (int i = 0; i < 4; i++) emit(uint8_t(value >> (8 * i)));
}

// Nothing may be appended afterwards: the areas lie back to back with no spare room and can no
// longer be reallocated one by one. A second call only flushes the code.
void pack_program_areas(program *p) {
    if (!(p->flags & PROGRAM_OPTIMIZED)) {
        // Rounds n up to a multiple of a, which must be a power of two. With 3 relocations and 5
        // line number bytes, the line numbers start at 12 and end at 17, so the identifier index
        // starts at 18.
        auto align = [](size_t n, size_t a) { return (n + a - 1) & ~(a - 1); };
        size_t relocations = 0;
        size_t linenumbers = relocations + p->num_relocations * sizeof(uint32_t);
        size_t identifier_index = align(linenumbers + p->num_linenumbers, 2);
        size_t variable_index = identifier_index + p->num_identifier_index * sizeof(uint16_t);
        size_t strings = align(variable_index + p->num_variable_index * sizeof(uint16_t), alignof(void *));
        size_t constants = strings + p->num_strings * sizeof(vesk_string *);
        size_t references = constants + p->num_constants * sizeof(program_constant);
        size_t inherits = references + p->num_identifier_references * sizeof(identifier_reference);
        size_t identifiers = align(inherits + p->num_inherits * sizeof(inherit), alignof(identifier));
        size_t total = identifiers + p->num_identifiers * sizeof(identifier);
        char *block = static_cast<char *>(dlmalloc(total ? total : 1));
        // Without memory the program simply keeps its separate areas, and the unset flag makes
        // free_program_areas free them one by one.
        if (block) {
            auto move = [&](auto *&area, size_t at, size_t bytes) {
                using T = std::remove_reference_t<decltype(*area)>;
                // An empty area has nothing to copy but still gets a pointer into the block, as
                // its old one is freed.
                if (bytes) memcpy(block + at, area, bytes);
                dlfree(area);
                area = reinterpret_cast<T *>(block + at);
            };
            move(p->relocations, relocations, linenumbers - relocations);
            // Sized by its count, as are the variable index and the inherits: the offset after
            // each may be rounded up, and a difference of offsets would then read past the area's
            // entries.
            move(p->linenumbers, linenumbers, p->num_linenumbers);
            move(p->identifier_index, identifier_index, variable_index - identifier_index);
            move(p->variable_index, variable_index, p->num_variable_index * sizeof(uint16_t));
            move(p->strings, strings, constants - strings);
            move(p->constants, constants, references - constants);
            move(p->identifier_references, references, inherits - references);
            move(p->inherits, inherits, p->num_inherits * sizeof(inherit));
            move(p->identifiers, identifiers, total - identifiers);
            p->flags |= PROGRAM_OPTIMIZED;
            // Covers the record and the shared block, not the code.
            p->packed_size = int32_t(sizeof(program) + total);
        }
    }
    flush_program_code(p);
}

void flush_instruction_cache(void *address, size_t length) {
    char *start = static_cast<char *>(address);
    __builtin___clear_cache(start, start + length);
}

void flush_program_code(program *p) {
    if (p->num_program == 0) return;
    // Such a code area holds at most the table of handler addresses, which is read as data and
    // never executed.
    if (p->event_callback == event_table_dispatcher && p->num_program <= EVENT_TABLE_BYTES) return;
    flush_instruction_cache(p->program, p->num_program);
}

// The table is taken from the program of the frame's current inherit, not from the object's own
// program, so an inherited class runs its own handlers on the same object. With 8-byte pointers,
// event 2 is read at byte 16. The event is not range checked, and a null entry means that the
// class ignores it.
void event_table_dispatcher(int event) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    void (*handler)(object *);
    memcpy(&handler, f->context->prog->program + size_t(event) * sizeof handler, sizeof handler);
    if (handler) handler(f->current_object);
}

int find_reference_by_name(const program *p, const vesk_string *name) {
    return lookup_identifier_cached(const_cast<vesk_string *>(name), p);
}

void count_memory_in_programs(size_t *num, size_t *bytes) {
    ba_count_all(&program_allocator, num, bytes);
    // The allocator already accounts for the records, so only the shared block is added: a
    // packed_size of 1000 with a 400-byte record adds 600. Programs not yet packed have 0 here and
    // are skipped.
    for (program *p = program_list; p; p = p->next)
        if (p->packed_size) *bytes += size_t(p->packed_size) - sizeof(program);
}
}
