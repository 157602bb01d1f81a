// The strings and constants areas of the program being built: a string or a
// value is stored once and named by its index. An index of the areas beside
// the compilation finds an entry without comparing with every other.
#pragma once

struct compiler_state;
struct svalue;
struct vesk_string;

extern "C" {
// The index of the string in the strings area, compared by identity; added
// with a new reference when absent.
int intern_program_string(vesk_string *s);
// The index of the value in the constants area, added (with a new reference)
// when absent. Objects match the same object seen through the same inherit;
// integers the same number, zero also of the same subtype unless the
// compatibility level is below 7.7, where 0 and UNDEFINED are one constant;
// other kinds match by equal() when equality is set, else by identity
// (is_eq). An error while comparing reports "Error comparing constants." and
// ends the comparisons. -1 when an area limit dropped it (reported).
int intern_program_constant(const svalue *value, int equality);
// The index of the value in the constants area as interning matches it, or
// -1 when absent (nothing is added).
int find_program_constant(const svalue *value, int equality);
// Frees the index of c's strings and constants that interning keeps.
void free_interning_index(compiler_state *c);
}
