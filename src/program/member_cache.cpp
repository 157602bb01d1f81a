/*
 * Handles a miss in the member cache by looking the name up once and overwriting the slot,
 * whatever it held before.
 */
#include "program/member_cache.h"

#include "program/lfuns.h"
#include "program/program_lookup.h"
#include "strings/stralloc.h"

member_entry member_cache[MEMBER_CACHE_SIZE];

namespace {
uint16_t methods_of(const program *p) {
    return uint16_t((lookup_lfun(p, LFUN_ARROW) >= 0 ? MEMBER_HAS_ARROW : 0) |
                    (lookup_lfun(p, LFUN_INDEX) >= 0 ? MEMBER_HAS_INDEX : 0) |
                    (lookup_lfun(p, LFUN_ASSIGN_ARROW) >= 0 ? MEMBER_HAS_ASSIGN_ARROW : 0) |
                    (lookup_lfun(p, LFUN_ASSIGN_INDEX) >= 0 ? MEMBER_HAS_ASSIGN_INDEX : 0));
}
} // namespace

const member_entry *fill_member_entry(member_entry *e, object *o, int inherit_number, vesk_string *name) {
    program *p = o->prog;
    if (!(p->flags & PROGRAM_FIXED)) return nullptr;
    const inherit *inh = &p->inherits[inherit_number];
    int ref = lookup_identifier_cached(name, inh->prog);
    // The slot may hold this same string for another program, so the caller needs its own
    // reference to name across the release.
    if (e->name) free_string(e->name);
    name->refs++;
    e->name = name;
    e->program_id = p->id;
    e->inherit_number = int16_t(inherit_number);
    e->methods = methods_of(inh->prog);
    // A miss stays -1, without the level added; reference 2 at level 10 is kept as 12.
    e->ref = ref < 0 ? -1 : ref + inh->identifier_level;
    return e;
}
