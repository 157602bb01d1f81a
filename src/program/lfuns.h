// The overloadable methods (lfuns): their numbers, names and expected types,
// from the lfun table, and the start-up tables that map names to numbers and
// to types.
#pragma once

#include <cstddef>

#include "program/lfun_table.inc"

struct mapping;
struct vesk_string;

// One row of the lfun table: the name, the type text a definition is checked
// against, and that type as a compact type string.
struct lfun_row {
    const char *name;
    const char *type_text;
    const char *compact_type;
    size_t compact_length;
};

extern "C" {
extern const lfun_row lfun_table[NUM_LFUN_ROWS];
// The names in number order as shared strings, kept for the process; null
// until the first lfun_name_string or init_lfun_tables.
extern vesk_string *lfun_name_strings[NUM_LFUN_ROWS];
// Name to number (an integer) and name to expected type.
extern mapping *lfun_number_mapping;
extern mapping *lfun_type_mapping;

// The shared name of an lfun; the first call makes all of them.
vesk_string *lfun_name_string(int lfun);
// The number of the lfun with the shared name, or -1 for another name.
int lfun_of_name(const vesk_string *name);
// Builds lfun_name_strings, lfun_number_mapping and lfun_type_mapping; the
// literal types must exist. Once, at start-up.
void init_lfun_tables(void);
}
