// The entry points of the string search engine: setting up a searcher in a
// caller's record, compiling a needle into a searcher that the caller runs
// through its vtable (usually slot 4 with the haystack's shift), and a
// memmem for 8-bit runs.
#pragma once

#include <cstddef>

#include "stralloc.h"
#include "vesk_search_engine.h"

extern "C" {
// Sets s up for a needle of width shift 0, 1 or 2 with init_memsearch0, 1
// or 2 (hlen: the expected haystack length, or 0x7fffffff); another shift
// leaves s untouched.
void vesk_init_memsearch(memsearcher *s, const void *needle, int shift, ptrdiff_t len,
                         ptrdiff_t hlen);

// Compiles a needle of width shift 1 or 2 (any other shift: 8 bits) into
// result's vtable, data and owner. A needle of fewer than 7 characters
// needs no tables: the owner is null and the data refers to the needle's
// characters, which must outlive the use. A longer needle is compiled into
// a Search object held by the searcher cache, with that object as owner,
// which the caller releases after the search; this build has no Search
// class, and such a call is fatal.
void compile_memsearcher(memsearcher_head *result, const void *needle, int shift, ptrdiff_t len,
                         ptrdiff_t hlen, vesk_string *needle_string);
// compile_memsearcher for the characters of s, for any haystack length.
void simple_compile_memsearcher(memsearcher_head *result, vesk_string *s);

// The first occurrence of the needle's bytes in the haystack's, or null; an
// empty needle answers the haystack's start.
const char *my_memmem(const char *needle, ptrdiff_t needle_len, const char *haystack,
                      ptrdiff_t haystack_len);
}
