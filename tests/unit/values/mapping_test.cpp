/*
 * Checks mappings down to the layout of their data blocks. A mapping points to a block of bucket
 * heads and numbered records; the records in use hang in hash chains and those given back on a
 * free list. Several mappings can share one block, and a writer must then take a block of its own.
 * The helpers build mappings from integers and walk chains and free list, and the tests compare
 * entries, block sizes and reference counts before and after each operation. Near the end the test
 * program runs itself as a child process to compare orders between processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "values/array.h"
#include "support/array_support.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "support/interpreter_support.h"
#include "base/heap.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"
#include "values/svalue.h"
#include "values/svalue_compare.h"

namespace {
class Mappings : public InterpreterTest {};

svalue mapping_value(mapping *m) { return {T_MAPPING, 0, {.mapping = m}}; }

// The text must not be in use as a shared string yet: otherwise the count would not start at 1 and
// the tests that compare exact counts would fail for no reason of their own. The caller owns the
// returned reference.
vesk_string *fresh_string(const std::string &text) {
    EXPECT_EQ(find_shared_cstring(text.c_str()), nullptr) << text;
    return debug_make_shared_binary_string(text.data(), ptrdiff_t(text.size()));
}

void insert_ints(mapping *m, INT_TYPE key, INT_TYPE value) {
    svalue k = int_value(key), v = int_value(value);
    mapping_insert(m, &k, &v);
}

// The value of an integer key, or nothing.
const svalue *find_int(mapping *m, INT_TYPE key) {
    svalue k = int_value(key);
    return low_mapping_lookup(m, &k);
}

// The entries whose keys and values are integers, in key order; other
// entries are listed as (key kind, -1).
std::map<INT_TYPE, INT_TYPE> int_entries(mapping *m) {
    std::map<INT_TYPE, INT_TYPE> out;
    mapping_data *md = m->data;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            INT_TYPE key = k->ind.type == T_INT ? k->ind.u.integer : 1000 + k->ind.type;
            out[key] = k->val.type == T_INT ? k->val.u.integer : -1;
        }
    }
    return out;
}

// Every record of a block is either in the bucket of its hash or on the
// free list, and size counts the chained ones.
void expect_consistent(mapping_data *md) {
    INT_TYPE chained = 0, free_records = 0;
    for (INT_TYPE e = 0; e < md->hashsize; e++) {
        for (keypair *k = mapping_chain(md, e); k; k = mapping_next(md, k)) {
            // A record in the wrong bucket would never be found by its key, even though a walk
            // over all chains still meets it.
            EXPECT_EQ(INT_TYPE(mapping_bucket_index(md, k->hval)), e);
            EXPECT_NE(k->ind.type, T_FREE);
            chained++;
        }
    }
    // Entry number 0 stands for no record, which ends the list and also describes an empty one.
    for (keypair *k = mapping_entry(md, md->free_list); k; k = mapping_next(md, k)) {
        EXPECT_EQ(k->ind.type, T_FREE);
        free_records++;
    }
    EXPECT_EQ(chained, md->size);
    // used_keypairs counts the records ever taken, including those given back. Four insertions and
    // one deletion give 3 chained + 1 free = 4.
    EXPECT_EQ(chained + free_records, md->used_keypairs);
    EXPECT_LE(md->used_keypairs, md->num_keypairs);
}

// Adds an entry for a key that has no hash yet (a container) under a chosen
// hash; the mapping must have its own block with a free record.
void put_unhashed(mapping *m, const svalue *key, const svalue *value, uint32_t hval) {
    // The record is written straight into the block, so a second holder would see the entry
    // appear, and a full block has nowhere to put it. Hence the two assertions.
    mapping_data *md = m->data;
    ASSERT_EQ(md->refs, 1);
    ASSERT_TRUE(md->free_list || md->used_keypairs < md->num_keypairs);
    // Same order as in a normal insertion: a record given back is preferred, and only without one
    // is the next unused record taken.
    uint32_t n = md->free_list;
    keypair *k;
    if (n) {
        k = mapping_entry(md, n);
        md->free_list = k->next;
    } else {
        // Record numbers start at 1 because 0 means none, so the count is raised before it is used
        // as the number.
        n = uint32_t(++md->used_keypairs);
        k = mapping_entry(md, n);
    }
    uint32_t *head = &mapping_hash(md)[mapping_bucket_index(md, hval)];
    k->next = *head;
    *head = n;
    // The hash is stored as given and not derived from the key. Callers reach such an entry by
    // walking or rehashing the block, not by looking up its key.
    k->hval = hval;
    k->ind = *key;
    k->val = *value;
    // The entry takes references of its own; the caller still has to release the ones it came
    // with.
    add_ref_svalue(&k->ind);
    add_ref_svalue(&k->val);
    // The type fields must cover every kind present in the block, as the mapping code may skip
    // work for kinds that they do not name.
    md->ind_types |= type_field_of(key->type);
    md->val_types |= type_field_of(value->type);
    md->size++;
}

// A key that is listed twice keeps its later value. The block has one record per listed pair, so
// filling it needs no growth.
mapping *int_mapping(std::initializer_list<std::pair<INT_TYPE, INT_TYPE>> entries) {
    mapping *m = allocate_mapping(INT_TYPE(entries.size()));
    for (auto [k, v] : entries) insert_ints(m, k, v);
    return m;
}

// Int keys from 1 up whose hashes fall in one bucket of a block of hashsize
// buckets, in increasing order.
std::vector<INT_TYPE> keys_of_one_bucket(const mapping_data *md, size_t count) {
    // Key 1 picks the bucket and is therefore the first result. The keys share a bucket only for
    // this number of buckets; after a rehash to another size they may part.
    std::vector<INT_TYPE> keys;
    svalue first = int_value(1);
    uint32_t bucket = mapping_bucket_index(md, mapping_key_hash(&first));
    for (INT_TYPE k = 1; keys.size() < count; k++) {
        svalue key = int_value(k);
        if (mapping_bucket_index(md, mapping_key_hash(&key)) == bucket) keys.push_back(k);
    }
    return keys;
}

// Compares addresses and never reads through m, so it can also be asked about a mapping that has
// just been freed.
bool listed(const mapping *m) {
    for (mapping *p = first_mapping; p; p = p->next)
        if (p == m) return true;
    return false;
}
} // namespace

// The buckets are rounded up to a power of two while the records are exactly as many as asked for:
// 10 gives 16 buckets and 10 records, 252 gives 256 and 252.
TEST_F(Mappings, BlockSizes) {
    struct Case {
        INT_TYPE n, hashsize, keypairs;
    } cases[] = {{1, 1, 1}, {3, 4, 3}, {4, 4, 4}, {10, 16, 10}, {100, 128, 100}, {252, 256, 252}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        mapping *m = allocate_mapping(c.n);
        mapping_data *md = m->data;
        EXPECT_EQ(md->hashsize, c.hashsize);
        EXPECT_EQ(md->num_keypairs, c.keypairs);
        EXPECT_EQ(md->refs, 1);
        EXPECT_EQ(md->size, 0);
        EXPECT_EQ(md->flags, 0);
        // No record is used or given back yet.
        EXPECT_EQ(md->used_keypairs, 0);
        EXPECT_EQ(md->free_list, 0u);
        expect_consistent(md);
        free_mapping(m);
        EXPECT_FALSE(listed(m));
    }
    // Four heads of 4 bytes take 16 and need no padding; a single head takes 4 and is padded to 8.
    EXPECT_EQ(mapping_data_size(4, 10),
              sizeof(mapping_data) + 4 * sizeof(uint32_t) + 10 * sizeof(keypair));
    // Bucket heads are padded so that the records stay aligned.
    EXPECT_EQ(mapping_data_size(1, 1), sizeof(mapping_data) + 8 + sizeof(keypair));
    EXPECT_EQ(map_slots(0), 0);
    EXPECT_EQ(map_slots(10), 18);
    EXPECT_EQ(map_slots(32), 42);
}

TEST_F(Mappings, SharedEmptyBlocks) {
    struct Case {
        int flags;
        int block;
    } cases[] = {{0, 0}, {VESK_WEAK_INDICES, 1}, {VESK_WEAK_VALUES, 2}, {VESK_WEAK_BOTH, 3},
                 {MAPPING_NO_SHRINK | VESK_WEAK_VALUES, 2}};
    // Only the weak flags choose the block: MAPPING_NO_SHRINK together with VESK_WEAK_VALUES gives
    // the same block as VESK_WEAK_VALUES alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        mapping *m = allocate_mapping(0);
        // The mapping already holds a block from its allocation. That hold is given up first,
        // because init_mapping_data puts another block in its place.
        free_mapping_data(m->data);
        init_mapping_data(0, m, c.flags);
        EXPECT_EQ(m->data, &mapping_empty_data[c.block]);
        free_mapping(m);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(mapping_empty_data[i].flags, i * 2);
        EXPECT_EQ(mapping_empty_data[i].hashsize, 0);
        // These blocks serve many mappings at once. A valrefs of at least 1 is also what a block
        // shared by copy_mapping shows, and such a block is replaced rather than written to.
        EXPECT_GE(mapping_empty_data[i].valrefs, 1);
    }

    // Inserting into an empty mapping gives it a block of its own.
    mapping_data *empty = &mapping_empty_data[0];
    // Other empty mappings may be alive and hold the same static block, so the test compares with
    // the count found here instead of a fixed number.
    int32_t refs = empty->refs;
    mapping *m = allocate_mapping(0);
    EXPECT_EQ(m->data, empty);
    EXPECT_EQ(empty->refs, refs + 1);
    insert_ints(m, 1, 2);
    EXPECT_NE(m->data, empty);
    EXPECT_EQ(empty->refs, refs);
    EXPECT_EQ(empty->size, 0);
    EXPECT_EQ(m->data->hashsize, 2);
    EXPECT_EQ(m->data->num_keypairs, 2);
    free_mapping(m);
}

// With 5:1 present, inserting 5:9 leaves 1 under MAPPING_INSERT_IF_ABSENT and gives 9 under the
// other two modes; with the key absent, each mode adds 5:9. The keys are plain integers, so
// replacing a key by an equal one makes no visible difference here.
TEST_F(Mappings, InsertionModes) {
    struct Case {
        int mode;
        bool present;
        INT_TYPE expected;
    } cases[] = {{MAPPING_INSERT_IF_ABSENT, true, 1},   {MAPPING_INSERT_IF_ABSENT, false, 9},
                 {MAPPING_INSERT_OVERWRITE, true, 9},   {MAPPING_INSERT_OVERWRITE, false, 9},
                 {MAPPING_INSERT_REPLACE_KEY, true, 9}, {MAPPING_INSERT_REPLACE_KEY, false, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.present);
        mapping *m = allocate_mapping(4);
        if (c.present) insert_ints(m, 5, 1);
        svalue key = int_value(5), value = int_value(9);
        low_mapping_insert(m, &key, &value, c.mode);
        EXPECT_EQ(int_entries(m), (std::map<INT_TYPE, INT_TYPE>{{5, c.expected}}));
        EXPECT_EQ(m->data->ind_types, BIT_INT);
        expect_consistent(m->data);
        free_mapping(m);
    }
}

TEST_F(Mappings, ReferencesOfKeysAndValues) {
    vesk_string *key = fresh_string("counted-key"), *value = fresh_string("counted-value");
    mapping *m = allocate_mapping(2);
    mapping_string_insert_string(m, key, value);
    // One reference is the test's own and the other the entry's.
    EXPECT_EQ(key->refs, 2);
    EXPECT_EQ(value->refs, 2);
    EXPECT_EQ(m->data->ind_types, BIT_STRING);
    EXPECT_EQ(m->data->val_types, BIT_STRING);
    // Overwriting with the value itself keeps its one reference.
    svalue *slot = low_mapping_string_lookup(m, key);
    ASSERT_NE(slot, nullptr);
    // The new value is the very slot to be overwritten. The string must neither be released too
    // early nor counted twice, so its count stays at 2.
    mapping_string_insert(m, key, slot);
    EXPECT_EQ(value->refs, 2);
    svalue seven = int_value(7);
    mapping_string_insert(m, key, &seven);
    EXPECT_EQ(value->refs, 1);
    // The string is gone, but its bit stays: overwriting only adds to the type field. The field is
    // an upper bound of the kinds present, not an exact list.
    EXPECT_EQ(m->data->val_types, BIT_STRING | BIT_INT);
    // The svalue takes over the test's reference to m, so freeing it frees the mapping and brings
    // the key back to 1.
    svalue v = mapping_value(m);
    EXPECT_EQ(vesk_sizeof(&v), 1);
    free_svalue(&v);
    EXPECT_EQ(key->refs, 1);
    free_string(key);
    free_string(value);
}

TEST_F(Mappings, Growth) {
    mapping *m = allocate_mapping(10);
    for (INT_TYPE i = 0; i < 10; i++) insert_ints(m, i, i);
    EXPECT_EQ(m->data->free_list, 0u);
    EXPECT_EQ(m->data->used_keypairs, 10);
    EXPECT_EQ(m->data->hashsize, 16);
    // The eleventh entry finds no free record. The new block has 22 records, twice the ten plus
    // two, and 22 rounds up to 32 buckets; an insertion into an empty mapping gets 2 records by
    // the same count.
    insert_ints(m, 10, 10);
    EXPECT_EQ(m->data->hashsize, 32);
    EXPECT_EQ(m->data->num_keypairs, 22);
    EXPECT_EQ(m->data->size, 11);
    expect_consistent(m->data);
    for (INT_TYPE i = 0; i <= 10; i++) {
        const svalue *v = find_int(m, i);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->u.integer, i);
    }
    free_mapping(m);
}

TEST_F(Mappings, RehashKeepsTheRecordsInTheirOrder) {
    // Keys that share buckets, with a deleted entry whose record is reused.
    mapping *m = allocate_mapping(100);
    // Twenty keys in one bucket of 128 make a long chain, so that a rehash going by chains would
    // give another order than one going by records.
    std::vector<INT_TYPE> keys = keys_of_one_bucket(m->data, 20);
    for (INT_TYPE i = 0; i < 40; i++) insert_ints(m, i < 20 ? keys[size_t(i)] : 1000 + i, i);
    svalue gone = int_value(keys[5]);
    map_delete(m, &gone);
    // The new entry takes the record just given back, so 5000 sits among the older entries
    // although it was inserted last. Record order and insertion order now differ.
    insert_ints(m, 5000, 40);
    std::vector<INT_TYPE> before;
    keypair *pairs = mapping_keypairs(m->data);
    for (INT_TYPE i = 0; i < m->data->used_keypairs; i++)
        if (pairs[i].ind.type != T_FREE) before.push_back(pairs[i].ind.u.integer);
    // A request for 200 gives 256 buckets, so each record has to find its bucket anew.
    resize_mapping_hash(200, m);
    EXPECT_EQ(m->data->hashsize, 256);
    expect_consistent(m->data);
    // The records come in the old block's record order, from the first.
    pairs = mapping_keypairs(m->data);
    // The free records were left out of the list above, so the entries must now be packed from
    // record 0 without gaps.
    for (size_t i = 0; i < before.size(); i++) EXPECT_EQ(pairs[i].ind.u.integer, before[i]) << i;
    // A chain holds the later of two records first.
    for (INT_TYPE e = 0; e < m->data->hashsize; e++)
        for (keypair *k = mapping_chain(m->data, e); k && k->next; k = mapping_next(m->data, k))
            EXPECT_GT(mapping_entry_number(m->data, k), k->next);
    free_mapping(m);
}

TEST_F(Mappings, Deletion) {
    vesk_string *s = fresh_string("deleted-value");
    mapping *m = int_mapping({{1, 10}, {2, 20}});
    svalue key = int_value(3), value = string_value(s);
    mapping_insert(m, &key, &value);
    svalue out;
    // The value moves out of the entry together with its reference: the string still counts 2, the
    // test's and that of out, until out is freed.
    map_delete_no_free(m, &key, &out);
    EXPECT_EQ(out.type, T_STRING);
    EXPECT_EQ(s->refs, 2);
    free_svalue(&out);
    // The key is gone by now. A second deletion reports this with UNDEFINED instead of raising an
    // error.
    map_delete_no_free(m, &key, &out);
    EXPECT_EQ(out.type, T_INT);
    EXPECT_EQ(out.subtype, UNDEFINED);
    key = int_value(1);
    map_delete(m, &key);
    key = int_value(2);
    map_delete(m, &key);
    // Once the last entry is gone the type fields drop to 0, although deleting single entries need
    // not narrow them.
    EXPECT_EQ(m->data->size, 0);
    EXPECT_EQ(m->data->ind_types, 0);
    EXPECT_EQ(m->data->val_types, 0);
    expect_consistent(m->data);
    free_mapping(m);
    free_string(s);
}

// A record given back is taken again before any record never used, so the
// records stay packed at the front of the block.
TEST_F(Mappings, GivenBackRecordsAreTakenFirst) {
    mapping *m = allocate_mapping(10);
    for (INT_TYPE i = 0; i < 4; i++) insert_ints(m, i, i);
    EXPECT_EQ(m->data->used_keypairs, 4);
    svalue gone = int_value(1);
    // A raw pointer into the block, usable only because nothing below makes a block of ten records
    // grow or shrink.
    const keypair *record = mapping_keypairs(m->data) + 1;
    ASSERT_EQ(record->ind.u.integer, 1);
    map_delete(m, &gone);
    // Index 1 is record number 2, as numbers start at 1.
    EXPECT_EQ(m->data->free_list, 2u);
    insert_ints(m, 7, 70);
    EXPECT_EQ(record->ind.u.integer, 7);
    EXPECT_EQ(m->data->free_list, 0u);
    EXPECT_EQ(m->data->used_keypairs, 4);
    // The free list is empty again, so this entry takes a record never used before: the fifth, at
    // index 4.
    insert_ints(m, 8, 80);
    EXPECT_EQ(m->data->used_keypairs, 5);
    EXPECT_EQ(mapping_keypairs(m->data)[4].ind.u.integer, 8);
    expect_consistent(m->data);
    free_mapping(m);
}

// Eleven entries in 252 records leave the block nearly empty. Deleting one rebuilds it for the ten
// left, with map_slots(10) = 18 records and 32 buckets. MAPPING_NO_SHRINK keeps the block as it
// was allocated.
TEST_F(Mappings, DeletionShrinksSparseBlocks) {
    for (bool no_shrink : {false, true}) {
        SCOPED_TRACE(no_shrink);
        mapping *m = allocate_mapping(252);
        if (no_shrink) mapping_set_flags(m, MAPPING_NO_SHRINK);
        for (INT_TYPE i = 0; i < 11; i++) insert_ints(m, i, i);
        ASSERT_EQ(m->data->hashsize, 256);
        svalue key = int_value(4);
        map_delete(m, &key);
        EXPECT_EQ(m->data->hashsize, no_shrink ? 256 : 32);
        EXPECT_EQ(m->data->num_keypairs, no_shrink ? 252 : 18);
        EXPECT_EQ(m->data->flags, no_shrink ? MAPPING_NO_SHRINK : 0);
        EXPECT_EQ(m->data->size, 10);
        expect_consistent(m->data);
        free_mapping(m);
    }
}

TEST_F(Mappings, Indexing) {
    mapping *m = int_mapping({{1, 10}});
    svalue out, key = int_value(2);
    // An absent key reads as 0 with subtype UNDEFINED, which is how a caller tells it from a
    // stored 0.
    mapping_index_no_free(&out, m, &key);
    EXPECT_EQ(out.type, T_INT);
    EXPECT_EQ(out.subtype, UNDEFINED);
    // A stored UNDEFINED is a present key that reads as a plain 0.
    mapping_insert(m, &key, &svalue_undefined);
    mapping_index_no_free(&out, m, &key);
    EXPECT_EQ(out.type, T_INT);
    EXPECT_EQ(out.subtype, SUBTYPE_NUMBER);
    EXPECT_EQ(out.u.integer, 0);
    // The low-level lookup shows the stored value as it is, still UNDEFINED. Presence is told by
    // the pointer not being null, not by the subtype.
    ASSERT_NE(low_mapping_lookup(m, &key), nullptr);
    EXPECT_EQ(low_mapping_lookup(m, &key)->subtype, UNDEFINED);
    key = int_value(1);
    mapping_index_no_free(&out, m, &key);
    EXPECT_EQ(out.u.integer, 10);

    // A text that is no shared string finds nothing and makes no string.
    EXPECT_EQ(simple_mapping_string_lookup(m, "no-such-string-anywhere"), nullptr);
    EXPECT_EQ(find_shared_cstring("no-such-string-anywhere"), nullptr);
    vesk_string *s = fresh_string("looked-up-by-text");
    // The value stored is what key holds at this point, the integer 1.
    mapping_string_insert(m, s, &key);
    svalue *v = simple_mapping_string_lookup(m, "looked-up-by-text");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->u.integer, 1);
    free_mapping(m);
    free_string(s);
}

// Each entry stores mapping_key_hash of its key, whichever path hashed it.
TEST_F(Mappings, EntriesStoreTheValueHashOfTheirKeys) {
    vesk_string *s = fresh_string("hashed-key");
    // Pointer bits are written first and the integer over them. Where INT_TYPE is narrower than a
    // pointer the upper bits stay behind, and neither the hash nor the lookup may depend on them.
    svalue stale = int_value(-7);
    stale.u.ptr = reinterpret_cast<void *>(uintptr_t{0xdeadbeef} << 32);
    stale.u.integer = -7;
    const svalue keys[] = {int_value(0), int_value(1), int_value(-1), int_value(0x7fffffff),
                           int_value(std::numeric_limits<INT_TYPE>::min()), stale, string_value(s)};
    // Starting without a block makes the mapping grow while it is filled, so the stored hashes
    // have to survive rehashing as well as insertion.
    mapping *m = allocate_mapping(0);
    for (const svalue &key : keys) {
        mapping_insert(m, &key, &key);
        EXPECT_NE(low_mapping_lookup(m, &key), nullptr);
    }
    size_t checked = 0;
    for (INT_TYPE e = 0; e < m->data->hashsize; e++) {
        for (keypair *k = mapping_chain(m->data, e); k; k = mapping_next(m->data, k), checked++)
            EXPECT_EQ(k->hval, mapping_key_hash(&k->ind));
    }
    // Without this count a lost entry, or a walk that finds nothing, would pass unnoticed.
    EXPECT_EQ(checked, std::size(keys));
    free_mapping(m);
    free_string(s);
}

// Keys and values keep their positions while the mapping does not change:
// reading never reorders a chain.
TEST_F(Mappings, LookupsKeepKeysAndValuesAligned) {
    mapping *m = allocate_mapping(3); // one bucket
    for (INT_TYPE i = 0; i < 3; i++) insert_ints(m, i, 10 * i);
    array *keys = mapping_indices(m);
    ASSERT_NE(keys->item[2].u.integer, keys->item[0].u.integer);
    // The key listed last is read in two ways between taking the keys and taking the values. If a
    // lookup moved its entry forward, the two lists would no longer match position by position.
    svalue last = keys->item[2], to;
    mapping_index_no_free(&to, m, &last);
    EXPECT_NE(low_mapping_lookup(m, &last), nullptr);
    array *values = mapping_values(m);
    ASSERT_EQ(values->size, 3);
    for (INT_TYPE i = 0; i < 3; i++) EXPECT_EQ(values->item[i].u.integer, 10 * keys->item[i].u.integer);
    free_array(keys);
    free_array(values);
    free_mapping(m);
}

// Writers may still move the entry they change to the head of its chain,
// but not in a shared block.
TEST_F(Mappings, OverwritesMoveToTheHeadOfTheirChain) {
    mapping *m = allocate_mapping(3);
    std::vector<INT_TYPE> keys = keys_of_one_bucket(m->data, 3);
    for (INT_TYPE k : keys) insert_ints(m, k, k);
    svalue first = int_value(keys[0]);
    INT_TYPE bucket = INT_TYPE(mapping_bucket_index(m->data, mapping_key_hash(&first)));
    // New entries go to the head of the chain, so the key inserted last comes first.
    EXPECT_EQ(mapping_chain(m->data, bucket)->ind.u.integer, keys[2]);
    insert_ints(m, keys[0], 5);
    EXPECT_EQ(mapping_chain(m->data, bucket)->ind.u.integer, keys[0]);
    // Now the block is shared. The overwrite through the copy has to happen in a block of the
    // copy's own, leaving m with its block and the old chain order.
    mapping_data *md = m->data;
    mapping *copy = copy_mapping(m);
    insert_ints(copy, keys[1], 6);
    EXPECT_EQ(m->data, md);
    EXPECT_EQ(mapping_chain(md, bucket)->ind.u.integer, keys[0]);
    free_mapping(copy);
    expect_consistent(m->data);
    free_mapping(m);
}

// A pointer is given only if the value has the kind asked for. Asking for T_INT also creates a
// missing key with 0, so key 3 ends as 0 + 5 = 5, while asking for T_STRING adds nothing and gives
// null.
TEST_F(Mappings, ItemPointers) {
    vesk_string *s = fresh_string("pointed-at");
    mapping *m = int_mapping({{1, 10}});
    svalue key = int_value(2), value = string_value(s);
    mapping_insert(m, &key, &value);
    struct Case {
        INT_TYPE key;
        int kind;
        bool gives_pointer;
        INT_TYPE size_after;
    } cases[] = {{1, T_INT, true, 2},      {1, T_STRING, false, 2}, {2, T_STRING, true, 2},
                 {3, T_STRING, false, 2},  {3, T_INT, true, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.kind);
        key = int_value(c.key);
        short_svalue *p = mapping_get_item_ptr(m, &key, c.kind);
        EXPECT_EQ(p != nullptr, c.gives_pointer);
        EXPECT_EQ(m->data->size, c.size_after);
        // Writes through the pointer into the entry itself: 10 becomes 15 for key 1.
        if (p && c.kind == T_INT) p->integer += 5;
    }
    EXPECT_EQ(find_int(m, 1)->u.integer, 15);
    EXPECT_EQ(find_int(m, 3)->u.integer, 5);
    EXPECT_TRUE(m->data->val_types & BIT_INT);
    free_mapping(m);
    free_string(s);
}

// The block is made for eight entries, so the ninth, which holds a string, also makes it grow
// before the entries are listed.
TEST_F(Mappings, KeysValuesAndPairs) {
    vesk_string *s = fresh_string("listed-value");
    mapping *m = allocate_mapping(8);
    for (INT_TYPE i = 0; i < 8; i++) insert_ints(m, i * 7, i);
    svalue key = int_value(100), value = string_value(s);
    mapping_insert(m, &key, &value);
    array *keys = mapping_indices(m), *values = mapping_values(m), *pairs = mapping_to_array(m);
    ASSERT_EQ(keys->size, 9);
    ASSERT_EQ(values->size, 9);
    ASSERT_EQ(pairs->size, 9);
    EXPECT_EQ(keys->type_field, m->data->ind_types);
    EXPECT_EQ(values->type_field, m->data->val_types);
    EXPECT_EQ(pairs->type_field, BIT_ARRAY);
    std::map<INT_TYPE, INT_TYPE> seen;
    for (INT_TYPE i = 0; i < 9; i++) {
        // Looking up each listed key proves that position i means the same entry in all three
        // arrays.
        svalue *v = low_mapping_lookup(m, &keys->item[i]);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, values->item[i].type);
        EXPECT_EQ(v->u.ptr, values->item[i].u.ptr);
        array *pair = pairs->item[i].u.array;
        ASSERT_EQ(pair->size, 2);
        EXPECT_EQ(pair->item[0].u.integer, keys->item[i].u.integer);
        EXPECT_EQ(pair->item[1].u.ptr, values->item[i].u.ptr);
        EXPECT_EQ(pair->type_field, BIT_INT | type_field_of(values->item[i].type));
        // Counting each key shows that all nine are different; a key listed twice would leave
        // fewer than nine in the map.
        seen[keys->item[i].u.integer]++;
    }
    EXPECT_EQ(seen.size(), 9u);
    // The four holders are the test, the entry, the array of values and the pair made for this
    // entry. Freeing the arrays leaves the first two.
    EXPECT_EQ(s->refs, 4);
    free_array(keys);
    free_array(values);
    free_array(pairs);
    EXPECT_EQ(s->refs, 2);
    free_mapping(m);
    free_string(s);

    mapping *empty = allocate_mapping(0);
    // For an empty mapping each call returns the shared empty_array with a reference to give back,
    // hence the free_array on a static object.
    for (array *a : {mapping_indices(empty), mapping_values(empty), mapping_to_array(empty)}) {
        EXPECT_EQ(a, &empty_array);
        free_array(a);
    }
    free_mapping(empty);
}

// Only values are compared and replaced: both entries with 5 become 8, and the 6 stays.
TEST_F(Mappings, Replacing) {
    mapping *m = int_mapping({{1, 5}, {2, 6}, {3, 5}});
    svalue from = int_value(5), to = int_value(8);
    mapping_replace(m, &from, &to);
    EXPECT_EQ(int_entries(m), (std::map<INT_TYPE, INT_TYPE>{{1, 8}, {2, 6}, {3, 8}}));
    mapping_data *md = m->data;
    int32_t refs = md->refs;
    // No 5 is left, so the second run must write nothing: the block stays the same, and any hold
    // taken on it during the search is released.
    mapping_replace(m, &from, &to);
    EXPECT_EQ(m->data, md);
    EXPECT_EQ(md->refs, refs);
    free_mapping(m);
    mapping *empty = allocate_mapping(0);
    mapping_replace(empty, &from, &to);
    EXPECT_EQ(empty->data, &mapping_empty_data[0]);
    free_mapping(empty);
}

// Both keys are the same string, so the second pair overwrites the first and the one entry holds
// 2. The third value has no key and is ignored.
TEST_F(Mappings, FromArrays) {
    vesk_string *a = fresh_string("mkmapping-key");
    array *keys = allocate_array(2), *values = allocate_array(3);
    keys->item[0] = string_value(add_ref(a));
    keys->item[1] = string_value(add_ref(a));
    for (INT_TYPE i = 0; i < 3; i++) values->item[i] = int_value(i + 1);
    mapping *m = mkmapping(keys, values);
    EXPECT_EQ(m->data->size, 1);
    svalue *v = low_mapping_string_lookup(m, a);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->u.integer, 2);
    free_mapping(m);

    // Fewer values than keys is refused.
    array *short_values = allocate_array(1);
    // The error must leave the arrays with the caller, which frees them below; the final count of
    // 1 shows that no reference to the string was lost or kept.
    EXPECT_EQ(error_of([&] { mkmapping(keys, short_values); }),
              "mkmapping called on arrays of different sizes (2 != 1)\n");
    free_array(short_values);
    free_array(keys);
    free_array(values);
    EXPECT_EQ(a->refs, 1);
    free_string(a);
}

TEST_F(Mappings, Aggregate) {
    vesk_string *s = fresh_string("aggregated-key");
    svalue *base = Vesk_sp();
    // push_string hands the reference over to the stack, so each push needs one of its own.
    push_string(add_ref(s));
    push_int(1);
    push_int(7);
    push_int(2);
    push_string(add_ref(s));
    push_int(3);
    // Six values make three pairs: s:1, 7:2 and s:3. The repeated key leaves two entries, with s
    // holding the later 3.
    f_aggregate_mapping(6);
    // All six arguments are replaced by the one result, which lies where the first argument was.
    ASSERT_EQ(Vesk_sp(), base + 1);
    ASSERT_EQ(base->type, T_MAPPING);
    mapping *m = base->u.mapping;
    EXPECT_EQ(m->data->size, 2);
    EXPECT_EQ(low_mapping_string_lookup(m, s)->u.integer, 3);
    EXPECT_EQ(find_int(m, 7)->u.integer, 2);
    pop_stack();
    EXPECT_EQ(s->refs, 1);
    free_string(s);

    f_aggregate_mapping(0);
    EXPECT_EQ(Vesk_sp()[-1].u.mapping->data, &mapping_empty_data[0]);
    pop_stack();

    push_int(1);
    push_int(2);
    push_int(3);
    EXPECT_EQ(error_of([&] { f_aggregate_mapping(3); }),
              "Uneven number of arguments to aggregate_mapping.\n");
    // The error is raised with the arguments still on the stack, so the test removes the three
    // itself.
    EXPECT_EQ(Vesk_sp(), base + 3);
    pop_n_elems(3);
}

TEST_F(Mappings, TwoLevelLookup) {
    vesk_string *a = fresh_string("outer-key"), *b = fresh_string("inner-key");
    mapping *m = allocate_mapping(0);
    // Without the create flag a miss must leave no trace, not even an empty inner mapping under
    // the outer key.
    EXPECT_EQ(mapping_mapping_string_lookup(m, a, b, 0), nullptr);
    EXPECT_EQ(m->data->size, 0);
    // Creating makes both levels: an inner mapping under a and in it an UNDEFINED value under b,
    // whose address is returned for the caller to fill.
    svalue *v = mapping_mapping_string_lookup(m, a, b, 1);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, T_INT);
    EXPECT_EQ(v->subtype, UNDEFINED);
    svalue *inner = low_mapping_string_lookup(m, a);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->type, T_MAPPING);
    // The outer entry is the sole owner of the new mapping; the reference from its creation has
    // been handed over, not doubled.
    EXPECT_EQ(inner->u.mapping->refs, 1);
    EXPECT_EQ(low_mapping_string_lookup(inner->u.mapping, b), v);
    *v = int_value(4);
    EXPECT_EQ(mapping_mapping_string_lookup(m, a, b, 0), v);

    // A value that is no mapping is replaced when creating, not otherwise.
    svalue k1 = int_value(1), k2 = int_value(2);
    insert_ints(m, 1, 9);
    EXPECT_EQ(mapping_mapping_lookup(m, &k1, &k2, 0), nullptr);
    EXPECT_NE(mapping_mapping_lookup(m, &k1, &k2, 1), nullptr);
    EXPECT_EQ(low_mapping_lookup(m, &k1)->type, T_MAPPING);
    // Present inner mapping, absent inner key, no create.
    svalue k3 = int_value(3);
    EXPECT_EQ(mapping_mapping_lookup(m, &k1, &k3, 0), nullptr);
    free_mapping(m);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(b->refs, 1);
    free_string(a);
    free_string(b);
}

TEST_F(Mappings, SearchingForValues) {
    // Three keys a, b, c in one bucket: chain order c, b, a.
    mapping *m = allocate_mapping(3);
    std::vector<INT_TYPE> keys = keys_of_one_bucket(m->data, 3);
    // The keys come in increasing order, so c + 1 is none of the three.
    INT_TYPE a = keys[0], b = keys[1], c = keys[2], absent = c + 1;
    insert_ints(m, a, 5);
    insert_ints(m, b, 6);
    insert_ints(m, c, 5);
    svalue five = int_value(5), six = int_value(6), nine = int_value(9), out;
    struct Case {
        svalue *value;
        bool with_start;
        INT_TYPE start;
        svalue expected;
    } cases[] = {{&five, false, 0, int_value(c)}, {&five, true, c, int_value(a)},
                 {&five, true, a, svalue_undefined}, {&six, false, 0, int_value(b)},
                 {&nine, false, 0, svalue_undefined}, {&five, true, absent, svalue_undefined}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value->u.integer << " from " << c.start);
        svalue start = int_value(c.start);
        // The search may hold the block while it compares, so both counts must be back at their
        // old values afterwards.
        int32_t refs = m->data->refs, valrefs = m->data->valrefs;
        mapping_search_no_free(&out, m, c.value, c.with_start ? &start : nullptr);
        EXPECT_EQ(out.type, T_INT);
        EXPECT_EQ(out.subtype, c.expected.subtype);
        EXPECT_EQ(out.u.integer, c.expected.u.integer);
        EXPECT_EQ(m->data->refs, refs);
        EXPECT_EQ(m->data->valrefs, valrefs);
    }
    free_mapping(m);
    mapping *empty = allocate_mapping(0);
    mapping_search_no_free(&out, empty, &five, nullptr);
    EXPECT_EQ(out.subtype, UNDEFINED);
    free_mapping(empty);
}

// Copy-on-write: whatever one of two mappings sharing a block does, the
// other sees its entries unchanged.
TEST_F(Mappings, SharedBlocksAreCopiedOnWrite) {
    using entries = std::map<INT_TYPE, INT_TYPE>;
    // Two entries share the value 10, so "replace" has to change more than one entry of the
    // private block.
    const entries before = {{1, 10}, {2, 20}, {3, 30}, {4, 10}};
    struct Case {
        const char *what;
        std::function<void(mapping *)> change;
        entries after;
        int flags_after;
    } cases[] = {
        {"overwrite", [](mapping *m) { insert_ints(m, 1, 99); },
         {{1, 99}, {2, 20}, {3, 30}, {4, 10}}, 0},
        {"add", [](mapping *m) { insert_ints(m, 50, 50); },
         {{1, 10}, {2, 20}, {3, 30}, {4, 10}, {50, 50}}, 0},
        {"delete", [](mapping *m) {
             svalue k = int_value(2);
             map_delete(m, &k);
         }, {{1, 10}, {3, 30}, {4, 10}}, 0},
        {"update in place", [](mapping *m) {
             svalue k = int_value(3);
             // The caller writes through the returned pointer, so the block has to be copied
             // before the pointer is given out; otherwise the 77 would appear in the other mapping
             // too.
             mapping_get_item_ptr(m, &k, T_INT)->integer = 77;
         }, {{1, 10}, {2, 20}, {3, 77}, {4, 10}}, 0},
        {"replace", [](mapping *m) {
             svalue from = int_value(10), to = int_value(0);
             mapping_replace(m, &from, &to);
         }, {{1, 0}, {2, 20}, {3, 30}, {4, 0}}, 0},
        {"flags", [](mapping *m) { mapping_set_flags(m, VESK_WEAK_VALUES); }, before,
         VESK_WEAK_VALUES},
        {"rehash", [](mapping *m) { resize_mapping_hash(40, m); }, before, 0},
    };
    for (const Case &c : cases) {
        for (bool through_copy : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (through_copy ? " through the copy" : ""));
            mapping *m = int_mapping({{1, 10}, {2, 20}, {3, 30}, {4, 10}});
            ASSERT_EQ(int_entries(m), before);
            mapping *copy = copy_mapping(m);
            mapping_data *shared = m->data;
            EXPECT_EQ(copy->data, shared);
            // refs counts both mappings, while valrefs and hardlinks count 1 for the one copy
            // made.
            EXPECT_EQ(shared->refs, 2);
            EXPECT_EQ(shared->valrefs, 1);
            EXPECT_EQ(shared->hardlinks, 1);
            // The change is made once through the original and once through the copy. Neither has
            // a privileged hold on the block, so the outcome must be the same.
            mapping *changed = through_copy ? copy : m, *other = through_copy ? m : copy;
            c.change(changed);
            EXPECT_EQ(other->data, shared);
            EXPECT_NE(changed->data, shared);
            EXPECT_EQ(int_entries(other), before);
            EXPECT_EQ(other->data->flags, 0);
            EXPECT_EQ(int_entries(changed), c.after);
            EXPECT_EQ(changed->data->flags, c.flags_after);
            // Both blocks are now unshared.
            for (mapping *x : {m, copy}) {
                // The mapping that moved away must also take its share of the counts along. A
                // leftover valrefs or hardlinks would make the old block look shared and cause
                // needless copies.
                EXPECT_EQ(x->data->refs, 1);
                EXPECT_EQ(x->data->valrefs, 0);
                EXPECT_EQ(x->data->hardlinks, 0);
                expect_consistent(x->data);
            }
            // And each mapping goes on working with its own block.
            insert_ints(other, 60, 6);
            // Different keys are added to the two sides, so a block still held in common would
            // show the wrong key in the two lookups below.
            insert_ints(changed, 61, 6);
            EXPECT_EQ(find_int(other, 61), nullptr);
            EXPECT_EQ(find_int(changed, 60), nullptr);
            free_mapping(m);
            free_mapping(copy);
        }
    }
}

TEST_F(Mappings, ReadingASharedBlockChangesNothing) {
    mapping *m = int_mapping({{1, 10}, {2, 20}});
    mapping *copy = copy_mapping(m);
    mapping_data *shared = m->data;
    svalue k = int_value(1), out;
    // The key is present, so this mode has nothing to write and must not copy the block for it.
    low_mapping_insert(copy, &k, &k, MAPPING_INSERT_IF_ABSENT);
    mapping_index_no_free(&out, copy, &k);
    // The value to look for is the 10 just read, and the answer goes into the same variable, so
    // the argument must not be overwritten before the comparisons are done.
    mapping_search_no_free(&out, copy, &out, nullptr);
    array *keys = mapping_indices(copy);
    free_array(keys);
    EXPECT_EQ(copy->data, shared);
    EXPECT_EQ(shared->refs, 2);
    EXPECT_EQ(shared->valrefs, 1);
    free_mapping(copy);
    EXPECT_EQ(shared->refs, 1);
    EXPECT_EQ(shared->valrefs, 0);
    EXPECT_EQ(shared->hardlinks, 0);
    free_mapping(m);
}

TEST_F(Mappings, ReuseOrCopy) {
    mapping *m = int_mapping({{1, 1}});
    // With a single holder the mapping itself comes back with one more reference, which makes the
    // next call find two holders and return a copy on the same block.
    mapping *same = reuse_or_copy_mapping(m);
    EXPECT_EQ(same, m);
    EXPECT_EQ(m->refs, 2);
    mapping *copy = reuse_or_copy_mapping(m);
    EXPECT_NE(copy, m);
    EXPECT_EQ(copy->data, m->data);
    // The copy is freed first, then the two references to m, here and at the end of the test.
    free_mapping(copy);
    free_mapping(m);
    // Even with a single holder a weak mapping is not reused; the caller gets another one.
    mapping *weak = int_mapping({{1, 1}});
    mapping_set_flags(weak, VESK_WEAK_INDICES);
    mapping *weak_copy = reuse_or_copy_mapping(weak);
    EXPECT_NE(weak_copy, weak);
    free_mapping(weak_copy);
    free_mapping(weak);
    free_mapping(m);
}

TEST_F(Mappings, WeakEntries) {
    // Key and value kinds: an array held only by the block, an array held
    // elsewhere too, a string held only by the block, an integer.
    enum Kind { lone_array, held_array, lone_string, integer };
    // An entry is dropped when a weak side holds an array that nothing else holds. With
    // VESK_WEAK_BOTH one such side is enough, so a held key with a lone value goes. Strings and
    // integers never cause a drop, and neither does a lone array on a side that is not weak.
    struct Case {
        int flags;
        Kind key, value;
        bool kept;
    } cases[] = {
        {VESK_WEAK_INDICES, lone_array, integer, false},
        {VESK_WEAK_INDICES, held_array, integer, true},
        {VESK_WEAK_INDICES, lone_string, lone_array, true},
        {VESK_WEAK_INDICES, integer, lone_array, true},
        {VESK_WEAK_VALUES, integer, lone_array, false},
        {VESK_WEAK_VALUES, lone_array, held_array, true},
        {VESK_WEAK_VALUES, integer, lone_string, true},
        {VESK_WEAK_BOTH, held_array, lone_array, false},
        {VESK_WEAK_BOTH, lone_array, held_array, false},
        {VESK_WEAK_BOTH, held_array, held_array, true},
        {VESK_WEAK_BOTH, lone_string, lone_string, true},
        {0, lone_array, lone_array, true},
    };
    int serial = 0;
    for (const Case &c : cases) {
        for (int how = 0; how < 3; how++) { // purge, rehash in place, rehash of a shared block
            SCOPED_TRACE(testing::Message() << "flags " << c.flags << " key " << c.key << " value "
                                            << c.value << " how " << how);
            std::vector<array *> held;
            std::vector<vesk_string *> strings;
            auto make = [&](Kind kind) {
                switch (kind) {
                case lone_array: return array_value(allocate_array(1));
                case held_array: {
                    array *a = allocate_array(1);
                    // One reference goes to the entry's side and one stays in held, which makes
                    // the array reachable from outside the block.
                    a->refs++;
                    held.push_back(a);
                    return array_value(a);
                }
                case lone_string: {
                    // The serial number gives each string a new text, as fresh_string demands.
                    vesk_string *s = fresh_string("weak-" + std::to_string(serial++));
                    add_ref(s);
                    strings.push_back(s);
                    return string_value(s);
                }
                case integer: break;
                }
                return int_value(serial++);
            };
            mapping *m = allocate_mapping(4);
            mapping_set_flags(m, c.flags);
            svalue key = make(c.key), value = make(c.value);
            put_unhashed(m, &key, &value, 12345);
            // put_unhashed took references for the entry, so after these two calls a lone array is
            // held by the block alone.
            free_svalue(&key);
            free_svalue(&value);
            insert_ints(m, -1, -1); // an integer entry, never weak
            for (vesk_string *s : strings) free_string(s); // the block holds the only reference
            mapping *copy = how == 2 ? copy_mapping(m) : nullptr;
            mapping_data *shared = m->data;
            if (how == 0) {
                // Purging reports the number of entries it removed: the weak one or none, as the
                // integer entry has to stay.
                EXPECT_EQ(purge_weak_mapping_entries(m), c.kept ? 0 : 1);
            } else {
                // Rehashing drops dead weak entries on the way instead of carrying them into the
                // new block.
                resize_mapping_hash(8, m);
            }
            EXPECT_EQ(m->data->size, c.kept ? 2 : 1);
            EXPECT_NE(find_int(m, -1), nullptr);
            expect_consistent(m->data);
            if (copy) {
                // The other holder keeps the weak entry.
                EXPECT_EQ(copy->data, shared);
                EXPECT_EQ(shared->size, 2);
                expect_consistent(shared);
                free_mapping(copy);
            }
            free_mapping(m);
            for (array *a : held) {
                // Back at 1 whether the entry was dropped early or freed with the mapping: each
                // way must release its reference exactly once.
                EXPECT_EQ(a->refs, 1);
                free_array(a);
            }
        }
    }
}

TEST_F(Mappings, PurgingASharedBlockDoesNothing) {
    mapping *m = allocate_mapping(2);
    mapping_set_flags(m, VESK_WEAK_INDICES);
    svalue key = array_value(allocate_array(1)), one = int_value(1);
    put_unhashed(m, &key, &one, 7);
    free_svalue(&key);
    mapping *copy = copy_mapping(m);
    // Removing the entry would take it from the other holder as well, so both calls report 0. Once
    // the copy is gone the same call removes it.
    EXPECT_EQ(purge_weak_mapping_entries(m), 0);
    EXPECT_EQ(purge_weak_mapping_entries(copy), 0);
    EXPECT_EQ(m->data->size, 1);
    free_mapping(copy);
    EXPECT_EQ(purge_weak_mapping_entries(m), 1);
    free_mapping(m);
}

TEST_F(Mappings, TypeFieldsAndCleaning) {
    mapping *m = int_mapping({{1, 1}, {2, 2}});
    // The fields are made to claim more kinds than the block holds. Recomputing must narrow them
    // to the integers really present.
    m->data->ind_types = BIT_MIXED;
    m->data->val_types = BIT_MIXED;
    mapping_fix_type_field(m);
    EXPECT_EQ(m->data->ind_types, BIT_INT);
    EXPECT_EQ(m->data->val_types, BIT_INT);
    // The object bit makes the check look for destructed objects. It finds none, so it removes no
    // entry but corrects the field.
    m->data->val_types |= BIT_OBJECT;
    check_mapping_for_destruct(m);
    EXPECT_EQ(m->data->val_types, BIT_INT);
    EXPECT_EQ(m->data->size, 2);
    free_mapping(m);
}

TEST_F(Mappings, MemoryCount) {
    mapping *m = int_mapping({{1, 1}});
    size_t num, bytes;
    // Counts all mappings of the process, so only the difference between two counts means
    // anything.
    count_memory_in_mappings(&num, &bytes);
    // A copy shares the block: the two count half of it each.
    mapping *copy = copy_mapping(m);
    size_t num2, bytes2;
    count_memory_in_mappings(&num2, &bytes2);
    EXPECT_EQ(num2, num + 1);
    // One more mapping but no more bytes: the count covers the shared block once, and the second
    // mapping record adds nothing.
    EXPECT_EQ(bytes2, bytes);
    free_mapping(copy);
    free_mapping(m);
}

// With object kinds in the type fields, comparisons could call methods: the
// operations then hold the block under an error cleanup. Each must leave the
// counts and the recovery point's cleanups as it found them.
TEST_F(Mappings, HoldsTakenWhileMethodsMayRunAreReleased) {
    struct Case {
        const char *what;
        std::function<void(mapping *)> operation;
    } cases[] = {
        {"lookup", [](mapping *m) { EXPECT_NE(find_int(m, 1), nullptr); }},
        {"lookup of an absent key", [](mapping *m) { EXPECT_EQ(find_int(m, 9), nullptr); }},
        {"overwrite", [](mapping *m) { insert_ints(m, 1, 11); }},
        {"insertion", [](mapping *m) { insert_ints(m, 3, 30); }},
        {"deletion", [](mapping *m) {
             svalue k = int_value(2);
             map_delete(m, &k);
         }},
        {"update in place", [](mapping *m) {
             svalue k = int_value(1);
             EXPECT_NE(mapping_get_item_ptr(m, &k, T_INT), nullptr);
         }},
        {"search", [](mapping *m) {
             svalue v = int_value(20), out;
             mapping_search_no_free(&out, m, &v, nullptr);
             EXPECT_EQ(out.u.integer, 2);
         }},
        {"replace", [](mapping *m) {
             svalue from = int_value(20), to = int_value(21);
             mapping_replace(m, &from, &to);
         }},
        {"two levels", [](mapping *m) {
             svalue k1 = int_value(5), k2 = int_value(6);
             EXPECT_NE(mapping_mapping_lookup(m, &k1, &k2, 1), nullptr);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mapping *m = int_mapping({{1, 10}, {2, 20}});
        // No object is stored; the bits merely claim that there may be one. That is enough to send
        // each operation down the careful path with its holds.
        m->data->ind_types |= BIT_OBJECT;
        m->data->val_types |= BIT_OBJECT;
        EXPECT_FALSE(throws([&] {
            c.operation(m);
            // Checked inside the body, while the recovery point of throws is still in place: an
            // operation that left its cleanup registered would be seen here.
            EXPECT_EQ(Vesk_interpreter_pointer->recoveries->onerror, nullptr);
        }));
        // A hold that was not released would keep a count above its starting value, and later
        // writers would copy the block for nothing.
        EXPECT_EQ(m->data->refs, 1);
        EXPECT_EQ(m->data->valrefs, 0);
        EXPECT_EQ(m->refs, 1);
        expect_consistent(m->data);
        free_mapping(m);
    }
}

// equal() of mappings: by entries, whatever the order of insertion; values
// compare deeply; a cycle back to a pair under comparison counts as equal.
TEST_F(Mappings, DeepEquality) {
    // The insertions take their own references, so the svalues passed in still belong to the
    // caller and are freed at the end of the test.
    auto mapping_from = [](std::initializer_list<std::pair<svalue, svalue>> entries) {
        mapping *m = allocate_mapping(INT_TYPE(entries.size()));
        for (auto &[k, v] : entries) mapping_insert(m, &k, &v);
        return mapping_value(m);
    };
    svalue one = int_value(1), two = int_value(2), three = int_value(3);
    svalue list_a = array_value(int_array({1, 2})), list_b = array_value(int_array({1, 2}));
    svalue inner_a = mapping_from({{one, list_a}}), inner_b = mapping_from({{one, list_b}});
    // The entries are the same as in twelve and only the flags differ, which is enough to make the
    // two unequal.
    svalue weak = mapping_from({{one, two}});
    mapping_set_flags(weak.u.mapping, VESK_WEAK_VALUES);
    svalue twelve = mapping_from({{one, two}}), twelve_too = mapping_from({{one, two}});
    svalue shared = mapping_value(copy_mapping(twelve.u.mapping));
    svalue big = mapping_from({{one, two}, {two, three}, {three, one}});
    svalue big_reversed = mapping_from({{three, one}, {two, three}, {one, two}});
    svalue other_value = mapping_from({{one, two}, {two, three}, {three, two}});
    svalue four = int_value(4);
    svalue other_key = mapping_from({{one, two}, {two, three}, {four, one}});
    svalue text = string_value(make_shared_string("two"));
    svalue text_value = mapping_from({{one, text}});
    free_svalue(&text);
    struct {
        const char *what;
        svalue a, b;
        int equal;
    } rows[] = {
        {"itself", twelve, twelve, 1},
        {"a shared block", twelve, shared, 1},
        {"equal entries", twelve, twelve_too, 1},
        {"another insertion order", big, big_reversed, 1},
        {"one value differs", big, other_value, 0},
        {"one key differs", big, other_key, 0},
        {"sizes differ", twelve, big, 0},
        {"values of other kinds", twelve, text_value, 0},
        {"values compared deeply", inner_a, inner_b, 1},
        {"weak entries", twelve, weak, 0},
    };
    // Each pair is compared in both directions, since equality must not depend on which side is
    // walked and which is looked up.
    for (auto &r : rows) {
        EXPECT_EQ(is_equal(&r.a, &r.b), r.equal) << r.what;
        EXPECT_EQ(is_equal(&r.b, &r.a), r.equal) << r.what;
    }
    // Reached from equal() of arrays.
    svalue in_a = array_value(array_of({inner_a})), in_b = array_value(array_of({inner_b}));
    EXPECT_TRUE(is_equal(&in_a, &in_b));

    // Each holds itself: comparing a with b comes back to (a, b).
    svalue self_a = mapping_from({}), self_b = mapping_from({});
    // The entry adds a second reference to the mapping that holds it, so each mapping now keeps
    // itself alive.
    mapping_insert(self_a.u.mapping, &one, &self_a);
    mapping_insert(self_b.u.mapping, &one, &self_b);
    EXPECT_TRUE(is_equal(&self_a, &self_b));
    // Overwriting the entry breaks the cycle of self_b. Now a mapping stands against the integer
    // 2, so the answer must change.
    mapping_insert(self_b.u.mapping, &one, &two);
    EXPECT_FALSE(is_equal(&self_a, &self_b));
    // Breaks the other cycle. With its own entry still in place, self_a would keep one reference
    // after the release below and never be freed.
    map_delete(self_a.u.mapping, &one);

    EXPECT_EQ(vesk_stack_depth(), 0);
    // The rows only borrowed these values, so each reference is released once, here.
    for (svalue *v : {&list_a, &list_b, &inner_a, &inner_b, &weak, &twelve, &twelve_too, &shared, &big,
                      &big_reversed, &other_value, &other_key, &text_value, &in_a, &in_b, &self_a, &self_b})
        free_svalue(v);
}

namespace {
// Arrays, mappings and multisets in turn, each a new record.
std::vector<svalue> new_containers(int n) {
    std::vector<svalue> out;
    for (int i = 0; i < n; i++) {
        switch (i % 3) {
            case 0: out.push_back(array_value(int_array({i}))); break;
            case 1: out.push_back(mapping_value(allocate_mapping(1))); break;
            default:
                out.push_back({T_MULTISET, 0, {.multiset = real_allocate_multiset(1, 0, nullptr)}});
        }
    }
    return out;
}

// The creation numbers of the keys of a mapping of n containers, in the
// order of its indices().
std::string indices_order(int n) {
    std::vector<svalue> keys = new_containers(n);
    mapping *m = allocate_mapping(0);
    for (int i = 0; i < n; i++) {
        svalue v = int_value(i);
        mapping_insert(m, &keys[size_t(i)], &v);
    }
    array *order = mapping_values(m);
    std::string out;
    for (INT_TYPE i = 0; i < order->size; i++) out += std::to_string(order->item[i].u.integer) + " ";
    free_array(order);
    free_mapping(m);
    for (svalue &k : keys) free_svalue(&k);
    return out;
}

const char *const order_child_variable = "VESK_TEST_PRINT_INDICES_ORDER";
} // namespace

TEST_F(Mappings, ContainersAreKeys) {
    std::vector<svalue> keys = new_containers(30);
    mapping *m = allocate_mapping(0);
    for (size_t i = 0; i < keys.size(); i++) {
        svalue v = int_value(INT_TYPE(i));
        mapping_insert(m, &keys[i], &v);
    }
    EXPECT_EQ(m->data->size, 30);
    for (size_t i = 0; i < keys.size(); i++) {
        const svalue *v = low_mapping_lookup(m, &keys[i]);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(v->u.integer, INT_TYPE(i));
    }
    // A key with equal contents is another key.
    svalue twin = array_value(int_array({0}));
    EXPECT_EQ(low_mapping_lookup(m, &twin), nullptr);
    free_svalue(&twin);
    free_mapping(m);
    for (svalue &k : keys) free_svalue(&k);
}

// Run alone in a child process by the next test: prints the order, after
// taking a block of heap whose size the parent chooses, so that the
// containers lie elsewhere in each child.
TEST_F(Mappings, IndicesOrderOfContainerKeysChild) {
    const char *shift = getenv(order_child_variable);
    // Without the variable the test skips itself, so a normal run of the whole program does not
    // print an order.
    if (!shift) GTEST_SKIP() << "run by IndicesOfContainerKeysHaveTheSameOrderInEveryProcess";
    // The block stays allocated while the containers are made, which pushes them to other
    // addresses. An order derived from addresses would then differ between the children.
    void *displacement = dlmalloc(size_t(atoi(shift)));
    // The prefix lets the parent pick this line out of the test framework's own output.
    printf("order: %s\n", indices_order(40).c_str());
    dlfree(displacement);
}

TEST_F(Mappings, IndicesOfContainerKeysHaveTheSameOrderInEveryProcess) {
    auto child_order = [](int shift) {
        // popen starts a shell, so /proc/self/exe would name the shell's program. The parent's
        // process id is used instead, which leads to this test binary.
        std::string command = std::string(order_child_variable) + "=" + std::to_string(shift) +
                              " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=Mappings.IndicesOrderOfContainerKeysChild";
        FILE *out = popen(command.c_str(), "r");
        EXPECT_NE(out, nullptr);
        std::string text;
        char line[4096];
        // Reads to the end even after the line is found, so the child can finish writing. Forty
        // numbers with their spaces take 110 characters, far below the buffer's size.
        while (out && fgets(line, sizeof line, out))
            if (std::string(line).rfind("order: ", 0) == 0) text = line;
        if (out) {
            // An exit status of 0 means that the child's own test did not fail.
            EXPECT_EQ(pclose(out), 0);
        }
        return text;
    };
    std::string first = child_order(16), second = child_order(40000);
    // Two empty texts would also be equal, so a child that printed nothing has to be caught before
    // the comparison.
    EXPECT_NE(first, "");
    EXPECT_EQ(first, second);
}
