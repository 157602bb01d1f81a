// The mapping of global constants and native functions.
#include <gtest/gtest.h>

#include "program/builtin_constants.h"
#include "types/compact_type.h"
#include "types/vesk_types.h"
#include "support/class_support.h"
#include "values/mapping.h"
#include "program/program.h"

namespace {

// Registers native functions, programs and strings as global constants and reads them back by name
// from the mapping. The two natives differ only in the integer they return, so a call shows which
// registration is in force. The fixture creates the mapping before each test and removes it
// afterwards, which is why the tests can check exact sizes.
void efun_one(int args) {
    pop_n_elems(args);
    push_int(1);
}
void efun_two(int args) {
    pop_n_elems(args);
    push_int(2);
}

class BuiltinConstantsTest : public ClassTest {
protected:
    void SetUp() override { init_builtin_constants(); }
    void TearDown() override {
        exit_builtin_constants();
        ClassTest::TearDown();
    }
    static svalue *lookup(const char *name) {
        return simple_mapping_string_lookup(get_builtin_constants(), name);
    }
};

TEST_F(BuiltinConstantsTest, LaterRegistrationOfAnEfunWins) {
    quick_add_efun("f", 1, efun_one, "\x04\x11\x10\x12", 4, 0x04, nullptr, nullptr);
    quick_add_efun("f", 1, efun_two, "\x04\x11\x10\x12", 4, 0x20, nullptr, nullptr);
    // The second registration replaces the first under the same name instead of adding an entry.
    EXPECT_EQ(get_builtin_constants()->data->size, 1);
    svalue *v = lookup("f");
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->type, T_FUNCTION);
    EXPECT_EQ(v->subtype, SUBTYPE_CALLABLE);
    // The mapping entry holds the only reference to the callable.
    EXPECT_EQ(v->u.efun->refs, 1);
    EXPECT_EQ(v->u.efun->flags, 0x20);
    EXPECT_EQ(text_of(v->u.efun->name), "f");
    // A plain copy that takes no reference of its own, so it must not be freed.
    svalue callee = *v;
    apply_svalue(&callee, 0);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    pop_stack();
}

// Hooks that do nothing; the test only compares their addresses with what the callable stores.
node *no_optimizing(node *n) { return n; }
int no_code(node *) { return 0; }

TEST_F(BuiltinConstantsTest, EfunsWithTypeTextsGetTheParsedTypeAndTheirHooks) {
    add_efun2("g", efun_one, "function(int:int)", 0x10, no_optimizing, no_code);
    add_efun("h", efun_two, "function(string...:void)", 0x04);
    add_efun("h", efun_one, "function(:int)", 0x20);
    EXPECT_EQ(get_builtin_constants()->data->size, 2);
    callable *g = lookup("g")->u.efun, *h = lookup("h")->u.efun;
    vesk_type *int_to_int = type_from_compact_string("\x04\x12\x11\x10\x12", 5);
    vesk_type *none_to_int = type_from_compact_string("\x04\x11\x10\x12", 4);
    // Types are compared by address: the one parsed from text must be the same object as the one
    // built from compact bytes. The references obtained for the comparison are dropped at the end.
    EXPECT_EQ(g->type, int_to_int);
    EXPECT_EQ(g->optimize, no_optimizing);
    EXPECT_EQ(g->docode, no_code);
    EXPECT_EQ(g->flags, 0x10);
    EXPECT_EQ(text_of(g->name), "g");
    EXPECT_EQ(h->function, efun_one);
    EXPECT_EQ(h->type, none_to_int);
    EXPECT_EQ(h->optimize, nullptr);
    drop_type_ref(int_to_int);
    drop_type_ref(none_to_int);
}

TEST_F(BuiltinConstantsTest, GlobalProgramsAndRemoval) {
    program *p = allocate_program_record();
    add_global_program("P", p);
    // One reference is the test's and one belongs to the constant. Registering a null program
    // under the name removes the entry and brings the count back to 1.
    EXPECT_EQ(p->refs, 2);
    ASSERT_NE(lookup("P"), nullptr);
    add_global_program("P", nullptr);
    EXPECT_EQ(lookup("P"), nullptr);
    EXPECT_EQ(p->refs, 1);
    // Removing a name that was never registered changes nothing.
    add_global_program("absent", nullptr);
    EXPECT_EQ(get_builtin_constants()->data->size, 0);
    do_free_program(p);
}

TEST_F(BuiltinConstantsTest, StringConstantsKeepTheirBytes) {
    // The explicit length carries the value past its embedded NUL.
    add_builtin_string_constant("cookie", "ab\0c", 4);
    svalue *v = lookup("cookie");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text_of(v->u.string), std::string("ab\0c", 4));
}

} // namespace
