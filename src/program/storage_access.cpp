/*
 * Turns a program or an inherit number into an address in an object's storage block by adding that
 * inherit's offset to the block's start. Lookups by program search the inherits through a shared
 * cache; lookups by number index directly, so the number must be in range.
 */
#include "program/storage_access.h"

#include "program/external_context.h"
#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
struct storage_offset_entry {
    int32_t program_id;
    int32_t inherited_id;
    int32_t offset;
};
storage_offset_entry storage_offset_cache[STORAGE_OFFSET_CACHE_SIZE];

// Pairs sharing a slot evict each other, so the caller compares both ids. The subtraction wraps
// unsigned and the mask needs a power-of-two size: ids 2 for p and 5 for q give 5 - 858 = -853,
// slot 171.
storage_offset_entry &entry_for(const program *p, const program *q) {
    uint32_t slot = (uint32_t(q->id) - 429u * uint32_t(p->id)) & (STORAGE_OFFSET_CACHE_SIZE - 1);
    return storage_offset_cache[slot];
}
} // namespace

extern "C" {

ptrdiff_t low_get_storage(program *p, program *q) {
    if (!p || !q) return -1;
    storage_offset_entry &e = entry_for(p, q);
    if (e.program_id == p->id && e.inherited_id == q->id) return e.offset;
    int32_t offset = -1;
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        if (p->inherits[i].prog == q) {
            offset = p->inherits[i].storage_offset;
            break;
        }
    }
    // A failed search is cached too, as -1.
    e = {p->id, q->id, offset};
    return offset;
}

void *get_storage(object *o, program *q) {
    if (!o->prog) return nullptr;
    ptrdiff_t offset = low_get_storage(o->prog, q);
    return offset < 0 ? nullptr : o->storage + offset;
}

void *get_inherit_storage(object *o, int i) {
    if (!o || !o->prog) return nullptr;
    return o->storage + o->prog->inherits[i].storage_offset;
}

void *get_inherited_storage(int i) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    return f->current_object->storage + f->context[i].storage_offset;
}

void *parent_storage(int levels, program *q) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    external_variable_context loc = {f->current_object, f->context, 0};
    program *p = find_external_context(&loc, levels);
    if (!p) Vesk_error("Cannot access storage of destructed parent object.\n");
    inherit *reached = loc.inherit;
    const program *inner = reached->prog;
    // low_inherit copies a program's inherits consecutively and in order, so reached[i] is inner's
    // inherit i with its offset inside loc.o.
    for (uint16_t i = 0; i < inner->num_inherits; i++)
        if (reached[i].prog == q) return loc.o->storage + reached[i].storage_offset;
    return loc.o->storage + reached->storage_offset;
}
}
