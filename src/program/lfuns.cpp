/*
 * Builds the lookups between lfun numbers, shared names and types from one constant table. The
 * shared names are made together on first need and kept, and both the address-keyed hash and the
 * two mappings are filled from them. Because the hash compares addresses, lfun_of_name works on
 * shared strings and does not look at the text.
 */
#include "program/lfuns.h"

#include <cstdint>

#include "types/compact_type.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "values/svalue.h"
#include "types/vesk_types.h"

const lfun_row lfun_table[NUM_LFUN_ROWS] = {LFUN_TABLE_ROWS};
vesk_string *lfun_name_strings[NUM_LFUN_ROWS];
mapping *lfun_number_mapping = nullptr;
mapping *lfun_type_mapping = nullptr;

static_assert(NUM_LFUN_ROWS == 51);

namespace {
// The lfun numbers by the address of their shared names, open addressed;
// empty until the first lfun_of_name.
constexpr size_t NAME_SLOTS = 128; // a power of two, over twice the rows
// At least half the slots stay empty, so the probe in slot_of always ends, even for a name that is
// no lfun.
static_assert(NAME_SLOTS > 2 * NUM_LFUN_ROWS);

struct name_slot {
    const vesk_string *name;
    int lfun;
};
name_slot name_slots[NAME_SLOTS];
bool name_slots_filled;

size_t first_slot(const vesk_string *name) {
    // The shift drops low address bits that tend to be alike through alignment; the multiplication
    // spreads the rest, and the mask keeps a slot number from 0 to 127.
    return size_t((uintptr_t(name) >> 4) * UINT64_C(0x9e3779b97f4a7c15) >> 32) & (NAME_SLOTS - 1);
}

name_slot *slot_of(const vesk_string *name) {
    size_t i = first_slot(name);
    while (name_slots[i].name && name_slots[i].name != name) i = (i + 1) & (NAME_SLOTS - 1);
    return &name_slots[i];
}
} // namespace

extern "C" {

vesk_string *lfun_name_string(int lfun) {
    // All names are made in one go, so one null entry means that none exists yet.
    if (!lfun_name_strings[lfun])
        for (int i = 0; i < NUM_LFUN_ROWS; i++) lfun_name_strings[i] = make_shared_string(lfun_table[i].name);
    return lfun_name_strings[lfun];
}

int lfun_of_name(const vesk_string *name) {
    if (!name_slots_filled) {
        for (int i = 0; i < NUM_LFUN_ROWS; i++)
            *slot_of(lfun_name_string(i)) = {lfun_name_string(i), i};
        name_slots_filled = true;
    }
    const name_slot *slot = slot_of(name);
    return slot->name ? slot->lfun : -1;
}

void init_lfun_tables(void) {
    lfun_number_mapping = debug_allocate_mapping(45);
    lfun_type_mapping = debug_allocate_mapping(45);
    for (int i = 0; i < NUM_LFUN_ROWS; i++) {
        const lfun_row &row = lfun_table[i];
        vesk_string *name = lfun_name_string(i);
        svalue key = {T_STRING, 0, {.string = name}};
        svalue number = {T_INT, SUBTYPE_NUMBER, {.integer = i}};
        mapping_insert(lfun_number_mapping, &key, &number);
        // This reference is made here and freed after the insert. The key needs no free, as it
        // borrows the reference kept in lfun_name_strings.
        svalue type = {T_TYPE, 0, {.type = type_from_compact_string(row.compact_type, row.compact_length)}};
        mapping_insert(lfun_type_mapping, &key, &type);
        free_svalue(&type);
    }
}
}
