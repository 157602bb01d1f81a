#include "values/mapping.h"

#include <bit>
#include <cstring>

#include "values/container_serial.h"
#include "values/array.h"
#include "base/block_allocator.h"
#include "runtime/error.h"
#include "gc/gc_alloc.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"
#include "base/vesk_memory.h"
#include "values/flat_release.h"

extern "C" {
mapping *first_mapping = nullptr;

// valrefs 1 keeps them from being changed in place, refs 1 from being freed.
mapping_data mapping_empty_data[4] = {
    {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {1, 1, 0, 0, 0, 0, 0, 0, 0, VESK_WEAK_INDICES, 0, 0, 1},
    {1, 1, 0, 0, 0, 0, 0, 0, 0, VESK_WEAK_VALUES, 0, 0, 1},
    {1, 1, 0, 0, 0, 0, 0, 0, 0, VESK_WEAK_BOTH, 0, 0, 1},
};
}

namespace {
block_allocator mapping_allocator = BA_INIT(sizeof(mapping), 512);

const svalue free_slot = {T_FREE, 0, {.ptr = nullptr}};

svalue mapping_value(mapping *m) { return {T_MAPPING, 0, {.mapping = m}}; }

// Copies one value into a slot that holds none, adding a reference. The
// value is read as two words: one just pushed was written as two.
inline void copy_value_no_free(svalue *to, const svalue *from) {
    copy_svalue_words(to, from);
    add_ref_svalue(to);
}

// The address in block `to` of what p addresses in block `from`, for blocks
// of the same layout.
template <typename T> T *relocate(T *p, const mapping_data *from, mapping_data *to) {
    if (!p) return nullptr;
    ptrdiff_t offset = reinterpret_cast<const char *>(p) - reinterpret_cast<const char *>(from);
    return reinterpret_cast<T *>(reinterpret_cast<char *>(to) + offset);
}

uint32_t *bucket_of(mapping_data *md, uint32_t h) {
    return &mapping_hash(md)[mapping_bucket_index(md, h)];
}

// Whether the block can hold the key: an object key may equal a key of any
// kind through its `== method, and an object key of the block any key.
bool may_hold(const mapping_data *md, const svalue *key) {
    return md->hashsize &&
           (key->type == T_OBJECT || (md->ind_types & (type_field_of(key->type) | BIT_OBJECT)));
}

// Whether comparing the key with the block's keys can run script code.
bool comparison_may_run_code(const mapping_data *md, const svalue *key) {
    return key->type == T_OBJECT || (md->ind_types & BIT_OBJECT);
}

// is_eq with the common cases of keys decided inline: integers and strings
// (which are interned) are equal exactly when their payloads are.
bool keys_equal(const svalue *stored, const svalue *key) {
    if (stored->type == key->type) {
        if (key->type == T_INT) return stored->u.integer == key->u.integer;
        if (key->type == T_STRING) return stored->u.string == key->u.string;
    }
    return is_eq(stored, key);
}

// Whether a weak side of an entry is held by nothing but the block. Only
// the kinds that the collector frees can be weak: a string or type is never
// freed by it, so it keeps its entry.
bool held_only_by_block(const svalue *v) {
    return (type_field_of(v->type) & BIT_CYCLIC) && *v->u.refs <= 1;
}

bool weak_entry_is_unheld(int flags, const keypair *k) {
    switch (flags & VESK_WEAK_BOTH) {
    case VESK_WEAK_INDICES: return held_only_by_block(&k->ind);
    case VESK_WEAK_VALUES: return held_only_by_block(&k->val);
    case VESK_WEAK_BOTH: return held_only_by_block(&k->ind) || held_only_by_block(&k->val);
    }
    return false;
}

bool has_free_record(const mapping_data *md) {
    return md->free_list || md->used_keypairs < md->num_keypairs;
}

// Takes a free record (the last given back, else the first never used) and
// links it at the head of bucket h.
[[gnu::always_inline]] inline keypair *push_entry(mapping_data *md, uint32_t h) {
    uint32_t n = md->free_list;
    keypair *k;
    if (n) {
        k = &mapping_keypairs(md)[n - 1];
        md->free_list = k->next;
    } else {
        n = uint32_t(++md->used_keypairs);
        k = &mapping_keypairs(md)[n - 1];
    }
    uint32_t *head = bucket_of(md, h);
    k->next = *head;
    *head = n;
    k->hval = h;
    md->size++;
    return k;
}

// Unlinks an entry whose key and value were released or moved away and
// puts its record at the head of the free list.
void pop_entry(mapping_data *md, keypair *k, uint32_t *link) {
    *link = k->next;
    k->ind = free_slot;
    k->val = free_slot;
    k->next = md->free_list;
    md->free_list = mapping_entry_number(md, k);
    md->size--;
}

void release_entry(mapping_data *md, keypair *k, uint32_t *link) {
    free_svalue(&k->ind);
    free_svalue(&k->val);
    pop_entry(md, k, link);
}

[[gnu::always_inline]] inline void move_to_head(mapping_data *md, keypair *k, uint32_t *link) {
    uint32_t *head = bucket_of(md, k->hval);
    if (link == head) return;
    *link = k->next;
    k->next = *head;
    *head = mapping_entry_number(md, k);
}

void fix_type_fields(mapping_data *md) {
    ::type_field ind = 0, val = 0;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            ind |= type_field_of(k->ind.type);
            val |= type_field_of(k->val.type);
        }
    }
    md->ind_types = ind;
    md->val_types = val;
}

// Rehashes to map_slots (size) when deletions left buckets for more than
// four times the entries the rebuilt block would be made for.
void shrink_if_sparse(mapping *m) {
    mapping_data *md = m->data;
    if (md->flags & MAPPING_NO_SHRINK) return;
    if (4 * map_slots(md->size) < md->hashsize && md->hashsize > 4)
        resize_mapping_hash(map_slots(md->size), m);
}

// A block for n entries: the shared empty block of the weak flags for n = 0,
// else at least one bucket per entry and n records, none used yet. Only the
// header and the buckets are cleared: a record is written when it is taken.
mapping_data *new_mapping_data(INT_TYPE n, int flags) {
    if (n <= 0) {
        mapping_data *md = &mapping_empty_data[(flags & VESK_WEAK_BOTH) >> 1];
        md->refs++;
        return md;
    }
    INT_TYPE hashsize = INT_TYPE(std::bit_ceil(uint32_t(n)));
    INT_TYPE num_keypairs = n;
    auto *md = static_cast<mapping_data *>(
        debug_xalloc(mapping_data_size(size_t(hashsize), size_t(num_keypairs))));
    memset(static_cast<void *>(md), 0, mapping_data_size(size_t(hashsize), 0));
    md->refs = 1;
    md->hashsize = hashsize;
    md->bucket_divisor = hashsize > 1 ? uint32_t(hashsize - 1) : 1;
    md->bucket_magic = UINT64_MAX / md->bucket_divisor + 1;
    md->num_keypairs = num_keypairs;
    md->flags = uint16_t(flags);
    return md;
}

mapping *new_mapping_record(mapping_data *md) {
    mapping *m = static_cast<mapping *>(ba_alloc(&mapping_allocator));
    count_collectable_allocation(m);
    m->refs = 1;
    m->serial = new_container_serial();
    m->data = md;
    m->prev = nullptr;
    m->next = first_mapping;
    if (first_mapping) first_mapping->prev = m;
    first_mapping = m;
    return m;
}

void unlink_mapping(mapping *m) {
    if (m->prev)
        m->prev->next = m->next;
    else
        first_mapping = m->next;
    if (m->next) m->next->prev = m->prev;
}

// The mapping gets its own copy of its block, which others hold too.
mapping_data *unshare_block(mapping *m) {
    m->data = clone_mapping_data(m->data);
    return m->data;
}

// An operation's hold on a block (refs, and valrefs when the values must
// stay as they are), taken while script code may run, so that a change that
// code makes to the mapping goes to a fresh block. An error unwinding past
// the operation releases the hold: take_hold and release_hold are the one
// place of that cleanup's registration.
struct block_hold {
    mapping_data *md; // null when nothing is held
    bool values;
    onerror_entry cleanup;
};

void drop_hold(block_hold *hold) {
    if (hold->values) hold->md->valrefs--;
    free_mapping_data(hold->md);
}

void drop_hold_on_error(void *hold) { drop_hold(static_cast<block_hold *>(hold)); }

void take_hold(block_hold *hold, mapping_data *md, bool values) {
    hold->md = md;
    hold->values = values;
    md->refs++;
    if (values) md->valrefs++;
    set_onerror(&hold->cleanup, drop_hold_on_error, hold);
}

void release_hold(block_hold *hold) {
    if (!hold->md) return;
    unset_onerror(&hold->cleanup);
    drop_hold(hold);
    hold->md = nullptr;
}

// Moves the hold to another block; the registration stays.
void move_hold(block_hold *hold, mapping_data *md) {
    mapping_data *old = hold->md;
    md->refs++;
    if (hold->values) md->valrefs++;
    hold->md = md;
    if (hold->values) old->valrefs--;
    free_mapping_data(old);
}

// Registration of a mapping that an operation builds while script code may
// raise, so that an error releases it.
struct mapping_guard {
    onerror_entry cleanup;
};

void guard_mapping(mapping_guard *guard, mapping *m) {
    set_onerror(&guard->cleanup, do_free_mapping, m);
}

void unguard_mapping(mapping_guard *guard) { unset_onerror(&guard->cleanup); }

// The guarded search for a key.
enum class found { entry, absent, lost };

struct entry_search {
    block_hold hold; // on the block the entry is in
    uint32_t h;
    keypair *k;      // the entry, when found
    uint32_t *link;  // what holds its number
};

[[gnu::always_inline]] inline keypair *find_equal(mapping_data *md, const svalue *key, uint32_t h,
                                                  uint32_t **link) {
    keypair *pairs = mapping_keypairs(md);
    for (uint32_t *p = bucket_of(md, h); *p;) {
        keypair *k = &pairs[*p - 1];
        if (k->hval == h && keys_equal(&k->ind, key)) {
            *link = p;
            return k;
        }
        p = &k->next;
    }
    return nullptr;
}

keypair *find_identical(mapping_data *md, const svalue *key, uint32_t h, uint32_t **link) {
    keypair *pairs = mapping_keypairs(md);
    for (uint32_t *p = bucket_of(md, h); *p;) {
        keypair *k = &pairs[*p - 1];
        if (k->hval == h && is_identical(&k->ind, key)) {
            *link = p;
            return k;
        }
        p = &k->next;
    }
    return nullptr;
}

// Whether the key's entry, if any, is the one whose key has the same kind
// and payload, found with no call: an integer in a block whose keys are all
// integers, or a string whose hash is stored (strings are interned, and
// only an object may equal a string) in a block without object keys.
[[gnu::always_inline]] inline bool found_by_payload(const mapping_data *md, const svalue *key) {
    if (!md->hashsize) return false;
    if (key->type == T_INT) return md->ind_types == BIT_INT;
    return key->type == T_STRING && !(md->ind_types & BIT_OBJECT) &&
           string_hash_is_stored(key->u.string);
}

// The search for a key that found_by_payload admits; h is its hash.
[[gnu::always_inline]] inline keypair *find_by_payload(mapping_data *md, const svalue *key,
                                                       uint32_t h, uint32_t **link) {
    keypair *pairs = mapping_keypairs(md);
    for (uint32_t *p = bucket_of(md, h); *p;) {
        keypair *k = &pairs[*p - 1];
        if (key->type == T_INT ? k->ind.u.integer == key->u.integer
                               : k->ind.u.string == key->u.string && k->ind.type == T_STRING) {
            *link = p;
            return k;
        }
        p = &k->next;
    }
    return nullptr;
}

// Where the comparisons in a block that replaced the searched one must
// begin: the entries that both chains begin with were compared already.
keypair *first_uncompared(mapping_data *searched, mapping_data *md, uint32_t h) {
    keypair *kb = searched->hashsize ? mapping_entry(searched, *bucket_of(searched, h)) : nullptr;
    keypair *kn = mapping_entry(md, *bucket_of(md, h));
    while (kn && kb && kn->hval == kb->hval && is_identical(&kn->ind, &kb->ind)) {
        kn = mapping_next(md, kn);
        kb = mapping_next(searched, kb);
    }
    return kn;
}

// The search of search_key when the comparisons may run script code.
[[gnu::noinline]] found guarded_search(entry_search *s, mapping *m, const svalue *key,
                                       bool recheck_absent) {
    mapping_data *searched = m->data;
    take_hold(&s->hold, searched, false);
    s->k = find_equal(searched, key, s->h, &s->link);
    if (s->k) {
        if (m->data == searched) return found::entry;
        mapping_data *md = m->data;
        keypair *match = s->k;
        s->k = may_hold(md, key) ? find_identical(md, &match->ind, s->h, &s->link) : nullptr;
        move_hold(&s->hold, md);
        return s->k ? found::entry : found::lost;
    }
    if (!recheck_absent) return found::absent;
    while (m->data != searched) {
        mapping_data *md = m->data;
        keypair *rest = may_hold(md, key) ? first_uncompared(searched, md, s->h) : nullptr;
        move_hold(&s->hold, md);
        searched = md;
        for (keypair *k = rest; k; k = mapping_next(md, k))
            if (k->hval == s->h && keys_equal(&k->ind, key)) return found::lost;
    }
    return found::absent;
}

// Finds the key in the mapping's block. When the comparisons may run script
// code, the block the answer is about stays held (the caller releases the
// hold), and a method may have given the mapping a new block: a match is then
// looked for again in the new block by identity ("lost" when it is gone).
// With recheck_absent, an absent key is also checked against each new block
// ("lost" when an entry for it appeared there).
// The short path is for a key that cannot run code (not an object, in a
// block without object keys): its hash is taken inline for an integer, and
// the chain is walked directly, without a hold.
[[gnu::always_inline]] inline found search_key(entry_search *s, mapping *m, const svalue *key,
                                               bool recheck_absent) {
    s->hold.md = nullptr;
    s->k = nullptr;
    mapping_data *md = m->data;
    if (!comparison_may_run_code(md, key)) {
        s->h = mapping_key_hash(key);
        if (may_hold(md, key)) s->k = find_equal(md, key, s->h, &s->link);
        return s->k ? found::entry : found::absent;
    }
    // An object's __hash may give the mapping a new block.
    s->h = mapping_key_hash(key);
    md = m->data;
    if (!may_hold(md, key)) return found::absent;
    return guarded_search(s, m, key, recheck_absent);
}

// A found entry and what holds its number.
struct entry_place {
    keypair *k;
    uint32_t *link;
};

// The place of a found entry in the mapping's own copy of its block.
[[gnu::noinline]] entry_place entry_in_own_block(mapping *m, entry_place e) {
    mapping_data *md = m->data;
    mapping_data *copy = unshare_block(m);
    return {relocate(e.k, md, copy), relocate(e.link, md, copy)};
}

// The block of a found entry becomes the mapping's own for a value change
// when others need its values as they are; the entry's place in it.
[[gnu::always_inline]] inline entry_place unshare_values(mapping *m, entry_place e) {
    return m->data->valrefs ? entry_in_own_block(m, e) : e;
}

// Fills a free record of an unshared block with an entry for an absent key;
// the address of its value slot.
[[gnu::always_inline]] inline svalue *fill_entry(mapping_data *md, const svalue *key, uint32_t h,
                                                 const svalue *value) {
    keypair *k = push_entry(md, h);
    copy_value_no_free(&k->ind, key);
    copy_value_no_free(&k->val, value);
    md->ind_types |= type_field_of(key->type);
    md->val_types |= type_field_of(value->type);
    return &k->val;
}

// add_entry when the block is full or shared: the mapping first gets an
// unshared block with twice the room.
[[gnu::noinline]] svalue *add_entry_to_new_block(mapping *m, const svalue *key, uint32_t h,
                                                 const svalue *value) {
    resize_mapping_hash(2 * m->data->size + 2, m);
    return fill_entry(m->data, key, h, value);
}

// Adds an entry for an absent key; the address of its value slot.
[[gnu::always_inline]] inline svalue *add_entry(mapping *m, const svalue *key, uint32_t h,
                                                const svalue *value) {
    mapping_data *md = m->data;
    if (!has_free_record(md) || md->refs > 1) return add_entry_to_new_block(m, key, h, value);
    return fill_entry(md, key, h, value);
}

// Stores the value in the found entry (and an object key over the stored
// key when the mode says so); the address of the value slot.
[[gnu::noinline]] svalue *update_entry(mapping *m, entry_place e, const svalue *key,
                                       const svalue *value, int mode) {
    if (mode == MAPPING_INSERT_IF_ABSENT) return &e.k->val;
    e = unshare_values(m, e);
    mapping_data *md = m->data;
    if (md->refs == 1) move_to_head(md, e.k, e.link);
    md->val_types |= type_field_of(value->type);
    if (mode == MAPPING_INSERT_REPLACE_KEY && key->type == T_OBJECT)
        assign_svalues(&e.k->ind, key, 1, BIT_MIXED);
    // The new value is in place before the old one is released, which may
    // run code.
    svalue old = e.k->val;
    copy_value_no_free(&e.k->val, value);
    free_svalue(&old);
    return &e.k->val;
}

// insert_entry for a key that found_by_payload does not admit.
[[gnu::noinline]] svalue *general_insert(mapping *m, const svalue *key, const svalue *value,
                                         int mode) {
    entry_search s;
    found f = search_key(&s, m, key, true);
    release_hold(&s.hold);
    if (f == found::lost) return nullptr;
    if (f == found::absent) return add_entry(m, key, s.h, value);
    return update_entry(m, {s.k, s.link}, key, value, mode);
}

// low_mapping_insert, answering the address of the value slot, or null when
// the insertion was abandoned. A key that found_by_payload admits is looked
// for as in lookup, and an absent one is added without a second walk.
// Every call but the walk's is a tail call, so the short path saves no
// registers.
[[gnu::always_inline]] inline svalue *insert_entry(mapping *m, const svalue *key,
                                                   const svalue *value, int mode) {
    mapping_data *md = m->data;
    if (!found_by_payload(md, key)) return general_insert(m, key, value, mode);
    uint32_t h = mapping_key_hash(key), *link;
    if (keypair *k = find_by_payload(md, key, h, &link))
        return update_entry(m, {k, link}, key, value, mode);
    return add_entry(m, key, h, value);
}

// The lookup of a key that found_by_payload does not admit.
[[gnu::noinline]] svalue *general_lookup(mapping *m, const svalue *key) {
    entry_search s;
    found f = search_key(&s, m, key, false);
    release_hold(&s.hold);
    return f == found::entry ? &s.k->val : nullptr;
}

// A read never reorders the chain: keys and values keep their positions
// while the mapping does not change. A key that found_by_payload admits is
// looked for with no call, and so no saved registers.
[[gnu::always_inline]] inline svalue *lookup(mapping *m, const svalue *key) {
    mapping_data *md = m->data;
    if (!found_by_payload(md, key)) return general_lookup(m, key);
    uint32_t *link;
    keypair *k = find_by_payload(md, key, mapping_key_hash(key), &link);
    return k ? &k->val : nullptr;
}

// Kind sets of two blocks that may hold equal values: both empty, a kind in
// common, or objects on either side (an object may equal anything).
bool kinds_may_meet(type_field a, type_field b) {
    return (!a && !b) || (a & b) || ((a | b) & BIT_OBJECT);
}

// Whether the value found for a key in b equals v; b's block is held while
// the comparison may run code.
bool equal_to_found(mapping *b, const svalue *found_value, const svalue *v,
                    const comparison_chain *chain) {
    block_hold hold;
    take_hold(&hold, b->data, true);
    bool equal = low_is_equal(v, found_value, chain);
    release_hold(&hold);
    return equal;
}

// Whether some entry of b has a key and a value equal to those given.
bool has_equal_entry(mapping *b, const svalue *key, const svalue *value,
                     const comparison_chain *chain) {
    block_hold hold;
    take_hold(&hold, b->data, true);
    mapping_data *md = hold.md;
    bool found = false;
    for (INT_TYPE e = 0; e < md->hashsize && !found; e++)
        for (keypair *k = mapping_chain(md, e); k && !found; k = mapping_next(md, k))
            found = low_is_equal(key, &k->ind, chain) && low_is_equal(value, &k->val, chain);
    release_hold(&hold);
    return found;
}

// Moves the entries of `from` to the new block `to`, or copies them when
// copying is set, walking the records in address order: the entries take
// the records of `to` in the same order, and each goes to the head of its
// bucket, so that a chain follows the records' address order, latest first
// (which is the order they were made in until freed records are reused).
// Entries whose weak side is unheld are left out (released when moving).
// The block's fields are kept in locals and written back at the end, and
// around a release, which may run code that sees the mapping.
void rehash_entries(mapping_data *from, mapping_data *to, bool copying) {
    keypair *pairs = mapping_keypairs(from);
    keypair *records = mapping_keypairs(to);
    uint32_t *heads = mapping_hash(to);
    const uint64_t magic = to->bucket_magic;
    const uint32_t divisor = to->bucket_divisor;
    const int weak = from->flags & VESK_WEAK_BOTH;
    ::type_field ind = 0, val = 0;
    uint32_t n = 0;
    INT_TYPE size = 0;
    auto write_back = [&] {
        to->used_keypairs = INT_TYPE(n);
        to->size = size;
        to->ind_types = ind;
        to->val_types = val;
    };
    for (INT_TYPE i = 0, used = from->used_keypairs; i < used; i++) {
        keypair *k = &pairs[i];
        if (k->ind.type == T_FREE) continue;
        if (weak && weak_entry_is_unheld(weak, k)) {
            if (!copying) {
                write_back();
                free_svalue(&k->ind);
                free_svalue(&k->val);
                n = uint32_t(to->used_keypairs);
                size = to->size;
                ind = to->ind_types;
                val = to->val_types;
            }
            continue;
        }
        keypair *r = &records[n++];
        size++;
        uint32_t *head = &heads[mapping_bucket_for(magic, divisor, k->hval)];
        *r = *k;
        r->next = *head;
        *head = n;
        if (copying) {
            add_ref_svalue(&r->ind);
            add_ref_svalue(&r->val);
        }
        ind |= type_field_of(r->ind.type);
        val |= type_field_of(r->val.type);
    }
    write_back();
}

// m[key] of a found value (or null for an absent key) into a slot that
// holds no value: a stored integer reads with subtype 0. The value is
// written as two words made in registers, so that a caller's 16-byte read
// of the slot is served from the stores.
[[gnu::always_inline]] inline void read_value(svalue *to, const svalue *v) {
    if (!v) {
        *to = svalue_undefined;
        return;
    }
    uint64_t tag, payload;
    memcpy(&tag, v, 8);
    memcpy(&payload, reinterpret_cast<const char *>(v) + 8, 8);
    asm("" : "+r"(tag), "+r"(payload));
    if (uint16_t(tag) == T_INT) tag = svalue_tag_word(T_INT, SUBTYPE_NUMBER);
    write_svalue_words(to, tag, payload);
    add_ref_svalue(to);
}

// mapping_index_no_free of a key that found_by_payload does not admit: a
// key that refers to a destructed object is absent.
[[gnu::noinline]] void general_index(svalue *to, mapping *m, const svalue *key) {
    bool destructed =
        (key->type == T_OBJECT || key->type == T_FUNCTION) && svalue_refers_to_destructed(key);
    read_value(to, destructed ? nullptr : general_lookup(m, key));
}

// The payload of a new entry of the integer 0 for an absent key.
[[gnu::noinline]] short_svalue *zero_entry(mapping *m, const svalue *key, uint32_t h) {
    return &add_entry(m, key, h, &svalue_int_zero)->u;
}

// mapping_get_item_ptr of a key that found_by_payload does not admit, or
// in a block whose values others need as they are.
[[gnu::noinline]] short_svalue *general_item_ptr(mapping *m, const svalue *key, int kind) {
    entry_search s;
    found f = search_key(&s, m, key, true);
    release_hold(&s.hold);
    if (f == found::lost) return nullptr;
    if (f == found::absent) return kind == T_INT ? zero_entry(m, key, s.h) : nullptr;
    if (s.k->val.type != kind) return nullptr;
    entry_place e = unshare_values(m, {s.k, s.link});
    if (m->data->refs == 1) move_to_head(m->data, e.k, e.link);
    return &e.k->val.u;
}

// The keys or the values of the entries, in bucket order.
array *entry_sides(mapping *m, bool keys) {
    check_mapping_for_destruct(m);
    mapping_data *md = m->data;
    array *a = allocate_array(md->size);
    if (!md->size) return a;
    svalue *to = a->item;
    for (INT_TYPE e = 0; e < md->hashsize; e++)
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k))
            copy_value_no_free(to++, keys ? &k->ind : &k->val);
    a->type_field = keys ? md->ind_types : md->val_types;
    return a;
}
} // namespace

extern "C" {

mapping *debug_allocate_mapping(INT_TYPE n) { return new_mapping_record(new_mapping_data(n, 0)); }

void init_mapping_data(INT_TYPE n, mapping *m, int flags) { m->data = new_mapping_data(n, flags); }

void resize_mapping_hash(INT_TYPE n, mapping *m) {
    mapping_data *old = m->data;
    if (n == old->hashsize && old->refs == 1) return;
    // The new block must have a record for every entry.
    if (n < old->size) n = old->size;
    init_mapping_data(n, m, old->flags);
    mapping_data *md = m->data;
    bool copying = old->refs > 1;
    rehash_entries(old, md, copying);
    if (!copying) {
        dlfree(old);
        return;
    }
    if (old->hardlinks) {
        old->hardlinks--;
        old->valrefs--;
    }
    free_mapping_data(old);
}

mapping_data *clone_mapping_data(mapping_data *md) {
    auto *copy = static_cast<mapping_data *>(
        debug_xalloc(mapping_data_size(size_t(md->hashsize), size_t(md->num_keypairs))));
    memcpy(static_cast<void *>(copy), md,
           mapping_data_size(size_t(md->hashsize), size_t(md->used_keypairs)));
    keypair *pairs = mapping_keypairs(copy);
    for (INT_TYPE i = 0; i < copy->used_keypairs; i++) {
        add_ref_svalue(&pairs[i].ind);
        add_ref_svalue(&pairs[i].val);
    }
    copy->refs = 1;
    copy->valrefs = 0;
    copy->hardlinks = 0;
    if (md->hardlinks) {
        md->hardlinks--;
        md->valrefs--;
    }
    md->refs--;
    return copy;
}

namespace {
// Walks the records in address order rather than the chains: records made
// one after another are released one after another.
void release_mapping_data_now(void *thing) {
    mapping_data *md = static_cast<mapping_data *>(thing);
    keypair *pairs = mapping_keypairs(md);
    for (INT_TYPE i = 0; i < md->used_keypairs; i++) {
        if (pairs[i].ind.type == T_FREE) continue;
        free_svalue(&pairs[i].ind);
        free_svalue(&pairs[i].val);
    }
    dlfree(md);
}
} // namespace

void really_free_mapping_data(mapping_data *md) { release_flat(release_mapping_data_now, md); }

void really_free_mapping(mapping *m) {
    mapping_data *md = m->data;
    if (md->hardlinks) {
        md->hardlinks--;
        md->valrefs--;
    }
    free_mapping_data(md);
    unlink_mapping(m);
    count_collectable_release();
    ba_free(&mapping_allocator, m);
}

void do_free_mapping(void *m) {
    if (m) free_mapping(static_cast<mapping *>(m));
}

mapping *copy_mapping(mapping *m) {
    mapping_data *md = m->data;
    mapping *copy = new_mapping_record(md);
    md->refs++;
    md->valrefs++;
    md->hardlinks++;
    return copy;
}

mapping *reuse_or_copy_mapping(mapping *m) {
    mapping_data *md = m->data;
    if (m->refs == 1 && !md->hardlinks && !(md->flags & VESK_WEAK_BOTH)) {
        m->refs++;
        return m;
    }
    return copy_mapping(m);
}

void mapping_set_flags(mapping *m, int flags) {
    mapping_data *md = m->data;
    if (md->flags == flags) return;
    if (md->refs > 1) md = unshare_block(m);
    md->flags = uint16_t(flags);
}

void mapping_fix_type_field(mapping *m) { fix_type_fields(m->data); }

void check_mapping_for_destruct(mapping *m) {
    mapping_data *md = m->data;
    if (!md->size || !((md->ind_types | md->val_types) & (BIT_OBJECT | BIT_FUNCTION))) return;
    md->val_types |= BIT_INT;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        uint32_t *link = &mapping_hash(md)[e];
        while (keypair *k = mapping_entry(md, *link)) {
            if (svalue_is_destructed_thing(&k->ind)) {
                if (md->refs > 1) {
                    mapping_data *old = md;
                    md = unshare_block(m);
                    k = relocate(k, old, md);
                    link = relocate(link, old, md);
                }
                release_entry(md, k, link);
                continue;
            }
            if (svalue_refers_to_destructed(&k->val)) {
                free_svalue(&k->val);
                k->val = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
            }
            link = &k->next;
        }
    }
    fix_type_fields(md);
    shrink_if_sparse(m);
}

INT_TYPE purge_weak_mapping_entries(mapping *m) {
    mapping_data *md = m->data;
    if (!(md->flags & VESK_WEAK_BOTH) || md->refs != 1) return 0;
    INT_TYPE removed = 0;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        uint32_t *link = &mapping_hash(md)[e];
        while (keypair *k = mapping_entry(md, *link)) {
            if (weak_entry_is_unheld(md->flags, k)) {
                release_entry(md, k, link);
                removed++;
            } else {
                link = &k->next;
            }
        }
    }
    return removed;
}

void count_memory_in_mappings(size_t *num, size_t *bytes) {
    ba_count_all(&mapping_allocator, num, bytes);
    double shares = 0;
    for (mapping *m = first_mapping; m; m = m->next) {
        const mapping_data *md = m->data;
        shares += double(mapping_data_size(size_t(md->hashsize), size_t(md->num_keypairs))) /
                  double(md->refs);
    }
    *bytes += size_t(shares);
}

void low_mapping_insert(mapping *m, const svalue *key, const svalue *value, int mode) {
    insert_entry(m, key, value, mode);
}

void mapping_insert(mapping *m, const svalue *key, const svalue *value) {
    insert_entry(m, key, value, MAPPING_INSERT_OVERWRITE);
}

void mapping_string_insert(mapping *m, vesk_string *key, const svalue *value) {
    svalue k = {T_STRING, 0, {.string = key}};
    mapping_insert(m, &k, value);
}

void mapping_string_insert_string(mapping *m, vesk_string *key, vesk_string *value) {
    svalue v = {T_STRING, 0, {.string = value}};
    mapping_string_insert(m, key, &v);
}

svalue *low_mapping_lookup(mapping *m, const svalue *key) { return lookup(m, key); }

svalue *low_mapping_string_lookup(mapping *m, vesk_string *key) {
    svalue k = {T_STRING, 0, {.string = key}};
    return lookup(m, &k);
}

svalue *simple_mapping_string_lookup(mapping *m, const char *key) {
    vesk_string *s = find_shared_cstring(key);
    return s ? low_mapping_string_lookup(m, s) : nullptr;
}

short_svalue *mapping_get_item_ptr(mapping *m, const svalue *key, int kind) {
    mapping_data *md = m->data;
    if (!found_by_payload(md, key) || md->valrefs) return general_item_ptr(m, key, kind);
    uint32_t h = mapping_key_hash(key), *link;
    keypair *k = find_by_payload(md, key, h, &link);
    if (!k) return kind == T_INT ? zero_entry(m, key, h) : nullptr;
    if (k->val.type != kind) return nullptr;
    if (md->refs == 1) move_to_head(md, k, link);
    return &k->val.u;
}

void map_delete_no_free(mapping *m, const svalue *key, svalue *to) {
    entry_search s;
    found f = search_key(&s, m, key, false);
    release_hold(&s.hold);
    if (f != found::entry) {
        if (to) *to = svalue_undefined;
        return;
    }
    mapping_data *md = m->data;
    if (md->refs > 1) {
        mapping_data *copy = unshare_block(m);
        s.k = relocate(s.k, md, copy);
        s.link = relocate(s.link, md, copy);
        md = copy;
    }
    free_svalue(&s.k->ind);
    if (to)
        *to = s.k->val;
    else
        free_svalue(&s.k->val);
    pop_entry(md, s.k, s.link);
    if (!md->size) md->ind_types = md->val_types = 0;
    shrink_if_sparse(m);
}

void mapping_index_no_free(svalue *to, mapping *m, const svalue *key) {
    mapping_data *md = m->data;
    if (!found_by_payload(md, key)) {
        general_index(to, m, key);
        return;
    }
    uint32_t *link;
    keypair *k = find_by_payload(md, key, mapping_key_hash(key), &link);
    read_value(to, k ? &k->val : nullptr);
}

array *mapping_indices(mapping *m) { return entry_sides(m, true); }

array *mapping_values(mapping *m) { return entry_sides(m, false); }

array *mapping_to_array(mapping *m) {
    mapping_data *md = m->data;
    array *a = allocate_array(md->size);
    if (!md->size) return a;
    svalue *to = a->item;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            array *pair = allocate_array(2);
            copy_value_no_free(&pair->item[0], &k->ind);
            copy_value_no_free(&pair->item[1], &k->val);
            pair->type_field = type_field_of(k->ind.type) | type_field_of(k->val.type);
            *to++ = {T_ARRAY, 0, {.array = pair}};
        }
    }
    a->type_field = BIT_ARRAY;
    return a;
}

void mapping_replace(mapping *m, const svalue *from, const svalue *to) {
    mapping_data *md = m->data;
    if (!md->size) return;
    block_hold hold = {};
    if (from->type == T_OBJECT || (md->val_types & BIT_OBJECT)) take_hold(&hold, md, false);
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            if (!is_eq(&k->val, from)) continue;
            // A method that gave the mapping another block ends the walk:
            // the rest of this block is no longer the mapping's.
            if (m->data != md) {
                release_hold(&hold);
                return;
            }
            if (md->valrefs) {
                mapping_data *old = md;
                md = unshare_block(m);
                if (hold.md) move_hold(&hold, md);
                k = relocate(k, old, md);
            }
            assign_svalues(&k->val, to, 1, BIT_MIXED);
            md->val_types |= type_field_of(to->type);
        }
    }
    release_hold(&hold);
}

mapping *mkmapping(array *keys, array *values) {
    if (values->size < keys->size)
        Vesk_error("mkmapping called on arrays of different sizes (%d != %d)\n", keys->size,
                   values->size);
    mapping *m = allocate_mapping(map_slots(keys->size));
    mapping_guard guard;
    guard_mapping(&guard, m);
    for (INT_TYPE i = 0; i < keys->size; i++)
        low_mapping_insert(m, &keys->item[i], &values->item[i], MAPPING_INSERT_REPLACE_KEY);
    unguard_mapping(&guard);
    return m;
}

void append_mapping_pairs(mapping *m, const svalue *pairs, INT_TYPE n) {
    if (n & 1) Vesk_error("Uneven number of arguments to aggregate_mapping.\n");
    for (INT_TYPE i = 0; i < n; i += 2)
        low_mapping_insert(m, &pairs[i], &pairs[i + 1], MAPPING_INSERT_REPLACE_KEY);
}

void f_aggregate_mapping(INT_TYPE n) {
    mapping *m = allocate_mapping(map_slots(n / 2));
    mapping_guard guard;
    guard_mapping(&guard, m);
    append_mapping_pairs(m, Vesk_sp() - n, n);
    unguard_mapping(&guard);
    pop_n_elems(n);
    svalue result = mapping_value(m);
    move_svalue_to_stack(&result);
}

svalue *mapping_mapping_lookup(mapping *m, const svalue *key1, const svalue *key2, int create) {
    svalue *inner = lookup(m, key1);
    if (!inner || inner->type != T_MAPPING) {
        if (!create) return nullptr;
        svalue made = mapping_value(allocate_mapping(5));
        inner = insert_entry(m, key1, &made, MAPPING_INSERT_OVERWRITE);
        free_svalue(&made);
        if (!inner) return nullptr;
    }
    // Held while key2 is compared: a method may remove it from m.
    mapping *level = inner->u.mapping;
    level->refs++;
    mapping_guard guard;
    guard_mapping(&guard, level);
    svalue *v = lookup(level, key2);
    if (!v && create) v = insert_entry(level, key2, &svalue_undefined, MAPPING_INSERT_OVERWRITE);
    unguard_mapping(&guard);
    // Nothing else holds it any more: the address would die with the hold.
    if (level->refs == 1) v = nullptr;
    free_mapping(level);
    return v;
}

svalue *mapping_mapping_string_lookup(mapping *m, vesk_string *key1, vesk_string *key2,
                                      int create) {
    svalue k1 = {T_STRING, 0, {.string = key1}};
    svalue k2 = {T_STRING, 0, {.string = key2}};
    return mapping_mapping_lookup(m, &k1, &k2, create);
}

void mapping_search_no_free(svalue *to, mapping *m, const svalue *value, const svalue *start) {
    *to = svalue_undefined;
    if (!m->data->size) return;
    keypair *k;
    INT_TYPE bucket;
    if (start) {
        entry_search s;
        found f = search_key(&s, m, start, false);
        release_hold(&s.hold);
        if (f != found::entry) return;
        k = mapping_next(m->data, s.k);
        bucket = INT_TYPE(mapping_bucket_index(m->data, s.k->hval));
    } else {
        bucket = 0;
        k = mapping_chain(m->data, 0);
    }
    mapping_data *md = m->data;
    block_hold hold = {};
    if (value->type == T_OBJECT || (md->val_types & BIT_OBJECT)) take_hold(&hold, md, true);
    for (;;) {
        for (; k; k = mapping_next(md, k)) {
            if (is_eq(value, &k->val)) {
                copy_value_no_free(to, &k->ind);
                release_hold(&hold);
                return;
            }
        }
        if (++bucket >= md->hashsize) break;
        k = mapping_chain(md, bucket);
    }
    release_hold(&hold);
}

int mapping_equal_p(mapping *a, mapping *b, const comparison_chain *chain) {
    if (a == b || a->data == b->data) return 1;
    if ((a->data->flags | b->data->flags) & VESK_WEAK_BOTH) return 0;
    check_mapping_for_destruct(a);
    check_mapping_for_destruct(b);
    if (a->data->size != b->data->size) return 0;
    if (!kinds_may_meet(a->data->ind_types, b->data->ind_types) ||
        !kinds_may_meet(a->data->val_types, b->data->val_types))
        return 0;
    for (const comparison_chain *c = chain; c; c = c->next)
        if (c->a == a && c->b == b) return 1;
    const comparison_chain here = {chain, a, b};
    block_hold hold;
    take_hold(&hold, a->data, true);
    mapping_data *md = hold.md;
    bool equal = true;
    for (INT_TYPE e = 0; e < md->hashsize && equal; e++) {
        for (keypair *k = mapping_chain(md, e); k && equal; k = mapping_next(md, k)) {
            const svalue *found_value = lookup(b, &k->ind);
            equal = found_value ? equal_to_found(b, found_value, &k->val, &here)
                                : has_equal_entry(b, &k->ind, &k->val, &here);
        }
    }
    release_hold(&hold);
    return equal;
}
}
