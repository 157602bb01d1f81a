// Chains of the entries of an area by a key of each entry's value, every
// chain in entry order: the entries whose value may match a given one are
// walked without looking at the others. Entries join at the end and leave
// from the end, as an area of the program being built grows and is cut
// back.
#pragma once

#include <cstdint>

struct entry_chains;

extern "C" {
entry_chains *make_entry_chains(void);
void free_entry_chains(entry_chains *x);
// The entries chained, from 0 up.
uint32_t chained_entries(const entry_chains *x);
// The entry numbered chained_entries(x) joins the chain of the key (not 0).
void chain_entry(entry_chains *x, uintptr_t key);
// The last entry chained leaves its chain.
void unchain_last_entry(entry_chains *x);
// The first entry of the key's chain, and the entry after one in its own
// chain; -1 past the end.
int first_chained_entry(const entry_chains *x, uintptr_t key);
int next_chained_entry(const entry_chains *x, int entry);
}
