// The arithmetic, comparison and value-test instructions, run as generated
// code: the int and float fast paths, the promotion of every overflowing
// int result to a big integer, the fallbacks on the operator functions, and
// the splice, append, copy and sizeof instructions.
#include <gtest/gtest.h>

#include "support/code_value_support.h"
#include "values/mapping.h"

namespace {
class ArithInstructions : public CodeValueTest {};

constexpr char any_function[] = "\x04\x11\xfb\xfb";

// The test class's _values gives this value.
svalue values_answer;
// The test stores values_answer before each call and releases it itself afterwards. The arguments
// are popped first, so the answer is all the call leaves on the stack.
void values_method(int args) {
    pop_n_elems(args);
    push_svalue(&values_answer);
}

TEST_F(ArithInstructions, UnaryInstructions) {
    // Each row holds an instruction with its encoded arguments, the operands and the expected
    // result, or the expected error message. The operand prefixes are i for int, u for undefined,
    // f for float, b for big integer, s for string, a for array and d for a destructed object.
    // Negating -2147483648 gives 2147483648, one more than a 32-bit int holds, so it becomes big,
    // and negating that big value shrinks back to an int. F_NOT answers 1 just for the int and
    // undefined zeros here: float 0 and the empty string count as true.
    check_cases({
        {{F_NEGATE, {}}, {"i:5"}, "i:-5"},
        {{F_NEGATE, {}}, {"u:0"}, "i:0"},
        {{F_NEGATE, {}}, {"i:-2147483648"}, "b:2147483648"},
        {{F_NEGATE, {}}, {"f:1.5"}, "f:-1.5"},
        {{F_NEGATE, {}}, {"b:2147483648"}, "i:-2147483648"},
        {{F_NEGATE, {}}, {"s:x"}, "Bad argument to unary minus.\n"},
        {{F_COMPL, {}}, {"i:0"}, "i:-1"},
        {{F_NOT, {}}, {"i:0"}, "i:1"},
        {{F_NOT, {}}, {"u:0"}, "i:1"},
        {{F_NOT, {}}, {"i:7"}, "i:0"},
        {{F_NOT, {}}, {"f:0"}, "i:0"},
        {{F_NOT, {}}, {"s:"}, "i:0"},
        {{F_NOT, {}}, {"b:4294967296"}, "i:0"},
    });
}

TEST_F(ArithInstructions, ComparisonsGiveOneOrZero) {
    struct {
        std::vector<std::string> operands;
        std::vector<std::string> eq_ne_lt_le_gt_ge;
    } cases[] = {
        {{"i:1", "i:2"}, {"i:0", "i:1", "i:1", "i:1", "i:0", "i:0"}},
        {{"i:2", "i:2"}, {"i:1", "i:0", "i:0", "i:1", "i:0", "i:1"}},
        {{"f:2.5", "i:2"}, {"i:0", "i:1", "i:0", "i:0", "i:1", "i:1"}},
        {{"s:b", "s:a"}, {"i:0", "i:1", "i:0", "i:0", "i:1", "i:1"}},
        {{"b:4294967296", "i:1"}, {"i:0", "i:1", "i:0", "i:0", "i:1", "i:1"}},
    };
    // The order must match the columns of eq_ne_lt_le_gt_ge, because the same index picks the
    // instruction and its expected answer.
    const int32_t codes[] = {F_EQ, F_NE, F_LT, F_LE, F_GT, F_GE};
    for (auto &row : cases)
        for (int i = 0; i < 6; i++) {
            SCOPED_TRACE(std::string(get_instruction_name(codes[i])) + " " + row.operands[0] + " " + row.operands[1]);
            EXPECT_EQ(run_over(row.operands, {{codes[i], {}}}), std::vector<std::string>{row.eq_ne_lt_le_gt_ge[i]});
        }
    // Ordering a string against an int raises, while equality between different kinds simply
    // answers 0.
    EXPECT_EQ(run_over({"s:a", "i:1"}, {{F_LT, {}}}), std::vector<std::string>{"Cannot compare different types.\n"});
    EXPECT_EQ(run_over({"s:a", "i:1"}, {{F_EQ, {}}}), std::vector<std::string>{"i:0"});
}

TEST_F(ArithInstructions, BinaryInstructionsPromoteOverflowToBigIntegers) {
    // 65536 * 32768 is 2147483648 and promotes, but the negative product is exactly the smallest
    // int and stays one. Division rounds down: 7 / -2 is -3.5 and gives -4, where C++ would give
    // -3. The remainder follows from that: -7 / 3 rounds down to -3, and -7 + 9 leaves 2. The
    // instructions specialised for ints or floats must still accept other operands, as in "a" + 1
    // giving "a1".
    check_cases({
        {{F_ADD, {}}, {"i:2147483647", "i:1"}, "b:2147483648"},
        {{F_ADD_INTS, {}}, {"i:40", "i:2"}, "i:42"},
        {{F_ADD_INTS, {}}, {"u:0", "i:1"}, "i:1"},
        {{F_ADD_INTS, {}}, {"i:2147483647", "i:1"}, "b:2147483648"},
        {{F_ADD_INTS, {}}, {"i:-2147483648", "i:-1"}, "b:-2147483649"},
        {{F_ADD_INTS, {}}, {"s:a", "i:1"}, "s:a1"},
        {{F_ADD_FLOATS, {}}, {"f:1.5", "f:2.25"}, "f:3.75"},
        {{F_ADD_FLOATS, {}}, {"f:1.5", "i:2"}, "f:3.5"},
        {{F_SUBTRACT, {}}, {"i:-2147483648", "i:1"}, "b:-2147483649"},
        {{F_SUBTRACT, {}}, {"i:5", "i:7"}, "i:-2"},
        {{F_MULTIPLY, {}}, {"i:65536", "i:32768"}, "b:2147483648"},
        {{F_MULTIPLY, {}}, {"i:-65536", "i:32768"}, "i:-2147483648"},
        {{F_DIVIDE, {}}, {"i:-2147483648", "i:-1"}, "b:2147483648"},
        {{F_DIVIDE, {}}, {"i:7", "i:-2"}, "i:-4"},
        {{F_MOD, {}}, {"i:-7", "i:3"}, "i:2"},
        {{F_LSH, {}}, {"i:1", "i:31"}, "b:2147483648"},
        {{F_LSH, {}}, {"i:1", "i:30"}, "i:1073741824"},
        {{F_RSH, {}}, {"i:-8", "i:1"}, "i:-4"},
        {{F_AND, {}}, {"i:12", "i:10"}, "i:8"},
        {{F_OR, {}}, {"i:12", "i:10"}, "i:14"},
        {{F_XOR, {}}, {"i:12", "i:10"}, "i:6"},
    });
}

TEST_F(ArithInstructions, ConstantOperandsAndAdditionsInPlace) {
    // The second operand is part of the instruction here, so just the left one comes from the
    // stack. A shift by 40 exceeds the width of the int, which plain C++ leaves undefined; the
    // expected result is what remains after the sign has filled every bit, -1 for a negative
    // value. F_ADD_NEG_INT subtracts its argument: 44 with argument 2 gives 42.
    check_cases({
        {{F_SUBTRACT_INT, {1}}, {"i:-2147483648"}, "b:-2147483649"},
        {{F_SUBTRACT_INT, {3}}, {"i:10"}, "i:7"},
        {{F_AND_INT, {10}}, {"i:12"}, "i:8"},
        {{F_OR_INT, {10}}, {"i:12"}, "i:14"},
        {{F_XOR_INT, {10}}, {"i:12"}, "i:6"},
        {{F_MULTIPLY_INT, {2}}, {"i:1073741824"}, "b:2147483648"},
        {{F_MULTIPLY_INT, {3}}, {"s:ab"}, "s:ababab"},
        {{F_DIVIDE_INT, {-1}}, {"i:-2147483648"}, "b:2147483648"},
        {{F_MOD_INT, {3}}, {"i:-7"}, "i:2"},
        {{F_RSH_INT, {40}}, {"i:-5"}, "i:-1"},
        {{F_LSH_INT, {1}}, {"i:1073741824"}, "b:2147483648"},
        {{F_ADD_INT, {1}}, {"i:41"}, "i:42"},
        {{F_ADD_INT, {1}}, {"u:0"}, "i:1"},
        {{F_ADD_INT, {1}}, {"i:2147483647"}, "b:2147483648"},
        {{F_ADD_INT, {1}}, {"s:a"}, "s:a1"},
        {{F_ADD_NEG_INT, {2}}, {"i:44"}, "i:42"},
        {{F_ADD_NEG_INT, {1}}, {"i:-2147483648"}, "b:-2147483649"},
        // -(-2147483648) does not fit either: the subtraction promotes.
        {{F_ADD_NEG_INT, {-2147483647 - 1}}, {"i:0"}, "b:2147483648"},
        {{F_ADD_NEG_INT, {1}}, {"f:1.5"}, "f:0.5"},
    });
}

TEST_F(ArithInstructions, SizeAndValueTests) {
    // F_SIZEOF_STRING on an array still answers 2, so the specialised form has to cope with other
    // kinds. F_ZERO_TYPE tells the zeros apart: 0 for a plain int, 1 for undefined and 2 for a
    // destructed object.
    check_cases({
        {{F_SIZEOF, {}}, {"s:abc"}, "i:3"},
        {{F_SIZEOF_STRING, {}}, {"a:1,2"}, "i:2"},
        {{F_SIZEOF, {}}, {"i:1"}, "Bad argument 1 to sizeof().\n"},
        {{F_UNDEFINEDP, {}}, {"u:0"}, "i:1"},
        {{F_UNDEFINEDP, {}}, {"i:0"}, "i:0"},
        {{F_UNDEFINEDP, {}}, {"s:x"}, "i:0"},
        {{F_DESTRUCTEDP, {}}, {"d:0"}, "i:1"},
        {{F_DESTRUCTEDP, {}}, {"u:0"}, "i:0"},
        {{F_DESTRUCTEDP, {}}, {"b:4294967296"}, "i:0"},
        {{F_ZERO_TYPE, {}}, {"u:0"}, "i:1"},
        {{F_ZERO_TYPE, {}}, {"i:0"}, "i:0"},
        {{F_ZERO_TYPE, {}}, {"d:0"}, "i:2"},
        {{F_ZERO_TYPE, {}}, {"f:0"}, "i:0"},
    });
    vesk_string *s = make_shared_string("four");
    // The last argument gives the frame's locals: local 0 is the string and local 1 an int, which
    // has no size and makes the second run below raise.
    EXPECT_EQ(run_over({}, {{F_SIZEOF_LOCAL, {0}}, {F_SIZEOF_LOCAL_STRING, {0}}}, {string_value(s), int_value(0)}),
              (std::vector<std::string>{"i:4", "i:4"}));
    EXPECT_EQ(run_over({}, {{F_SIZEOF_LOCAL, {1}}}, {string_value(s), int_value(0)}),
              std::vector<std::string>{"Bad argument 1 to sizeof().\n"});
    free_string(s);
}

TEST_F(ArithInstructions, DestructedObjectsAndFunctions) {
    // A value beyond 32 bits is pushed as a big integer object, which is a quick way to get an
    // object to destruct.
    push_int64(INT64(1) << 40);
    object *o = Vesk_sp()[-1].u.object;
    // This extra reference keeps the object's memory alive through the pop and the destruct, until
    // do_free_object at the end.
    o->refs++;
    pop_stack();
    destruct_object(o, DESTRUCT_EXPLICIT);
    // Neither value counts a reference of its own; both borrow the one taken above.
    svalue dead = {T_OBJECT, 0, {.object = o}};
    svalue dead_function = {T_FUNCTION, 0, {.object = o}};
    for (svalue v : {dead, dead_function}) {
        SCOPED_TRACE(v.type);
        // Each test instruction consumes its operand, so the local is loaded again before each
        // one. The answers are destructed, zero type 2 and logically false.
        EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_DESTRUCTEDP, {}}, {F_LOCAL, {0}}, {F_ZERO_TYPE, {}},
                               {F_LOCAL, {0}}, {F_NOT, {}}},
                           {v}),
                  (std::vector<std::string>{"i:1", "i:2", "i:1"}));
    }
    do_free_object(o);
}

TEST_F(ArithInstructions, SpliceAppendAndCopy) {
    // The 0 below the array must survive: the splice replaces just the array by its items. An
    // empty array therefore leaves nothing at all.
    EXPECT_EQ(run_over({"i:0", "a:1,2,3"}, {{F_PUSH_ARRAY, {}}}),
              (std::vector<std::string>{"i:0", "i:1", "i:2", "i:3"}));
    EXPECT_EQ(run_over({"a:"}, {{F_PUSH_ARRAY, {}}}), std::vector<std::string>{});
    EXPECT_EQ(run_over({"s:x"}, {{F_PUSH_ARRAY, {}}}), std::vector<std::string>{"Bad argument.\n"});
    // An object splices the array of its _values.
    debug_start_new_program(__LINE__, "arith_instructions_test.cpp");
    // 7 and 4 are the lengths of the name and of the type string, without their terminators.
    quick_add_function("_values", 7, values_method, any_function, 4, 0, 0);
    program *with_values = debug_end_program();
    object *o = debug_clone_object(with_values, 0);
    do_free_program(with_values);
    svalue object = {T_OBJECT, 0, {.object = o}};
    values_answer = value_of("a:4,5");
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_PUSH_ARRAY, {}}}, {object}), (std::vector<std::string>{"i:4", "i:5"}));
    free_svalue(&values_answer);
    // An int from _values cannot be spliced, and the error differs from the one for a value that
    // has no _values to call.
    values_answer = value_of("i:4");
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_PUSH_ARRAY, {}}}, {object}),
              std::vector<std::string>{"Bad return type from o->_values() in @\n"});
    do_free_object(o);
    EXPECT_EQ(run_over({"b:4294967296"}, {{F_PUSH_ARRAY, {}}}), std::vector<std::string>{"Bad argument.\n"});

    array *a = int_array({1});
    // F_APPEND_ARRAY works on the entries above the mark: the two halves of the lvalue, a zero
    // slot, then the values to append.
    std::vector<emitted_instruction> append = {{F_MARK, {}}, {F_LOCAL_LVALUE, {0}}, {F_CONST0, {}},
                                               {F_NUMBER, {2}}, {F_NUMBER, {3}}, {F_APPEND_ARRAY, {}}};
    enter_frame({array_value(a)});
    // The frame holds its own reference, so ours can go before the run. That leaves the local as
    // the one holder of the array.
    free_array(a);
    run(append);
    // The instruction leaves the new array as its result and also stores it in the local. It must
    // take the mark off as well, which the check of marks() shows.
    EXPECT_EQ(describe_from(frame->expendible), std::vector<std::string>{"a:i:1,i:2,i:3"});
    EXPECT_EQ(describe(local(0)), "a:i:1,i:2,i:3");
    EXPECT_EQ(marks(), 0);
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);

    mapping *m = allocate_mapping(2);
    enter_frame({{T_MAPPING, 0, {.mapping = m}}});
    free_mapping(m);
    // The values of a mapping append come in pairs, so 5 is the key and 6 its value.
    run({{F_MARK, {}}, {F_LOCAL_LVALUE, {0}}, {F_CONST0, {}}, {F_NUMBER, {5}}, {F_NUMBER, {6}}, {F_APPEND_MAPPING, {}}});
    svalue five = int_value(5), got;
    // The lookup writes into got without releasing what was there, which is why got may be
    // uninitialised.
    mapping_index_no_free(&got, local(0).u.mapping, &five);
    EXPECT_EQ(describe(got), "i:6");
    EXPECT_EQ(marks(), 0);
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);

    // A deep copy: a new outer and inner array with the same items.
    array *inner = int_array({7});
    array *outer = allocate_array(1);
    outer->item[0] = array_value(inner);
    enter_frame({array_value(outer)});
    free_array(outer);
    run({{F_LOCAL, {0}}, {F_COPY_VALUE, {}}});
    // This is a borrowed look at the stack entry without a reference of its own, so it is valid
    // until the entry is popped.
    svalue copy = Vesk_sp()[-1];
    ASSERT_EQ(copy.type, T_ARRAY);
    EXPECT_NE(copy.u.array, outer);
    // A shallow copy would pass the check above but share inner, and would fail here.
    EXPECT_NE(copy.u.array->item[0].u.array, inner);
    EXPECT_EQ(describe(copy), "a:a:i:7");
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);
}
} // namespace
