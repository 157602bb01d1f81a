/*
 * Finds a program by its id, trying the cache, then program_list, then the programs still being
 * compiled, and for a reserved id the master, after which the list is searched again. Only hits
 * from the list fill the cache. The cache holds uncounted pointers, so forget_program_id has to
 * run before a program's memory goes away.
 */
#include "program/program_ids.h"

#include "program/object.h"
#include "program/program.h"
#include "base/fatal.h"
#include "runtime/master.h"
#include "strings/stralloc.h"

namespace {
program *program_id_cache[PROGRAM_ID_CACHE_SIZE];

struct reserved_range {
    int32_t first, last;
    const char *module;
};
constexpr reserved_range reserved_program_id_ranges[] = {
    {8, 8, "Parser._parser"}, {32, 32, "Gmp"},          {64, 64, "___MIME"},
    {100, 299, "Image"},      {300, 399, "Nettle"},     {1000, 1999, "___GTK"},
    {2000, 2999, "___GTK2"},
};

// The mask picks the slot, so ids 8 and 520 share slot 8 and the later one found replaces the
// other; program_for_id therefore compares the id of what it finds. The cast keeps a negative id
// within the array.
program *&slot_of(int32_t id) { return program_id_cache[uint32_t(id) & (PROGRAM_ID_CACHE_SIZE - 1)]; }

program *search_program_list(int32_t id) {
    for (program *p = program_list; p; p = p->next) {
        if (p->id == id) {
            slot_of(id) = p;
            return p;
        }
    }
    return nullptr;
}
} // namespace

extern "C" {

const char *reserved_program_id_module(int32_t id) {
    for (const reserved_range &r : reserved_program_id_ranges)
        if (id >= r.first && id <= r.last) return r.module;
    return nullptr;
}

program *program_for_id(int32_t id) {
    if (id == 0) return nullptr;
    program *cached = slot_of(id);
    if (cached && cached->id == id) return cached;
    if (program *p = search_program_list(id)) return p;
    for (compiler_state *c = Vesk_compiler; c; c = c->previous)
        if (c->new_program && c->new_program->id == id) return c->new_program;
    const char *module = id > 0 && id < FIRST_DYNAMIC_PROGRAM_ID ? reserved_program_id_module(id) : nullptr;
    if (!module) return nullptr;
    object *master = get_loaded_master();
    if (!master) return nullptr;
    if (!master->prog) Vesk_error("Lookup of identifier %s in destructed object.\n", "resolv");
    vesk_string *name = make_shared_string(module);
    master_resolv_module(name);
    free_string(name);
    return search_program_list(id);
}

void forget_program_id(const program *p) {
    program *&slot = slot_of(p->id);
    // Another program may have taken the slot since, and its entry must stay.
    if (slot == p) slot = nullptr;
}
}
