// Calls of functions of enclosing objects: apply_external from a frame of a
// nested object walks out to the object it was cloned in.
#include <gtest/gtest.h>

#include "program/external_context.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"

namespace {

// Calls a function of an outer object from a frame that belongs to an object nested in it. SetUp
// compiles a program inside another, the tests clone both and link the nested object to the outer
// one, and from_frame_of issues the call with a depth and a function reference. The native notes
// here which object it ran in, so a test can tell that the call reached the outer object and not
// the nested one.
object *called_in = nullptr;
void outer_answer(int args) {
    called_in = Vesk_interpreter_pointer->frame_pointer->current_object;
    pop_n_elems(args);
    push_int(7);
}

class ExternalApply : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // Suite set-up can run more than once in a process, for example when tests are repeated;
        // the program support is started only the first time.
        static bool started = false;
        if (started) return;
        started = true;
        init_program_support();
    }
    program *outer = nullptr, *inner = nullptr;
    int inner_ref = -1, answer = -1;
    void SetUp() override {
        // The two compilations nest: inner is started while outer is still open, and
        // debug_end_class closes it as a constant of outer. The number it returns is later used to
        // fetch the program and to link a clone to its parent.
        debug_start_new_program(__LINE__, "outer.cpp");
        vesk_add_function2("pad", outer_answer, "function(:int)", 0, 0); // answer is not reference 0
        answer = vesk_add_function2("answer", outer_answer, "function(:int)", 0, 0);
        debug_start_new_program(__LINE__, "inner.cpp");
        // Has to come before debug_end_class, after which new_program is outer again.
        Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT;
        inner_ref = debug_end_class("inner", 5, 0);
        outer = debug_end_program();
        svalue c;
        ASSERT_TRUE(program_constant_value(&c, outer, inner_ref, nullptr, 0));
        // The fixture keeps the reference obtained with the constant, and TearDown gives it back.
        inner = c.u.program;
    }
    void TearDown() override {
        do_free_program(inner);
        do_free_program(outer);
        ClassTest::TearDown();
    }
    // Runs apply_external from a native frame of o.
    static void from_frame_of(object *o, int depth, int ref) {
        vesk_frame *f = push_native_frame(o, o->prog ? o->prog : nullptr);
        // A destructed object has no program and therefore no inherit to use as context.
        f->context = o->prog ? &o->prog->inherits[0] : nullptr;
        onerror_entry pop;
        // If the call throws, the handler pops the frame. On a normal return the handler is
        // removed first and the frame popped by hand, so it is popped once either way.
        set_onerror(&pop, [](void *) { pop_vesk_frame(); }, nullptr);
        apply_external(depth, ref, 0);
        unset_onerror(&pop);
        pop_vesk_frame();
    }
};

TEST_F(ExternalApply, AFunctionOfTheOuterObjectIsCalledInIt) {
    object *o = fast_clone_object(outer);
    object *nested = parent_clone_object(inner, o, inner_ref, 0);
    // Depth 1 goes one level out from nested, which is o.
    from_frame_of(nested, 1, answer);
    EXPECT_EQ(called_in, o);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 7);
    pop_stack();
    from_frame_of(o, 0, answer); // no levels: the object itself
    EXPECT_EQ(called_in, o);
    pop_stack();
    do_free_object(nested);
    do_free_object(o);
}

TEST_F(ExternalApply, ADestructedObjectHasNoParentToCall) {
    object *o = fast_clone_object(outer);
    object *nested = parent_clone_object(inner, o, inner_ref, 0);
    // The test's reference keeps the record itself in existence, so a frame can still be pushed
    // for it and the error comes from apply_external.
    destruct_object(nested, DESTRUCT_EXPLICIT);
    EXPECT_TRUE(throws([&] { from_frame_of(nested, 1, answer); }));
    EXPECT_EQ(text_of(thrown_part(0)->u.string), "Apply on parent of destructed object.\n");
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
    do_free_object(nested);
    do_free_object(o);
}
} // namespace
