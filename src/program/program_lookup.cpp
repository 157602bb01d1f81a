/*
 * Resolves names to reference numbers in a program and reads the constants behind them. While a
 * program is being built, lookups walk its references from last to first. fix_program_lookups then
 * sorts and trims the identifier index, sets PROGRAM_FIXED and fills the lfun cache; from then on
 * find_identifier_in_index searches by halves and lookup_lfun reads that cache. Lookups by text
 * and into program values go through lookup_identifier_cached, whose one global table serves the
 * fixed programs together. Names are matched by pointer, so callers must pass shared strings.
 */
#include "program/program_lookup.h"

#include <algorithm>
#include <cstring>

#include "values/array.h"
#include "compiler/compiler_messages.h"
#include "runtime/error.h"
#include "program/lfuns.h"
#include "values/mapping.h"
#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "program/object.h"
#include "program/program.h"
#include "program/reference_name_index.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"
#include "types/vesk_types.h"

namespace {
// A slot with a null name is empty. The counted reference keeps the string alive, so its address
// cannot be reused by another name while the slot is compared by pointer.
struct identifier_lookup_entry {
    vesk_string *name; // counted
    int32_t program_id;
    int32_t result;
};
// A direct-mapped cache of (name, program) to reference number. It starts
// small and doubles, up to IDENTIFIER_LOOKUP_CACHE_SIZE entries, when half
// its slots are filled, so that a short run touches few pages.
identifier_lookup_entry *identifier_lookup_cache;
int lookup_cache_bits; // log2 of the entries; 0 before the first lookup
// Slots with a name. Replacing the entry of a taken slot leaves the count as it is.
int lookup_cache_filled;
constexpr int lookup_cache_first_bits = 8;

// The program id goes into the upper half of the key and the top bits of the product select the
// slot, so 8 bits give slots 0 to 255. bits must be at least 1, since a shift by 64 is undefined;
// callers create the table first.
size_t lookup_cache_slot(const vesk_string *name, int32_t program_id, int bits) {
    uint64_t key = reinterpret_cast<uintptr_t>(name) ^ (uint64_t(uint32_t(program_id)) << 32);
    return size_t((key * 0x9e3779b97f4a7c15ull) >> (64 - bits));
}

// Moves the entries into a table of twice the size (the first table when
// there is none); of two entries that meet in one slot the later is dropped.
void grow_lookup_cache() {
    int bits = lookup_cache_bits ? lookup_cache_bits + 1 : lookup_cache_first_bits;
    auto *table = static_cast<identifier_lookup_entry *>(
        debug_xcalloc(size_t(1) << bits, sizeof(identifier_lookup_entry)));
    size_t old_size = lookup_cache_bits ? size_t(1) << lookup_cache_bits : 0;
    int filled = 0;
    for (size_t i = 0; i < old_size; i++) {
        identifier_lookup_entry &old = identifier_lookup_cache[i];
        if (!old.name) continue;
        identifier_lookup_entry &e = table[lookup_cache_slot(old.name, old.program_id, bits)];
        if (e.name) {
            // The dropped entry owned a reference to its name. Losing the entry costs no more than
            // a new search later.
            free_string(old.name);
            continue;
        }
        // The reference to the name moves along with the entry, so no count changes.
        e = old;
        filled++;
    }
    debug_xfree(identifier_lookup_cache);
    identifier_lookup_cache = table;
    lookup_cache_bits = bits;
    lookup_cache_filled = filled;
}

// The order of the identifier index: by length, then width, then bytes.
int compare_names(const vesk_string *a, const vesk_string *b) {
    if (a == b) return 0;
    if (a->len != b->len) return a->len < b->len ? -1 : 1;
    if (a->size_shift != b->size_shift) return a->size_shift < b->size_shift ? -1 : 1;
    return memcmp(a->str, b->str, size_t(a->len) << a->size_shift);
}

bool is_prototype(const identifier *id) {
    return (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VESK_FUNCTION && id->func.offset == -1;
}

// A reference that program_indices and friends list.
bool is_listed_constant(const program *p, int ref) {
    if (p->identifier_references[ref].id_flags & (ID_PROTECTED | ID_PRIVATE | ID_HIDDEN | ID_VARIANT))
        return false;
    const identifier *id = ID_FROM_INT(p, ref);
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT) return false;
    if (id->identifier_flags & IDENTIFIER_ALIAS) return false;
    // A negative offset marks a constant without a value. It is listed, and must be caught here
    // before the offset is used as an array index.
    if (id->func.offset < 0) return true;
    // The offset counts in the constants of the program that defines the identifier, which for an
    // inherited reference is not p.
    const svalue *v = &INHERIT_FROM_INT(p, ref)->prog->constants[id->func.offset].sval;
    return !(v->type == T_PROGRAM && (v->u.program->flags & PROGRAM_USES_PARENT));
}

enum class constant_part { name, value, type };

// Counts first and then fills, with the same test and the same direction in both walks. The array
// therefore has exactly the slots needed, and the arrays for different parts line up entry by
// entry.
array *listed_constants(const program *p, constant_part part) {
    int count = 0;
    for (int i = p->num_identifier_references; i-- > 0;) count += is_listed_constant(p, i);
    array *a = allocate_array(count);
    svalue *slot = a->item;
    for (int i = p->num_identifier_references; i-- > 0;) {
        if (!is_listed_constant(p, i)) continue;
        const identifier *id = ID_FROM_INT(p, i);
        switch (part) {
            case constant_part::name:
                *slot = {T_STRING, 0, {.string = id->name}};
                break;
            case constant_part::value:
                *slot = id->func.offset < 0 ? svalue_int_zero
                                            : INHERIT_FROM_INT(p, i)->prog->constants[id->func.offset].sval;
                break;
            case constant_part::type:
                *slot = {T_TYPE, 0, {.type = id->type}};
                break;
        }
        // The slot was filled by plain copy, so the array takes its own reference here.
        add_ref_svalue(slot);
        slot++;
    }
    array_fix_type_field(a);
    return a;
}

} // namespace

extern "C" {

void find_lfun_fatal(int lfun) { Vesk_fatal("Invalid lfun number: %d\n", lfun); }

int low_find_lfun(const program *p, int lfun) {
    if (lfun < 0 || lfun >= NUM_LFUN_ROWS) find_lfun_fatal(lfun);
    int ref = really_low_find_shared_string_identifier(lfun_name_string(lfun), p, SEE_PROTECTED);
    // Before the program is fixed a prototype is still returned, as its body may yet come.
    if (ref >= 0 && (p->flags & PROGRAM_FIXED) && is_prototype(ID_FROM_INT(p, ref))) return -1;
    return ref;
}

int object_value_lfun(const svalue *v, int lfun) {
    program *p = v->u.object->prog;
    // The subtype of an object value is the number of the inherit it is seen through, so it has to
    // be in range before it indexes inherits.
    if (!p || v->subtype >= p->num_inherits) return -1;
    const inherit *inh = &p->inherits[v->subtype];
    int ref = lookup_lfun(inh->prog, lfun);
    // The lookup ran in the inherited program's own numbering. With reference 3 there and an
    // identifier level of 10, the object's program knows it as 13.
    return ref < 0 ? -1 : ref + inh->identifier_level;
}

int lookup_lfun(const program *p, int lfun) {
    if ((p->flags & PROGRAM_FIXED) && lfun >= 0 && lfun < NUM_LFUNS) return p->lfuns[lfun];
    return low_find_lfun(p, lfun);
}

int lfun_index_by_name(vesk_string *name) {
    const svalue *v = low_mapping_string_lookup(lfun_number_mapping, name);
    if (!v) return -1;
    if (v->type != T_INT) {
        my_yyerror("Bad entry in lfun lookup table for %S.", name);
        return -1;
    }
    return v->u.integer;
}

int really_low_find_shared_string_identifier(vesk_string *name, const program *p, int visibility) {
    int candidate = -1;
    int candidate_inherit = 0, candidate_level = 0;
    // A program being built has a name index; another is scanned.
    compiler_state *c = compilation_of_program(p);
    int i = c ? last_reference_named(c, name) : p->num_identifier_references - 1;
    for (; i >= 0; i = c ? previous_reference_named(c, i) : i - 1) {
        const identifier_reference *r = &p->identifier_references[i];
        if (r->id_flags & (ID_HIDDEN | ID_VARIANT)) continue;
        if ((r->id_flags & ID_PROTECTED) && !(visibility & SEE_PROTECTED)) continue;
        // For a scan of all references this is the test that selects the name; the flag tests
        // before it are cheaper, as they need no identifier.
        if (ID_FROM_INT(p, i)->name != name) continue;
        // An own definition ends the search even when it is private: SEE_PRIVATE matters for
        // inherited references alone.
        if (!(r->id_flags & ID_INHERITED)) return i;
        if ((r->id_flags & ID_PRIVATE) && !(visibility & SEE_PRIVATE)) continue;
        int level = p->inherits[r->inherit_offset].inherit_level;
        // An earlier reference replaces the candidate only if its inherit is shallower than the
        // candidate's and than every inherit between them. Say the candidate is in inherit 5 at
        // level 2, inherit 4 has level 1, and this reference is in inherit 2 at level 1:
        // shallowest becomes 1, 1 >= 1 holds, and the candidate stays because the later branch is
        // just as shallow.
        if (candidate >= 0) {
            int shallowest = candidate_level;
            for (int k = r->inherit_offset + 1; k < candidate_inherit; k++)
                shallowest = std::min<int>(shallowest, p->inherits[k].inherit_level);
            if (level >= shallowest) continue;
        }
        candidate = i;
        candidate_inherit = r->inherit_offset;
        candidate_level = level;
    }
    return candidate;
}

int find_identifier_in_index(vesk_string *name, const program *p) {
    if (!(p->flags & PROGRAM_FIXED)) return really_low_find_shared_string_identifier(name, p, 0);
    // The name, if present, lies in [lo, hi). This relies on the index being sorted by
    // compare_names, as fix_program_lookups leaves it.
    int lo = 0, hi = p->num_identifier_index;
    while (lo != hi) {
        int mid = (lo + hi) / 2;
        int ref = p->identifier_index[mid];
        const vesk_string *found = ID_FROM_INT(p, ref)->name;
        if (found == name) return ref;
        if (compare_names(name, found) < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return -1;
}

int lookup_identifier_cached(vesk_string *name, const program *p) {
    // Results for a program still being built are not cached, because references added later could
    // change them.
    if (!(p->flags & PROGRAM_FIXED)) return find_identifier_in_index(name, p);
    // Growth comes before the slot is chosen, since it replaces the table and changes the slot
    // numbers. With 256 slots it happens once 128 are filled. At the largest size the table stays
    // and new entries displace old ones.
    if (!lookup_cache_bits ||
        (2 * lookup_cache_filled >= (1 << lookup_cache_bits) &&
         (1 << lookup_cache_bits) < IDENTIFIER_LOOKUP_CACHE_SIZE))
        grow_lookup_cache();
    identifier_lookup_entry &e = identifier_lookup_cache[lookup_cache_slot(name, p->id, lookup_cache_bits)];
    if (e.name == name && e.program_id == p->id) return e.result;
    // The old entry may hold this same name for another program, and its reference is dropped
    // before the new one is taken. The caller must therefore hold a reference to name.
    if (e.name)
        free_string(e.name);
    else
        lookup_cache_filled++;
    name->refs++;
    e.name = name;
    e.program_id = p->id;
    // A result of -1 is stored too, so repeated misses are also answered from the table.
    e.result = find_identifier_in_index(name, p);
    return e.result;
}

int find_identifier(const char *name, const program *p) {
    if (!p) {
        if (strlen(name) < size_t(LONG_IDENTIFIER_LENGTH))
            Vesk_error("Lookup of identifier %s in destructed object.\n", name);
        Vesk_error("Lookup of long identifier in destructed object.\n");
    }
    vesk_string *s = find_shared_cstring(name);
    return s ? lookup_identifier_cached(s, p) : -1;
}

int find_identifier_in_compilation(vesk_string *name) {
    return really_low_find_shared_string_identifier(name, Vesk_compiler->new_program,
                                                    SEE_PROTECTED | SEE_PRIVATE);
}

int find_inherit_by_name(const program *p, vesk_string *name) {
    int best = 0;
    // Starts as an upper bound; a matching inherit counts only when its level is below the best so
    // far. The loop stops at 1, which leaves 0 free to mean that none matched.
    int best_level = p->num_inherits;
    for (int i = p->num_inherits - 1; i >= 1; i--) {
        const inherit *inh = &p->inherits[i];
        if (inh->name != name || inh->inherit_level >= best_level) continue;
        // No later step of the loop could replace a level 1 match, as that would take a smaller
        // level.
        if (inh->inherit_level == 1) return i;
        best = i;
        best_level = inh->inherit_level;
    }
    return best;
}

array *program_indices(const program *p) { return listed_constants(p, constant_part::name); }
array *program_values(const program *p) { return listed_constants(p, constant_part::value); }
array *program_types(const program *p) { return listed_constants(p, constant_part::type); }

int program_index_no_free(svalue *to, const svalue *what, const svalue *index) {
    const program *p;
    object *parent = nullptr;
    int parent_identifier = -1;
    if (what->type == T_PROGRAM) {
        p = what->u.program;
    } else if (what->type == T_FUNCTION && what->subtype != SUBTYPE_CALLABLE && what->u.object->prog) {
        parent = what->u.object;
        // The subtype of such a function value is its reference number in the object's program.
        parent_identifier = what->subtype;
        svalue constant;
        if (!program_constant_value(&constant, parent->prog, parent_identifier, nullptr, -1)) return 0;
        bool is_program = constant.type == T_PROGRAM;
        // Read before the type is known to be right, but used only after the is_program test
        // below.
        p = constant.u.program;
        free_svalue(&constant); // the parent's program keeps the constant
        if (!is_program) return 0;
    } else {
        return 0;
    }
    if (index->type != T_STRING)
        Vesk_error("Can't index a program with a %s (expected string)\n", get_name_of_type(index->type));
    int ref = lookup_identifier_cached(index->u.string, p);
    // A missing name and a name that is not a constant both give UNDEFINED and still return 1: the
    // program was indexed, and 0 is kept for values that cannot be.
    if (ref < 0 || !program_constant_value(to, p, ref, parent, parent_identifier)) *to = svalue_undefined;
    return 1;
}

int program_constant_value(svalue *to, const program *p, int ref, object *, int) {
    const identifier *id = ID_FROM_INT(p, ref);
    if (id->identifier_flags & IDENTIFIER_ALIAS) return 0;
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT) return 0;
    if (id->func.offset < 0) {
        *to = svalue_int_zero;
        return 1;
    }
    *to = INHERIT_FROM_INT(p, ref)->prog->constants[id->func.offset].sval;
    // The copy in to needs its own reference, which the caller later frees.
    add_ref_svalue(to);
    return 1;
}

void fix_program_lookups(void) {
    program *p = Vesk_compiler->new_program;
    if (p->flags & PROGRAM_FIXED) return;
    uint16_t *index = p->identifier_index;
    // By name, then by reference; each name is fetched once, not through its
    // reference at every comparison.
    struct named_reference {
        const vesk_string *name;
        uint16_t ref;
    };
    // One more entry than the index, so that an empty index is no request of
    // zero bytes.
    size_t bytes = (p->num_identifier_index + 1) * sizeof(named_reference);
    auto *order = static_cast<named_reference *>(debug_xalloc(bytes));
    for (uint16_t i = 0; i < p->num_identifier_index; i++)
        order[i] = {ID_FROM_INT(p, index[i])->name, index[i]};
    // The reference number breaks ties between equal names, so the order is fully determined
    // although std::sort is not stable.
    std::sort(order, order + p->num_identifier_index,
              [](const named_reference &a, const named_reference &b) {
                  int by_name = compare_names(a.name, b.name);
                  return by_name != 0 ? by_name < 0 : a.ref < b.ref;
              });
    for (uint16_t i = 0; i < p->num_identifier_index; i++) index[i] = order[i].ref;
    dlfree(order);
    // Compacts in place: kept is never above i, so no entry is overwritten before it is read.
    // Comparing with the last kept entry removes neighbours that share an identifier; different
    // identifiers with one name all stay.
    uint16_t kept = 0;
    for (uint16_t i = 0; i < p->num_identifier_index; i++)
        if (kept == 0 || ID_FROM_INT(p, index[kept - 1]) != ID_FROM_INT(p, index[i])) index[kept++] = index[i];
    p->num_identifier_index = kept;
    // Set before the lfuns are looked up, because low_find_lfun rejects prototypes only in a fixed
    // program.
    p->flags |= PROGRAM_FIXED;
    // Only a name that one of the references carries can be found, so the
    // lfuns are looked up by those names rather than all of them by name.
    bool named[NUM_LFUNS] = {};
    for (int i = 0; i < p->num_identifier_references; i++) {
        int lfun = lfun_of_name(ID_FROM_INT(p, i)->name);
        if (lfun > 0 && lfun < NUM_LFUNS) named[lfun] = true;
    }
    for (int lfun = 1; lfun < NUM_LFUNS; lfun++) {
        // Calls low_find_lfun directly: with the flag set, lookup_lfun would read the very cache
        // entries being filled here.
        int ref = named[lfun] ? low_find_lfun(p, lfun) : -1;
        p->lfuns[lfun] = int16_t(ref);
        if (ref >= 0) p->identifier_references[ref].id_flags |= ID_USED;
    }
}

vesk_string *program_constant_name(program *p) {
    program *parent = p->enclosing_program;
    if (!parent) return nullptr;
    // Borrows p without a reference. It serves only as the right side of the comparison and must
    // not be freed.
    svalue as_value = {T_PROGRAM, 0, {.program = p}};
    for (int ref = parent->num_identifier_references - 1; ref >= 0; ref--) {
        const identifier_reference *r = PTR_FROM_INT(parent, ref);
        if (r->id_flags & ID_HIDDEN) continue;
        const identifier *id = ID_FROM_INT(parent, ref);
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT) continue;
        const program *holder = INHERIT_FROM_INT(parent, ref)->prog;
        int32_t index = id->func.offset;
        // Constants without a value have a negative index and nothing to compare.
        if (index < 0 || index >= holder->num_constants) continue;
        if (is_eq(&holder->constants[index].sval, &as_value)) return id->name;
    }
    return nullptr;
}
}
