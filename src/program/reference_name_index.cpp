#include "program/reference_name_index.h"

#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/pointer_hash_internal.h"

namespace {
constexpr uint16_t NO_REFERENCE = 0xffff; // above the area limit of references

// The references of one name: the ends of its chain.
struct name_record {
    name_record *next;
    void *thing; // the name
    uint16_t first, last;
};

block_allocator name_record_allocator = BA_INIT(sizeof(name_record), 128);
} // namespace

struct reference_name_index {
    pointer_hash<name_record> names;
    // Per indexed reference: the name it is indexed under and its neighbours
    // in its name's chain, in one block (name_of at its start).
    const vesk_string **name_of;
    uint16_t *next, *previous;
    uint32_t capacity;
    uint32_t indexed; // references below this number are indexed
};

namespace {
const vesk_string *reference_name(const program *p, int ref) { return ID_FROM_INT(p, ref)->name; }

// Moves the per-reference areas into one block of room for capacity references.
void grow_references(reference_name_index *x, uint32_t capacity) {
    auto **names = static_cast<const vesk_string **>(
        dlmalloc(capacity * (sizeof(vesk_string *) + 2 * sizeof(uint16_t))));
    if (!names) Vesk_fatal("Out of memory.\n");
    auto *next = reinterpret_cast<uint16_t *>(names + capacity);
    uint16_t *previous = next + capacity;
    if (x->indexed) {
        memcpy(names, x->name_of, x->indexed * sizeof(vesk_string *));
        memcpy(next, x->next, x->indexed * sizeof(uint16_t));
        memcpy(previous, x->previous, x->indexed * sizeof(uint16_t));
    }
    dlfree(x->name_of);
    x->name_of = names;
    x->next = next;
    x->previous = previous;
    x->capacity = capacity;
}

void unlink_reference(reference_name_index *x, int ref) {
    name_record *r = x->names.find(x->name_of[ref]);
    uint16_t before = x->previous[ref], after = x->next[ref];
    if (before == NO_REFERENCE)
        r->first = after;
    else
        x->next[before] = after;
    if (after == NO_REFERENCE)
        r->last = before;
    else
        x->previous[after] = before;
}

// Links ref into its name's chain at its place in number order; the chain
// is walked from its end, where appended references go.
void link_reference(reference_name_index *x, int ref, const vesk_string *name) {
    x->name_of[ref] = name;
    name_record *r = x->names.find(name);
    if (!r) {
        r = x->names.make(const_cast<vesk_string *>(name));
        r->first = r->last = NO_REFERENCE;
    }
    uint16_t before = r->last;
    while (before != NO_REFERENCE && before > ref) before = x->previous[before];
    uint16_t after = before == NO_REFERENCE ? r->first : x->next[before];
    x->previous[ref] = before;
    x->next[ref] = after;
    if (before == NO_REFERENCE)
        r->first = uint16_t(ref);
    else
        x->next[before] = uint16_t(ref);
    if (after == NO_REFERENCE)
        r->last = uint16_t(ref);
    else
        x->previous[after] = uint16_t(ref);
}

// Brings c's index up to its program's references: references dropped from
// the end leave it, appended ones join it.
[[gnu::noinline]] reference_name_index *update_index(compiler_state *c) {
    reference_name_index *x = c->name_index;
    if (!x) {
        x = static_cast<reference_name_index *>(dlcalloc(1, sizeof *x));
        if (!x) Vesk_fatal("Out of memory.\n");
        x->names = {nullptr, 0, 0, &name_record_allocator, true};
        x->names.init(16); // grows with the names; most programs have few
        c->name_index = x;
    }
    const program *p = c->new_program;
    uint32_t count = p->num_identifier_references;
    while (x->indexed > count) unlink_reference(x, int(--x->indexed));
    if (count > x->capacity) {
        uint32_t capacity = x->capacity ? x->capacity : 64;
        while (capacity < count) capacity *= 2;
        grow_references(x, capacity);
    }
    for (; x->indexed < count; x->indexed++) link_reference(x, int(x->indexed), reference_name(p, int(x->indexed)));
    return x;
}

// The index of c's program with every reference in it.
reference_name_index *current_index(compiler_state *c) {
    reference_name_index *x = c->name_index;
    if (x && x->indexed == uint32_t(c->new_program->num_identifier_references)) return x;
    return update_index(c);
}

int as_reference(uint16_t ref) { return ref == NO_REFERENCE ? -1 : ref; }
} // namespace

extern "C" {

int first_reference_named(compiler_state *c, const vesk_string *name) {
    const name_record *r = current_index(c)->names.find(name);
    return r ? as_reference(r->first) : -1;
}

int last_reference_named(compiler_state *c, const vesk_string *name) {
    const name_record *r = current_index(c)->names.find(name);
    return r ? as_reference(r->last) : -1;
}

int next_reference_named(compiler_state *c, int ref) { return as_reference(c->name_index->next[ref]); }

int previous_reference_named(compiler_state *c, int ref) { return as_reference(c->name_index->previous[ref]); }

void reindex_reference(compiler_state *c, int ref) {
    reference_name_index *x = c->name_index;
    if (!x || uint32_t(ref) >= x->indexed) return;
    if (ref >= c->new_program->num_identifier_references) {
        current_index(c);
        return;
    }
    const vesk_string *name = reference_name(c->new_program, ref);
    if (x->name_of[ref] == name) return;
    unlink_reference(x, ref);
    link_reference(x, ref, name);
}

compiler_state *compilation_of_program(const program *p) {
    for (compiler_state *c = Vesk_compiler; c; c = c->previous)
        if (c->new_program == p) return c;
    return nullptr;
}

void free_reference_name_index(compiler_state *c) {
    reference_name_index *x = c->name_index;
    if (!x) return;
    x->names.free_all();
    dlfree(x->name_of);
    dlfree(x);
    c->name_index = nullptr;
}
}
