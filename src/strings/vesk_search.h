// The entry points of the string search engine: setting up a searcher in a
// caller's record, compiling a needle into a searcher that the caller runs
// through its vtable (usually slot 4 with the haystack's shift), and a
// memmem for 8-bit runs. Needles long enough to need tables are compiled
// once into objects of the Search class, kept in a cache for reuse.
#pragma once

#include <cstddef>

#include "base/global.h"
#include "strings/stralloc.h"
#include "strings/vesk_search_engine.h"

struct mapping;
struct program;

extern "C" {
// Sets s up for a needle of width shift 0, 1 or 2 with init_memsearch0, 1
// or 2 (hlen: the expected haystack length, or 0x7fffffff); another shift
// leaves s untouched.
void vesk_init_memsearch(memsearcher *s, const void *needle, int shift, ptrdiff_t len,
                         ptrdiff_t hlen);

// The class of the objects that hold compiled needles, and the cache from
// needle string to its Search object, with weak keys and values: an entry
// goes when the collector finds nothing else holds its object, and when the
// cache reaches searcher_cache_limit entries, which then follows the count
// of entries left (twice it plus one, at least 128).
extern program *search_program;
extern mapping *searcher_cache;
extern INT_TYPE searcher_cache_limit;

// Registers the Search class as the constant "Search" of the program being
// built, and makes the cache.
void init_vesk_search(void);
// Releases the class and the cache.
void exit_vesk_search(void);

// Compiles a needle of width shift 1 or 2 (any other shift: 8 bits) into
// result's vtable, data and owner. A needle of fewer than 7 characters
// needs no tables: the owner is null and the data refers to the needle's
// characters, which must outlive the use. A longer needle is compiled once
// into a Search object, for any haystack length, and kept in the cache
// under needle_string (or a shared string made of the characters when it
// is null); the owner is that object, with a reference that the caller
// drops after the search, and the data lies in it.
void compile_memsearcher(memsearcher_head *result, const void *needle, int shift, ptrdiff_t len,
                         ptrdiff_t hlen, vesk_string *needle_string);
// compile_memsearcher for the characters of s, for any haystack length.
void simple_compile_memsearcher(memsearcher_head *result, vesk_string *s);

// The first occurrence of the needle's bytes in the haystack's, or null; an
// empty needle answers the haystack's start.
const char *my_memmem(const char *needle, ptrdiff_t needle_len, const char *haystack,
                      ptrdiff_t haystack_len);
}
