// The string search engine: a needle of 8-, 16- or 32-bit characters is set
// up once as a searcher, a table of search functions chosen by the needle's
// length (and the expected haystack length) plus the data they need, and is
// then run against haystacks of any of the three widths. Characters of
// different widths compare by value. Every search answers the first match,
// or null, and reads nothing outside the haystack.
//
// Choice by needle length len and expected haystack length hlen:
//   0          empty: every search answers the haystack's start
//   1          one-character search
//   2 .. 6     first-character search, then a compare of the rest
//   7 .. 34    Boyer-Moore
//   35 ..      word hash when hlen > len + 64 and its buckets stay short,
//              else Boyer-Moore
// A searcher set up for one haystack length works on haystacks of any
// length; the length only scales its tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"
#include "strings/stralloc.h"

struct object;

// The search functions of one algorithm. Slots 1 to 3 take the searcher's
// data and a haystack of their width and answer a pointer to the first
// match or null; slot 4 takes the haystack's width shift and answers the
// match with that shift. A shift outside 0 to 2 is fatal ("Illegal shift\n").
struct memsearch_vtable {
    const p_wchar0 *(*func0)(const void *data, const p_wchar0 *haystack, ptrdiff_t len);
    const p_wchar1 *(*func1)(const void *data, const p_wchar1 *haystack, ptrdiff_t len);
    const p_wchar2 *(*func2)(const void *data, const p_wchar2 *haystack, ptrdiff_t len);
    CHARSPAN (*funcN)(const void *data, const void *haystack, int shift, ptrdiff_t len);
};

// Boyer-Moore tables over the needle's first m characters (m at most 768).
// Characters index d1 by their value for 8-bit needles (256 for any value
// outside 0 to 255) and by (-27 * c) mod 256 for wider needles.
constexpr int BOYER_MOORE_MAX_PREFIX = 768;
struct boyer_moore_data {
    const void *needle;
    ptrdiff_t length;
    int32_t m;
    int32_t d1[257];                    // bad-character shifts
    int32_t d2[BOYER_MOORE_MAX_PREFIX]; // good-suffix shifts by needle position
};

// Word-hash tables: the words (four characters c0 + c1 * 2^8 + c2 * 2^16 +
// c3 * 2^24) at the needle's first n positions, chained by bucket, the
// highest offset first. The haystack is sampled every n characters.
constexpr int HASH_SEARCH_MAX_POSITIONS = 512;
constexpr int HASH_SEARCH_MAX_BUCKETS = 512;
struct hash_search_entry {
    hash_search_entry *next;
    int32_t offset;
    uint32_t word;
};
struct hash_search_data {
    const void *needle;
    ptrdiff_t length;
    int32_t mask; // buckets - 1; buckets a power of two from 8 to 512
    int32_t n;    // positions hashed, a multiple of 4 up to 512
    hash_search_entry entries[HASH_SEARCH_MAX_POSITIONS];
    hash_search_entry *heads[HASH_SEARCH_MAX_BUCKETS];
};

// What a user of a searcher holds: the functions, their data (nothing, the
// character itself, the needle's address or the searcher's tables) and the
// Search object that owns the tables, or null.
struct memsearcher_head {
    const memsearch_vtable *vtable;
    const void *data;
    object *owner;
};

// A whole searcher with room for its tables. The data may point into the
// record itself, so a set-up record is used where it is and never copied;
// the needle's characters must outlive it.
struct memsearcher {
    memsearcher_head head;
    vesk_string *needle_string; // kept by the owner
    union {
        boyer_moore_data boyer_moore;
        hash_search_data hash;
    } tables;
};

extern "C" {
// The searcher of the empty needle, shared by every needle width.
extern const memsearch_vtable memsearch_empty_vtable;

// Set s->head.vtable and s->head.data for a needle of len characters of
// width 8, 16 or 32 bits and an expected haystack length (0x7fffffff when
// it is not known), building tables in s->tables when the algorithm needs
// them. The owner and the needle string are left alone.
void init_memsearch0(memsearcher *s, const p_wchar0 *needle, ptrdiff_t len, ptrdiff_t hlen);
void init_memsearch1(memsearcher *s, const p_wchar1 *needle, ptrdiff_t len, ptrdiff_t hlen);
void init_memsearch2(memsearcher *s, const p_wchar2 *needle, ptrdiff_t len, ptrdiff_t hlen);
}

// The engine's instance for one needle width, by its character type
// (p_wchar0, p_wchar1 or p_wchar2): its searchers and table builders.
template <class N> struct memsearch_engine {
    static const memsearch_vtable memsearch_memchr_vtable;
    // Needle lengths 2 to 6, at index length - 2.
    static const memsearch_vtable memsearch_memchr_memcmp_vtable[5];
    static const memsearch_vtable memsearch_boyer_moore_vtable;
    static const memsearch_vtable memsearch_hash_vtable;

    // Builds the Boyer-Moore tables for a needle of len >= 1 characters.
    static void boyer_moore_init(boyer_moore_data *bm, const N *needle, ptrdiff_t len,
                                 ptrdiff_t hlen);
    // Builds the word-hash tables for a needle of len >= 35 characters and
    // hlen > len + 64; false when a bucket chain would grow longer than
    // floor(sqrt(n / 2)) + 1.
    static bool hash_search_init(hash_search_data *hs, const N *needle, ptrdiff_t len,
                                 ptrdiff_t hlen);
};
extern template struct memsearch_engine<p_wchar0>;
extern template struct memsearch_engine<p_wchar1>;
extern template struct memsearch_engine<p_wchar2>;
