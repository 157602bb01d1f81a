// The program record: ids, area growth and limits, relocation of the code
// area, packing and release.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compiler/compiler_messages.h"
#include "support/interpreter_support.h"
#include "base/mexec.h"
#include "program/program.h"

namespace {

class ProgramTest : public InterpreterTest {
protected:
    compiler_state c;
    program *p = nullptr;

    void SetUp() override {
        p = allocate_program_record();
        // Makes c the current compilation, which is why the entry functions used below need no
        // compiler argument. It also takes a second reference to p.
        start_program_areas(&c, p);
    }
    void TearDown() override {
        // Some tests end the areas themselves; the comparison keeps them from being ended twice. p
        // may be null by then, which do_free_program accepts.
        if (Vesk_compiler == &c) end_program_areas(&c);
        do_free_program(p);
        InterpreterTest::TearDown();
    }
};

// The first id is 65537, one above 2 to the 16th. The second record gets 65538 although the first
// is already freed, so releasing a program does not give its id back.
TEST(ProgramIds, FirstProgramGetsTheFirstAllocatedIdAndIdsAreNotReused) {
    program *a = allocate_program_record();
    EXPECT_EQ(a->id, 65537);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(a->flags, PROGRAM_VIRGIN);
    EXPECT_EQ(program_list, a);
    do_free_program(a);
    program *b = allocate_program_record();
    EXPECT_EQ(b->id, 65538);
    do_free_program(b);
    EXPECT_EQ(program_list, nullptr);
    do_free_program(nullptr);
}

TEST_F(ProgramTest, PassOneStartsWithInheritZeroOnTheProgramItself) {
    EXPECT_FALSE(p->flags & PROGRAM_VIRGIN);
    ASSERT_EQ(p->num_inherits, 1);
    // Inherit zero is the program's own entry and points back at p. It must not count as a
    // reference, or the program would keep itself alive; the count of 2 below leaves no room for
    // it.
    EXPECT_EQ(p->inherits[0].prog, p);
    EXPECT_EQ(p->inherits[0].parent_identifier, -1);
    EXPECT_EQ(p->inherits[0].parent_offset, INHERIT_NO_PARENT);
    EXPECT_EQ(p->refs, 2); // the caller and the compilation
}

TEST_F(ProgramTest, SixteenBitAreaStopsAtItsLimitWithTheAreaMessage) {
    // The zeroed identifier has no name, so filling the area with copies of it leaves no string
    // references to account for.
    identifier id = {};
    for (uint32_t i = 0; i < AREA_LIMIT_16; i++) add_identifier_entry(&id);
    EXPECT_EQ(p->num_identifiers, AREA_LIMIT_16);
    EXPECT_EQ(c.num_parse_error, 0);
    testing::internal::CaptureStderr();
    // The entry that reaches the limit is still accepted without an error. One more is dropped:
    // the count stays, one message appears and the compilation counts one parse error.
    add_identifier_entry(&id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many identifiers.\n");
    EXPECT_EQ(p->num_identifiers, AREA_LIMIT_16);
    EXPECT_EQ(c.num_parse_error, 1);
}

TEST_F(ProgramTest, DroppedStringAtTheLimitIsReleased) {
    vesk_string *s = make_shared_string("file.c");
    for (uint32_t i = 0; i < AREA_LIMIT_16; i++) add_string_entry(add_ref(s));
    // Read once the area is full. The next add_ref raises the count by one, and since
    // add_string_entry takes over the reference it is given, it must release it on failure to
    // bring the count back here.
    int32_t refs = s->refs;
    testing::internal::CaptureStderr();
    add_string_entry(add_ref(s));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many strings.\n");
    EXPECT_EQ(s->refs, refs);
    free_string(s);
}

// A displacement counts from the end of its own word, so it must shrink by as much as the area
// moves up. With the base at 1000, the word at 1 and the target at 5000 it holds 3995; after a
// move to 2000 it must hold 2995, since 2005 + 2995 is again 5000.
TEST_F(ProgramTest, MovingTheCodeAreaKeepsRelocatedDisplacementsOnTarget) {
    append_program_byte(&c, 0x90);
    uint8_t *old_base = p->program;
    uint32_t at = p->num_program;
    // A displacement relative to the end of the word, aimed at a fixed address.
    uintptr_t target = reinterpret_cast<uintptr_t>(&program_list);
    // Both this value and the later comparison are cut to 32 bits, so the check holds however far
    // apart the code and the target lie.
    append_relocated_word(uint32_t(target - reinterpret_cast<uintptr_t>(old_base + at + 4)));
    ASSERT_EQ(p->num_relocations, 1u);
    EXPECT_EQ(p->relocations[0], at);
    // Another block right behind it keeps the area from growing in place.
    void *blocker = mexec_alloc(64);
    while (p->program == old_base) add_program_byte(0xcc);
    // Copied bytewise because the word follows a single byte and so need not be aligned.
    uint32_t word;
    memcpy(&word, p->program + at, 4);
    EXPECT_EQ(uint32_t(reinterpret_cast<uintptr_t>(p->program + at + 4) + word), uint32_t(target));
    EXPECT_EQ(p->program[0], 0x90);
    mexec_free(blocker);
}

TEST_F(ProgramTest, EmitIntBytesIsLowestFirst) {
    // Static, so that the lambda can reach it without a capture; cleared because it outlives a
    // repeated run.
    static std::string seen;
    seen.clear();
    emit_int_bytes(0x11223344u, [](uint8_t b) { seen.push_back(char(b)); });
    EXPECT_EQ(seen, std::string("\x44\x33\x22\x11", 4));
}

TEST_F(ProgramTest, PackingMovesTheAreasIntoOneBlockKeepingTheirContents) {
    for (int i = 0; i < 70; i++) add_linenumber_byte(uint8_t(i));
    add_identifier_index_entry(7);
    add_variable_index_entry(9);
    add_string_entry(make_shared_string("x.c"));
    svalue v = int_value(42);
    add_constant_entry(&v, -1);
    identifier id = {};
    id.name = make_shared_string("name");
    add_identifier_entry(&id);
    // The areas have to be closed before they are packed. This also ends the compilation, so
    // TearDown skips that step.
    end_program_areas(&c);
    pack_program_areas(p);
    EXPECT_TRUE(p->flags & PROGRAM_OPTIMIZED);
    EXPECT_GT(p->packed_size, int32_t(sizeof(program)));
    EXPECT_EQ(p->linenumbers[69], 69);
    EXPECT_EQ(p->identifier_index[0], 7);
    EXPECT_EQ(p->variable_index[0], 9);
    EXPECT_EQ(text_of(p->strings[0]), "x.c");
    EXPECT_EQ(p->constants[0].sval.u.integer, 42);
    EXPECT_EQ(text_of(p->identifiers[0].name), "name");
    EXPECT_EQ(p->inherits[0].prog, p);
    // One block: every area lies inside it, in order.
    char *start = reinterpret_cast<char *>(p->relocations);
    // packed_size covers the program record as well as the block, so the record's size is taken
    // off to find where the block ends.
    char *end = start + p->packed_size - sizeof(program);
    EXPECT_LT(reinterpret_cast<char *>(p->identifiers), end);
    EXPECT_GE(reinterpret_cast<char *>(p->strings), start);
    size_t num = 0, bytes = 0;
    count_memory_in_programs(&num, &bytes);
    EXPECT_EQ(num, 1u);
    // Packing twice changes nothing.
    identifier *ids = p->identifiers;
    pack_program_areas(p);
    EXPECT_EQ(p->identifiers, ids);
}

TEST_F(ProgramTest, ReleaseDropsInheritedProgramsButNeverInheritZero) {
    program *base = allocate_program_record();
    inherit inh = {};
    inh.inherit_level = 1;
    inh.prog = base;
    inh.name = make_shared_string("base");
    // This reference belongs to the inherit entry, the first one to the test. Releasing p must
    // drop exactly one of them, so the count goes 2, then 1. The name is counted in the same way.
    base->refs++;
    add_inherit_entry(&inh);
    vesk_string *name = inh.name;
    name->refs++;
    // Gives up the compilation's reference, leaving the caller's as the last one, so that the
    // do_free_program below really releases the record and not just a count.
    end_program_areas(&c);
    EXPECT_EQ(base->refs, 2);
    do_free_program(p);
    // Keeps TearDown from freeing the record a second time.
    p = nullptr;
    EXPECT_EQ(base->refs, 1);
    EXPECT_EQ(name->refs, 1);
    free_string(name);
    EXPECT_EQ(program_list, base);
    do_free_program(base);
}

} // namespace
