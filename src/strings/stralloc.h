// Shared strings: the string record, the table that interns every finished
// string, the makers and the release functions.
//
// Every finished string is interned, so two finished strings with the same
// characters are the same record: string equality is pointer equality.
// A string is stored in the narrowest width that holds its characters.
// Strings are either made in one step from characters, or begun (unfinished:
// not in the table, characters writable), filled in and then ended, which
// interns them. The table and the short-string allocator are unlocked: use
// them under the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

// Characters of the three widths; 32-bit characters are signed.
typedef uint8_t p_wchar0;
typedef uint16_t p_wchar1;
typedef int32_t p_wchar2;

struct vesk_string {
    int32_t refs;
    uint8_t flags;
    int8_t size_shift;  // 0, 1 or 2: 8-, 16- or 32-bit characters
    uint8_t range_min;  // smallest character, or its high byte (see STR_RANGE_CACHED)
    uint8_t range_max;  // largest character, or its high byte
    int32_t len;        // in characters
    uint32_t hval;      // hash of the characters, once the string is finished
    vesk_string *next;  // next string of the same hash bucket
    char str[];         // len characters of the width, then a 0 character
};

// Flags.
constexpr uint8_t STR_NOT_HASHED = 0x01;   // characters new or changed: hash to compute
constexpr uint8_t STR_NOT_SHARED = 0x02;   // not in the table (unfinished or unlinked)
constexpr uint8_t STR_IS_SHORT = 0x04;     // a block of the short-string allocator
constexpr uint8_t STR_WIPE_ON_FREE = 0x08; // characters cleared before the memory goes
// range_min and range_max are valid: the exact smallest and largest character
// of an 8-bit string; bits 8-15 of them for a 16-bit string, bits 24-31 for a
// 32-bit string.
constexpr uint8_t STR_RANGE_CACHED = 0x10;
// No upper-case (lower-case) letters: set on 8-bit strings below 128 without
// 'A'-'Z' ('a'-'z') and on the results of lower_case (upper_case).
constexpr uint8_t STR_NO_UPPER = 0x20;
constexpr uint8_t STR_NO_LOWER = 0x40;
// What a copy of a string's characters may carry over: range and case flags.
constexpr uint8_t STR_CONTENT_FLAGS = 0x70;
// Held by the table's index of recently found short strings (stralloc.cpp).
constexpr uint8_t STR_IS_RECENT = 0x80;

// Storage. A string whose characters need at most SHORT_STRING_MAX_BYTES
// bytes ((len << size_shift) <= SHORT_STRING_MAX_BYTES) lives in a fixed
// block of SHORT_STRING_BLOCK bytes: the header, then room for the characters
// and the terminator. A longer one is one heap block of
// VESK_STRING_HEADER + ((len + 1) << size_shift) bytes.
constexpr size_t VESK_STRING_HEADER = offsetof(vesk_string, str);
constexpr ptrdiff_t SHORT_STRING_MAX_BYTES = 27;
constexpr size_t SHORT_STRING_BLOCK = (VESK_STRING_HEADER + SHORT_STRING_MAX_BYTES + 1 + 7) & ~size_t{7};

inline bool string_fits_short_block(ptrdiff_t len, int shift) {
    return (len << shift) <= SHORT_STRING_MAX_BYTES;
}

// The bytes a string occupies, as memory accounting counts them.
inline size_t string_memory_size(const vesk_string *s) {
    if (s->flags & STR_IS_SHORT) return SHORT_STRING_BLOCK;
    return VESK_STRING_HEADER + ((size_t(s->len) + 1) << s->size_shift);
}

// The shared string table. Readable for statistics and tests; changed only
// through the functions below.
struct string_table {
    vesk_string **buckets;
    uint32_t bits;             // log2 of the bucket count
    size_t mask;               // bucket count - 1
    size_t num_strings;        // strings linked in the table
    size_t hash_prefix;        // characters of a string that its hash covers
    uint32_t seed;             // the key of the hash
    size_t deepest_chain;      // longest chain walked by a lookup that found nothing
    size_t most_long_strings;  // most strings longer than the prefix on one such walk
};

extern "C" {
extern string_table shared_string_table;

// The interned string of length 0, made by init_shared_string_table.
extern vesk_string *empty_vesk_string;

// Creates the table (1024 buckets, hash prefix 64, seed 0) and the empty
// string. Called once at start-up, before any string is made.
void init_shared_string_table(void);

// An unfinished string of len characters of width 8 bits (or of the given
// shift): refs 1, flags STR_NOT_HASHED | STR_NOT_SHARED (and STR_IS_SHORT
// when short), terminator written, characters undefined. A length beyond
// the 32-bit range raises the out-of-memory error.
vesk_string *debug_begin_shared_string(ptrdiff_t len);
vesk_string *debug_begin_wide_shared_string(ptrdiff_t len, int shift);

// Interns an unfinished string whose width is already the narrowest: the
// interned string equal to it (s is freed) or s itself, linked.
vesk_string *low_end_shared_string(vesk_string *s);
// Narrows an unfinished string to the narrowest width, then interns it.
vesk_string *end_shared_string(vesk_string *s);
// Shortens an unfinished string to len <= its length, then ends it.
vesk_string *end_and_resize_shared_string(vesk_string *s, ptrdiff_t len);

// Interned strings made from characters, each with a new reference, stored
// in the narrowest width that holds them.
vesk_string *debug_make_shared_binary_string(const char *bytes, ptrdiff_t len);
vesk_string *debug_make_shared_binary_string0(const p_wchar0 *chars, ptrdiff_t len);
vesk_string *debug_make_shared_binary_string1(const p_wchar1 *chars, ptrdiff_t len);
vesk_string *debug_make_shared_binary_string2(const p_wchar2 *chars, ptrdiff_t len);
vesk_string *debug_make_shared_binary_charspan(CHARSPAN chars, ptrdiff_t len);
// The same for characters ended by a 0 character of their width.
vesk_string *debug_make_shared_string(const char *text);
vesk_string *debug_make_shared_string0(const p_wchar0 *chars);
vesk_string *debug_make_shared_string1(const p_wchar1 *chars);
vesk_string *debug_make_shared_string2(const p_wchar2 *chars);
vesk_string *debug_make_shared_charspan(CHARSPAN chars);

// The interned string equal to the characters, or null; adds no reference.
vesk_string *find_shared_binary_charspan(CHARSPAN chars, ptrdiff_t len);
vesk_string *find_shared_cstring(const char *text);

// Drops one reference; at zero the string is freed.
void debug_free_string(vesk_string *s);
// The same; null is allowed.
void do_free_string(vesk_string *s);
// Frees a string whose count reached zero: unlinks it when it is in the
// table, clears its characters under STR_WIPE_ON_FREE, releases its memory.
void really_free_string(vesk_string *s);
void really_free_string_or_null(vesk_string *s);
// Removes a finished string from the table (it becomes STR_NOT_SHARED).
void unlink_vesk_string(vesk_string *s);
// Frees the memory of a string that is not in the table; null is allowed.
void do_free_unlinked_vesk_string(vesk_string *s);

// The string after s in the table's order, wrapping around at the end; no
// reference is added.
vesk_string *next_shared_string(const vesk_string *s);

// Strings in the table and their bytes (the bucket array included).
void count_memory_in_strings(size_t *num, size_t *bytes);
// Blocks in use in the short-string allocator and the allocator's bytes.
void count_memory_in_short_vesk_strings(size_t *num, size_t *bytes);
// The collector's visit of a string (gc/gc_visit.h): enters and leaves it as
// kind T_STRING; a count of bytes adds string_memory_size. A string holds no
// references.
void visit_string(void *thing, int action, void *extra);

// A report of the table's strings by kind and width (a new string); the
// empty string when verbose is 0.
vesk_string *dump_string_table_statistics(int verbose);
}

// Character access in the string's own width.
inline p_wchar0 *STR0(vesk_string *s) { return reinterpret_cast<p_wchar0 *>(s->str); }
inline p_wchar1 *STR1(vesk_string *s) { return reinterpret_cast<p_wchar1 *>(s->str); }
inline p_wchar2 *STR2(vesk_string *s) { return reinterpret_cast<p_wchar2 *>(s->str); }
inline const p_wchar0 *STR0(const vesk_string *s) { return reinterpret_cast<const p_wchar0 *>(s->str); }
inline const p_wchar1 *STR1(const vesk_string *s) { return reinterpret_cast<const p_wchar1 *>(s->str); }
inline const p_wchar2 *STR2(const vesk_string *s) { return reinterpret_cast<const p_wchar2 *>(s->str); }

inline CHARSPAN string_charspan(const vesk_string *s) {
    return CHARSPAN{const_cast<char *>(s->str), s->size_shift};
}

// The character at i of a run of any width: 8- and 16-bit characters read
// unsigned, 32-bit ones signed.
inline INT_TYPE index_charspan(CHARSPAN p, ptrdiff_t i) {
    switch (p.shift) {
        case 0: return static_cast<const p_wchar0 *>(p.ptr)[i];
        case 1: return static_cast<const p_wchar1 *>(p.ptr)[i];
        default: return static_cast<const p_wchar2 *>(p.ptr)[i];
    }
}

inline INT_TYPE index_shared_string(const vesk_string *s, ptrdiff_t i) {
    return index_charspan(string_charspan(s), i);
}

// Stores ch at i in the run's own width (keeping the low bits).
inline void set_index_charspan(CHARSPAN p, ptrdiff_t i, INT_TYPE ch) {
    switch (p.shift) {
        case 0: static_cast<p_wchar0 *>(p.ptr)[i] = p_wchar0(ch); break;
        case 1: static_cast<p_wchar1 *>(p.ptr)[i] = p_wchar1(ch); break;
        default: static_cast<p_wchar2 *>(p.ptr)[i] = ch; break;
    }
}

// Short names for the makers and for reference counting.
inline vesk_string *begin_shared_string(ptrdiff_t len) { return debug_begin_shared_string(len); }
inline vesk_string *begin_wide_shared_string(ptrdiff_t len, int shift) {
    return debug_begin_wide_shared_string(len, shift);
}
inline vesk_string *make_shared_binary_string(const char *bytes, ptrdiff_t len) {
    return debug_make_shared_binary_string(bytes, len);
}
inline vesk_string *make_shared_binary_string0(const p_wchar0 *chars, ptrdiff_t len) {
    return debug_make_shared_binary_string0(chars, len);
}
inline vesk_string *make_shared_binary_string1(const p_wchar1 *chars, ptrdiff_t len) {
    return debug_make_shared_binary_string1(chars, len);
}
inline vesk_string *make_shared_binary_string2(const p_wchar2 *chars, ptrdiff_t len) {
    return debug_make_shared_binary_string2(chars, len);
}
inline vesk_string *make_shared_binary_charspan(CHARSPAN chars, ptrdiff_t len) {
    return debug_make_shared_binary_charspan(chars, len);
}
inline vesk_string *make_shared_string(const char *text) { return debug_make_shared_string(text); }
inline vesk_string *make_shared_string0(const p_wchar0 *chars) { return debug_make_shared_string0(chars); }
inline vesk_string *make_shared_string1(const p_wchar1 *chars) { return debug_make_shared_string1(chars); }
inline vesk_string *make_shared_string2(const p_wchar2 *chars) { return debug_make_shared_string2(chars); }
inline vesk_string *make_shared_charspan(CHARSPAN chars) { return debug_make_shared_charspan(chars); }

inline vesk_string *add_ref(vesk_string *s) {
    s->refs++;
    return s;
}
inline void free_string(vesk_string *s) { debug_free_string(s); }
