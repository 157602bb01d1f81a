// The instructions that reach the object a class was cloned in, run as
// generated code in a frame of the nested object: its variables, an lvalue
// pair for one, the object itself, and the refusal of a destructed parent
// and of an identifier the parent's program does not have.
#include <gtest/gtest.h>

#include "program/object.h"
#include "program/object_index.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/lvalue.h"
#include "support/code_support.h"

namespace {
class ExternalInstructions : public CodeTest {
protected:
    // outer has the variable v and the class inner, which uses its parent.
    static inline program *outer = nullptr, *inner = nullptr;
    static inline int inner_ref = -1, v = -1;

    static void SetUpTestSuite() {
        CodeTest::SetUpTestSuite();
        init_literal_types();
        init_program_support();
        debug_start_new_program(__LINE__, "outer.cpp");
        v = simple_add_variable("v", "mixed", 0);
        debug_start_new_program(__LINE__, "inner.cpp");
        Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT;
        inner_ref = debug_end_class("inner", 5, 0);
        outer = debug_end_program();
        svalue c;
        program_constant_value(&c, outer, inner_ref, nullptr, 0);
        inner = c.u.program;
    }
    static void TearDownTestSuite() {
        do_free_program(inner);
        do_free_program(outer);
    }

    object *parent = nullptr, *nested = nullptr;
    void SetUp() override {
        CodeTest::SetUp();
        parent = fast_clone_object(outer);
        nested = parent_clone_object(inner, parent, inner_ref, 0);
        svalue five = int_value(5);
        object_low_set_index(parent, v, &five);
    }
    void TearDown() override {
        do_free_object(nested);
        do_free_object(parent);
        CodeTest::TearDown();
    }

    // A frame of a function of the nested object.
    void enter_nested_frame() {
        enter_frame();
        nested->refs++;
        frame->current_object = nested;
        frame->context = &inner->inherits[0];
        frame->fun = 0;
    }
};

TEST_F(ExternalInstructions, ReadTheParentsVariablesAndTheParentItself) {
    enter_nested_frame();
    run({{F_EXTERNAL, {v, 1}}, {F_MARK_AND_EXTERNAL, {-1, 1}}, {F_THIS, {1, -1}}, {F_THIS, {0, -1}},
         {F_THIS, {1, 0}}});
    svalue *s = frame->expendible;
    ASSERT_EQ(values_above_base(), 5);
    EXPECT_EQ(s[0].type, T_INT);
    EXPECT_EQ(s[0].u.integer, 5);
    EXPECT_EQ(marks(), 1);
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer[-1], &s[1]);
    for (int i : {1, 2, 4}) {
        EXPECT_EQ(s[i].type, T_OBJECT);
        EXPECT_EQ(s[i].u.object, parent);
        EXPECT_EQ(s[i].subtype, 0);
    }
    EXPECT_EQ(s[3].u.object, nested);
    Vesk_interpreter_pointer->mark_stack_pointer--;
}

TEST_F(ExternalInstructions, TheLvalueOfAParentVariableAssignsIt) {
    enter_nested_frame();
    run({{F_EXTERNAL_LVALUE, {v, 1}}, {F_NUMBER, {9}}, {F_ASSIGN_AND_POP, {}}});
    EXPECT_EQ(values_above_base(), 0);
    svalue got;
    low_object_index_no_free(&got, parent, v);
    EXPECT_EQ(got.type, T_INT);
    EXPECT_EQ(got.u.integer, 9);
}

TEST_F(ExternalInstructions, ADestructedParentIsRefused) {
    destruct_object(parent, DESTRUCT_EXPLICIT);
    enter_nested_frame();
    // Made outside the throwing calls, which skip destructors.
    const std::vector<emitted_instruction> lvalue = {{F_EXTERNAL_LVALUE, {v, 1}}}, two_out = {{F_THIS, {2, -1}}};
    EXPECT_EQ(error_of([&] { run(lvalue); }),
              "Cannot access variable in destructed parent object.\n");
    EXPECT_EQ(values_above_base(), 0);
    EXPECT_EQ(error_of([&] { run(two_out); }), "Attempting to access parent of destructed object.\n");
    // "this" of a destructed parent is the object, with no inherit view.
    run({{F_THIS, {1, 0}}});
    EXPECT_EQ(Vesk_sp()[-1].u.object, parent);
    EXPECT_EQ(Vesk_sp()[-1].subtype, 0);
}
TEST_F(ExternalInstructions, AnIdentifierPastTheParentsReferencesIsRefused) {
    enter_nested_frame();
    int32_t past = outer->num_identifier_references;
    const std::vector<emitted_instruction> read = {{F_EXTERNAL, {past, 1}}}, lvalue = {{F_EXTERNAL_LVALUE, {past, 1}}};
    EXPECT_EQ(error_of([&] { run(read); }), "Bad external identifier.\n");
    EXPECT_EQ(error_of([&] { run(lvalue); }), "Bad external identifier.\n");
    EXPECT_EQ(values_above_base(), 0);
}
} // namespace
