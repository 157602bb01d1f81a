// Identifier lookup: lfuns through the lfun cache, the visibility and
// inherit-level rules of the linear search, the identifier index with its
// order and global cache, lookups by text and by inherit name, and indexing
// program values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/array.h"
#include "program/lfuns.h"
#include "support/program_lookup_support.h"
#include "program/program_registration.h"

using ::testing::ExitedWithCode;

namespace {
// Checks how names, lfun numbers and inherit names turn into reference or inherit numbers, and
// which references each route may see. Tests build small programs with build_program(), whose
// callback adds the members while the program is open and can record their numbers for comparison
// with later lookups. inheriting() puts finished programs under a new one, so that depth and order
// decide which of several equal names is found. The last tests go on from lookup to values,
// listing a program's constants and indexing programs or functions that name a class.
class ProgramLookup : public LookupTest {};

void returns_one(int args) {
    pop_n_elems(args);
    push_int(1);
}

void returns_two(int args) {
    pop_n_elems(args);
    push_int(2);
}

// Every item must be a string, since the type tag is not checked before the string is read.
std::vector<std::string> texts(const array *a) {
    std::vector<std::string> out;
    for (int i = 0; i < a->size; i++) out.push_back(text_of(a->item[i].u.string));
    return out;
}

// A program that inherits each given program under its name, in order.
program *inheriting(std::vector<std::pair<program *, const char *>> parents) {
    return build_program([&] {
        for (auto &[p, name] : parents) {
            // A null name makes an inherit without one. The reference from shared() is dropped
            // after low_inherit(), and the name can still be found later because the inherit holds
            // it too.
            vesk_string *n = name ? shared(name) : nullptr;
            low_inherit(p, nullptr, -1, 0, 0, n);
            if (n) free_string(n);
        }
    });
}
} // namespace

TEST_F(ProgramLookup, LfunsComeFromTheCacheOfAFixedProgram) {
    int create = -1, sprintf_ref = -1, hash = -1, random = -1;
    program *p = build_program([&] {
        create = add_method("create", returns_one);
        sprintf_ref = add_method("_sprintf", returns_one, ID_PROTECTED);
        hash = add_prototype("__hash");
        random = add_method("_random", returns_one);
    });
    ASSERT_NE(p, nullptr);
    // The flag is checked before the table is read because the cache belongs to a fixed program.
    // An entry is a reference number, or -1 where there is no such lfun to call.
    ASSERT_TRUE(p->flags & PROGRAM_FIXED);
    EXPECT_EQ(p->lfuns[LFUN_CREATE], create);
    EXPECT_EQ(lookup_lfun(p, LFUN_CREATE), create);
    EXPECT_TRUE(PTR_FROM_INT(p, create)->id_flags & ID_USED);
    EXPECT_EQ(p->lfuns[LFUN___INIT], -1);
    EXPECT_EQ(lookup_lfun(p, LFUN_ADD), -1);

    // Protected references are seen by lfun lookups and the linear search
    // with SEE_PROTECTED, never by the general lookup.
    EXPECT_EQ(lookup_lfun(p, LFUN__SPRINTF), sprintf_ref);
    EXPECT_EQ(really_low_find_shared_string_identifier(name_of(p, sprintf_ref), p, SEE_PROTECTED), sprintf_ref);
    EXPECT_EQ(really_low_find_shared_string_identifier(name_of(p, sprintf_ref), p, 0), -1);
    EXPECT_EQ(lookup_identifier_cached(name_of(p, sprintf_ref), p), -1);

    // A prototype is no lfun of a fixed program, though the search finds it.
    EXPECT_EQ(lookup_lfun(p, LFUN___HASH), -1);
    EXPECT_EQ(really_low_find_shared_string_identifier(name_of(p, hash), p, 0), hash);

    // Lfuns past the cache are looked up every time.
    EXPECT_EQ(lookup_lfun(p, LFUN__RANDOM), random);
    // The statement runs in a child process, so the fatal exit does not end the test run. Number
    // 50 is still valid, as _random shows, and 51 is not.
    EXPECT_EXIT(low_find_lfun(p, 51), ExitedWithCode(250), "Invalid lfun number: 51\n");
    do_free_program(p);
}

TEST_F(ProgramLookup, TheShallowestInheritWinsThenTheLaterReference) {
    vesk_string *x = shared("x");
    // Gives the inherit that the found reference comes from, so the tests can tell one x from
    // another by its program. It uses the string x without holding it, so x is freed only after
    // the last call.
    auto found = [x](const program *p) {
        int ref = really_low_find_shared_string_identifier(x, p, 0);
        EXPECT_GE(ref, 0);
        return INHERIT_FROM_INT(p, ref);
    };
    program *deep = build_program([] { add_method("x", returns_one); });
    // middle's own x comes before the x it inherits from deep (level 2 in p).
    program *middle = build_program([&] {
        add_method("x", returns_two);
        low_inherit(deep, nullptr, -1, 0, 0, nullptr);
    });
    program *p = inheriting({{middle, "middle"}});
    // Depth counts before order: deep's x has the later reference number in p, but it is at level
    // 2 and middle's is at level 1.
    EXPECT_EQ(found(p)->prog, middle);
    EXPECT_EQ(found(p)->inherit_level, 1);

    // deep's x reached through middle (level 1) is on equal terms with
    // another level-1 inherit's x: the later reference wins.
    program *other = build_program([] { add_method("x", returns_two); });
    // via defines no x itself, so the one it offers is deep's. It is inherited after other in q,
    // and so deep's x is found there.
    program *via = inheriting({{deep, nullptr}});
    program *q = inheriting({{other, "other"}, {via, "via"}});
    EXPECT_EQ(found(q)->prog, deep);

    // An own definition wins at once.
    program *own = build_program([&] {
        low_inherit(other, nullptr, -1, 0, 0, nullptr);
        add_method("x", returns_one);
        // The own definition must win while the program is still open, through the compilation
        // lookup, and again once it is finished, through the cached one.
        EXPECT_EQ(INHERIT_FROM_INT(Vesk_compiler->new_program, find_identifier_in_compilation(x))->prog,
                  Vesk_compiler->new_program);
    });
    EXPECT_EQ(INHERIT_FROM_INT(own, lookup_identifier_cached(x, own))->prog, own);
    free_string(x);
    for (program *r : {own, q, via, other, p, middle, deep}) do_free_program(r);
}

TEST_F(ProgramLookup, InheritsAreFoundByNameAtTheShallowestLevel) {
    program *deep = build_program([] {});
    program *middle = inheriting({{deep, "base"}});
    program *p = inheriting({{middle, "middle"}, {deep, "base"}});
    // Inherits: 0 self, 1 middle, 2 middle's "base" (level 2), 3 "base" (level 1).
    ASSERT_EQ(p->num_inherits, 4);
    vesk_string *base = shared("base"), *mid = shared("middle"), *none = shared("none");
    // Entry 2 has the same name and comes first, but it is at level 2, so the search goes on to
    // entry 3 at level 1.
    EXPECT_EQ(find_inherit_by_name(p, base), 3);
    EXPECT_EQ(find_inherit_by_name(p, mid), 1);
    // 0 means not found. It cannot be confused with a named inherit, because entry 0 is the
    // program itself.
    EXPECT_EQ(find_inherit_by_name(p, none), 0);
    EXPECT_EQ(find_inherit_by_name(middle, base), 1);
    for (vesk_string *s : {base, mid, none}) free_string(s);
    for (program *q : {p, middle, deep}) do_free_program(q);
}

TEST_F(ProgramLookup, TheIndexIsOrderedByNameAndTheCacheKeepsTheName) {
    program *p = build_program([] {
        // The names are added out of order, so the sorted result cannot come from the order of
        // definition. The protected and private constants are left out of the index.
        for (const char *name : {"bb", "a", "ccc", "ab"}) add_integer_constant(name, 1, 0);
        add_integer_constant("hidden_one", 1, ID_PROTECTED);
        add_integer_constant("secret", 1, ID_PRIVATE);
    });
    std::vector<std::string> order;
    for (int i = 0; i < p->num_identifier_index; i++) order.push_back(text_name(p, p->identifier_index[i]));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "bb", "ccc"}));

    vesk_string *bb = shared("bb");
    // The count already includes the test's own reference. The first lookup adds one for the cache
    // entry and the second, a hit, adds none, so it is refs + 1 both times. While that reference
    // is held, the string's address cannot pass to another name and match the entry wrongly.
    int refs = bb->refs;
    int ref = lookup_identifier_cached(bb, p);
    EXPECT_EQ(text_name(p, ref), "bb");
    EXPECT_EQ(bb->refs, refs + 1); // held by the cache entry
    EXPECT_EQ(lookup_identifier_cached(bb, p), ref);
    EXPECT_EQ(bb->refs, refs + 1);
    EXPECT_EQ(find_identifier_in_index(bb, p), ref);
    free_string(bb);
    vesk_string *secret = shared("secret");
    EXPECT_EQ(lookup_identifier_cached(secret, p), -1);
    free_string(secret);
    EXPECT_EQ(find_identifier("ccc", p), p->identifier_index[3]);
    do_free_program(p);
}

TEST_F(ProgramLookup, LookupByTextNeverMakesAString) {
    program *p = build_program([] { add_integer_constant("present", 1, 0); });
    const char *never = "name_that_no_one_has_made_a_string_of";
    EXPECT_EQ(find_identifier(never, p), -1);
    // Asked after the failed lookup, this shows that an unknown name is answered without entering
    // the shared string table.
    EXPECT_EQ(find_shared_cstring(never), nullptr);
    EXPECT_GE(find_identifier("present", p), 0);

    // The two names lie on either side of the limit. One of LONG_IDENTIFIER_LENGTH characters
    // already counts as long and is left out of the message, while one a character shorter is
    // quoted in full. The null program stands for a destructed object.
    std::string long_name(LONG_IDENTIFIER_LENGTH, 'n');
    std::string short_name(LONG_IDENTIFIER_LENGTH - 1, 'n');
    EXPECT_EQ(error_of([&] { find_identifier("gone", nullptr); }),
              "Lookup of identifier gone in destructed object.\n");
    EXPECT_EQ(error_of([&] { find_identifier(short_name.c_str(), nullptr); }),
              "Lookup of identifier " + short_name + " in destructed object.\n");
    EXPECT_EQ(error_of([&] { find_identifier(long_name.c_str(), nullptr); }),
              "Lookup of long identifier in destructed object.\n");
    do_free_program(p);
}

TEST_F(ProgramLookup, LfunNamesGiveTheirNumbers) {
    // Both functions must give the same number for each name, and -1 for one that is no lfun. 0 is
    // a valid number, so a result must not be tested for truth.
    struct { const char *name; int number; } cases[] = {{"`+", LFUN_ADD}, {"__INIT", 0}, {"_random", 50}, {"plus", -1}};
    for (auto &c : cases) {
        vesk_string *s = shared(c.name);
        EXPECT_EQ(lfun_index_by_name(s), c.number) << c.name;
        EXPECT_EQ(lfun_of_name(s), c.number) << c.name;
        free_string(s);
    }
}

TEST_F(ProgramLookup, ProgramsListTheirVisibleConstantsLastFirst) {
    program *p = build_program([] {
        add_integer_constant("a", 1, 0);
        add_string_constant("b", "two", 0);
        add_integer_constant("c", 3, ID_PROTECTED);
        add_method("f", returns_one);
    });
    // The three arrays run in parallel, with b at 0 and a at 1. The protected constant c and the
    // method f appear in none of them.
    array *indices = program_indices(p);
    array *values = program_values(p);
    array *types = program_types(p);
    EXPECT_EQ(texts(indices), (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(values->size, 2);
    EXPECT_EQ(text_of(values->item[0].u.string), "two");
    EXPECT_EQ(values->item[1].u.integer, 1);
    ASSERT_EQ(types->size, 2);
    EXPECT_EQ(types->item[0].u.type, ID_FROM_INT(p, find_identifier("b", p))->type);
    EXPECT_EQ(types->item[1].u.type, ID_FROM_INT(p, find_identifier("a", p))->type);
    for (array *a : {indices, values, types}) do_free_array(a);
    do_free_program(p);
}

TEST_F(ProgramLookup, IndexingAProgramGivesItsConstants) {
    program *p = build_program([] { add_integer_constant("a", 7, 0); });
    svalue prog = {T_PROGRAM, 0, {.program = p}};
    svalue to;
    svalue a = string_value(shared("a")), missing = string_value(shared("missing")), seven = int_value(7);
    ASSERT_TRUE(program_index_no_free(&to, &prog, &a));
    EXPECT_EQ(to.type, T_INT);
    EXPECT_EQ(to.u.integer, 7);
    // A missing constant still counts as answered: the call returns true and gives an undefined
    // integer. False is kept for a value that is not a program, as with seven below, and an index
    // of the wrong type throws. Reusing the result slot loses nothing, since it held an integer.
    ASSERT_TRUE(program_index_no_free(&to, &prog, &missing));
    EXPECT_EQ(to.type, T_INT);
    EXPECT_EQ(to.subtype, UNDEFINED);
    EXPECT_EQ(error_of([&] { program_index_no_free(&to, &prog, &seven); }),
              "Can't index a program with a int (expected string)\n");
    EXPECT_FALSE(program_index_no_free(&to, &seven, &a));
    free_svalue(&a);
    free_svalue(&missing);
    do_free_program(p);
}

TEST_F(ProgramLookup, AFunctionValueNamingAClassIndexesTheClass) {
    int inner_ref = -1;
    program *outer = build_program([&] {
        inner_ref = begin_pass(nullptr, 1, "Inner");
        add_integer_constant("k", 5, 0);
        program *inner = finish_program_pass(FINISH_PROGRAM);
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->enclosing_program, Vesk_compiler->new_program);
        // Drops only the reference that finishing handed over. The constant in outer keeps the
        // class alive for the lookup below.
        do_free_program(inner);
    });
    ASSERT_GE(inner_ref, 0);
    object *o = fast_clone_object(outer);
    // The subtype is the reference number of the class constant in o's program. The value borrows
    // o without adding a reference, so it is not freed.
    svalue fn = {T_FUNCTION, uint16_t(inner_ref), {.object = o}};
    svalue k = string_value(shared("k")), to;
    ASSERT_TRUE(program_index_no_free(&to, &fn, &k));
    EXPECT_EQ(to.type, T_INT);
    EXPECT_EQ(to.u.integer, 5);
    free_svalue(&k);
    do_free_object(o);
    do_free_program(outer);
}
