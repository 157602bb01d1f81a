/*
 * Exercises the table of shared strings, where equal characters give one record whatever width
 * they came in. The tests follow a string from its making through lookup and interning to its
 * release, and check the table as it grows, lengthens its hash prefix or changes its seed. They
 * all work on the one global table, so each gives back the references it took, and several compute
 * their expectations from the table's present state instead of fixed numbers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/hash_prime_table.h"
#include "platform/clocks.h"
#include "strings/stralloc.h"
#include "support/string_table_environment.h"
#include "base/vesk_memory.h"

using ::testing::ExitedWithCode;

namespace {

// A read-only view, so tests inspect the table without changing it by accident.
const string_table &table = shared_string_table;

// Passes the length along, so the text may hold zero characters. The caller owns one reference to
// the result.
vesk_string *make(const std::string &text) { return make_shared_binary_string(text.data(), ptrdiff_t(text.size())); }

std::string text_of(const vesk_string *s) {
    std::string out;
    for (ptrdiff_t i = 0; i < s->len; i++) out += char(index_shared_string(s, i));
    return out;
}

// Looks for the record itself, not for equal characters, in the bucket its stored hash selects. A
// record whose hash was not updated after a rehash would be missed here.
bool in_table(const vesk_string *s) {
    for (const vesk_string *t = table.buckets[s->hval & table.mask]; t; t = t->next)
        if (t == s) return true;
    return false;
}

// The size is a power of two and the mask is one less, so masking a hash gives a bucket index.
size_t table_size() { return table.mask + 1; }

// Distinct texts of a given length that no other test makes.
std::vector<std::string> fresh_texts(const char *tag, size_t n, size_t length) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; i++) {
        std::string t = std::string(tag) + std::to_string(i);
        // Takes the larger length so that the number is never cut off, which would make texts
        // equal. With tag "grow" and length 8 the first text is "grow0...".
        t.resize(std::max(length, t.size()), '.');
        texts.push_back(t);
    }
    return texts;
}
} // namespace

TEST(StringRecord, LayoutFollowsRecordSizes) {
    EXPECT_EQ(VESK_STRING_HEADER, offsetof(vesk_string, str));
    // The sum equals the offset of the characters only if the header has no padding.
    EXPECT_EQ(VESK_STRING_HEADER, 2 * sizeof(int32_t) + sizeof(uint32_t) + sizeof(uint32_t) + sizeof(void *));
    // Room for 28 bytes of characters, rounded up to a multiple of 8: a 24-byte header gives 59 &
    // ~7, which is 56.
    EXPECT_EQ(SHORT_STRING_BLOCK, (VESK_STRING_HEADER + 28 + 7) & ~size_t{7});
    // Blocks laid end to end stay aligned only if their size is a multiple of the alignment.
    EXPECT_EQ(SHORT_STRING_BLOCK % alignof(vesk_string), 0u);
}

TEST(StringTable, StartsWithTheEmptyString) {
    ASSERT_NE(empty_vesk_string, nullptr);
    EXPECT_EQ(empty_vesk_string->len, 0);
    EXPECT_EQ(empty_vesk_string->size_shift, 0);
    // A text without letters has none of either case, so both flags hold.
    EXPECT_EQ(empty_vesk_string->flags & (STR_NO_UPPER | STR_NO_LOWER), STR_NO_UPPER | STR_NO_LOWER);
    EXPECT_TRUE(in_table(empty_vesk_string));
    // Making the empty text adds a reference to the existing record, which the next line gives
    // back.
    EXPECT_EQ(make(""), empty_vesk_string);
    free_string(empty_vesk_string);
    // The first table size is 2 to the index of the first prime entry not below 1024.
    EXPECT_EQ(hash_prime_table[10], 1151);
    EXPECT_EQ(hash_prime_table[31], 2147483647);
    EXPECT_GE(table.bits, 10u);
}

TEST(StringTable, SameCharactersFromEveryWidthAreOneRecord) {
    const p_wchar1 wide1[] = {'a', 'b', 'c', 0};
    const p_wchar2 wide2[] = {'a', 'b', 'c', 0};
    vesk_string *a = make_shared_string("abc");
    vesk_string *b = make_shared_binary_string1(wide1, 3);
    vesk_string *c = make_shared_binary_string2(wide2, 3);
    vesk_string *d = make_shared_string2(wide2);
    // No length is given here, so the reader must stop at the terminating zero of the 16-bit text.
    vesk_string *e = make_shared_charspan(CHARSPAN{const_cast<p_wchar1 *>(wide1), 1});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, d);
    EXPECT_EQ(a, e);
    // One reference for each of the five makes.
    EXPECT_EQ(a->refs, 5);
    EXPECT_EQ(a->size_shift, 0);
    EXPECT_STREQ(a->str, "abc");
    EXPECT_EQ(find_shared_cstring("abc"), a);
    EXPECT_EQ(find_shared_binary_charspan(CHARSPAN{const_cast<p_wchar2 *>(wide2), 2}, 3), a);
    // The two lookups took no references, so five releases are enough to remove the string.
    for (int i = 0; i < 5; i++) free_string(a);
    EXPECT_EQ(find_shared_cstring("abc"), nullptr);
}

TEST(StringTable, StoredInTheNarrowestWidth) {
    // Each pair of cases sits on a boundary: 255 is the last 8-bit character and 65535 the last
    // 16-bit one. The character -1 counts as a large unsigned value and needs 32 bits.
    struct {
        std::vector<p_wchar2> chars;
        int shift;
    } cases[] = {
        {{'x', 255}, 0},
        {{'x', 256}, 1},
        {{'x', 65535}, 1},
        {{'x', 65536}, 2},
        {{'x', -1}, 2},
        {{300, 'y', 70000}, 2},
    };
    for (auto &c : cases) {
        vesk_string *s = make_shared_binary_string2(c.chars.data(), ptrdiff_t(c.chars.size()));
        EXPECT_EQ(s->size_shift, c.shift);
        ASSERT_EQ(s->len, ptrdiff_t(c.chars.size()));
        for (size_t i = 0; i < c.chars.size(); i++) EXPECT_EQ(index_shared_string(s, ptrdiff_t(i)), c.chars[i]);
        EXPECT_EQ(index_shared_string(s, s->len), 0); // terminator of the width
        if (c.shift < 2) {
            // With a shift below 2 every character fits in 16 bits, so this copy loses nothing.
            std::vector<p_wchar1> narrow(c.chars.begin(), c.chars.end());
            vesk_string *t = make_shared_binary_string1(narrow.data(), ptrdiff_t(narrow.size()));
            EXPECT_EQ(t, s);
            free_string(t);
        }
        // Found from any width, narrowing the characters looked up.
        EXPECT_EQ(find_shared_binary_charspan(CHARSPAN{c.chars.data(), 2}, ptrdiff_t(c.chars.size())), s);
        free_string(s);
    }
}

// A block has room for 28 bytes including the terminator, so a string is short when (len + 1) <<
// shift is at most 28. Six 32-bit characters need exactly 28 bytes, and seven need 32.
TEST(StringTable, ShortBlocksUpToTwentySevenBytes) {
    struct {
        ptrdiff_t len;
        int shift;
        bool is_short;
    } cases[] = {{27, 0, true}, {28, 0, false}, {13, 1, true}, {14, 1, false}, {6, 2, true}, {7, 2, false}, {0, 0, true}};
    for (auto &c : cases) {
        vesk_string *s = begin_wide_shared_string(c.len, c.shift);
        EXPECT_EQ(bool(s->flags & STR_IS_SHORT), c.is_short) << c.len << " " << c.shift;
        // A begun string is private to its maker: it is neither hashed nor in the table until it
        // is ended.
        EXPECT_EQ(s->flags & (STR_NOT_HASHED | STR_NOT_SHARED), STR_NOT_HASHED | STR_NOT_SHARED);
        EXPECT_EQ(s->refs, 1);
        EXPECT_EQ(index_shared_string(s, c.len), 0);
        // A short string counts as a whole block however few characters it has. A long one counts
        // its header, characters and terminator.
        EXPECT_EQ(string_memory_size(s), c.is_short ? SHORT_STRING_BLOCK
                                                     : VESK_STRING_HEADER + (size_t(c.len + 1) << c.shift));
        do_free_unlinked_vesk_string(s);
    }
}

TEST(StringTable, EndingInternsAndNarrows) {
    vesk_string *a = make("ending");
    // Begun with 32-bit characters although the text fits in 8 bits, so ending it must narrow
    // before it can find the existing record.
    vesk_string *s = begin_wide_shared_string(6, 2);
    for (int i = 0; i < 6; i++) STR2(s)[i] = "ending"[i];
    vesk_string *e = end_shared_string(s);
    EXPECT_EQ(e, a);
    // The begun string is used up by the call, and the caller's reference moves to the record
    // already in the table.
    EXPECT_EQ(a->refs, 2);

    vesk_string *fresh = begin_wide_shared_string(3, 1);
    STR1(fresh)[0] = 'o';
    // This character needs 16 bits, so the string cannot be narrowed.
    STR1(fresh)[1] = 0x3a9;
    STR1(fresh)[2] = 'k';
    vesk_string *f = end_shared_string(fresh);
    EXPECT_EQ(f, fresh); // kept its width and its record
    EXPECT_EQ(f->flags & (STR_NOT_HASHED | STR_NOT_SHARED), 0);
    EXPECT_TRUE(in_table(f));
    free_string(f);
    // Two releases, one for the reference from make and one for the reference from ending s.
    free_string(a);
    free_string(a);
}

TEST(StringTable, EndAndResize) {
    // A short string keeps its block.
    vesk_string *s = begin_shared_string(20);
    memset(s->str, 'r', 20);
    vesk_string *keep = s;
    // Both 20 and 5 characters fit in a short block, so shrinking needs no new one.
    vesk_string *r = end_and_resize_shared_string(s, 5);
    EXPECT_EQ(r, keep);
    EXPECT_STREQ(r->str, "rrrrr");
    free_string(r);

    // A long one keeps it while the new length is long and at least half.
    s = begin_shared_string(100);
    memset(s->str, 'q', 100);
    keep = s;
    r = end_and_resize_shared_string(s, 50);
    EXPECT_EQ(r, keep);
    EXPECT_EQ(r->len, 50);
    // The terminator must move to the new end, since the old one stood at index 100.
    EXPECT_EQ(r->str[50], 0);
    free_string(r);

    // Otherwise the characters move to a new string.
    s = begin_wide_shared_string(100, 1);
    for (int i = 0; i < 100; i++) STR1(s)[i] = p_wchar1('a' + i % 26);
    r = end_and_resize_shared_string(s, 10);
    EXPECT_EQ(r->size_shift, 0);
    EXPECT_TRUE(r->flags & STR_IS_SHORT);
    EXPECT_EQ(text_of(r), "abcdefghij");
    free_string(r);
}

TEST(StringTable, GrowsPastOneStringPerBucket) {
    size_t size = table_size();
    std::vector<vesk_string *> strings;
    // Adds exactly as many strings as there are buckets left to match. The count is read once,
    // before the first string is made. This needs texts that are not yet in the table, or the
    // count would fall short.
    for (const auto &t : fresh_texts("grow", size - table.num_strings, 8)) strings.push_back(make(t));
    EXPECT_EQ(table.num_strings, size);
    EXPECT_EQ(table_size(), size);
    std::set<vesk_string *> before;
    // The walk goes round the whole table and comes back to where it began, so the empty string
    // serves as start and end and is not in the set.
    for (vesk_string *s = next_shared_string(empty_vesk_string); s != empty_vesk_string; s = next_shared_string(s))
        before.insert(s);
    EXPECT_EQ(before.size(), size - 1);

    // Growth happens when the count passes the number of buckets, not when it reaches it.
    strings.push_back(make("one more than the buckets"));
    EXPECT_EQ(table_size(), 2 * size);
    EXPECT_EQ(table.mask, 2 * size - 1);
    // Doubling adds a bit to the mask, so strings may change buckets and each must be found in its
    // new one.
    for (vesk_string *s : strings) EXPECT_TRUE(in_table(s));
    // Starts at 1 for the empty string, which the walk does not count.
    size_t seen = 1;
    for (vesk_string *s = next_shared_string(empty_vesk_string); s != empty_vesk_string; s = next_shared_string(s))
        seen++;
    EXPECT_EQ(seen, table.num_strings);
    for (vesk_string *s : strings) free_string(s);
}

TEST(StringTable, LongStringsLengthenThePrefix) {
    size_t prefix = table.hash_prefix;
    uint32_t seed = table.seed;
    // Strings equal in their first prefix characters hash equally.
    std::string common(prefix, 'p');
    std::vector<vesk_string *> strings;
    for (int i = 0; i < 6; i++) {
        // The texts differ only in the character just past the hashed prefix, so they share a hash
        // and a chain.
        vesk_string *s = make(common + char('a' + i));
        // The first string has nothing to compare with, and the last one sets off the rehash, so
        // both are left out.
        if (i > 0 && i < 5) {
            EXPECT_EQ(s->hval, strings[0]->hval);
            EXPECT_EQ(table.hash_prefix, prefix);
        }
        strings.push_back(s);
    }
    // The sixth walk met five long strings: the prefix doubled and every
    // string was hashed again.
    EXPECT_EQ(table.hash_prefix, 2 * prefix);
    EXPECT_EQ(table.seed, seed);
    EXPECT_EQ(table.most_long_strings, 0u);
    // With the prefix doubled, the last character is part of what is hashed.
    EXPECT_NE(strings[0]->hval, strings[1]->hval);
    for (vesk_string *s : strings) {
        EXPECT_TRUE(in_table(s));
        EXPECT_EQ(s->hval, low_hashmem(s->str, size_t(s->len), table.hash_prefix, table.seed));
    }
    for (vesk_string *s : strings) free_string(s);
}

TEST(StringTable, DeepChainChangesTheSeed) {
    // 130 texts that fall into one empty bucket under the current seed.
    constexpr size_t deep = 130;
    // The table must not grow while the chain is built, since a new mask would spread the texts
    // over other buckets. The spare room also guarantees that an empty bucket exists.
    ASSERT_LE(table.num_strings + deep, table_size());
    size_t target = 0;
    while (table.buckets[target]) target++;
    std::vector<std::string> texts;
    for (size_t i = 0; texts.size() < deep; i++) {
        std::string t = "deep" + std::to_string(i);
        // Tries numbered texts one after another and keeps those whose hash lands in the target
        // bucket.
        if ((low_hashmem(t.data(), t.size(), table.hash_prefix, table.seed) & table.mask) == target) texts.push_back(t);
    }
    vesk_timeval saved_time = current_time;
    // The new seed is mixed from the current time, so the clock is fixed to make it predictable.
    current_time = vesk_timeval{1000, 77};
    uint32_t seed = table.seed;
    std::vector<vesk_string *> strings;
    for (size_t i = 0; i < deep - 1; i++) strings.push_back(make(texts[i]));
    EXPECT_EQ(table.seed, seed);
    // Each make first walks the strings already in the chain, so the 129th has met 128, which is
    // deep - 2.
    EXPECT_GE(table.deepest_chain, deep - 2);
    // The last walk meets 129 strings: a new seed, and everything rehashed.
    strings.push_back(make(texts[deep - 1]));
    EXPECT_EQ(table.seed, seed ^ ((seed << 5) ^ 77u ^ 1000u));
    EXPECT_EQ(table.deepest_chain, 0u);
    for (vesk_string *s : strings) {
        EXPECT_TRUE(in_table(s));
        // Both the stored hash and the bucket must follow the new seed, or later lookups would
        // miss the string.
        EXPECT_EQ(s->hval, low_hashmem(s->str, size_t(s->len), table.hash_prefix, table.seed));
        EXPECT_EQ(find_shared_cstring(s->str), s);
    }
    for (vesk_string *s : strings) free_string(s);
    current_time = saved_time;
}

TEST(StringTable, TextsOfOneHashDifferingAnywhereStayApart) {
    // With a hash prefix of two characters, texts that share their first two
    // characters hash alike, so each lookup compares their characters.
    string_table &t = shared_string_table;
    // Saved because the test changes the prefix by hand and its chains may alter both records of
    // the worst case.
    const size_t prefix = t.hash_prefix, deepest = t.deepest_chain, most_long = t.most_long_strings;
    t.hash_prefix = 2;
    for (int shift = 0; shift <= 2; shift++) {
        // Each first character needs the width under test, so the string is stored in that width
        // and not narrowed.
        const int32_t first = shift == 0 ? 'a' : shift == 1 ? 0x1234 : 0x1F600;
        for (int n = 3; n <= 24; n++) {
            std::vector<int32_t> chars(static_cast<size_t>(n));
            for (int i = 0; i < n; i++) chars[size_t(i)] = first + i;
            // Writes the characters into a buffer of the caller, because the span only points at
            // its bytes. The next call overwrites what an earlier span shows.
            auto charspan = [&](std::vector<char> &bytes) {
                bytes.assign(size_t(n) << shift, 0);
                for (int i = 0; i < n; i++) set_index_charspan(CHARSPAN{bytes.data(), shift}, i, chars[size_t(i)]);
                return CHARSPAN{bytes.data(), shift};
            };
            std::vector<char> bytes;
            vesk_string *base = make_shared_binary_charspan(charspan(bytes), n);
            ASSERT_EQ(base->size_shift, shift);
            EXPECT_EQ(find_shared_binary_charspan(charspan(bytes), n), base) << shift << " " << n;
            // Starts at 2 because the first two characters are the hashed ones, and changing them
            // would give another hash.
            for (int p = 2; p < n; p++) {
                chars[size_t(p)] += 1;
                CHARSPAN other = charspan(bytes);
                // The prefix is given in bytes here, so two characters become 2 << shift.
                EXPECT_EQ(low_hashmem(other.ptr, size_t(n) << shift, 2u << shift, t.seed), base->hval);
                // Equal length and hash leave only the characters to tell the texts apart. Lengths
                // from 3 to 24 and every changed position cover the ends of the comparison as well
                // as its middle.
                EXPECT_EQ(find_shared_binary_charspan(other, n), nullptr) << shift << " " << n << " " << p;
                chars[size_t(p)] -= 1;
            }
            // Released before the next length, so strings with the same first two characters do
            // not pile up in a chain.
            free_string(base);
        }
    }
    // Strings already in the table keep hashes made with the old prefix, so it must come back for
    // them to be found.
    t.hash_prefix = prefix;
    t.deepest_chain = deepest;
    t.most_long_strings = most_long;
}

TEST(StringTable, ShortTextsMadeAgainAreTheTablesOwn) {
    // A short text made a second time is found without the table's walk;
    // once its string leaves the table, making the text again gives a new
    // string in the table, never the unlinked one.
    for (const char *text : {"w", "two", "four", "a word", "eight by", "sixteen bytes ok", "seventeen bytes!!"}) {
        vesk_string *first = make(text);
        vesk_string *again = make(text);
        EXPECT_EQ(again, first) << text;
        // The two references keep the record alive after it leaves the table. Its address
        // therefore cannot be reused, which makes the comparison with the new string meaningful.
        unlink_vesk_string(first);
        EXPECT_FALSE(in_table(first));
        vesk_string *made = make(text);
        EXPECT_NE(made, first) << text;
        EXPECT_TRUE(in_table(made)) << text;
        EXPECT_EQ(make(text), made) << text;
        EXPECT_EQ(find_shared_cstring(text), made) << text;
        // Two references to the new string and two to the unlinked one are given back. The latter
        // must not touch the table.
        free_string(made);
        free_string(made);
        free_string(first);
        free_string(first);
    }
}

TEST(StringRelease, WipeOnFreeClearsTheCharacters) {
    // Freed blocks stay readable to the test as long as the heap keeps them,
    // so look at a short block: the allocator does not touch its characters.
    vesk_string *s = make("secret words");
    s->flags |= STR_WIPE_ON_FREE;
    char *chars = s->str;
    free_string(s);
    EXPECT_EQ(std::string(chars, 12), std::string(12, '\0'));
    EXPECT_EQ(find_shared_cstring("secret words"), nullptr);

    // Interning into an existing record keeps the request.
    vesk_string *old = make("kept secret");
    // A second, unfinished copy of the same text carries the flag, while the record in the table
    // does not have it yet.
    vesk_string *u = begin_shared_string(11);
    memcpy(u->str, "kept secret", 11);
    u->flags |= STR_WIPE_ON_FREE;
    // The copy is dropped in favour of the old record, so its flag must pass to that record.
    vesk_string *e = end_shared_string(u);
    EXPECT_EQ(e, old);
    EXPECT_TRUE(e->flags & STR_WIPE_ON_FREE);
    free_string(e);
    free_string(old);
}

TEST(StringRelease, UnlinkAndCounts) {
    size_t n = table.num_strings;
    vesk_string *s = make("to unlink");
    // The count rises by one only because this text is not in the table yet.
    EXPECT_EQ(table.num_strings, n + 1);
    unlink_vesk_string(s);
    EXPECT_TRUE(s->flags & STR_NOT_SHARED);
    EXPECT_EQ(table.num_strings, n);
    EXPECT_EQ(find_shared_cstring("to unlink"), nullptr);
    free_string(s); // not in the table: just freed
    // The release functions accept a null pointer and do nothing.
    do_free_string(nullptr);
    really_free_string_or_null(nullptr);
    do_free_unlinked_vesk_string(nullptr);
}

TEST(StringMemory, CountsStringsAndShortBlocks) {
    size_t num, bytes, short_num, short_bytes;
    count_memory_in_strings(&num, &bytes);
    count_memory_in_short_vesk_strings(&short_num, &short_bytes);
    std::string long_text(100, 'm');
    vesk_string *a = make("counted"), *b = make(long_text);
    size_t num2, bytes2, short_num2, short_bytes2;
    count_memory_in_strings(&num2, &bytes2);
    count_memory_in_short_vesk_strings(&short_num2, &short_bytes2);
    EXPECT_EQ(num2, num + 2);
    // Seven characters still take a whole short block. The long text takes its header and 101
    // bytes, terminator included.
    EXPECT_EQ(bytes2, bytes + SHORT_STRING_BLOCK + VESK_STRING_HEADER + 101);
    EXPECT_EQ(short_num2, short_num + 1);
    // The block may come from memory that was already counted, so the total need not rise.
    EXPECT_GE(short_bytes2, short_bytes);
    free_string(a);
    free_string(b);
}

TEST(StringStatistics, EmptyWhenNotVerbose) {
    vesk_string *s = dump_string_table_statistics(0);
    EXPECT_EQ(s, empty_vesk_string);
    free_string(s);
}

TEST(StringStatistics, ReportsKindsAndWidths) {
    // Sum the table the way the report does, then compare the total line.
    long count = 0, distinct = 0, bytes = 0, actual = 0;
    bool wide_long = false;
    // Forty 16-bit characters ensure that the report has a row for long strings of that width.
    std::vector<p_wchar1> omegas(40, 0x3a9);
    vesk_string *w = make_shared_binary_string1(omegas.data(), 40);
    for (size_t b = 0; b <= table.mask; b++)
        for (const vesk_string *s = table.buckets[b]; s; s = s->next) {
            count += s->refs;
            distinct++;
            // Bytes are multiplied by the references, as if each user had its own copy: 40
            // characters of 16 bits give (43 << 1) + 3, rounded down to 88.
            bytes += s->refs * ((((long(s->len) + 3) << s->size_shift) + 3) & ~3L);
            // Actual storage counts once for each record, and a short string counts as 27
            // characters: 27 + 3 rounds down to 28.
            actual += ((long(s->len < 28 ? 27 : s->len) << s->size_shift) + 3) & ~3L;
            if (s->size_shift == 1 && s->len >= 28) wide_long = true;
        }
    ASSERT_TRUE(wide_long);
    // No shared string is made or freed between the sum and this call, since that would shift the
    // totals.
    vesk_string *r = dump_string_table_statistics(1);
    std::string text(r->str, size_t(r->len));
    EXPECT_EQ(text.rfind("\nShared string hash table:\n-------------------------\n\n"
                         "Type          Count Distinct    Bytes   Actual Overhead    %\n"
                         "------------------------------------------------------------\n"
                         "Short/8    ",
                         0),
              0u);
    EXPECT_NE(text.find("\nLong/16    "), std::string::npos);
    EXPECT_EQ(text.find("Short/16"), std::string::npos); // rows without strings are skipped
    EXPECT_NE(text.find("\nTotal short"), std::string::npos);
    // Each distinct string costs one header, however many references it has.
    long overhead = distinct * long(VESK_STRING_HEADER);
    char last[200];
    // The percentage sets real storage with headers against the unshared bytes. The string made
    // above keeps the divisor from being zero.
    snprintf(last, sizeof last,
             "------------------------------------------------------------\nTotal      %8ld %8ld %8ld %8ld %8ld %4d\n",
             count, distinct, bytes, actual, overhead, int((actual + overhead) * 100 / bytes));
    EXPECT_EQ(text.substr(text.size() - strlen(last)), last);
    free_string(r);
    free_string(w);
}

#if defined(__SANITIZE_ADDRESS__)
// Runs in a child process, so the damaged string never enters the table of the test program.
TEST(StringTableDeathTest, SharedStringChangedInPlaceIsFatalWhenFreed) {
    EXPECT_DEATH(
        {
            vesk_string *s = make("changed in place");
            s->str[0] = 'C';
            free_string(s);
        },
        "Shared string changed in place.");
}
#endif

TEST(StringTableDeathTest, LengthBeyondThirtyTwoBitsRaises) {
    // Lengths are stored in 32 bits with a sign, so this is the first length that does not fit.
    EXPECT_EXIT(begin_shared_string(ptrdiff_t(INT32_MAX) + 1), ExitedWithCode(99),
                "No error recovery context!\nOut of memory - failed to allocate");
    // The null pointer is never read, because the length is refused before any character is looked
    // at.
    EXPECT_EXIT(make_shared_binary_string2(nullptr, ptrdiff_t(1) << 40), ExitedWithCode(99),
                "Out of memory - failed to allocate");
}
