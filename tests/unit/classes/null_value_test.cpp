// The master's Val objects as native code gets them: "Val" resolved once
// through the master's resolv, its members read through the module's own
// indexing, and the errors when either is not an object.
#include <gtest/gtest.h>

#include "classes/builtin_classes.h"
#include "classes/null_value.h"
#include "main/master_loading.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "support/class_support.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// What the master's resolv answers: the Val module, or a non-object.
object *val_module;
bool resolv_gives_object;
int resolv_calls;

void fake_resolv(int args) {
    resolv_calls++;
    EXPECT_EQ(text_of(Vesk_sp()[-args].u.string), "Val");
    pop_n_elems(args);
    if (!resolv_gives_object) {
        push_int(1);
        return;
    }
    val_module->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = val_module}};
}

program *master_class(bool with_resolv) {
    debug_start_new_program(__LINE__, "master");
    if (with_resolv)
        quick_add_function("resolv", 6, fake_resolv, ANY_FUNCTION_TYPE, sizeof ANY_FUNCTION_TYPE - 1, 0, 0);
    return debug_end_program();
}

void use_master(program *p) {
    object *m = debug_clone_object(p, 0);
    replace_master_object(m);
    do_free_object(m);
    do_free_program(p);
}

class NullValueTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_builtin_classes();
        module = debug_end_program();
    }
    static void TearDownTestSuite() {
        do_free_program(module);
        module = nullptr;
        exit_builtin_constants();
    }
};

TEST_F(NullValueTest, ValMembersComeFromTheModuleTheMasterResolves) {
    // Val: true is not an object, false an object of its own, null a Null.
    object *false_object = debug_clone_object(module, 0);
    object *null_object = debug_clone_object(get_sql_null_prog(), 0);
    debug_start_new_program(__LINE__, "Val");
    add_integer_constant("true", 1, 0);
    add_object_constant("false", false_object, 0);
    add_object_constant("null", null_object, 0);
    program *val = debug_end_program();
    val_module = debug_clone_object(val, 0);

    use_master(master_class(false));
    EXPECT_EQ(error_of([] { get_val_null(); }), "Cannot call undefined function \"resolv\" in master.\n");
    // A replaced master is asked again.
    use_master(master_class(true));
    EXPECT_EQ(error_of([] { get_val_null(); }), "\"Val\" didn't resolve to a module object.\n");
    EXPECT_EQ(resolv_calls, 1);
    // A failed resolution is tried again; a successful one is kept.
    resolv_gives_object = true;
    int refs = null_object->refs;
    object *got = get_val_null();
    EXPECT_EQ(got, null_object);
    EXPECT_EQ(null_object->refs, refs + 1);
    do_free_object(got);
    got = get_val_false();
    EXPECT_EQ(got, false_object);
    do_free_object(got);
    EXPECT_EQ(error_of([] { get_val_true(); }), "\"Val.true\" didn't resolve to an object.\n");
    EXPECT_EQ(resolv_calls, 2);
    EXPECT_EQ(vesk_stack_depth(), 0);

    do_free_object(false_object);
    do_free_object(null_object);
    do_free_program(val);
}

TEST_F(NullValueTest, TheNullProgramIsTheModulesNullClass) {
    int ref = find_identifier("Null", module);
    ASSERT_GE(ref, 0);
    svalue v = {T_INT, 0, {.integer = 0}};
    ASSERT_TRUE(program_constant_value(&v, module, ref, nullptr, 0));
    EXPECT_EQ(v.u.program, get_sql_null_prog());
    free_svalue(&v);
}

} // namespace
