// The cases of `+ and `- that the local-variable instructions fall back on.
#include <gtest/gtest.h>

#include "runtime/bignum.h"
#include "support/interpreter_support.h"
#include "runtime/operators.h"

namespace {
// Pushes operands on the value stack, calls f_add or o_subtract directly and reads the single
// result from the top. Integer overflow is watched through a hook that takes the place of the
// big-integer module, and refused operands through the error text.
class Operators : public InterpreterTest {};

svalue float_of(FLOAT_TYPE f) { return {T_FLOAT, 0, {.float_number = f}}; }

TEST_F(Operators, AdditionOfNumbersAndStrings) {
    vesk_string *x = make_shared_string("x"), *empty = make_shared_string("");
    struct {
        std::vector<svalue> operands;
        const char *text; // the expected string, or null for a number
        double number;
    } cases[] = {
        {{int_value(2), int_value(3)}, nullptr, 5},
        {{int_value(2), float_of(0.5f)}, nullptr, 2.5},
        {{float_of(1.25f), float_of(0.5f)}, nullptr, 1.75},
        {{int_value(1), int_value(2), string_value(x)}, "3x", 0},
        {{string_value(x), int_value(1), int_value(2)}, "x12", 0},
        {{int_value(1), string_value(x), int_value(2)}, "1x2", 0},
        {{float_of(1.0f), string_value(empty)}, "1.0", 0},
        {{float_of(0.5f), string_value(empty)}, "0.5", 0},
        {{string_value(x), string_value(empty), string_value(x)}, "xx", 0},
    };
    // Operands are added from the left, and numbers stay numbers until a string is met: 1, 2, "x"
    // gives "3x", but "x", 1, 2 gives "x12".
    for (auto &row : cases) {
        for (const svalue &v : row.operands) push_svalue(&v);
        f_add(int(row.operands.size()));
        ASSERT_EQ(vesk_stack_depth(), 1);
        if (row.text) {
            ASSERT_EQ(Vesk_sp()[-1].type, T_STRING);
            EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), row.text);
        } else if (Vesk_sp()[-1].type == T_INT) {
            EXPECT_EQ(Vesk_sp()[-1].u.integer, row.number);
        } else {
            // Exact comparison works because 2.5 and 1.75 have exact binary forms.
            EXPECT_EQ(Vesk_sp()[-1].u.float_number, row.number);
        }
        pop_stack();
    }
    free_string(x);
    free_string(empty);
}

INT64 hooked_value;
// Pushes one value because the operator leaves the hook's result as its own. The exact number is
// kept in hooked_value, since the float may round it.
void record_int64(INT64 i) {
    hooked_value = i;
    push_float(FLOAT_TYPE(i));
}

TEST_F(Operators, IntegerOverflowGoesThroughTheBigIntegerHook) {
    hook_in_gmp_funcs(record_int64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    push_int(INT32_MAX);
    push_int(1);
    f_add(2);
    EXPECT_EQ(hooked_value, INT64{2147483648});
    pop_stack();
    push_int(INT32_MIN);
    push_int(1);
    o_subtract();
    EXPECT_EQ(hooked_value, INT64{-2147483649});
    pop_stack();
    // The hooks are global, so they are taken out again for the tests that follow.
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(Operators, OtherKindsAreRefused) {
    EXPECT_EQ(error_of([] { f_add(0); }), "Too few arguments to `+(). Expected at least 1 (got 0).\n");
    array *a = allocate_array(0);
    push_text("a");
    push_array(a);
    EXPECT_EQ(error_of([] { f_add(2); }), "Incompatible types\n");
    // A refused operation leaves both operands on the stack, so the test pops them; that also
    // releases the array, whose only reference went to the stack.
    pop_n_elems(2);
    push_text("a");
    push_int(1);
    EXPECT_EQ(error_of([] { o_subtract(); }), "Subtract on different types.\n");
    pop_n_elems(2);
}
} // namespace
