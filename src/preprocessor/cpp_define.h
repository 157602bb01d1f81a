// The preprocessor's define table: a chained hash table keyed by the identity
// of interned name strings, and the macro record it holds. A newer definition
// of a name stands in front of the older ones, which come back into force
// when it is removed.
#pragma once

#include <cstddef>
#include <cstdint>

struct cpp_state;
struct cpp_define;
struct vesk_string;
struct string_builder;

// An entry of a string_hash_table: every record kept there begins so.
struct hash_entry {
    hash_entry *next;
    vesk_string *name;
};

struct string_hash_table {
    uint32_t mask;  // buckets - 1, buckets a power of two
    uint32_t count; // entries held
    hash_entry *buckets[];
};

// One argument of a macro call: a slice of the text being processed.
struct cpp_argument {
    const void *start;
    int shift;
    ptrdiff_t len;
};

// Computes the expansion of a built-in macro into the buffer.
typedef void cpp_magic_function(cpp_state *state, cpp_define *def, cpp_argument *args, int nargs,
                                string_builder *out);

// Flags of a part's argument, above the parameter index in the low 20 bits.
enum : int32_t {
    DEF_ARG_MASK = 0xfffff,
    DEF_ARG_STRINGIFY = 0x100000,
    DEF_ARG_NOPRESPACE = 0x200000,  // pasted to what stands before it
    DEF_ARG_NOPOSTSPACE = 0x400000, // pasted to what follows it
    DEF_ARG_NEED_COMMA = 0x800000,  // ", ##" before it
};

// The largest number of parameters a definition may have.
constexpr int CPP_MAX_ARGS = 254;

struct define_part {
    int32_t argument;
    vesk_string *postfix;
};

struct cpp_define {
    cpp_define *next;
    vesk_string *name;
    cpp_magic_function *magic; // null for defined macros
    int32_t args;              // parameters; -1 without a parameter list
    int32_t num_parts;
    uint16_t inside;           // bit 0 rescan in progress, bit 1 an argument is expanded
    int16_t varargs;
    vesk_string *first;        // body text before the first reference, or null
    define_part parts[];
};
static_assert(offsetof(cpp_define, next) == offsetof(hash_entry, next));
static_assert(offsetof(cpp_define, name) == offsetof(hash_entry, name));

extern "C" {
// The newest entry with that very string, or null; the table may be null.
hash_entry *string_hash_lookup(string_hash_table *table, const vesk_string *name);
// The table (made when null) with the entry at the head of its chain.
string_hash_table *string_hash_insert(string_hash_table *table, hash_entry *entry);
// The table without the entry (possibly a smaller table).
string_hash_table *string_hash_unlink(string_hash_table *table, hash_entry *entry);
// Releases every entry's name, hands each entry to free_entry (or frees it),
// then frees the table; null is allowed.
void string_hash_free(string_hash_table *table, void (*free_entry)(hash_entry *));

// A record with room for num_parts parts, its strings null; the name's
// reference is taken over.
cpp_define *alloc_cpp_define(vesk_string *name, int num_parts);
// Releases the postfix texts, the first text and the record (not the name).
void free_cpp_define(hash_entry *entry);
// The newest definition of the name in the run's table, or null.
cpp_define *find_cpp_define(cpp_state *state, const vesk_string *name);
// Adds an object-like built-in macro computed by the function, under the
// run's prefix, in front of older definitions; returns it.
cpp_define *add_magic_define(const char *name, cpp_state *state, cpp_magic_function *magic);
// Adds an object-like macro with the value text, under the run's prefix.
void add_simple_define(const char *name, cpp_state *state, const char *value);
// Installs a record by the redefinition rule: refused (and freed) with an
// error while the newest definition of its name is in use.
void cpp_install_define(cpp_state *state, cpp_define *def);
// Removes the newest definition of the name, unless it is in use.
void cpp_undefine(vesk_string *name, cpp_state *state);
}
