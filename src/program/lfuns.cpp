#include "program/lfuns.h"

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

extern "C" {

vesk_string *lfun_name_string(int lfun) {
    if (!lfun_name_strings[lfun])
        for (int i = 0; i < NUM_LFUN_ROWS; i++) lfun_name_strings[i] = make_shared_string(lfun_table[i].name);
    return lfun_name_strings[lfun];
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
        svalue type = {T_TYPE, 0, {.type = type_from_compact_string(row.compact_type, row.compact_length)}};
        mapping_insert(lfun_type_mapping, &key, &type);
        free_svalue(&type);
    }
}
}
