// Program passes: the states they push and pop, nested classes, two passes
// over one program, failed passes, and what finishing does to a program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "threads/compiler_lock.h"
#include "program/lfuns.h"
#include "program/object_index.h"
#include "support/program_lookup_support.h"
#include "program/program_registration.h"

using ::testing::ExitedWithCode;

namespace {
// Follows programs from the opening of a pass to its end and checks the compiler state around
// them. begin_pass() pushes a state and takes the compiler lock one level deeper, and for a named
// class returns its constant's number in the enclosing program. finish_program_pass() undoes this
// and gives the program, or null if the pass failed. Passes nest, so the inner one is finished
// first. The argument to the finish decides whether a program waits for a second pass, is
// complete, or is complete as a decoded one.
class ProgramPasses : public LookupTest {};

void returns_zero(int args) {
    pop_n_elems(args);
    push_int(0);
}

constexpr char INT_T[] = "\x12";
} // namespace

TEST_F(ProgramPasses, AFinishedProgramIsFixedPackedAndCloneable) {
    compiler_state *outside = Vesk_compiler;
    // The two counters start differently: outside any pass the depth is -1 and the lock depth is
    // 0, so the first pass makes them 0 and 1.
    EXPECT_EQ(compilation_depth, -1);
    begin_pass();
    EXPECT_EQ(compilation_depth, 0);
    EXPECT_NE(Vesk_compiler, outside);
    EXPECT_EQ(Vesk_compiler->compiler_pass, 1);
    EXPECT_EQ(compiler_lock_depth, 1);
    program *p = Vesk_compiler->new_program;
    EXPECT_FALSE(p->flags & PROGRAM_VIRGIN);
    add_method("destroy", returns_zero);
    program *done = finish_program_pass(FINISH_PROGRAM);
    ASSERT_EQ(done, p);
    EXPECT_EQ(Vesk_compiler, outside);
    EXPECT_EQ(compilation_depth, -1);
    EXPECT_EQ(compiler_lock_depth, 0);
    constexpr uint16_t finished = PROGRAM_PASS_1_DONE | PROGRAM_FINISHED | PROGRAM_FIXED | PROGRAM_OPTIMIZED;
    // Comparing with the whole mask requires all four flags, where a plain truth test would pass
    // with one.
    EXPECT_EQ(p->flags & finished, finished);
    EXPECT_TRUE(p->flags & PROGRAM_LIVE_OBJ);
    EXPECT_EQ(p->lfuns[LFUN___INIT], -1);
    EXPECT_EQ(p->parent_info_offset, -1);
    EXPECT_EQ(p->refs, 1); // the state's reference went with it
    do_free_program(p);
}

TEST_F(ProgramPasses, ANamedClassIsAConstantOfTheEnclosingProgram) {
    begin_pass();
    program *outer = Vesk_compiler->new_program;
    // The number belongs to outer and is usable before inner is finished. It still names the class
    // once outer is finished too.
    int ref = begin_pass(nullptr, 1, "Inner");
    EXPECT_EQ(compilation_depth, 1);
    EXPECT_EQ(compiler_lock_depth, 2);
    program *inner = finish_program_pass(FINISH_PROGRAM);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->enclosing_program, outer);
    vesk_string *name = shared("Inner");
    EXPECT_EQ(find_identifier_in_compilation(name), ref);
    free_string(name);
    program *p = finish_program_pass(FINISH_PROGRAM);
    ASSERT_EQ(p, outer);
    svalue constant;
    ASSERT_TRUE(program_constant_value(&constant, p, ref, nullptr, -1));
    EXPECT_EQ(constant.type, T_PROGRAM);
    EXPECT_EQ(constant.u.program, inner);
    free_svalue(&constant);
    do_free_program(inner);
    do_free_program(p);
}

TEST_F(ProgramPasses, AVariableOfAProgramBetweenPassesIsNotCached) {
    begin_pass();
    ptrdiff_t at = low_add_storage(sizeof(INT_TYPE), alignof(INT_TYPE), 0);
    int count = quick_map_variable("count", 5, at, INT_T, 1, T_INT, 0);
    // Ending only the first pass leaves a program that can be cloned but is not finished.
    program *p = finish_program_pass(FINISH_PASS_1);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->flags & PROGRAM_PASS_1_DONE);
    EXPECT_FALSE(p->flags & PROGRAM_FINISHED);

    object *o = fast_clone_object(p);
    *reinterpret_cast<INT_TYPE *>(o->storage + at) = 7;
    svalue v;
    low_object_index_no_free(&v, o, count);
    // The storage holds 7, but a read gives 0 until the program is finished. The reference must
    // stay uncached here, so that the same object gives 7 after the second pass.
    EXPECT_EQ(v.u.integer, 0);
    EXPECT_EQ(PTR_FROM_INT(p, count)->run_time_type, REFERENCE_NOT_CACHED);

    begin_pass(p, 2);
    EXPECT_EQ(Vesk_compiler->compiler_pass, 2);
    // The second pass starts with room for exactly the references that exist.
    EXPECT_EQ(Vesk_compiler->capacities.identifier_references, p->num_identifier_references);
    program *done = finish_program_pass(FINISH_PROGRAM);
    ASSERT_EQ(done, p);
    low_object_index_no_free(&v, o, count);
    EXPECT_EQ(v.u.integer, 7);
    EXPECT_EQ(PTR_FROM_INT(p, count)->run_time_type, T_INT);
    do_free_object(o);
    // done and p are the same program. Each finish handed over one reference, so it is released
    // twice.
    do_free_program(done);
    do_free_program(p);
}

TEST_F(ProgramPasses, FailedPassesGiveNoProgram) {
    begin_pass();
    add_integer_constant("twice", 1, 0);
    add_integer_constant("twice", 2, 0);
    // Defining the constant twice makes the pass fail, and the lock must be released on this path
    // as well.
    EXPECT_EQ(finish_program_pass(FINISH_PROGRAM), nullptr);
    EXPECT_EQ(compiler_lock_depth, 0);
}

namespace {
// The program record and the bytes of each of its areas.
struct ProgramImage {
    std::string record;
    std::vector<std::string> areas;
    bool operator==(const ProgramImage &) const = default;
};

template <class T> std::string bytes_of(const T *area, size_t count) {
    return std::string(reinterpret_cast<const char *>(area), count * sizeof(T));
}

ProgramImage image_of(const program *p) {
    // The record is copied with its counts, area pointers and reference count, so a moved or
    // resized area or a leftover reference shows up as well as changed contents. Pointers are
    // compared as addresses, and what they lead to beyond these areas is not.
    return {bytes_of(p, 1),
            {bytes_of(p->program, p->num_program), bytes_of(p->relocations, p->num_relocations),
             bytes_of(p->linenumbers, p->num_linenumbers),
             bytes_of(p->identifier_index, p->num_identifier_index),
             bytes_of(p->variable_index, p->num_variable_index), bytes_of(p->strings, p->num_strings),
             bytes_of(p->constants, p->num_constants),
             bytes_of(p->identifier_references, p->num_identifier_references),
             bytes_of(p->inherits, p->num_inherits), bytes_of(p->identifiers, p->num_identifiers)}};
}
} // namespace

TEST_F(ProgramPasses, AFinishedProgramIsReportedDoneAndKeepsItsAreas) {
    program *p = build_program([] {
        add_integer_constant("kept", 1, 0);
        add_method("method", returns_zero);
    });
    ASSERT_NE(p, nullptr);
    const ProgramImage before = image_of(p);
    // Capturing starts before the pass is opened and ends after its finish, so the message must
    // appear exactly once over the whole pass.
    testing::internal::CaptureStderr();
    begin_pass(p, 2);
    // The refusal is counted as a parse error, and the finish below gives null although the
    // additions themselves are valid.
    EXPECT_EQ(Vesk_compiler->num_parse_error, 1);
    // What the pass adds goes into a program that its end discards.
    EXPECT_NE(Vesk_compiler->new_program, p);
    add_integer_constant("more", 1, 0);
    add_method("another", returns_zero);
    EXPECT_EQ(finish_program_pass(FINISH_PROGRAM), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pass2: Program already done\n");
    EXPECT_EQ(compiler_lock_depth, 0);
    EXPECT_TRUE(image_of(p) == before);
    EXPECT_GE(find_identifier("kept", p), 0);
    EXPECT_LT(find_identifier("more", p), 0);
    do_free_program(p);
}

TEST_F(ProgramPasses, ADecodedProgramKeepsItsInitialiser) {
    begin_pass();
    int init = add_method("__INIT", returns_zero, ID_PROTECTED);
    // Finished as decoded, the program keeps its __INIT in the lfun table. The ordinary finish of
    // plain leaves -1 there, although the same method is defined.
    program *p = finish_program_pass(FINISH_DECODED_PROGRAM);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lfuns[LFUN___INIT], init);
    do_free_program(p);

    program *plain = build_program([] { add_method("__INIT", returns_zero, ID_PROTECTED); });
    EXPECT_EQ(plain->lfuns[LFUN___INIT], -1);
    do_free_program(plain);
}

TEST_F(ProgramPasses, ASecondPassMustFindItsClassAgain) {
    auto lost = [] {
        begin_pass();
        // orphan is built inside the open pass but never becomes a constant named Missing there,
        // so the second pass cannot find its class. This ends the process, and running it in a
        // child keeps the open passes away from other tests.
        program *orphan = build_program([] {});
        begin_pass(orphan, 2, "Missing");
    };
    EXPECT_EXIT(lost(), ExitedWithCode(250), "Program constant disappeared in second pass.\n");
}

TEST_F(ProgramPasses, AClassThatUsesItsParentGetsRoomForIt) {
    begin_pass();
    int ref = begin_pass(nullptr, 1, "Child");
    Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT;
    program *child = finish_program_pass(FINISH_PROGRAM);
    program *outer = finish_program_pass(FINISH_PROGRAM);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(outer, nullptr);
    ASSERT_GE(child->parent_info_offset, 0);
    // The whole parent_info has to fit within the object's storage, not just its start. A class
    // that does not use its parent has an offset of -1.
    EXPECT_LE(child->parent_info_offset + ptrdiff_t(sizeof(parent_info)), child->storage_size);

    object *parent = fast_clone_object(outer);
    object *o = parent_clone_object(child, parent, ref, 0);
    const parent_info *info = reinterpret_cast<const parent_info *>(o->storage + child->parent_info_offset);
    EXPECT_EQ(info->parent, parent);
    EXPECT_EQ(info->parent_identifier, ref);
    // One reference is the test's own and the other is held by the child object.
    EXPECT_EQ(parent->refs, 2);
    do_free_object(o);
    // The parent's count is checked only after pending destructions have run, because the child's
    // reference to it must be gone by then.
    destruct_objects_to_destruct();
    EXPECT_EQ(parent->refs, 1);
    do_free_object(parent);
    do_free_program(child);
    do_free_program(outer);
}
