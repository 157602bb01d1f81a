// Mappings: hash tables from keys to values. The mapping record is small;
// its entries live in a data block that several mappings (and iterators)
// may share, copied on write:
// - refs counts every holder of the block: the mappings using it and
//   temporary holders (operations in progress, iterators);
// - valrefs counts the holders that need the values to stay as they are
//   (mappings made by copy_mapping, iterators): values are changed in place
//   only when valrefs is 0;
// - entries are added or removed, and flags changed, in place only when
//   refs is 1.
// Otherwise the writer first gets its own copy of the block.
//
// Comparing keys can run script code (`== and __hash methods of objects)
// that changes the very mapping being worked on. Each operation holds the
// block it searches, so that such a change goes to a fresh block, and then
// finds its entry again in the mapping's current block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"
#include "values/svalue_compare.h"

struct array;
struct comparison_chain;
struct vesk_string;

// An entry: in exactly one bucket chain, or on the free list with the tag
// T_FREE in key and value, or past the used records and never written. Chains link records by number within their block:
// record n (from 1) is mapping_keypairs(md)[n - 1], and 0 ends a chain.
// Numbers keep the record at 40 bytes and the bucket heads at 4, and a copy
// of a block needs no relinking.
struct keypair {
    uint32_t next; // the next entry of the bucket, or the next free record
    uint32_t hval; // mapping_key_hash of the key
    svalue ind;    // the key
    svalue val;    // the value
};
static_assert(sizeof(keypair) == 40);

struct mapping_data {
    int32_t refs;
    int32_t valrefs;
    int32_t hardlinks; // mappings that share the block through copy_mapping
    int32_t size;      // entries in the chains
    int32_t hashsize;  // buckets: 0 (the shared empty blocks) or a power of two
    int32_t num_keypairs;
    // Records that have held an entry: the first ones. The others are free
    // but never written; they are taken in order once the free list is empty.
    int32_t used_keypairs;
    ::type_field ind_types; // kinds of the keys (a superset)
    ::type_field val_types; // kinds of the values (a superset)
    uint16_t flags;
    uint32_t free_list; // the number of the first free record, or 0
    // A key of hash h is in bucket h % bucket_divisor, computed as
    // ((bucket_magic * h) * bucket_divisor) >> 64 without a division. The
    // divisor is hashsize - 1 (odd), or 1 for a single bucket: consecutive
    // integer keys get consecutive buckets, and a power-of-two stride of keys
    // still spreads over every bucket.
    uint64_t bucket_magic;
    uint32_t bucket_divisor;
    // Followed by hashsize bucket heads, then num_keypairs entry records.
};

struct mapping {
    int32_t refs;
    uint32_t serial;    // creation serial (container_serial.h); fills the padding after refs
    mapping_data *data; // never null
    mapping *next;      // the list of all mappings, newest first
    mapping *prev;
};

// Flags of a data block.
constexpr uint16_t VESK_WEAK_INDICES = 2; // keys are weak
constexpr uint16_t VESK_WEAK_VALUES = 4;  // values are weak
constexpr uint16_t VESK_WEAK_BOTH = VESK_WEAK_INDICES | VESK_WEAK_VALUES;
constexpr uint16_t MAPPING_NO_SHRINK = 0x1000; // deletions never shrink the block

// Modes of low_mapping_insert.
enum : int {
    MAPPING_INSERT_IF_ABSENT = 0,
    MAPPING_INSERT_OVERWRITE = 1,
    MAPPING_INSERT_REPLACE_KEY = 2, // overwrite; an object key also replaces the stored key
};

static_assert(sizeof(mapping_data) % alignof(keypair) == 0);

// The hash a mapping files a key under: an integer by the sum of its two
// 32-bit halves, unmixed, so that neighbouring keys are filed side by side
// and keys that differ only in their high half still spread; every other
// value by hash_svalue, which a string's stored hash gives without a call.
inline uint32_t mapping_key_hash(const svalue *key) {
    if (key->type == T_STRING) return mix_hash(string_value_hash(key->u.string));
    if (key->type != T_INT) return hash_svalue(key);
    auto n = uint64_t(key->u.integer);
    return uint32_t(n) + uint32_t(n >> 32);
}

// The bucket of hash h for a block's bucket_magic and bucket_divisor.
constexpr uint32_t mapping_bucket_for(uint64_t magic, uint32_t divisor, uint32_t h) {
    uint64_t low = magic * h;
    return uint32_t((static_cast<unsigned __int128>(low) * divisor) >> 64);
}

// The bucket of hash h in a block with buckets.
inline uint32_t mapping_bucket_index(const mapping_data *md, uint32_t h) {
    return mapping_bucket_for(md->bucket_magic, md->bucket_divisor, h);
}

// The bytes of the bucket heads, rounded up to keep the records aligned.
constexpr size_t mapping_buckets_size(size_t hashsize) {
    return (hashsize * sizeof(uint32_t) + alignof(keypair) - 1) & ~(alignof(keypair) - 1);
}

// The bucket heads: the number of each bucket's first entry, or 0.
inline uint32_t *mapping_hash(mapping_data *md) { return reinterpret_cast<uint32_t *>(md + 1); }
inline keypair *mapping_keypairs(mapping_data *md) {
    return reinterpret_cast<keypair *>(reinterpret_cast<char *>(md + 1) +
                                       mapping_buckets_size(size_t(md->hashsize)));
}

// The record of number n, or null for 0.
inline keypair *mapping_entry(mapping_data *md, uint32_t n) {
    return n ? &mapping_keypairs(md)[n - 1] : nullptr;
}
inline uint32_t mapping_entry_number(mapping_data *md, const keypair *k) {
    return uint32_t(k - mapping_keypairs(md)) + 1;
}
// The first entry of bucket b, and the entry after k in its chain (null at
// the end).
inline keypair *mapping_chain(mapping_data *md, INT_TYPE b) {
    return mapping_entry(md, mapping_hash(md)[b]);
}
inline keypair *mapping_next(mapping_data *md, const keypair *k) {
    return mapping_entry(md, k->next);
}

// The bytes of a data block.
constexpr size_t mapping_data_size(size_t hashsize, size_t num_keypairs) {
    return sizeof(mapping_data) + mapping_buckets_size(hashsize) + num_keypairs * sizeof(keypair);
}

// The room asked for when a mapping of n entries is rebuilt.
constexpr INT_TYPE map_slots(INT_TYPE n) { return n ? n + n / 16 + 8 : 0; }

extern "C" {
// The head of the list of all mappings.
extern mapping *first_mapping;
// The shared empty blocks, one per weak combination, indexed by the weak
// flags / 2. Never freed and never changed in place.
extern mapping_data mapping_empty_data[4];

// A new empty mapping (refs 1) with room for about n entries; for n = 0 it
// uses a shared empty block.
mapping *debug_allocate_mapping(INT_TYPE n);
// Gives the mapping a new block for n entries with the flags: the shared
// empty block of the weak flags for n = 0, else at least one bucket per
// entry and n entry records. The old block is the caller's to release.
void init_mapping_data(INT_TYPE n, mapping *m, int flags);
// Rebuilds the mapping's entries into a new block for n entries, in the
// order of their records; with the old block shared, the entries are copied
// and the old block released.
// Entries whose weak side is held by nothing but the block are dropped.
void resize_mapping_hash(INT_TYPE n, mapping *m);
// An unshared copy of a block that has other holders; the caller's holding
// of the old block moves to the copy.
mapping_data *clone_mapping_data(mapping_data *md);
// Frees a block whose count reached zero, releasing its keys and values.
void really_free_mapping_data(mapping_data *md);
void really_free_mapping(mapping *m);
// Releases a mapping or null; shaped as an error cleanup routine.
void do_free_mapping(void *m);
// A new mapping sharing m's block.
mapping *copy_mapping(mapping *m);
// m itself with a reference added when it is unshared, has no hard links
// and no weak flag; otherwise copy_mapping.
mapping *reuse_or_copy_mapping(mapping *m);
// Sets the flags of the mapping's block.
void mapping_set_flags(mapping *m, int flags);
// Recomputes both type fields exactly.
void mapping_fix_type_field(mapping *m);
// Replaces values that refer to destructed objects by the destructed zero and
// removes entries whose key is a destructed object; may shrink the block.
void check_mapping_for_destruct(mapping *m);
// Removes the entries of an unshared weak mapping whose weak side is held
// by nothing but the block; the number removed.
INT_TYPE purge_weak_mapping_entries(mapping *m);
// Mapping records in use, and bytes: the records' allocator plus each
// mapping's share of its block.
void count_memory_in_mappings(size_t *num, size_t *bytes);

// Stores value under key; the mode says what happens to an existing entry.
void low_mapping_insert(mapping *m, const svalue *key, const svalue *value, int mode);
void mapping_insert(mapping *m, const svalue *key, const svalue *value);
void mapping_string_insert(mapping *m, vesk_string *key, const svalue *value);
void mapping_string_insert_string(mapping *m, vesk_string *key, vesk_string *value);
// The address of the value stored under key, or null; valid until the
// mapping changes.
svalue *low_mapping_lookup(mapping *m, const svalue *key);
svalue *low_mapping_string_lookup(mapping *m, vesk_string *key);
// The same for the shared string of a text; null when there is no such string.
svalue *simple_mapping_string_lookup(mapping *m, const char *key);
// The address of the payload of key's value for an update in place, when
// that value has tag kind. An absent key gets the integer 0 when kind is
// T_INT; otherwise null.
short_svalue *mapping_get_item_ptr(mapping *m, const svalue *key, int kind);
// Removes key's entry; its value moves to `to` (released when to is null),
// which gets UNDEFINED when the key is absent.
void map_delete_no_free(mapping *m, const svalue *key, svalue *to);
// m[key] into a slot that holds no value: UNDEFINED for an absent key (or
// one that refers to a destructed object); a stored integer reads with
// subtype 0.
void mapping_index_no_free(svalue *to, mapping *m, const svalue *key);
// The keys, the values, and ({ key, value }) pairs, in the same order.
array *mapping_indices(mapping *m);
array *mapping_values(mapping *m);
array *mapping_to_array(mapping *m);
// Replaces every value that is_eq from by to.
void mapping_replace(mapping *m, const svalue *from, const svalue *to);
// The mapping of keys[i] to values[i]; a later duplicate key overwrites an
// earlier one. Raises "mkmapping called on arrays of different sizes (%d !=
// %d)\n" when there are fewer values than keys.
mapping *mkmapping(array *keys, array *values);
// Stores the n values at pairs, taken as key, value pairs, into m in order:
// a later pair wins for an equal key, and an object key replaces the stored
// key. Raises "Uneven number of arguments to aggregate_mapping.\n" for an
// odd n, before storing anything. The `+=` of a mapping literal appends this
// way into a mapping that only its variable holds, so that its result is the
// same as that of the sum with the literal's aggregate_mapping.
void append_mapping_pairs(mapping *m, const svalue *pairs, INT_TYPE n);
// aggregate_mapping: replaces the top n values of the stack, taken as key,
// value pairs, by their mapping (append_mapping_pairs into a new mapping).
void f_aggregate_mapping(INT_TYPE n);
// The address of m[key1][key2], or null; with create set, an absent or
// non-mapping m[key1] becomes a new mapping and an absent m[key1][key2]
// becomes UNDEFINED.
svalue *mapping_mapping_lookup(mapping *m, const svalue *key1, const svalue *key2, int create);
svalue *mapping_mapping_string_lookup(mapping *m, vesk_string *key1, vesk_string *key2,
                                      int create);
// equal() of two mappings: the same size and, for every entry of a, an
// entry of b with an equal key and an equal value (the entry under the same
// key when there is one; deep equality of both otherwise). chain holds the
// container pairs already under comparison, which count as equal. Mappings
// with weak entries equal only themselves (or mappings sharing their block).
int mapping_equal_p(mapping *a, mapping *b, const comparison_chain *chain);
// The key of the first entry after the start key (from the first entry when
// start is null) whose value is_eq the value, into a slot that holds no
// value; UNDEFINED when there is none or the start key is absent.
void mapping_search_no_free(svalue *to, mapping *m, const svalue *value, const svalue *start);
}

inline mapping *allocate_mapping(INT_TYPE n) { return debug_allocate_mapping(n); }

inline void free_mapping(mapping *m) {
    if (--m->refs <= 0) really_free_mapping(m);
}

inline void free_mapping_data(mapping_data *md) {
    if (--md->refs <= 0) really_free_mapping_data(md);
}

inline void map_delete(mapping *m, const svalue *key) { map_delete_no_free(m, key, nullptr); }
