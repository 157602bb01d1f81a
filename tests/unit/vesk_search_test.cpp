/*
 * Checks substring search from the choice of a searcher by character width up to string search and
 * replace. Widths are given as shifts: 0, 1 and 2 for characters of one, two and four bytes. The
 * tests build strings of a wanted width with text, keep them in held, and run a compiled searcher
 * through run_searcher, which gives a character index or -1. Expected positions come from a direct
 * call, from std::string, or from the way the text was built.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "stralloc.h"
#include "string_table_environment.h"
#include "string_ops.h"
#include "vesk_search.h"

using ::testing::ExitedWithCode;

namespace {

using chars = std::vector<p_wchar2>;

// A string held for one test, made in the narrowest width of its characters.
struct held {
    vesk_string *s;
    explicit held(const chars &c) : s(make_shared_binary_string2(c.data(), ptrdiff_t(c.size()))) {}
    // Gives back the reference that the constructor got from make_shared_binary_string2.
    ~held() { free_string(s); }
    // A copy would free the same reference a second time.
    held(const held &) = delete;
};

// Text with a character of the given width added, so that the string is
// stored at that width.
chars text(const std::string &t, int shift) {
    chars c(t.begin(), t.end());
    // 0x3a9 needs 16 bits and 0x10348 more than 16. The character goes last, so the positions of
    // the text before it stay the same at every width.
    if (shift == 1) c.push_back(0x3a9);
    if (shift == 2) c.push_back(0x10348);
    return c;
}

ptrdiff_t run_searcher(const memsearcher_head &h, const vesk_string *haystack) {
    // The searcher is called through its table with its own data, the way any user of a compiled
    // head has to call it.
    CHARSPAN at = h.vtable->funcN(h.data, haystack->str, haystack->size_shift, haystack->len);
    EXPECT_EQ(at.shift, haystack->size_shift);
    // A null pointer means not found. Otherwise the byte distance is shifted down to characters.
    return at.ptr ? (static_cast<const char *>(at.ptr) - haystack->str) >> haystack->size_shift
                  : -1;
}
} // namespace

TEST(Search, InitMemsearchByNeedleShift) {
    const p_wchar2 wide[] = {'a', 'b', 'c'};
    const p_wchar1 mid[] = {'a', 'b', 'c'};
    const p_wchar0 narrow[] = {'a', 'b', 'c'};
    // Indexed by shift, so the order must be one, two, then four bytes.
    const void *needles[] = {narrow, mid, wide};
    for (int shift = 0; shift < 3; shift++) {
        memsearcher by_shift, direct;
        vesk_init_memsearch(&by_shift, needles[shift], shift, 3, 100);
        switch (shift) {
            case 0:
                init_memsearch0(&direct, narrow, 3, 100);
                break;
            case 1:
                init_memsearch1(&direct, mid, 3, 100);
                break;
            default:
                init_memsearch2(&direct, wide, 3, 100);
                break;
        }
        // The same function table and data show that both calls chose the same searcher for the
        // needle.
        EXPECT_EQ(by_shift.head.vtable, direct.head.vtable) << shift;
        EXPECT_EQ(by_shift.head.data, direct.head.data) << shift;
    }
    memsearcher untouched;
    // Shift 3 is no known width, and the head must then be left alone. The fill pattern makes a
    // write to it show.
    memset(&untouched.head, 0x5a, sizeof untouched.head);
    vesk_init_memsearch(&untouched, narrow, 3, 3, 100);
    for (size_t i = 0; i < sizeof untouched.head; i++)
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(&untouched.head)[i], 0x5a);
}

TEST(Search, ShortNeedlesCompileWithoutOwner) {
    for (int needle_shift = 0; needle_shift < 3; needle_shift++) {
        for (int haystack_shift = 0; haystack_shift < 3; haystack_shift++) {
            // Lengths 0, 1, 3 and 6, each tried with all nine pairs of needle and haystack widths.
            for (const char *needle_text : {"", "r", "rch", "search"}) {
                chars needle(needle_text, needle_text + strlen(needle_text));
                // A needle stored wide, whose characters all fit 8 bits.
                std::vector<p_wchar2> wide(needle.begin(), needle.end());
                std::vector<p_wchar1> mid(needle.begin(), needle.end());
                std::vector<p_wchar0> narrow(needle.begin(), needle.end());
                const void *chars_at[] = {narrow.data(), mid.data(), wide.data()};
                held haystack(text("research", haystack_shift));
                memsearcher_head h;
                // A non-null start value, so that the check below proves that compiling clears the
                // owner.
                h.owner = reinterpret_cast<object *>(&h);
                compile_memsearcher(&h, chars_at[needle_shift], needle_shift,
                                    ptrdiff_t(needle.size()), haystack.s->len, nullptr);
                EXPECT_EQ(h.owner, nullptr);
                const std::string hay = "research";
                // std::string::find gives the reference: 0 for "" and "r", 5 for "rch" and 2 for
                // "search".
                EXPECT_EQ(run_searcher(h, haystack.s), ptrdiff_t(hay.find(needle_text)))
                    << needle_text << " widths " << needle_shift << haystack_shift;
            }
        }
    }
    // Any other shift means 8-bit characters.
    memsearcher_head h;
    compile_memsearcher(&h, "ar", 9, 2, 100, nullptr);
    held haystack(text("research", 0));
    EXPECT_EQ(run_searcher(h, haystack.s), 4);
}

TEST(Search, SimpleCompileUsesTheStringsCharacters) {
    for (int shift = 0; shift < 3; shift++) {
        held needle(text("ab", shift)), haystack(text("xxab", shift));
        memsearcher_head h;
        simple_compile_memsearcher(&h, needle.s);
        EXPECT_EQ(h.owner, nullptr);
        // "ab" plus the wide character: found where it ends the haystack.
        EXPECT_EQ(run_searcher(h, haystack.s), 2) << shift;
    }
}

TEST(SearchDeathTest, LongNeedlesNeedTheSearcherCache) {
    memsearcher_head h;
    // Seven characters is one more than the longest needle compiled above. The call ends the
    // process with status 250, so it runs in a child.
    EXPECT_EXIT(compile_memsearcher(&h, "seven!!", 0, 7, 100, nullptr), ExitedWithCode(250),
                "No searcher cache for a needle of 7 characters.\n");
}

TEST(Search, MyMemmem) {
    std::string big(100000, 'a');
    // The 60 leading letters match nearly everywhere in the run of 'a' in big, so a searcher meets
    // many long partial matches before the real one.
    const std::string long_needle = std::string(60, 'a') + "bcdefghijklmnopqrstuvwxyz0123456789";
    // Overwrites the last 95 characters, so the length stays 100000 and the only match, at 99905,
    // touches the end.
    big.replace(big.size() - long_needle.size(), long_needle.size(), long_needle);
    struct {
        // Held as std::string with explicit lengths, so that a 0 byte inside, as in "a\0b", counts
        // as a character.
        std::string needle, haystack;
        ptrdiff_t expected;
    } cases[] = {
        {"", "", 0},
        {"", "abc", 0},
        {"c", "abc", 2},
        {"bc", "abc", 1},
        {"abcd", "abc", -1},
        {"needle!", "haystack with a needle!", 16},
        {"needle!", "haystack with a needle", -1},
        {std::string("a\0b", 3), std::string("xa\0b", 4), 1},
        {long_needle, big, ptrdiff_t(big.size() - long_needle.size())},
        {long_needle + "!", big, -1},
    };
    for (auto &c : cases) {
        // An exact copy, so that a read past the end is caught by the
        // sanitizer build.
        std::vector<char> hay(c.haystack.begin(), c.haystack.end());
        // An empty vector may give a null pointer, which could not be told from "not found". The
        // string's own pointer is never null, so an empty needle can match at 0.
        const char *start = hay.empty() ? c.haystack.data() : hay.data();
        const char *found =
            my_memmem(c.needle.data(), ptrdiff_t(c.needle.size()), start, ptrdiff_t(hay.size()));
        EXPECT_EQ(found ? found - start : -1, c.expected)
            << c.needle.size() << " in " << c.haystack.size();
    }
}

// String search and replace run on the engine: long needles of every width.
TEST(Search, StringSearchAndReplaceWithLongNeedles) {
    for (int shift = 0; shift < 3; shift++) {
        std::string body;
        // A fixed start value gives the same 300 letters on each run. The letters come from bit 16
        // upwards, as the low bits of such a generator repeat after short periods.
        for (unsigned i = 0, x = 1; i < 300; i++, x = x * 1103515245 + 12345)
            body += char('a' + (x >> 16) % 26);
        const std::string needle_text = body.substr(200, 40);
        // The body stands twice in the haystack, so the 40 letters from 200 occur again at 500.
        // The needle stays 8 bits wide while the haystack's width changes.
        held haystack(text(body + body, shift)), needle(text(needle_text, 0));
        EXPECT_EQ(string_search(haystack.s, needle.s, 0), 200) << shift;
        // Starting one past the first match must give the second, counted from the start of the
        // string and not from 201.
        EXPECT_EQ(string_search(haystack.s, needle.s, 201), 500) << shift;
        EXPECT_EQ(string_search(haystack.s, needle.s, 501), -1) << shift;

        held to(text("", 0));
        vesk_string *replaced = string_replace(haystack.s, needle.s, to.s);
        // Both copies are replaced by nothing, which takes away 80 characters.
        EXPECT_EQ(replaced->len, haystack.s->len - 2 * 40) << shift;
        EXPECT_EQ(string_search(replaced, needle.s, 0), -1) << shift;
        // The result of the replacement is a reference of its own that the caller must free.
        free_string(replaced);
    }
}
