/*
 * Tests how searchers are compiled, shared and released, then the string functions that search
 * with them. Short needles get a searcher without an owner. Longer ones get a Search object that
 * holds the searcher and is kept in searcher_cache under the needle string, so compiling the same
 * needle again returns the same object. A non-null owner is a reference the caller must release
 * with do_free_object, and the tests count these references to see who still holds an object. The
 * cache outlives a single compilation, so entry counts are compared with earlier readings or with
 * the limit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/class_support.h"
#include "values/mapping.h"
#include "program/program_lookup.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"
#include "strings/vesk_search.h"

namespace {

// The Search class registered in a module program, as the Builtin module's
// start-up does.
class Search : public SearchClassTest {};

using chars = std::vector<p_wchar2>;

// A string held for one test, made in the narrowest width of its characters.
struct held {
    // The one reference that the destructor frees; copy construction is deleted because two
    // holders would free it twice.
    vesk_string *s;
    explicit held(const chars &c) : s(make_shared_binary_string2(c.data(), ptrdiff_t(c.size()))) {}
    ~held() { free_string(s); }
    held(const held &) = delete;
};

// Text with a character of the given width added, so that the string is
// stored at that width.
chars text(const std::string &t, int shift) {
    // The extra character goes last, so positions within t stay the same and the length grows by
    // one; shift 0 adds nothing.
    chars c(t.begin(), t.end());
    if (shift == 1) c.push_back(0x3a9);
    if (shift == 2) c.push_back(0x10348);
    return c;
}

// Works from the head alone, so it serves searchers with and without an owner. The result is a
// character index, or -1 when the vtable function returns a null pointer.
ptrdiff_t run_searcher(const memsearcher_head &h, const vesk_string *haystack) {
    CHARSPAN at = h.vtable->funcN(h.data, haystack->str, haystack->size_shift, haystack->len);
    EXPECT_EQ(at.shift, haystack->size_shift);
    return at.ptr ? (static_cast<const char *>(at.ptr) - haystack->str) >> haystack->size_shift
                  : -1;
}

INT_TYPE cache_entries() { return searcher_cache->data->size; }

// The cache's value for the needle, or null.
const svalue *cached(vesk_string *needle) { return low_mapping_string_lookup(searcher_cache, needle); }

// The needle string variable "__s" of a Search object.
vesk_string *needle_variable(object *o) {
    // The name is needed just for the lookup, so its reference is dropped straight after.
    vesk_string *name = make_shared_string("__s");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    EXPECT_GE(ref, 0);
    const identifier *id = ID_FROM_INT(o->prog, ref);
    EXPECT_EQ(id->run_time_type, T_STRING);
    // The variable lies at the object's storage plus the offset of the inherit plus that of the
    // identifier. No reference is added to the string returned, so callers must not free it and
    // should keep the object alive while they use it.
    return reinterpret_cast<const short_svalue *>(
               o->storage + INHERIT_FROM_INT(o->prog, ref)->storage_offset + id->func.offset)
        ->string;
}
} // namespace

TEST_F(Search, InitMemsearchByNeedleShift) {
    const p_wchar2 wide[] = {'a', 'b', 'c'};
    const p_wchar1 mid[] = {'a', 'b', 'c'};
    const p_wchar0 narrow[] = {'a', 'b', 'c'};
    // Ordered by shift, so that needles[shift] has the width passed along with it.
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
        EXPECT_EQ(by_shift.head.vtable, direct.head.vtable) << shift;
        // The two searchers are separate objects, so equal data pointers also show that data does
        // not point into the searcher itself for a needle this short.
        EXPECT_EQ(by_shift.head.data, direct.head.data) << shift;
    }
    memsearcher untouched;
    // A known byte pattern shows up a write to any part of the head; a shift of 3 must leave it as
    // it was.
    memset(&untouched.head, 0x5a, sizeof untouched.head);
    vesk_init_memsearch(&untouched, narrow, 3, 3, 100);
    for (size_t i = 0; i < sizeof untouched.head; i++)
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(&untouched.head)[i], 0x5a);
}

TEST_F(Search, ShortNeedlesCompileWithoutOwner) {
    for (int needle_shift = 0; needle_shift < 3; needle_shift++) {
        for (int haystack_shift = 0; haystack_shift < 3; haystack_shift++) {
            // Lengths 0, 1, 3 and 6 stay below the 7 at which Boyer-Moore starts. In "research"
            // they are found at 0, 0, 5 and 2.
            for (const char *needle_text : {"", "r", "rch", "search"}) {
                chars needle(needle_text, needle_text + strlen(needle_text));
                // A needle stored wide, whose characters all fit 8 bits.
                std::vector<p_wchar2> wide(needle.begin(), needle.end());
                std::vector<p_wchar1> mid(needle.begin(), needle.end());
                std::vector<p_wchar0> narrow(needle.begin(), needle.end());
                const void *chars_at[] = {narrow.data(), mid.data(), wide.data()};
                held haystack(text("research", haystack_shift));
                memsearcher_head h;
                // A deliberately non-null value that is not a real object, so that the null check
                // below proves that compiling sets the field.
                h.owner = reinterpret_cast<object *>(&h);
                const INT_TYPE entries = cache_entries();
                compile_memsearcher(&h, chars_at[needle_shift], needle_shift,
                                    ptrdiff_t(needle.size()), haystack.s->len, nullptr);
                EXPECT_EQ(h.owner, nullptr);
                EXPECT_EQ(cache_entries(), entries);
                const std::string hay = "research";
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

TEST_F(Search, SimpleCompileUsesTheStringsCharacters) {
    for (int shift = 0; shift < 3; shift++) {
        held needle(text("ab", shift)), haystack(text("xxab", shift));
        memsearcher_head h;
        simple_compile_memsearcher(&h, needle.s);
        EXPECT_EQ(h.owner, nullptr);
        // "ab" plus the wide character: found where it ends the haystack.
        EXPECT_EQ(run_searcher(h, haystack.s), 2) << shift;
    }
}

TEST_F(Search, SearchClassIsAConstantOfTheModule) {
    vesk_string *name = make_shared_string("Search");
    // A protected constant: found only by a lookup that sees protected names.
    EXPECT_EQ(find_reference_by_name(module, name), -1);
    int ref = really_low_find_shared_string_identifier(name, module, SEE_PROTECTED);
    free_string(name);
    ASSERT_GE(ref, 0);
    // For a constant, the identifier's offset is an index into the program's constants, not a
    // place in object storage.
    const svalue &value = module->constants[ID_FROM_INT(module, ref)->func.offset].sval;
    EXPECT_EQ(value.type, T_PROGRAM);
    EXPECT_EQ(value.u.program, search_program);
    EXPECT_EQ(search_program->storage_size, ptrdiff_t(sizeof(memsearcher)));
}

TEST_F(Search, LongNeedlesAreCompiledOnceIntoSearchObjects) {
    for (int shift = 0; shift < 3; shift++) {
        SCOPED_TRACE(shift);
        held needle(text("needle of ten", shift));
        memsearcher_head first, second, third;
        // Creates the object and its cache entry; the calls that follow have to find both.
        simple_compile_memsearcher(&first, needle.s);
        object *o = first.owner;
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->prog, search_program);
        EXPECT_EQ(needle_variable(o), needle.s);
        ASSERT_NE(cached(needle.s), nullptr);
        EXPECT_EQ(cached(needle.s)->u.object, o);

        // The same needle, by its string or by its characters only, for any
        // haystack length: the same object and searcher.
        simple_compile_memsearcher(&second, needle.s);
        // Passes characters without a string object and another haystack length, neither of which
        // may lead to a second object.
        compile_memsearcher(&third, needle.s->str, needle.s->size_shift, needle.s->len, 20, nullptr);
        for (const memsearcher_head *h : {&second, &third}) {
            EXPECT_EQ(h->owner, o);
            EXPECT_EQ(h->vtable, first.vtable);
            EXPECT_EQ(h->data, first.data);
        }
        EXPECT_EQ(o->refs, 4); // three callers and the cache

        // Starts at the needle's own width, since a narrower haystack could not hold the needle's
        // wide character.
        for (int haystack_shift = shift; haystack_shift < 3; haystack_shift++) {
            // The needle's wide character (if any) ends the haystack.
            chars hay = text("a haystack with a needle of ten", shift);
            // A wider character put in front widens the whole string and moves the match from 18
            // to 19.
            if (haystack_shift > shift) hay.insert(hay.begin(), haystack_shift == 1 ? 0x3a9 : 0x10348);
            held haystack(hay);
            EXPECT_EQ(run_searcher(first, haystack.s), 18 + (haystack_shift > shift));
        }
        // Gives back the three callers' references; the cache keeps its own.
        for (int i = 0; i < 3; i++) do_free_object(o);
    }
}

TEST_F(Search, WideNeedleOfNarrowCharactersIsCachedAsItsNarrowString) {
    const std::string t = "narrow characters";
    std::vector<p_wchar2> wide(t.begin(), t.end());
    memsearcher_head h;
    compile_memsearcher(&h, wide.data(), 2, ptrdiff_t(wide.size()), 100, nullptr);
    ASSERT_NE(h.owner, nullptr);
    // Borrowed from the object, so h.owner must not be released before the last use of s.
    vesk_string *s = needle_variable(h.owner);
    EXPECT_EQ(s->size_shift, 0);
    held haystack(text("some narrow characters", 0));
    EXPECT_EQ(run_searcher(h, haystack.s), 5);
    memsearcher_head again;
    simple_compile_memsearcher(&again, s);
    EXPECT_EQ(again.owner, h.owner);
    do_free_object(again.owner);
    do_free_object(h.owner);
}

TEST_F(Search, DestructedSearchObjectIsReplaced) {
    held needle(text("destructed needle", 0));
    memsearcher_head h;
    simple_compile_memsearcher(&h, needle.s);
    object *old = h.owner;
    // The test still holds its reference, so the old object's memory cannot be reused and
    // comparing the two addresses is meaningful.
    destruct_object(old, DESTRUCT_EXPLICIT);
    memsearcher_head again;
    simple_compile_memsearcher(&again, needle.s);
    ASSERT_NE(again.owner, old);
    EXPECT_EQ(again.owner->prog, search_program);
    ASSERT_NE(cached(needle.s), nullptr);
    EXPECT_EQ(cached(needle.s)->u.object, again.owner);
    EXPECT_EQ(old->refs, 1); // the cache let go of it
    held haystack(text("a destructed needle", 0));
    EXPECT_EQ(run_searcher(again, haystack.s), 2);
    do_free_object(old);
    do_free_object(again.owner);
}

TEST_F(Search, CacheAtItsLimitDropsTheSearchObjectsOnlyItHolds) {
    std::vector<vesk_string *> needles;
    std::vector<object *> holders;
    // Adds a needle not used before, numbered by the current count, and keeps both its string and
    // its owner, so that needles[i] and holders[i] belong together.
    auto compile_new = [&] {
        std::string t = "needle number " + std::to_string(needles.size());
        needles.push_back(make_shared_binary_string(t.data(), ptrdiff_t(t.size())));
        memsearcher_head h;
        simple_compile_memsearcher(&h, needles.back());
        holders.push_back(h.owner);
    };
    // The limit is read afresh on each round, and the loop stops once the cache has reached it,
    // before a further compilation can prune.
    do {
        compile_new();
    } while (cache_entries() < searcher_cache_limit);
    EXPECT_GE(searcher_cache_limit, 128);

    // Released by its last holder, a Search object stays cached until the
    // next compilation finds the cache at its limit.
    do_free_object(holders[3]);
    // Marks the slot as released, so that the loops below neither expect it in the cache nor free
    // it again.
    holders[3] = nullptr;
    ASSERT_NE(cached(needles[3]), nullptr);
    // Finds the cache at its limit and so prunes; the entry for needle 3 goes because no one but
    // the cache held its object.
    compile_new();
    EXPECT_EQ(cached(needles[3]), nullptr);
    for (size_t i = 0; i < needles.size(); i++) {
        if (!holders[i]) continue;
        ASSERT_NE(cached(needles[i]), nullptr) << i;
        EXPECT_EQ(cached(needles[i])->u.object, holders[i]);
    }
    // The limit follows the entries the pruning left, the new one not counted.
    EXPECT_EQ(searcher_cache_limit, 2 * (cache_entries() - 1) + 1);

    for (object *o : holders)
        if (o) do_free_object(o);
    for (vesk_string *s : needles) free_string(s);
}

TEST_F(Search, MyMemmem) {
    std::string big(100000, 'a');
    const std::string long_needle = std::string(60, 'a') + "bcdefghijklmnopqrstuvwxyz0123456789";
    // Replaces the last 95 characters, so the size stays 100000 and the match starts at 99905. The
    // filler agrees with the needle's first 60 characters, which gives many long partial matches.
    big.replace(big.size() - long_needle.size(), long_needle.size(), long_needle);
    struct {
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
        // data() of an empty vector may be null, so the empty haystack uses the string's pointer,
        // which is not.
        const char *start = hay.empty() ? c.haystack.data() : hay.data();
        const char *found =
            my_memmem(c.needle.data(), ptrdiff_t(c.needle.size()), start, ptrdiff_t(hay.size()));
        EXPECT_EQ(found ? found - start : -1, c.expected)
            << c.needle.size() << " in " << c.haystack.size();
    }
}

// String search and replace run on the engine: long needles of every width.
TEST_F(Search, StringSearchAndReplaceWithLongNeedles) {
    for (int shift = 0; shift < 3; shift++) {
        std::string body;
        // Unsigned overflow wraps, so the sequence is the same on each run; it begins 'a', 'q'.
        for (unsigned i = 0, x = 1; i < 300; i++, x = x * 1103515245 + 12345)
            body += char('a' + (x >> 16) % 26);
        const std::string needle_text = body.substr(200, 40);
        // The text is doubled, so the needle taken from 200 occurs again at 500. The needle stays
        // 8-bit in each pass while the haystack widens.
        held haystack(text(body + body, shift)), needle(text(needle_text, 0));
        EXPECT_EQ(string_search(haystack.s, needle.s, 0), 200) << shift;
        // Starting one past the first match must skip it, and the result still counts from the
        // start of the string.
        EXPECT_EQ(string_search(haystack.s, needle.s, 201), 500) << shift;
        EXPECT_EQ(string_search(haystack.s, needle.s, 501), -1) << shift;

        held to(text("", 0));
        vesk_string *replaced = string_replace(haystack.s, needle.s, to.s);
        // Both copies of 40 characters are gone: 600 becomes 520, or 601 becomes 521 with the
        // added wide character.
        EXPECT_EQ(replaced->len, haystack.s->len - 2 * 40) << shift;
        EXPECT_EQ(string_search(replaced, needle.s, 0), -1) << shift;
        free_string(replaced);
    }
}
