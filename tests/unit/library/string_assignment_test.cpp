// The class that assigns single characters of a string held in a variable
// or a container slot.
#include <gtest/gtest.h>

#include "library/string_assignment.h"
#include "program/program_lookup.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "strings/stralloc.h"

namespace {
class StringAssignment : public ClassTest {
protected:
    // This hides the function of the base class, so that one has to be called explicitly before
    // the program can be set up.
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // The program is global, so it is built only if it does not exist yet.
        if (!string_assignment_program) init_string_assignment_program();
    }

    // Calls the method of o with the int arguments: the int result as text,
    // or the error message.
    static std::string call(object *o, const char *method, std::vector<INT_TYPE> args) {
        vesk_string *name = make_shared_string(method);
        // The reference is an index into the program and does not depend on the name string, which
        // can be freed before the call.
        int ref = find_reference_by_name(o->prog, name);
        free_string(name);
        std::string result;
        std::string message = error_of([&] {
            for (INT_TYPE a : args) push_int(a);
            mega_apply(APPLY_LOW, int(args.size()), o, ref);
            // The result is read as an integer without a check of its type, which fits the methods
            // called here.
            result = std::to_string(Vesk_sp()[-1].u.integer);
            pop_stack();
        });
        // Empties the whole stack, including arguments left behind by an error, so a test must not
        // keep values there across a call.
        pop_n_elems(vesk_stack_depth());
        return message.empty() ? result : message;
    }
};

TEST_F(StringAssignment, AssignsThroughAVariable) {
    svalue variable = string_value(make_shared_string("abc"));
    // An lvalue is a pair of cells. For a variable the first points to it and the second is
    // unused.
    svalue lval[2] = {{T_SVALUE_PTR, 0, {.lval = &variable}}, int_value(0)};
    object *o = make_string_assignment(lval, variable.u.string);
    // Index -1 counts from the end of "abc" and means 2. The assignment returns the character and
    // must change the variable itself, not just the object's string.
    EXPECT_EQ(call(o, "`[]=", {-1, 'x'}), std::to_string('x'));
    EXPECT_EQ(text_of(variable.u.string), "abx");
    EXPECT_EQ(call(o, "`[]", {2}), std::to_string('x'));
    EXPECT_EQ(call(o, "`[]", {-3}), std::to_string('a'));
    // With three characters the valid indices run from -3 to 2, so 3 and -4 are the nearest ones
    // outside.
    EXPECT_EQ(call(o, "`[]", {3}), "Index 3 is out of string range -3..2.\n");
    EXPECT_EQ(call(o, "`[]=", {-4, 'y'}), "Index -4 is out of string range -3..2.\n");
    // Code 0x100 does not fit in 8 bits, so the string has to move to 16-bit characters.
    EXPECT_EQ(call(o, "`[]=", {0, 0x100}), std::to_string(0x100));
    EXPECT_EQ(variable.u.string->size_shift, 1);
    EXPECT_EQ(index_shared_string(variable.u.string, 0), 0x100);
    do_free_object(o);
    free_svalue(&variable);
}

TEST_F(StringAssignment, AssignsThroughAContainerSlot) {
    svalue text = string_value(make_shared_string("ab"));
    array *a = array_of({text, int_value(5)});
    free_svalue(&text);
    // For a container slot the pair is the container and the index in it.
    svalue lval[2] = {array_value(a), int_value(0)};
    object *o = make_string_assignment(lval, a->item[0].u.string);
    EXPECT_EQ(call(o, "`[]=", {1, 'z'}), std::to_string('z'));
    EXPECT_EQ(text_of(a->item[0].u.string), "az");
    // Slot 1 holds the integer 5. The object is given a string to start with, but assigning looks
    // at the slot, finds no string there and raises.
    svalue int_slot[2] = {array_value(a), int_value(1)};
    object *other = make_string_assignment(int_slot, a->item[0].u.string);
    EXPECT_EQ(call(other, "`[]=", {0, 'q'}), "string[]= failed.\n");
    do_free_object(o);
    do_free_object(other);
    free_array(a);
}

TEST_F(StringAssignment, WithoutAStringIndexingRaises) {
    // Cloned directly, without make_string_assignment(), so no string or lvalue is attached.
    object *o = fast_clone_object(string_assignment_program);
    EXPECT_EQ(call(o, "`[]", {0}), "Indexing uninitialized string_assignment.\n");
    EXPECT_EQ(call(o, "`[]", {}), "Too few arguments to string[](). Expected 1 arguments, got 0.\n"
                                  "The type of the next argument is expected to be int.\n");
    do_free_object(o);
}
} // namespace
