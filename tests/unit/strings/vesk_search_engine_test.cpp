/*
 * Checks the search engine against a plain left-to-right scan, for needles and haystacks of 8-,
 * 16- and 32-bit characters in every pairing. Text is built as 32-bit values and stored at the
 * wanted width in a run; init then compiles the needle into a memsearcher, and search runs it
 * through two vtable slots and turns the pointer found into an index. Which algorithm was picked
 * is read back by comparing vtable addresses, so the tests pin both the results and the lengths at
 * which the choice changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "strings/stralloc.h"
#include "strings/vesk_search_engine.h"

using ::testing::ExitedWithCode;

namespace {
using chars = std::vector<p_wchar2>;
// An expected haystack length big enough not to hold a long needle back from the hash search:
// length 35 gives hash with it, but Boyer-Moore with an expected 99.
constexpr ptrdiff_t ANY_HAYSTACK = 0x7fffffff;

// Characters at a width in an allocation of exactly their size (after an
// optional lead of offset bytes, a multiple of the width), so that a read
// past the end is caught by the sanitizer build.
struct run {
    // Declared before start, because members are initialised in declaration order and start is
    // computed from this pointer.
    std::unique_ptr<char[]> storage;
    char *start;
    ptrdiff_t len;
    int shift;
    // The shift turns character counts into bytes: three characters at shift 2 after an offset of
    // 8 allocate 8 + 12 = 20 bytes.
    run(const chars &c, int shift, size_t offset = 0)
        : storage(new char[offset + (c.size() << shift)]), start(storage.get() + offset),
          len(ptrdiff_t(c.size())), shift(shift) {
        for (size_t i = 0; i < c.size(); i++)
            set_index_charspan(CHARSPAN{start, shift}, ptrdiff_t(i), c[i]);
    }
};

// hlen is a hint, separate from the haystack searched later, and may differ from its real length.
void init(memsearcher *s, const run &needle, ptrdiff_t hlen) {
    switch (needle.shift) {
        case 0:
            init_memsearch0(s, reinterpret_cast<const p_wchar0 *>(needle.start), needle.len, hlen);
            break;
        case 1:
            init_memsearch1(s, reinterpret_cast<const p_wchar1 *>(needle.start), needle.len, hlen);
            break;
        default:
            init_memsearch2(s, reinterpret_cast<const p_wchar2 *>(needle.start), needle.len, hlen);
            break;
    }
}

// The match position by the slot of the haystack's width and by slot 4,
// which must agree; -1 for none.
ptrdiff_t search(const memsearcher &s, const run &h) {
    const memsearch_vtable *v = s.head.vtable;
    const void *by_width;
    switch (h.shift) {
        case 0:
            by_width = v->func0(s.head.data, reinterpret_cast<const p_wchar0 *>(h.start), h.len);
            break;
        case 1:
            by_width = v->func1(s.head.data, reinterpret_cast<const p_wchar1 *>(h.start), h.len);
            break;
        default:
            by_width = v->func2(s.head.data, reinterpret_cast<const p_wchar2 *>(h.start), h.len);
            break;
    }
    CHARSPAN any = v->funcN(s.head.data, h.start, h.shift, h.len);
    EXPECT_EQ(any.ptr, by_width);
    EXPECT_EQ(any.shift, h.shift);
    if (!by_width) return -1;
    // A byte distance becomes a character index: 36 bytes into a 32-bit haystack is 36 >> 2 = 9.
    return (static_cast<const char *>(by_width) - h.start) >> h.shift;
}

// An empty needle matches at 0 even in an empty haystack, since 0 + 0 <= 0 lets the loop run once
// and std::equal accepts an empty range.
ptrdiff_t naive_search(const chars &needle, const chars &haystack) {
    if (needle.size() > haystack.size()) return -1;
    for (size_t i = 0; i + needle.size() <= haystack.size(); i++)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + ptrdiff_t(i)))
            return ptrdiff_t(i);
    return -1;
}

// The values double as indexes into seen in the first test, so that array and its closing loop
// must follow the number of kinds.
enum class kind { empty, memchr, memchr_memcmp, boyer_moore, hash };

// N has to be the needle's width: apart from the shared empty vtable, each width's engine has its
// own vtables, and the address alone tells them apart.
template <class N> kind kind_of_width(const memsearcher &s) {
    using E = memsearch_engine<N>;
    const memsearch_vtable *v = s.head.vtable;
    if (v == &memsearch_empty_vtable) return kind::empty;
    if (v == &E::memsearch_memchr_vtable) return kind::memchr;
    if (v == &E::memsearch_boyer_moore_vtable) return kind::boyer_moore;
    if (v == &E::memsearch_hash_vtable) return kind::hash;
    for (const memsearch_vtable &t : E::memsearch_memchr_memcmp_vtable)
        if (v == &t) return kind::memchr_memcmp;
    ADD_FAILURE() << "searcher of another needle width";
    return kind::empty;
}

kind kind_of(const memsearcher &s, int needle_shift) {
    switch (needle_shift) {
        case 0:
            return kind_of_width<p_wchar0>(s);
        case 1:
            return kind_of_width<p_wchar1>(s);
        default:
            return kind_of_width<p_wchar2>(s);
    }
}

// Needs a length of at least 2: entry 0 serves length 2 and entry 4 serves length 6.
const memsearch_vtable *short_needle_vtable(int needle_shift, ptrdiff_t len) {
    switch (needle_shift) {
        case 0:
            return &memsearch_engine<p_wchar0>::memsearch_memchr_memcmp_vtable[len - 2];
        case 1:
            return &memsearch_engine<p_wchar1>::memsearch_memchr_memcmp_vtable[len - 2];
        default:
            return &memsearch_engine<p_wchar2>::memsearch_memchr_memcmp_vtable[len - 2];
    }
}

// Characters that exist at each width, with neighbours that share their
// bad-character index (c + 256) or their low bits (c + 65536, -1 against
// 0xffff and 0xff).
chars alphabet(int shift, bool wide_letters) {
    // random_chars favours indexes 0 and 1, so these two letters have to stay first.
    chars a = {'a', 'b'};
    if (wide_letters)
        for (p_wchar2 c = 'c'; c <= 'z'; c++) a.push_back(c);
    a.push_back(0xff);
    if (shift >= 1) a.insert(a.end(), {'a' + 256, 'b' + 256, 0xffff});
    if (shift == 2) a.insert(a.end(), {'a' + 65536, -1, -256 + 'a'});
    return a;
}

chars random_chars(std::mt19937 &rng, const chars &alpha, size_t n) {
    // Mostly the first two letters, so that partial matches abound.
    std::uniform_int_distribution<size_t> pick(0, alpha.size() - 1);
    // With the three-character 8-bit alphabet, about 0.6 + 0.4 * 2/3 = 87% of the characters come
    // out as 'a' or 'b'.
    std::bernoulli_distribution common(0.6);
    chars c(n);
    for (auto &x : c) x = common(rng) ? alpha[rng() % 2] : alpha[pick(rng)];
    return c;
}

// A needle made of characters that both widths hold, so that it can occur.
chars shared_alphabet(int needle_shift, int haystack_shift, bool wide_letters) {
    // The narrower width decides, because 'a' + 256 does not fit an 8-bit haystack, while
    // naive_search compares the 32-bit values and would still expect a match there.
    return alphabet(needle_shift < haystack_shift ? needle_shift : haystack_shift, wide_letters);
}
} // namespace

TEST(SearchEngine, FindsTheFirstMatchInEveryWidthPair) {
    const ptrdiff_t needle_lengths[] = {0,  1,  2,  3,  4,  5,   6,   7,   8,   12,  33,
                                        34, 35, 36, 40, 64, 100, 257, 600, 800, 1000};
    std::mt19937 rng(20240611);
    for (int ns = 0; ns < 3; ns++) {
        for (int hs = 0; hs < 3; hs++) {
            int seen[5] = {};
            for (ptrdiff_t len : needle_lengths) {
                // The first length is too short for a non-empty needle; len + 64 and len + 65
                // straddle the point where a needle of 35 moves from Boyer-Moore to hash.
                const ptrdiff_t haystack_lengths[] = {len / 2,  len,       len + 64,
                                                      len + 65, len + 300, 4000};
                for (ptrdiff_t hlen : haystack_lengths) {
                    for (int trial = 0; trial < 4; trial++) {
                        const bool wide_letters = trial >= 2;
                        chars needle =
                            random_chars(rng, shared_alphabet(ns, hs, wide_letters), size_t(len));
                        chars haystack =
                            random_chars(rng, alphabet(hs, wide_letters), size_t(hlen));
                        // Plant copies of the needle, one of them spoilt in its last
                        // character, and sometimes one at the very end.
                        if (len && hlen >= len) {
                            for (int copy = 0; copy < 3; copy++) {
                                // There are hlen - len + 1 possible starts; with equal lengths the
                                // remainder by 1 gives 0.
                                size_t at = size_t(rng() % size_t(hlen - len + 1));
                                if (copy == 2 && trial % 2) at = size_t(hlen - len);
                                std::copy(needle.begin(), needle.end(),
                                          haystack.begin() + ptrdiff_t(at));
                                // The character after 'z' is in no alphabet, so this copy fails at
                                // its last character unless a later copy overwrites it.
                                if (copy == 0) haystack[at + size_t(len) - 1] = 'z' + 1;
                            }
                        }
                        // Computed after planting, since the random text may hold a match before
                        // the planted ones.
                        const ptrdiff_t expected = naive_search(needle, haystack);
                        // The lead of 0 to 3 characters varies the start address but keeps it a
                        // multiple of the width: trial 3 at 32 bits starts 12 bytes in.
                        run n(needle, ns), h(haystack, hs, (size_t(trial) % 4) << hs);
                        // The hint may change the algorithm but must not change the position
                        // found.
                        for (ptrdiff_t hint : {hlen, ANY_HAYSTACK, ptrdiff_t{0}}) {
                            memsearcher s;
                            init(&s, n, hint);
                            seen[int(kind_of(s, ns))]++;
                            ASSERT_EQ(search(s, h), expected)
                                << "needle width " << ns << ", haystack width " << hs << ", length "
                                << len << ", haystack " << hlen << ", expected length " << hint
                                << ", trial " << trial;
                        }
                    }
                }
            }
            // Every kind was exercised.
            for (int k = 0; k < 5; k++)
                EXPECT_GT(seen[k], 0) << "kind " << k << " widths " << ns << hs;
        }
    }
}

TEST(SearchEngine, KindFollowsNeedleAndHaystackLengths) {
    struct {
        ptrdiff_t len, hlen;
        bool repetitive;
        kind expected;
    } cases[] = {
        {0, 0, false, kind::empty},
        {1, 100, false, kind::memchr},
        {2, 100, false, kind::memchr_memcmp},
        {6, 100, false, kind::memchr_memcmp},
        {7, 100, false, kind::boyer_moore},
        {34, ANY_HAYSTACK, false, kind::boyer_moore},
        {35, 99, false, kind::boyer_moore},
        {35, 100, false, kind::hash},
        {35, ANY_HAYSTACK, false, kind::hash},
        {5000, ANY_HAYSTACK, false, kind::hash},
        {5000, 5064, false, kind::boyer_moore},
        // One word throughout: its bucket chain is too long.
        {40, ANY_HAYSTACK, true, kind::boyer_moore},
    };
    for (int ns = 0; ns < 3; ns++) {
        for (auto &c : cases) {
            chars needle(size_t(c.len));
            // As 37 and 90 share no factor, each block of 90 characters has no repeats; i / 90
            // shifts the next block by one. The needle starts '!', 'F', 'k'.
            for (size_t i = 0; i < needle.size(); i++)
                needle[i] = c.repetitive ? 'x' : p_wchar2('!' + (i * 37 + i / 90) % 90);
            run n(needle, ns);
            memsearcher s;
            init(&s, n, c.hlen);
            EXPECT_EQ(kind_of(s, ns), c.expected)
                << "width " << ns << ", length " << c.len << ", haystack " << c.hlen;
            if (c.expected == kind::memchr_memcmp) {
                EXPECT_EQ(s.head.vtable, short_needle_vtable(ns, c.len));
            }
        }
    }
}

TEST(SearchEngine, EdgeCases) {
    const chars seven = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    chars long_needle(50);
    for (size_t i = 0; i < long_needle.size(); i++) long_needle[i] = p_wchar2('A' + i % 50);
    chars tail_haystack(400, '.');
    // Puts the match at 400 - 50 = 350, the last place it can start, so a search that stops early
    // misses it.
    std::copy(long_needle.begin(), long_needle.end(), tail_haystack.end() - 50);
    struct {
        const char *what;
        chars needle, haystack;
        int needle_shift, haystack_shift;
        ptrdiff_t expected;
    } cases[] = {
        {"empty needle, empty haystack", {}, {}, 0, 0, 0},
        {"empty needle, wide haystack", {}, {'x'}, 2, 1, 0},
        {"needle longer than haystack", seven, {'a', 'b', 'c'}, 0, 0, -1},
        {"needle is the whole haystack", seven, seven, 1, 2, 0},
        {"narrow 16-bit needle in 8-bit haystack", {'c', 'd', 'e'}, seven, 1, 0, 2},
        {"wide needle character in 8-bit haystack", {0x100 + 'c', 'd'}, seven, 1, 0, -1},
        {"32-bit -1 is not 0xff", {-1}, {0xff}, 2, 0, -1},
        {"32-bit -1 is not 0xffff", {'a', -1}, {'a', 0xffff}, 2, 1, -1},
        {"hashed needle at the end of a 16-bit haystack", long_needle, tail_haystack, 0, 1, 350},
        {"hashed needle at the end of a 32-bit haystack", long_needle, tail_haystack, 2, 2, 350},
    };
    for (auto &c : cases) {
        run n(c.needle, c.needle_shift), h(c.haystack, c.haystack_shift);
        memsearcher s;
        init(&s, n, h.len);
        EXPECT_EQ(search(s, h), c.expected) << c.what;
    }
}

// Wide needles index the bad-character table by a hash of the character,
// so a zero shift does not prove that the last character matched.
TEST(SearchEngine, WideBoyerMooreChecksTheLastCharacter) {
    // Starts at 16 bits because 'g' + 256 does not fit in 8.
    for (int ns = 1; ns < 3; ns++) {
        for (int hs = 1; hs < 3; hs++) {
            const chars needle = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
            // 'g' + 256 is 0x167, whose low byte equals 'g' (0x67), so the text from index 1
            // differs from the needle in its last character alone.
            chars haystack = {'x', 'a', 'b', 'c', 'd', 'e', 'f', 'g' + 256, 'y'};
            run n(needle, ns), h(haystack, hs);
            memsearcher s;
            init(&s, n, h.len);
            ASSERT_EQ(kind_of(s, ns), kind::boyer_moore);
            EXPECT_EQ(search(s, h), -1) << ns << hs;
            haystack.push_back('a');
            haystack.insert(haystack.end(), needle.begin() + 1, needle.end());
            // A new run is needed because h copied the characters before the text grew; the
            // searcher is reused although its hint was the old length, 9.
            run h2(haystack, hs);
            EXPECT_EQ(search(s, h2), 9) << ns << hs;
        }
    }
}

TEST(SearchEngineDeathTest, IllegalShiftIsFatal) {
    run n(chars{'a', 'b'}, 0), h(chars{'a', 'b'}, 0);
    memsearcher s;
    init(&s, n, h.len);
    // The statement runs in a child process, which must exit with code 250 and print the message;
    // shift 3 is one past the widest valid width.
    EXPECT_EXIT(s.head.vtable->funcN(s.head.data, h.start, 3, h.len), ExitedWithCode(250),
                "Illegal shift\n");
}
