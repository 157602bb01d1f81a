// Inheritance chains built by registration: overriding, local references,
// variants, nested classes reaching their outer objects, and storage found
// through inherits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program/external_context.h"
#include "program/object_index.h"
#include "program/placeholders.h"
#include "program/program_ids.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_relations.h"
#include "program/storage_access.h"
#include "support/class_support.h"
#include "strings/stralloc.h"

namespace {

// Builds programs through registration calls and checks what running code sees through their
// inherits: which definition a call reaches, where each inherited part has its storage, how
// variants are chosen and how a nested object reaches its outer one. The answer functions push
// different integers, so a result tells which kind of definition ran. call() looks a name up in
// the object's own program, applies it and pops the result, while index() reads a variable by
// name. Programs are opened and closed in stack order, and objects are released before the
// programs they were cloned from.
void answer_one(int args) { pop_n_elems(args); push_int(1); }
void answer_two(int args) { pop_n_elems(args); push_int(2); }
void answer_int(int args) { pop_n_elems(args); push_int(10); }
void answer_string(int args) { pop_n_elems(args); push_int(20); }

constexpr char ANSWER[] = "function(:int)";

class InheritTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // NestedClassTest inherits this function and gtest runs it for that suite as well, so the
        // guard keeps init_program_support() to one call per process.
        static bool started = false;
        if (started) return;
        started = true;
        init_program_support();
    }
    static vesk_string *name(const char *text) {
        static std::vector<vesk_string *> kept;
        kept.push_back(make_shared_string(text));
        return kept.back();
    }
    // Calls the named function of o with the values pushed by push; its
    // integer result.
    template <class Push> static INT_TYPE call(object *o, const char *fn, int args, Push push) {
        int ref = find_identifier(fn, o->prog);
        EXPECT_GE(ref, 0) << fn;
        push();
        mega_apply(APPLY_LOW, args, o, ref);
        // The stack pointer stands one past the top, so the result is at -1. It is copied out
        // before the pop, which leaves the stack as it was before the arguments were pushed.
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
        INT_TYPE result = Vesk_sp()[-1].u.integer;
        pop_stack();
        return result;
    }
    static INT_TYPE call(object *o, const char *fn) {
        return call(o, fn, 0, [] {});
    }
    static svalue index(object *o, const char *var) {
        svalue key = {T_STRING, 0, {.string = name(var)}};
        svalue result;
        object_index_no_free2(&result, o, 0, &key);
        return result;
    }
    // The caller owns the returned program and releases it with do_free_program().
    static program *base_program() {
        debug_start_new_program(__LINE__, "base.cpp");
        simple_add_variable("x", "int", 0);
        vesk_add_function2("f", answer_one, ANSWER, 0, 0);
        vesk_add_function2("g", answer_one, ANSWER, 0, 0);
        return debug_end_program();
    }
};

TEST_F(InheritTest, OverridesReachCallsThroughTheWholeChainWhileLocalReferencesStay) {
    program *base = base_program();
    ASSERT_NE(base, nullptr);

    debug_start_new_program(__LINE__, "middle.cpp");
    low_inherit(base, nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    program *middle_building = Vesk_compiler->new_program;
    int inherited_g = find_identifier_in_compilation(name("g"));
    // Taken before middle defines its own g, this is a second reference to base's g that the later
    // definition does not redirect. Asking for a local reference to one that is already local
    // gives the same number back.
    int local_g = make_local_reference(inherited_g);
    EXPECT_NE(local_g, inherited_g);
    EXPECT_EQ(make_local_reference(local_g), local_g);
    vesk_add_function2("f", answer_two, ANSWER, 0, 0);
    vesk_add_function2("g", answer_two, ANSWER, 0, 0);
    // The inherited reference to f now names the new definition.
    int f_in_base_part = really_low_reference_inherited_identifier(nullptr, 1, find_identifier("f", base));
    EXPECT_GE(f_in_base_part, 0);
    program *middle = debug_end_program();
    ASSERT_EQ(middle, middle_building);

    debug_start_new_program(__LINE__, "top.cpp");
    low_inherit(middle, nullptr, -1, INHERIT_NO_PARENT, 0, name("middle"));
    program *top = debug_end_program();
    ASSERT_NE(top, nullptr);
    // Entry 0 is top itself, entry 1 is middle, and entry 2 is the base that came along with
    // middle. Base was inherited without a name, so entry 2 has none.
    EXPECT_EQ(top->num_inherits, 3);
    EXPECT_EQ(top->inherits[1].name, name("middle"));
    EXPECT_EQ(top->inherits[2].name, nullptr);

    object *o = fast_clone_object(top);
    EXPECT_EQ(call(o, "f"), 2);
    EXPECT_EQ(call(o, "g"), 2);
    // The local reference, seen in top, still calls base's g.
    int local_in_top = local_g + top->inherits[1].identifier_level;
    // Adding the identifier_level of middle's entry turns a reference number of middle into one of
    // top. The call gives 1 from answer_one, while g by name gives 2.
    mega_apply(APPLY_LOW, 0, o, local_in_top);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 1);
    pop_stack();
    // The base's reference to f, in base's part of the object, is overridden.
    int base_f = find_identifier("f", base) + top->inherits[2].identifier_level;
    mega_apply(APPLY_LOW, 0, o, base_f);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    pop_stack();

    // Storage through inherits.
    EXPECT_EQ(get_storage(o, top), o->storage + top->inherits[0].storage_offset);
    EXPECT_EQ(get_storage(o, base), o->storage + top->inherits[2].storage_offset);
    // low_get_storage() works from programs alone and gives an offset, where get_storage() gives
    // the address within one object.
    EXPECT_EQ(low_get_storage(top, base), top->inherits[2].storage_offset);
    EXPECT_EQ(low_get_storage(top, base), top->inherits[2].storage_offset); // from the cache
    EXPECT_EQ(get_inherit_storage(o, 1), o->storage + top->inherits[1].storage_offset);
    EXPECT_EQ(implements(top, base), 1);
    EXPECT_EQ(is_compatible(base, top), is_compatible(top, base));
    EXPECT_EQ(program_for_id(top->id), top);
    // The test still holds its reference, so o can be passed on after destruction, but it has no
    // storage left and both lookups give null.
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_EQ(get_storage(o, base), nullptr);
    EXPECT_EQ(get_inherit_storage(o, 1), nullptr);
    do_free_object(o);
    do_free_program(top);
    do_free_program(middle);
    do_free_program(base);
}

TEST_F(InheritTest, StorageOfAnUnrelatedProgramIsNull) {
    program *base = base_program();
    debug_start_new_program(__LINE__, "other.cpp");
    program *other = debug_end_program();
    object *o = fast_clone_object(base);
    EXPECT_EQ(get_storage(o, other), nullptr);
    // The offset form answers -1 rather than 0 when there is no such inherit, because 0 can be a
    // real offset. A null program gets the same answer.
    EXPECT_EQ(low_get_storage(base, other), -1);
    EXPECT_EQ(low_get_storage(nullptr, other), -1);
    do_free_object(o);
    do_free_program(other);
    do_free_program(base);
}

TEST_F(InheritTest, VariantsDispatchByTheirArgumentTypes) {
    debug_start_new_program(__LINE__, "variants.cpp");
    vesk_add_function2("f", answer_int, "function(int:int)", ID_VARIANT, 0);
    vesk_add_function2("f", answer_string, "function(string:int)", ID_VARIANT, 0);
    program *p = debug_end_program();
    ASSERT_NE(p, nullptr);
    // Since both definitions carry ID_VARIANT, the name leads to a dispatcher and not to either of
    // them. It chooses by argument type: an int reaches answer_int and gives 10, a string reaches
    // answer_string and gives 20.
    int dispatcher = find_identifier("f", p);
    ASSERT_GE(dispatcher, 0);
    EXPECT_TRUE(ref_is_variant_dispatcher(p, dispatcher));
    object *o = fast_clone_object(p);
    EXPECT_EQ(call(o, "f", 1, [] { push_int(1); }), 10);
    EXPECT_EQ(call(o, "f", 1, [] { push_string(make_shared_string("a")); }), 20);
    EXPECT_TRUE(throws([&] {
        // The push makes room on the stack and the next line turns that slot into a float. The
        // integer zero it replaces holds no reference, so nothing needs freeing.
        push_svalue(&svalue_int_zero);
        Vesk_sp()[-1] = {T_FLOAT, 0, {.float_number = 1.0f}};
        mega_apply(APPLY_LOW, 1, o, dispatcher);
    }));
    std::string message = thrown_message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The accepted types are looked for separately, whatever their order in the message.
    EXPECT_EQ(message.rfind("Bad argument 1 to f(). Expected ", 0), 0u) << message;
    EXPECT_NE(message.find("int"), std::string::npos) << message;
    EXPECT_NE(message.find("string"), std::string::npos) << message;
    drop_throw();
    EXPECT_TRUE(throws([&] { mega_apply(APPLY_LOW, 0, o, dispatcher); }));
    EXPECT_EQ(thrown_message().rfind("Too few arguments to f(). Expected ", 0), 0u) << thrown_message();
    drop_throw();
    EXPECT_TRUE(throws([&] {
        push_int(1);
        push_int(2);
        mega_apply(APPLY_LOW, 2, o, dispatcher);
    }));
    EXPECT_EQ(thrown_message(), "Too many arguments to f().\n");
    drop_throw();
    do_free_object(o);
    do_free_program(p);
}

class NestedClassTest : public InheritTest {
protected:
    program *outer = nullptr;
    program *inner = nullptr;
    int inner_ref = -1;
    void SetUp() override {
        debug_start_new_program(__LINE__, "outer.cpp");
        int v = simple_add_variable("v", "mixed", 0);
        // This opens inner while outer is still open, so inner becomes a class nested in it and
        // debug_end_class() returns the number of its constant in outer.
        debug_start_new_program(__LINE__, "inner.cpp");
        // The flag has to be set before inner is finished, so that its objects get room for the
        // link to their parent.
        Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT;
        // The alias gives inner a v of its own that stands for variable number v of the program
        // one level out.
        define_alias(name("v"), nullptr, 0, 1, v);
        inner_ref = debug_end_class("inner", 5, 0);
        outer = debug_end_program();
        ASSERT_NE(outer, nullptr);
        // The constant's value comes with a reference to the class. inner takes it over, which is
        // why c is not freed and TearDown() releases inner.
        svalue c;
        ASSERT_TRUE(program_constant_value(&c, outer, inner_ref, nullptr, 0));
        inner = c.u.program;
    }
    void TearDown() override {
        do_free_program(inner);
        do_free_program(outer);
        InheritTest::TearDown();
    }
};

TEST_F(NestedClassTest, ANestedObjectReadsAndWritesItsOuterObjectsVariables) {
    object *o = fast_clone_object(outer);
    object *nested = parent_clone_object(inner, o, inner_ref, 0);
    svalue five = int_value(5);
    // Each object is indexed with the number its own program gives v, since the variable in outer
    // and the alias in inner are numbered separately. 5 goes in through o and is read through
    // nested, then 7 goes the other way.
    object_low_set_index(o, find_identifier("v", outer), &five);
    svalue read = index(nested, "v");
    EXPECT_EQ(read.type, T_INT);
    EXPECT_EQ(read.u.integer, 5);
    svalue seven = int_value(7);
    object_low_set_index(nested, find_identifier("v", inner), &seven);
    read = index(o, "v");
    EXPECT_EQ(read.u.integer, 7);

    // The walk starts at nested, in the part that is inner itself, and updates loc in place. One
    // step out returns outer and leaves loc.o at the parent object.
    external_variable_context loc = {nested, &inner->inherits[0], 0};
    EXPECT_EQ(find_external_context(&loc, 1), outer);
    EXPECT_EQ(loc.o, o);

    // Only the outer object is destructed. nested stays alive, but its v has no storage of its own
    // to fall back on, so the read throws.
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_TRUE(throws([&] {
        svalue ignored = index(nested, "v");
        (void)ignored;
    }));
    EXPECT_EQ(thrown_message(), "Attempting to access parent of destructed object.\n");
    drop_throw();
    do_free_object(nested);
    do_free_object(o);
}

TEST_F(NestedClassTest, TheWalkFromADestructedObjectWithoutItsProgramFails) {
    object *o = fast_clone_object(outer);
    object *nested = parent_clone_object(inner, o, inner_ref, 0);
    destruct_object(nested, DESTRUCT_EXPLICIT);
    // The inherit is taken from inner, which the fixture holds, so the pointer stays valid after
    // nested is destructed. Here the starting object is the dead one, and the message differs from
    // that for a destructed parent.
    external_variable_context loc = {nested, &inner->inherits[0], 0};
    EXPECT_TRUE(throws([&] { find_external_context(&loc, 1); }));
    EXPECT_EQ(thrown_message(), "Cannot access parent of destructed object.\n");
    drop_throw();
    do_free_object(nested);
    do_free_object(o);
}

} // namespace
