// The collector's routines for programs: cycles through constants, programs
// whose areas are not valid, visits and the list check.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/class_support.h"
#include "support/gc_test_support.h"
#include "gc/gc_visit.h"
#include "program/program_registration.h"
#include "types/vesk_types.h"

using ::testing::ExitedWithCode;

namespace {
// A class with one constant, 0 until a test puts something there.
program *make_class_with_constant() {
    // A program stays in the making from this call to debug_end_program(), so the constant has to
    // be added between the two.
    debug_start_new_program(__LINE__, "constant.cpp");
    add_integer_constant("instance", 0, 0);
    program *p = debug_end_program();
    EXPECT_NE(p, nullptr);
    return p;
}

// A plain assignment through this pointer hands the caller's own reference to the program. Nothing
// needs freeing first, since the integer 0 it replaces holds no reference.
svalue *constant_of(program *p) {
    EXPECT_EQ(p->num_constants, 1);
    return &p->constants[0].sval;
}

// Each test must leave as many listed things as it found. Comparing with a baseline instead of
// zero ignores whatever existed before the test.
class ProgramCollection : public ClassTest {
  protected:
    void SetUp() override { things_before = listed_things(); }
    void TearDown() override {
        EXPECT_EQ(listed_things(), things_before);
        ClassTest::TearDown();
    }
    size_t things_before = 0;
};
} // namespace

TEST_F(ProgramCollection, ClassWhoseConstantHoldsAnInstanceIsFreed) {
    program *p = make_class_with_constant();
    object *o = fast_clone_object(p);
    *constant_of(p) = {T_OBJECT, 0, {.object = o}}; // takes the clone's reference
    EXPECT_EQ(collect(), 0u); // held from outside
    // The clone still holds a reference to its program, so p outlives this call. What remains is a
    // closed ring, program to constant to object to program, and the run counts both members: 2.
    do_free_program(p);
    EXPECT_EQ(collect(), 2u);
}

TEST_F(ProgramCollection, ConstantsKeepWhatTheyHoldAlive) {
    program *p = make_class_with_constant();
    array *a = allocate_array(1);
    store(&a->item[0], array_value(a));
    *constant_of(p) = array_value(a);
    EXPECT_EQ(collect(), 0u);
    // One reference is the array's own element, the other is the one from allocate_array() that
    // the constant took over. Freeing the program drops the second, and only the self reference is
    // left.
    EXPECT_EQ(a->refs, 2);
    do_free_program(p);
    EXPECT_EQ(collect(), 1u); // the array; the program went with its last reference
}

TEST_F(ProgramCollection, ProgramBeingDecodedIsNotWalked) {
    program *p = make_class_with_constant();
    object *o = fast_clone_object(p);
    *constant_of(p) = {T_OBJECT, 0, {.object = o}};
    do_free_program(p);
    p->flags |= PROGRAM_AVOID_CHECK;
    // Neither the program nor its objects are walked: the cycle is not seen.
    EXPECT_EQ(collect(), 0u);
    // The one reference left on each side is the other's: the object's on its program and the
    // constant's on the object.
    EXPECT_EQ(p->refs, 1);
    EXPECT_EQ(o->refs, 1);
    // With the flag gone the same ring is walked, which shows that the flag alone held it back.
    p->flags &= uint16_t(~PROGRAM_AVOID_CHECK);
    EXPECT_EQ(collect(), 2u);
}

namespace {
std::vector<std::string> visits;
void note_enter(void *, int kind, void *) {
    visits.push_back("enter " + std::to_string(kind));
}
void note_leave(void *, int kind, void *) {
    visits.push_back("leave " + std::to_string(kind));
}
// The hook receives the target's visit function, from which the kind is recovered. It never calls
// that function, so the log stays one level deep.
void note_ref(void *, int ref_type, visit_thing_fn *fn, void *) {
    visits.push_back("ref " + std::to_string(type_from_visit_fn(fn)) + "/" + std::to_string(ref_type));
}
} // namespace

TEST_F(ProgramCollection, VisitReportsConstantsInheritsAndTheEnclosingProgram) {
    visit_enter = note_enter;
    visit_ref = note_ref;
    visit_leave = note_leave;
    program *p = make_class_with_constant();
    program *outer = make_class_with_constant();
    array *a = allocate_array(0);
    *constant_of(p) = array_value(a);
    p->enclosing_program = outer; // takes the reference
    struct Case {
        int action;
        uint16_t flags;
        std::vector<std::string> expected;
        size_t bytes;
    };
    // Kind 13 is a program and 8 the array in the constant, so "ref 13/2" is the enclosing
    // program, with reference type 2. The last row shows that the avoid flag suppresses the
    // references but not enter and leave.
    const Case cases[] = {
        {VISIT_COMPLEX_ONLY, 0, {"enter 13", "ref 8/0", "ref 13/2", "leave 13"}, 0},
        {VISIT_COUNT_BYTES | VISIT_NO_REFS, 0, {"enter 13", "leave 13"}, size_t(p->packed_size)},
        {VISIT_COMPLEX_ONLY, PROGRAM_AVOID_CHECK, {"enter 13", "leave 13"}, 0},
    };
    // A size of zero would make the byte counting row pass even if nothing were counted.
    EXPECT_GT(p->packed_size, 0);
    for (const Case &c : cases) {
        visits.clear();
        mc_counted_bytes = 0;
        p->flags |= c.flags;
        visit_program(p, c.action, nullptr);
        // The flag is taken off again before the next row and before the program is freed.
        p->flags &= uint16_t(~c.flags);
        EXPECT_EQ(visits, c.expected);
        EXPECT_EQ(mc_counted_bytes, c.bytes);
    }
    // This also releases the array and the outer program, whose references p took over; TearDown
    // would notice either one left behind.
    do_free_program(p);
}

namespace {
// A memory count over a program that follows its references into strings
// and types, each thing once, as the memory counter does.
struct CountWalk {
    // Things already followed. A string or type reached by several references is visited, and its
    // bytes added, just once.
    std::set<void *> seen;
    std::set<void *> strings, types;
};
void count_enter(void *thing, int kind, void *extra) {
    CountWalk *w = static_cast<CountWalk *>(extra);
    if (kind == T_STRING) w->strings.insert(thing);
    if (kind == T_TYPE) w->types.insert(thing);
}
void count_leave(void *, int, void *) {}
void count_ref(void *thing, int, visit_thing_fn *fn, void *extra) {
    CountWalk *w = static_cast<CountWalk *>(extra);
    int kind = type_from_visit_fn(fn);
    // Other kinds are not followed, so the walk never enters another program or an object and
    // their bytes stay out of the sum.
    if ((kind == T_STRING || kind == T_TYPE) && w->seen.insert(thing).second)
        fn(thing, VISIT_COUNT_BYTES, extra);
}
} // namespace

TEST_F(ProgramCollection, VisitCountsTheProgramsStrings) {
    visit_enter = count_enter;
    visit_ref = count_ref;
    visit_leave = count_leave;
    debug_start_new_program(__LINE__, "strings.cpp");
    add_integer_constant("first", 1, 0);
    add_integer_constant("second", 2, 0);
    add_string_entry(make_shared_string("a string of the program's strings area"));
    program *p = debug_end_program();
    ASSERT_NE(p, nullptr);
    // A set of pointers, because a string used both as a name and as an entry must count once, as
    // in the walk.
    std::set<void *> names;
    for (uint16_t i = 0; i < p->num_identifiers; i++) names.insert(p->identifiers[i].name);
    for (uint16_t i = 0; i < p->num_inherits; i++)
        if (p->inherits[i].name) names.insert(p->inherits[i].name);
    for (uint16_t i = 0; i < p->num_strings; i++) names.insert(p->strings[i]);
    // At least the two constant names and the added string entry.
    ASSERT_GE(names.size(), 3u);
    size_t string_bytes = 0;
    for (void *s : names) string_bytes += string_memory_size(static_cast<vesk_string *>(s));

    CountWalk walk;
    mc_counted_bytes = 0;
    visit_program(p, VISIT_COUNT_BYTES, &walk);
    EXPECT_EQ(walk.strings, names);
    EXPECT_FALSE(walk.types.empty());
    // The visit to the program adds its packed size; the strings and types add theirs when
    // count_ref() follows them.
    EXPECT_EQ(mc_counted_bytes,
              size_t(p->packed_size) + string_bytes + walk.types.size() * sizeof(vesk_type));
    do_free_program(p);
}

namespace {
// The list head is pointed at records on the stack, which is tolerable only because the death test
// runs this in a child process. If the list check did not exit, the function would return and the
// test would fail.
void touch_broken_program_list() {
    program a{}, b{};
    a.next = &b;
    b.prev = nullptr; // not a
    program_list = &a;
    init_gc_markers(4);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    gc_touch_all_programs();
}
} // namespace

TEST(ProgramCollectionDeathTest, BrokenListIsFatal) {
    EXPECT_EXIT(touch_broken_program_list(), ExitedWithCode(250), "Error in program link list.\n");
}
