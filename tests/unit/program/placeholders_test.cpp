// Trampolines: the call operator of one whose frame's object is destructed
// counts as destructed, and its `! says so; a description shows the bound
// function; the collector sees what the frame holds.
#include <gtest/gtest.h>

#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "support/class_support.h"
#include "support/gc_test_support.h"
#include "support/text_support.h"
#include "values/array.h"
#include "values/describe_svalue.h"

namespace {
class Trampolines : public ClassTest {
  protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_program_support();
        init_builtin_constants();
        init_placeholder_classes();
    }
    static void TearDownTestSuite() { exit_placeholder_classes(); }
};

void bound_function(int args) { pop_n_elems(args); }

// A trampoline bound to bound_function in a frame of a clone of a class
// that has only that function.
struct bound_trampoline {
    program *owner_program;
    object *owner, *trampoline;

    bound_trampoline() {
        debug_start_new_program(__LINE__, "owner.cpp");
        quick_add_function("bound_function", 14, bound_function, "\x04\x11\xfb\xfb", 4, 0, 0);
        owner_program = debug_end_program();
        owner = fast_clone_object(owner_program);
        trampoline = fast_clone_object(vesk_trampoline_program);
        vesk_frame *f = alloc_vesk_frame();
        f->current_object = owner;
        owner->refs++;
        f->current_program = owner_program;
        owner_program->refs++;
        auto *storage = static_cast<trampoline_storage *>(get_storage(trampoline, vesk_trampoline_program));
        storage->frame = f;
        storage->func = find_identifier("bound_function", owner_program);
    }
    ~bound_trampoline() {
        do_free_object(trampoline);
        do_free_object(owner);
        do_free_program(owner_program);
    }
    svalue method(const char *name) const {
        return {T_FUNCTION, uint16_t(find_identifier(name, vesk_trampoline_program)), {.object = trampoline}};
    }
    INT_TYPE not_result() const {
        svalue call = method("`!");
        apply_svalue(&call, 0);
        INT_TYPE result = Vesk_sp()[-1].u.integer;
        pop_stack();
        return result;
    }
};
} // namespace

TEST_F(Trampolines, TheCallOfATrampolineWhoseObjectIsDestructedIsDestructed) {
    bound_trampoline t;
    svalue call = t.method("`()"), not_method = t.method("`!");
    EXPECT_FALSE(svalue_refers_to_destructed(&call));
    EXPECT_EQ(t.not_result(), 0);

    destruct_object(t.owner, DESTRUCT_EXPLICIT);
    EXPECT_TRUE(svalue_refers_to_destructed(&call));
    EXPECT_FALSE(svalue_refers_to_destructed(&not_method)); // only the call operator
    EXPECT_EQ(t.not_result(), 1);

    // A container stores it as the destructed zero.
    array *a = allocate_array(1);
    svalue zero = {T_INT, 0, {.integer = 0}};
    t.trampoline->refs++; // the store takes this reference
    simple_set_index(a, &zero, &call);
    EXPECT_EQ(a->item[0].type, T_INT);
    EXPECT_EQ(a->item[0].subtype, SUBTYPE_DESTRUCTED);
    free_array(a);
}

TEST_F(Trampolines, ATrampolineIsDescribedAsTheFunctionItBinds) {
    bound_trampoline t;
    svalue call = t.method("`()");
    EXPECT_EQ(described(&call), "bound_function");
    destruct_object(t.owner, DESTRUCT_EXPLICIT);
    EXPECT_EQ(described(&call), "function");
}

namespace {
struct holder_storage {
    svalue link;
};

// An object whose only references are a trampoline's frame and a cycle
// through the trampoline: kept while the trampoline is referenced from
// outside, freed with it after.
TEST_F(Trampolines, ACycleThroughATrampolinesFrameIsCollected) {
    debug_start_new_program(__LINE__, "holder.cpp");
    ptrdiff_t at = low_add_storage(sizeof(holder_storage), alignof(holder_storage), 0);
    quick_map_variable("link", 4, at, "\xfb", 1, VESK_T_MIXED, 0);
    program *holder = debug_end_program();
    object *o = fast_clone_object(holder);
    object *trampoline = fast_clone_object(vesk_trampoline_program);
    vesk_frame *f = alloc_vesk_frame();
    f->current_object = o;
    o->refs++;
    f->current_program = holder;
    holder->refs++;
    static_cast<trampoline_storage *>(get_storage(trampoline, vesk_trampoline_program))->frame = f;
    reinterpret_cast<holder_storage *>(o->storage + at)->link = {T_OBJECT, 0, {.object = trampoline}};
    do_free_object(o); // the frame and the trampoline's cycle hold it now
    trampoline->refs++; // from outside: what the frame holds stays
    EXPECT_EQ(collect(), 0u);
    EXPECT_NE(o->prog, nullptr);
    do_free_object(trampoline);
    size_t before = listed_objects();
    EXPECT_EQ(collect(), 2u);
    EXPECT_EQ(listed_objects(), before - 2);
    do_free_program(holder);
}
} // namespace
