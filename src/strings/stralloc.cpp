#include "strings/stralloc.h"

#include <cstdio>
#include <cstring>

#include "platform/clocks.h"
#include "base/block_allocator.h"
#include "base/fatal.h"
#include "gc/gc_visit.h"
#include "base/hash_prime_table.h"
#include "base/heap.h"
#include "strings/string_ops.h"
#include "base/vesk_memory.h"

extern "C" {
string_table shared_string_table;
vesk_string *empty_vesk_string;
}

namespace {
block_allocator short_string_allocator = BA_INIT(SHORT_STRING_BLOCK, 2048);

string_table &table = shared_string_table;

// A lookup that finds nothing after walking more strings than this makes
// the table change its seed; one that meets more strings longer than the
// hash prefix than this doubles the prefix.
constexpr size_t max_chain_before_reseed = 128;
constexpr size_t max_long_strings_before_longer_prefix = 4;
constexpr size_t initial_hash_prefix = 64;
constexpr INT_TYPE initial_min_buckets = 1024;

uint32_t hash_chars(const void *chars, ptrdiff_t len, int shift) {
    return low_hashmem(chars, size_t(len) << shift, table.hash_prefix << shift, table.seed);
}

uint32_t hash_string(const vesk_string *s) { return hash_chars(s->str, s->len, s->size_shift); }

[[gnu::noinline, gnu::cold]] void reject_new_string(ptrdiff_t len, int shift) {
    if (shift < 0 || shift > 2) Vesk_fatal("Invalid string width shift %d.\n", shift);
    if (len < 0) Vesk_fatal("Negative string length %ld.\n", long(len));
    Vesk_error("Out of memory - failed to allocate %ld bytes.\n",
               long(VESK_STRING_HEADER + ((size_t(len) + 1) << shift)));
}

// One comparison each for the width and the length (a negative length reads
// as a huge one); the report is out of line.
inline void check_new_string(ptrdiff_t len, int shift) {
    if (unsigned(shift) > 2 || size_t(len) > INT32_MAX) [[unlikely]]
        reject_new_string(len, shift);
}

// Runs of at most this many bytes are compared without a call.
constexpr size_t SHORT_COMPARE_BYTES = 16;

inline uint64_t load8(const char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

inline uint32_t load4(const char *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Whether the n <= SHORT_COMPARE_BYTES bytes at a and b agree, compared by
// overlapping word loads.
inline bool same_short_bytes(const char *a, const char *b, size_t n) {
    if (n >= 8) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// Strings of 1 to SHORT_COMPARE_BYTES bytes that a maker found in the table,
// by a cheap mix of their bytes: making such a text again, as splitting a
// text into words does, takes neither the hash nor the walk of the table.
// A string here is in the table and flagged STR_IS_RECENT; unlinking takes
// it out. The index holds no references.
constexpr int RECENT_BITS = 8;
vesk_string *recent_strings[size_t{1} << RECENT_BITS];

inline bool is_recent_size(size_t bytes) { return bytes - 1 < SHORT_COMPARE_BYTES; }

inline vesk_string *&recent_slot(const char *p, size_t n) {
    uint64_t w;
    if (n >= 8)
        w = load8(p) ^ (load8(p + n - 8) >> 8);
    else if (n >= 4)
        w = load4(p) | uint64_t(load4(p + n - 4)) << 32;
    else
        w = uint8_t(p[0]) | uint32_t(uint8_t(p[n / 2])) << 8 | uint32_t(uint8_t(p[n - 1])) << 16;
    return recent_strings[((w + n) * 0x9E3779B97F4A7C15ull) >> (64 - RECENT_BITS)];
}

// Notes the walk of a lookup that found nothing in the chain from head: its
// length and how many strings on it are longer than the hash prefix, which
// decide when the table changes its seed or its prefix. Returns null, the
// lookup's result.
[[gnu::noinline]] vesk_string *note_missed_walk(const vesk_string *head) {
    size_t visited = 0, long_strings = 0;
    for (const vesk_string *s = head; s; s = s->next) {
        visited++;
        if (size_t(s->len) > table.hash_prefix) long_strings++;
    }
    if (visited > table.deepest_chain) table.deepest_chain = visited;
    if (long_strings > table.most_long_strings) table.most_long_strings = long_strings;
    return nullptr;
}

// The rest of a lookup of more than SHORT_COMPARE_BYTES bytes in the chain
// from head, from a string s whose hash, length and width agree with the
// characters'.
[[gnu::noinline]] vesk_string *lookup_long_from(vesk_string *s, const vesk_string *head, const void *chars,
                                                int shift, ptrdiff_t len, uint32_t hval) {
    for (; s; s = s->next) {
        if (s->hval == hval && s->len == len && s->size_shift == shift &&
            (s->str == chars || !memcmp(s->str, chars, size_t(len) << shift)))
            return s;
    }
    return note_missed_walk(head);
}

// Calls nothing but in tail position, so that the walk saves no registers:
// short texts are compared inline, long ones out of line.
vesk_string *lookup_shared_string_in_table(const void *chars, int shift, ptrdiff_t len, uint32_t hval) {
    size_t bytes = size_t(len) << shift;
    vesk_string *head = table.buckets[hval & table.mask];
    for (vesk_string *s = head; s; s = s->next) {
        if (s->hval != hval || s->len != len || s->size_shift != shift) continue;
        if (bytes > SHORT_COMPARE_BYTES) return lookup_long_from(s, head, chars, shift, len, hval);
        if (same_short_bytes(s->str, static_cast<const char *>(chars), bytes)) return s;
    }
    return head ? note_missed_walk(head) : nullptr;
}

// Doubles the bucket count; each chain keeps the relative order of its strings.
// Kept out of line, so that linking saves no registers for it.
[[gnu::noinline, gnu::cold]] void grow_table() {
    size_t old_size = table.mask + 1, new_mask = 2 * old_size - 1;
    vesk_string **old = table.buckets;
    vesk_string **buckets = static_cast<vesk_string **>(debug_xcalloc(2 * old_size, sizeof(vesk_string *)));
    for (size_t b = 0; b < old_size; b++) {
        vesk_string **tail[2] = {&buckets[b], &buckets[b + old_size]};
        for (vesk_string *s = old[b], *next; s; s = next) {
            next = s->next;
            vesk_string **&t = tail[(s->hval & new_mask) != b];
            *t = s;
            t = &s->next;
        }
        *tail[0] = *tail[1] = nullptr;
    }
    dlfree(old);
    table.buckets = buckets;
    table.mask = new_mask;
    table.bits++;
    table.most_long_strings = 0;
}

// A new seed after a deep chain, a longer prefix after many long strings on
// one walk; then every string is hashed again.
[[gnu::noinline, gnu::cold]] void rehash_table() {
    if (table.deepest_chain > max_chain_before_reseed) {
        table.seed ^= (table.seed << 5) ^ uint32_t(current_time.tv_usec) ^ uint32_t(current_time.tv_sec);
        table.deepest_chain = 0;
    }
    if (table.most_long_strings > max_long_strings_before_longer_prefix) table.hash_prefix *= 2;
    table.most_long_strings = 0;
    size_t size = table.mask + 1;
    vesk_string **old = table.buckets;
    vesk_string **buckets = static_cast<vesk_string **>(debug_xcalloc(size, sizeof(vesk_string *)));
    for (size_t b = 0; b < size; b++) {
        for (vesk_string *s = old[b], *next; s; s = next) {
            next = s->next;
            s->hval = hash_string(s);
            vesk_string **head = &buckets[s->hval & table.mask];
            s->next = *head;
            *head = s;
        }
    }
    dlfree(old);
    table.buckets = buckets;
}

void link_shared_string(vesk_string *s, uint32_t hval) {
    vesk_string **head = &table.buckets[hval & table.mask];
    s->next = *head;
    *head = s;
    s->flags &= uint8_t(~(STR_NOT_HASHED | STR_NOT_SHARED));
    s->hval = hval;
    table.num_strings++;
    if (table.num_strings > table.mask + 1) grow_table();
    if (table.most_long_strings > max_long_strings_before_longer_prefix ||
        table.deepest_chain > max_chain_before_reseed)
        rehash_table();
}

// The interned string of characters already in their narrowest width.
vesk_string *make_at_width(const void *chars, int shift, ptrdiff_t len) {
    check_new_string(len, shift);
    const char *bytes = static_cast<const char *>(chars);
    size_t size = size_t(len) << shift;
    vesk_string **recent = nullptr;
    if (is_recent_size(size)) {
        recent = &recent_slot(bytes, size);
        vesk_string *r = *recent;
        if (r && r->len == len && r->size_shift == shift && same_short_bytes(r->str, bytes, size)) return add_ref(r);
    }
    uint32_t hval = hash_chars(chars, len, shift);
    if (vesk_string *s = lookup_shared_string_in_table(chars, shift, len, hval)) {
        // Found again: likely to be made once more.
        if (recent) {
            if (*recent) (*recent)->flags &= uint8_t(~STR_IS_RECENT);
            s->flags |= STR_IS_RECENT;
            *recent = s;
        }
        return add_ref(s);
    }
    vesk_string *s = debug_begin_wide_shared_string(len, shift);
    copy_bytes(s->str, bytes, size);
    link_shared_string(s, hval);
    return s;
}

// Interns wider characters that fit the narrower width shift.
vesk_string *make_narrowed(const void *chars, int from_shift, int shift, ptrdiff_t len) {
    vesk_string *s = debug_begin_wide_shared_string(len, shift);
    charspan_memcpy(s->str, shift, chars, from_shift, len);
    return low_end_shared_string(s);
}

void free_string_memory(vesk_string *s) {
    if (s->flags & STR_WIPE_ON_FREE) {
        size_t room = (s->flags & STR_IS_SHORT) ? SHORT_STRING_BLOCK - VESK_STRING_HEADER
                                                : (size_t(s->len) + 1) << s->size_shift;
        memset(s->str, 0, room);
    }
    if (s->flags & STR_IS_SHORT)
        ba_free(&short_string_allocator, s);
    else
        dlfree(s);
}

// One row of the statistics: strings of one kind and width.
struct string_stats {
    long count, distinct, bytes, actual;
};

void add_stats(string_stats &to, const string_stats &from) {
    to.count += from.count;
    to.distinct += from.distinct;
    to.bytes += from.bytes;
    to.actual += from.actual;
}

size_t append_stats_row(char *buffer, size_t at, size_t size, const char *label, const string_stats &row) {
    long overhead = row.distinct * long(VESK_STRING_HEADER);
    at += size_t(snprintf(buffer + at, size - at, "%s%8ld %8ld %8ld %8ld %8ld ", label, row.count,
                          row.distinct, row.bytes, row.actual, overhead));
    if (row.bytes)
        at += size_t(snprintf(buffer + at, size - at, "%4d\n", int((row.actual + overhead) * 100 / row.bytes)));
    else
        at += size_t(snprintf(buffer + at, size - at, "   -\n"));
    return at;
}
} // namespace

extern "C" {

void init_shared_string_table(void) {
    uint32_t bits = 0;
    while (hash_prime_table[bits] < initial_min_buckets) bits++;
    table.bits = bits;
    table.mask = (size_t{1} << bits) - 1;
    table.buckets = static_cast<vesk_string **>(debug_xcalloc(table.mask + 1, sizeof(vesk_string *)));
    table.num_strings = 0;
    table.hash_prefix = initial_hash_prefix;
    table.seed = 0;
    table.deepest_chain = 0;
    table.most_long_strings = 0;
    empty_vesk_string = debug_make_shared_binary_string("", 0);
    empty_vesk_string->flags |= STR_NO_UPPER | STR_NO_LOWER;
}

vesk_string *debug_begin_wide_shared_string(ptrdiff_t len, int shift) {
    check_new_string(len, shift);
    vesk_string *s;
    if (string_fits_short_block(len, shift)) {
        s = static_cast<vesk_string *>(ba_alloc(&short_string_allocator));
        s->flags = STR_NOT_HASHED | STR_NOT_SHARED | STR_IS_SHORT;
    } else {
        s = static_cast<vesk_string *>(debug_xalloc(VESK_STRING_HEADER + ((size_t(len) + 1) << shift)));
        s->flags = STR_NOT_HASHED | STR_NOT_SHARED;
    }
    s->refs = 1;
    s->size_shift = int8_t(shift);
    s->range_min = s->range_max = 0;
    s->len = int32_t(len);
    s->hval = 0;
    s->next = nullptr;
    set_index_charspan(string_charspan(s), len, 0);
    return s;
}

vesk_string *debug_begin_shared_string(ptrdiff_t len) { return debug_begin_wide_shared_string(len, 0); }

vesk_string *low_end_shared_string(vesk_string *s) {
    if (s->flags & STR_NOT_HASHED) {
        s->hval = hash_string(s);
        s->flags &= uint8_t(~STR_NOT_HASHED);
    }
    if (vesk_string *old = lookup_shared_string_in_table(s->str, s->size_shift, s->len, s->hval)) {
        // The characters stay secret in the record that takes them over.
        old->flags |= s->flags & STR_WIPE_ON_FREE;
        debug_free_string(s);
        return add_ref(old);
    }
    link_shared_string(s, s->hval);
    return s;
}

vesk_string *end_shared_string(vesk_string *s) {
    int shift = s->size_shift;
    if (shift == 1) shift = needed_shift_16(STR1(s), s->len);
    if (shift == 2) shift = needed_shift_32(STR2(s), s->len);
    if (shift == s->size_shift) return low_end_shared_string(s);
    vesk_string *narrow = debug_begin_wide_shared_string(s->len, shift);
    charspan_memcpy(narrow->str, shift, s->str, s->size_shift, s->len);
    narrow->flags |= s->flags & STR_WIPE_ON_FREE;
    debug_free_string(s);
    return low_end_shared_string(narrow);
}

vesk_string *end_and_resize_shared_string(vesk_string *s, ptrdiff_t len) {
    if (len < 0 || len > s->len) Vesk_fatal("Cannot resize a string of length %ld to %ld.\n", long(s->len), long(len));
    if (s->len <= SHORT_STRING_MAX_BYTES || (len > SHORT_STRING_MAX_BYTES && 2 * len >= s->len)) {
        s->len = int32_t(len);
        set_index_charspan(string_charspan(s), len, 0);
        return end_shared_string(s);
    }
    vesk_string *r = debug_make_shared_binary_charspan(string_charspan(s), len);
    r->flags |= s->flags & STR_WIPE_ON_FREE;
    debug_free_string(s);
    return r;
}

vesk_string *debug_make_shared_binary_string(const char *bytes, ptrdiff_t len) {
    return make_at_width(bytes, 0, len);
}

vesk_string *debug_make_shared_binary_string0(const p_wchar0 *chars, ptrdiff_t len) {
    return make_at_width(chars, 0, len);
}

vesk_string *debug_make_shared_binary_string1(const p_wchar1 *chars, ptrdiff_t len) {
    check_new_string(len, 1);
    if (needed_shift_16(chars, len) == 1) return make_at_width(chars, 1, len);
    return make_narrowed(chars, 1, 0, len);
}

vesk_string *debug_make_shared_binary_string2(const p_wchar2 *chars, ptrdiff_t len) {
    check_new_string(len, 2);
    int shift = needed_shift_32(chars, len);
    if (shift == 2) return make_at_width(chars, 2, len);
    return make_narrowed(chars, 2, shift, len);
}

vesk_string *debug_make_shared_binary_charspan(CHARSPAN chars, ptrdiff_t len) {
    switch (chars.shift) {
        case 0: return debug_make_shared_binary_string0(static_cast<const p_wchar0 *>(chars.ptr), len);
        case 1: return debug_make_shared_binary_string1(static_cast<const p_wchar1 *>(chars.ptr), len);
        case 2: return debug_make_shared_binary_string2(static_cast<const p_wchar2 *>(chars.ptr), len);
        default: Vesk_fatal("Invalid string width shift %d.\n", chars.shift);
    }
}

vesk_string *debug_make_shared_string(const char *text) {
    return make_at_width(text, 0, ptrdiff_t(strlen(text)));
}

vesk_string *debug_make_shared_string0(const p_wchar0 *chars) {
    return debug_make_shared_string(reinterpret_cast<const char *>(chars));
}

vesk_string *debug_make_shared_string1(const p_wchar1 *chars) {
    return debug_make_shared_binary_string1(chars, ptrdiff_t(charspan_strlen(chars, 1)));
}

vesk_string *debug_make_shared_string2(const p_wchar2 *chars) {
    return debug_make_shared_binary_string2(chars, ptrdiff_t(charspan_strlen(chars, 2)));
}

vesk_string *debug_make_shared_charspan(CHARSPAN chars) {
    return debug_make_shared_binary_charspan(chars, ptrdiff_t(charspan_strlen(chars.ptr, chars.shift)));
}

vesk_string *find_shared_binary_charspan(CHARSPAN chars, ptrdiff_t len) {
    int shift = chars.shift;
    if (shift == 1) shift = needed_shift_16(static_cast<const p_wchar1 *>(chars.ptr), len);
    if (shift == 2) shift = needed_shift_32(static_cast<const p_wchar2 *>(chars.ptr), len);
    if (shift == chars.shift)
        return lookup_shared_string_in_table(chars.ptr, shift, len, hash_chars(chars.ptr, len, shift));
    void *narrow = debug_xalloc((size_t(len) << shift) + 1);
    charspan_memcpy(narrow, shift, chars.ptr, chars.shift, len);
    vesk_string *s = lookup_shared_string_in_table(narrow, shift, len, hash_chars(narrow, len, shift));
    dlfree(narrow);
    return s;
}

vesk_string *find_shared_cstring(const char *text) {
    ptrdiff_t len = ptrdiff_t(strlen(text));
    return lookup_shared_string_in_table(text, 0, len, hash_chars(text, len, 0));
}

void debug_free_string(vesk_string *s) {
    if (--s->refs <= 0) really_free_string(s);
}

void do_free_string(vesk_string *s) {
    if (s) debug_free_string(s);
}

void really_free_string(vesk_string *s) {
    if (!(s->flags & STR_NOT_SHARED)) {
#if defined(__SANITIZE_ADDRESS__)
        // A string in the table is never changed: its text still has the
        // hash it was entered with (checked in the sanitizer builds).
        if (hash_string(s) != s->hval) Vesk_fatal("Shared string changed in place.\n");
#endif
        unlink_vesk_string(s);
    }
    free_string_memory(s);
}

void really_free_string_or_null(vesk_string *s) {
    if (s) really_free_string(s);
}

void unlink_vesk_string(vesk_string *s) {
    if (s->flags & STR_IS_RECENT) {
        recent_slot(s->str, size_t(s->len) << s->size_shift) = nullptr;
        s->flags &= uint8_t(~STR_IS_RECENT);
    }
    vesk_string **p = &table.buckets[s->hval & table.mask];
    while (*p != s) {
        if (!*p) Vesk_fatal("Unlinking a string that is not in the table.\n");
        p = &(*p)->next;
    }
    *p = s->next;
    table.num_strings--;
    s->flags |= STR_NOT_SHARED;
}

void do_free_unlinked_vesk_string(vesk_string *s) {
    if (s) free_string_memory(s);
}

vesk_string *next_shared_string(const vesk_string *s) {
    if (s->next) return s->next;
    size_t bucket = s->hval & table.mask;
    for (size_t i = 1; i <= table.mask + 1; i++)
        if (vesk_string *head = table.buckets[(bucket + i) & table.mask]) return head;
    return nullptr;
}

void count_memory_in_strings(size_t *num, size_t *bytes) {
    size_t total = (table.mask + 1) * sizeof(vesk_string *);
    for (size_t b = 0; b <= table.mask; b++)
        for (const vesk_string *s = table.buckets[b]; s; s = s->next) total += string_memory_size(s);
    *num = table.num_strings;
    *bytes = total;
}

void count_memory_in_short_vesk_strings(size_t *num, size_t *bytes) {
    ba_count_all(&short_string_allocator, num, bytes);
}

void visit_string(void *thing, int action, void *extra) {
    vesk_string *s = static_cast<vesk_string *>(thing);
    visit_enter(s, T_STRING, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES) mc_counted_bytes += string_memory_size(s);
    visit_leave(s, T_STRING, extra);
}

vesk_string *dump_string_table_statistics(int verbose) {
    if (!verbose) return add_ref(empty_vesk_string);
    // [long][width]; short strings are those of fewer than 28 characters.
    string_stats stats[2][3] = {};
    for (size_t b = 0; b <= table.mask; b++) {
        for (const vesk_string *s = table.buckets[b]; s; s = s->next) {
            int shift = s->size_shift;
            bool is_long = s->len > SHORT_STRING_MAX_BYTES;
            string_stats &row = stats[is_long][shift];
            row.count += s->refs;
            row.distinct++;
            row.bytes += s->refs * ((((long(s->len) + 3) << shift) + 3) & ~3L);
            row.actual += (((is_long ? long(s->len) : long(SHORT_STRING_MAX_BYTES)) << shift) + 3) & ~3L;
        }
    }
    char buffer[2048];
    size_t at = size_t(snprintf(buffer, sizeof buffer,
                                "\nShared string hash table:\n-------------------------\n\n"
                                "Type          Count Distinct    Bytes   Actual Overhead    %%\n"
                                "------------------------------------------------------------\n"));
    string_stats total = {};
    for (int is_long = 0; is_long < 2; is_long++) {
        string_stats kind = {};
        for (int shift = 0; shift < 3; shift++) {
            const string_stats &row = stats[is_long][shift];
            if (!row.distinct) continue;
            char label[16];
            snprintf(label, sizeof label, is_long ? "Long/%-2d    " : "Short/%-2d   ", 8 << shift);
            at = append_stats_row(buffer, at, sizeof buffer, label, row);
            add_stats(kind, row);
        }
        if (kind.distinct)
            at = append_stats_row(buffer, at, sizeof buffer, is_long ? "Total long " : "Total short", kind);
        add_stats(total, kind);
    }
    at = append_stats_row(buffer, at, sizeof buffer,
                          "------------------------------------------------------------\nTotal      ", total);
    return debug_make_shared_binary_string(buffer, ptrdiff_t(at));
}
}
