/*
 * Compiles from/to string pairs into a sorted table and rewrites subjects with it.
 * init_replace_many sorts the pairs, drops duplicates, links each entry to its longest prefix
 * entry and notes which slice of the table starts with each character below 256.
 * execute_replace_many scans the subject once and searches just the slice for the current
 * character, falling back along the prefix links to the longest from-string that fits. A run
 * leaves the context unchanged, so one context can serve many subjects until free_replace_many.
 */
#include "classes/replace_many.h"

#include "base/fsort.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "runtime/error.h"
#include "values/array.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"

namespace {
// The pair's position in the arrays breaks ties, so that of equal
// from-strings the first pair sorts first and is the one kept.
struct sort_item {
    vesk_string *from;
    vesk_string *to;
    ptrdiff_t position;
};

int compare_items(const void *a, const void *b) {
    const sort_item *x = static_cast<const sort_item *>(a), *y = static_cast<const sort_item *>(b);
    int order = my_quick_strcmp(x->from, y->from);
    if (order) return order;
    return x->position < y->position ? -1 : x->position > y->position;
}

INT_TYPE first_char(const vesk_string *s) { return index_charspan(string_charspan(s), 0); }

// Links entry k to the longest earlier entry that is a proper prefix of it.
void link_prefix(replace_many_entry *entries, int k) {
    entries[k].prefix_link = -1;
    if (k == 0) return;
    const vesk_string *a = entries[k].from, *b = entries[k - 1].from;
    // Entry k is greater than entry k - 1: the first difference is at
    // position agree, or entry k - 1 is a prefix of it of length agree.
    ptrdiff_t agree = charspan_mismatch(a->str, a->len, a->size_shift, b->str, b->len, b->size_shift) - 1;
    // A shorter prefix of entry k must also be a prefix of entry k - 1, so its chain holds all
    // candidates, longest first. For "a", "ab", "abc", "abd", the last agrees with "abc" for 2
    // characters: "abc" is too long, its link "ab" fits.
    for (int j = k - 1; j != -1; j = entries[j].prefix_link) {
        if (entries[j].from->len <= agree) {
            entries[k].prefix_link = j;
            return;
        }
    }
}

void release_builder(void *arg) { free_string_builder(static_cast<string_builder *>(arg)); }
} // namespace

extern "C" {

void init_replace_many(replace_many_context *context, array *from, array *to, int holds_references) {
    ptrdiff_t pairs = from->size;
    context->entries = nullptr;
    context->count = 0;
    context->empty_to = nullptr;
    context->holds_references = holds_references;
    for (int c = 0; c < 256; c++) context->first_start[c] = context->first_end[c] = 0;
    sort_item *items = pairs ? static_cast<sort_item *>(debug_xalloc(size_t(pairs) * sizeof(sort_item))) : nullptr;
    ptrdiff_t n = 0;
    for (ptrdiff_t i = 0; i < pairs; i++) {
        vesk_string *f = from->item[i].u.string, *t = to->item[i].u.string;
        if (f->len) {
            items[n++] = sort_item{f, t, i};
        } else {
            // An empty from-string stays out of the table, since a match of length 0 would not
            // advance the scan. A later empty pair overwrites an earlier one, even with null.
            context->empty_to = t->len ? t : nullptr;
        }
    }
    if (n) fsort(items, n, sizeof(sort_item), compare_items);
    if (n) context->entries = static_cast<replace_many_entry *>(dlmalloc(size_t(n) * sizeof(replace_many_entry)));
    if (n && !context->entries) {
        dlfree(items);
        Vesk_error("Out of memory - failed to allocate %ld bytes.\n", long(size_t(n) * sizeof(replace_many_entry)));
    }
    int count = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
        // Sorting made equal from-strings neighbours, so comparing with the last kept entry finds
        // every duplicate.
        if (count && my_quick_strcmp(context->entries[count - 1].from, items[i].from) == 0) continue;
        context->entries[count] = replace_many_entry{-1, items[i].from, items[i].to};
        // Must run in table order, because it follows the links of the entries before this one.
        link_prefix(context->entries, count);
        count++;
    }
    if (items) dlfree(items);
    context->count = count;
    // Walking down leaves the lowest index in first_start, and the upward loop below leaves the
    // highest plus one in first_end. For "ab", "ad", "b" the slice of 'a' is [0, 2) and that of
    // 'b' is [2, 3).
    for (int k = count - 1; k >= 0; k--) {
        INT_TYPE c = first_char(context->entries[k].from);
        if (c >= 0 && c < 256) context->first_start[c] = k;
    }
    for (int k = 0; k < count; k++) {
        INT_TYPE c = first_char(context->entries[k].from);
        if (c >= 0 && c < 256) context->first_end[c] = k + 1;
    }
    // Counts only the kept entries, matching what free_replace_many releases; strings of dropped
    // duplicates get no reference.
    if (holds_references) {
        if (context->empty_to) add_ref(context->empty_to);
        for (int k = 0; k < count; k++) {
            add_ref(context->entries[k].from);
            add_ref(context->entries[k].to);
        }
    }
}

int find_replace_many_match(const void *text, ptrdiff_t remaining_length, int width,
                            const replace_many_entry *entries, int low, int high) {
    // The greatest entry not above the text: every entry that is a prefix
    // of the text is that entry or lies on its chain of prefix links.
    int greatest = -1;
    // How many characters of the greatest entry match the text. With entries "a" and "abb" and
    // text "abc", the search ends on "abb" with agree 2; its length 3 is too long, so the link
    // leads to "a".
    ptrdiff_t agree = 0;
    while (low < high) {
        int mid = low + (high - low) / 2;
        const vesk_string *f = entries[mid].from;
        ptrdiff_t m = charspan_mismatch(f->str, f->len, f->size_shift, text, remaining_length, width);
        if (m > 0) {
            high = mid;
        } else {
            greatest = mid;
            agree = m == 0 ? f->len : ~m;
            low = mid + 1;
        }
    }
    while (greatest != -1 && entries[greatest].from->len > agree) greatest = entries[greatest].prefix_link;
    return greatest;
}

vesk_string *execute_replace_many(replace_many_context *context, vesk_string *subject) {
    string_builder sb;
    init_string_builder_alloc(&sb, subject->len, subject->size_shift);
    onerror_entry guard;
    set_onerror(&guard, release_builder, &sb);
    CHARSPAN chars = string_charspan(subject);
    ptrdiff_t length = subject->len, position = 0, pending = 0;
    const int shift = subject->size_shift;
    auto at = [&](ptrdiff_t i) { return static_cast<const char *>(chars.ptr) + (i << shift); };
    auto flush = [&](ptrdiff_t end) {
        string_builder_append(&sb, CHARSPAN{const_cast<char *>(at(pending)), shift}, end - pending);
    };
    while (position < length) {
        INT_TYPE c = index_charspan(chars, position);
        // Characters outside 0 to 255 have no slice and search the whole table.
        int low = 0, high = context->count;
        if (c >= 0 && c < 256) {
            low = context->first_start[c];
            high = context->first_end[c];
        }
        int match = low < high ? find_replace_many_match(at(position), length - position, shift, context->entries,
                                                         low, high)
                               : -1;
        if (match >= 0) {
            flush(position);
            string_builder_shared_strcat(&sb, context->entries[match].to);
            position += context->entries[match].from->len;
        } else {
            position++;
            // Without empty_to, unmatched characters pile up from pending and are copied in one
            // go. With it each unit is flushed singly: "abc" with "b" to "X" and "" to "-" gives
            // "a-X-c", with no "-" after the last unit.
            if (!context->empty_to || position == length) continue;
            flush(position);
        }
        pending = position;
        if (context->empty_to && position < length) string_builder_shared_strcat(&sb, context->empty_to);
    }
    flush(length);
    // The guard lives in this stack frame, so it must be unlinked before the return.
    unset_onerror(&guard);
    return finish_string_builder(&sb);
}

void free_replace_many(replace_many_context *context) {
    if (context->holds_references) {
        for (int k = context->count - 1; k >= 0; k--) {
            free_string(context->entries[k].from);
            free_string(context->entries[k].to);
        }
        if (context->empty_to) free_string(context->empty_to);
    }
    if (context->entries) dlfree(context->entries);
    context->entries = nullptr;
    context->count = 0;
    context->empty_to = nullptr;
}
}
