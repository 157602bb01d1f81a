// The multi-string replace engine: a table compiled from parallel arrays of
// from-strings and to-strings that rewrites a subject in one left-to-right
// pass, always taking the longest from-string that matches at the current
// position.
#pragma once

#include <cstddef>

struct array;
struct vesk_string;

struct replace_many_entry {
    // The longest earlier entry whose from-string is a proper prefix of this
    // one's, or -1.
    int prefix_link;
    vesk_string *from; // never empty
    vesk_string *to;
};

struct replace_many_context {
    replace_many_entry *entries; // sorted by from-string (my_quick_strcmp), no two equal
    int count;
    // The to-string of an empty from-string (the last such pair counts), or
    // null when there is none or it is empty itself.
    vesk_string *empty_to;
    // For each first character 0 to 255: the entries [first_start, first_end)
    // begin with it; first_end 0 means none do.
    int first_start[256];
    int first_end[256];
    // 1 when the context owns a reference to each string it holds; 0 when
    // they are borrowed for the duration of one call.
    int holds_references;
};

extern "C" {
// Builds a context from two arrays of strings of equal size (checked by the
// caller). Of pairs with equal from-strings the first counts.
void init_replace_many(replace_many_context *context, array *from, array *to, int holds_references);
// The subject rewritten (a new reference). A wide to-string widens the
// result; an empty from-string's to-string goes between every two adjacent
// units of the output (a replaced match or an unmatched character).
vesk_string *execute_replace_many(replace_many_context *context, vesk_string *subject);
// The index of the longest entry in [low, high) whose from-string is a
// prefix of the remaining_length characters of the given width at text, or -1.
int find_replace_many_match(const void *text, ptrdiff_t remaining_length, int width,
                            const replace_many_entry *entries, int low, int high);
// Drops the held references (when the context holds them) and the entries;
// the context is empty afterwards.
void free_replace_many(replace_many_context *context);
}
