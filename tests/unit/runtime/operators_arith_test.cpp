// `+, `-, `*, `/, `% and unary minus by tables of operands and the result
// or the error message, with big integers and objects with operator methods.
#include "support/operator_test_support.h"

#include "runtime/operators.h"

namespace {
// Runs the arithmetic operators over tables whose rows give the operands as text and the expected
// outcome, either the rendered result or the full error message. check passes each row to
// OperatorTest::run together with the operator under test, and binary adapts workers that take no
// argument count to the same path. Two tests on string addition work the stack by hand instead,
// because they check which string object comes back, and rendered text cannot show that.
class Arithmetic : public OperatorTest {};

struct row {
    // Listed in argument order. Their number is the argument count, so an empty list stands for a
    // call without arguments, as in the rows that expect "got 0".
    std::vector<std::string> operands;
    // Error messages include their final newline.
    std::string expected;
};

// A mismatch is reported with the operands of its row and the loop goes on, so one run shows all
// the failing rows.
void check(const std::vector<row> &rows, void (*op)(int)) {
    for (const row &r : rows) {
        std::string text;
        for (const std::string &o : r.operands) text += o + "  ";
        EXPECT_EQ(OperatorTest::run(r.operands, op), r.expected) << text;
    }
}

void binary(void (*worker)(void), const std::vector<row> &rows) {
    // Static because check takes a plain function pointer: a lambda that captures cannot convert
    // to one, but a lambda without captures may still use a static local.
    static void (*current)(void);
    // Assigned apart from the declaration, since a static initialiser runs once and would leave
    // later calls with the first worker. The lambda drops the argument count, so rows given to
    // binary need exactly two operands.
    current = worker;
    check(rows, [](int) { current(); });
}

TEST_F(Arithmetic, Addition) {
    // Sums run left to right: 1, 2, "x" gives "3x", but "x", 1, 2 gives "x12". An int past
    // 2147483647 turns into a big integer and comes back as an int once it fits again. In the 1e8
    // rows floats are 8 apart, so a lone 3.0 is rounded away; the four threes make 12.0 first, and
    // 100000012 lies halfway between two floats and rounds to 100000016.
    check({
              {{"2", "3"}, "5"},
              {{"2147483647", "1"}, "b:2147483648"},
              {{"-2147483648", "-1"}, "b:-2147483649"},
              {{"2147483647", "1", "-1"}, "2147483647"},
              {{"2", "0.5"}, "2.5"},
              {{"1.25", "0.5"}, "1.75"},
              // Smallest magnitudes first: added one by one to 1e8, each 3.0
              // would be lost to rounding.
              {{"1e8", "3.0", "3.0", "3.0", "3.0"}, "100000016.0"},
              {{"3.0", "1e8", "3.0", "3.0", "3.0"}, "100000016.0"},
              {{"2147483647", "1", "0.5"}, "2.14748365e+09"},
              {{"1", "2", "\"x\""}, "\"3x\""},
              {{"\"x\"", "1", "2"}, "\"x12\""},
              {{"1", "\"x\"", "2"}, "\"1x2\""},
              {{"1.0", "\"\""}, "\"1.0\""},
              {{"0.5", "\"\""}, "\"0.5\""},
              {{"\"a\\u0100\"", "\"b\""}, "\"a\\u0100b\""},
              {{"({ 1 })", "({ 2, 3 })", "({ })"}, "({ 1, 2, 3 })"},
              {{"([ 1: 2 ])", "([ 1: 3, 2: 4 ])"}, "([ 1: 3, 2: 4 ])"},
              {{"u", "({ 1 })"}, "({ 1 })"},
              {{"(< 1, 3 >)", "(< 2 >)", "(< 1 >)"}, "(< 1, 1, 2, 3 >)"},
              {{"u", "(< 1 >)"}, "(< 1 >)"},
              {{"(< 1 >)", "u"}, "Bad argument 2 to `+(). Expected multiset.\n"},
              {{"0", "({ 1 })"}, "Bad argument 2 to `+(). Expected int.\n"},
              {{"({ 1 })", "u"}, "Bad argument 2 to `+(). Expected array.\n"},
              {{"u", "([ ])", "1"}, "Bad argument 3 to `+(). Expected mapping.\n"},
              {{"u", "([ ])", "({ })"}, "Incompatible types\n"},
              {{"\"a\"", "({ })"}, "Incompatible types\n"},
              {{"P", "1"}, "Incompatible types\n"},
              {{"F", "1", "2"}, "\"`+=(1,2)\""},
              {{"F2", "1", "2"}, "\"`+(1,2)\""},
              {{"1", "R"}, "\"``+(1)\""},
              {{"1", "R", "\"x\""}, "\"``+(1)x\""},
              {{"D", "R"}, "\"``+(object)\""},
              {{"b:4294967296", "1"}, "b:4294967297"},
              {{"1", "b:4294967296"}, "b:4294967297"},
              {{"({ })"}, "({ })"},
              {{}, "Too few arguments to `+(). Expected at least 1 (got 0).\n"},
          },
          f_add);
}

// Strings that make up the whole sum are returned themselves.
TEST_F(Arithmetic, AdditionReturnsAnOperandThatIsTheWholeSum) {
    vesk_string *a = make_shared_string("a"), *empty = make_shared_string("");
    // The first pass adds "a", "" and ""; the second adds "" and "a", so the whole sum is once the
    // first operand and once the last.
    for (int second_only = 0; second_only < 2; second_only++) {
        push_string(second_only ? empty : a);
        push_string(second_only ? a : empty);
        if (!second_only) push_string(empty);
        // push_string hands the caller's reference to the stack, so one reference is added back
        // for each push: one for a, and two or one for empty. This has to happen before f_add
        // releases its operands, or the frees at the end would drop references the test no longer
        // owns.
        a->refs++;
        empty->refs += second_only ? 1 : 2;
        f_add(second_only ? 2 : 3);
        // Compares addresses, not contents: the result must be the operand itself.
        EXPECT_EQ(Vesk_sp()[-1].u.string, a);
        pop_stack();
    }
    free_string(a);
    free_string(empty);
}

// The first string, when the stack holds its only reference, becomes the sum.
TEST_F(Arithmetic, AdditionGrowsAnUnsharedFirstString) {
    // The only reference moves to the stack with the push, so the test must not free this string.
    // Afterwards the pointer serves just for the address comparison.
    vesk_string *first = make_shared_string("grows in place: ");
    push_string(first);
    push_text("once");
    // One byte above the ASCII range; the sum grows from 16 characters to 21 and must keep that
    // byte unchanged.
    push_text("\xe9");
    f_add(3);
    EXPECT_EQ(Vesk_sp()[-1].u.string, first);
    EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "grows in place: once\xe9");
    pop_stack();
}

TEST_F(Arithmetic, Subtraction) {
    // One operand is negated, and several are subtracted from left to right, so 10, 1, 2, 3 gives
    // 4. Negating -2147483648 leaves the int range and gives a big integer. For mappings just the
    // keys of the right side count: ([ 1: 0 ]) removes key 1 although the values differ. A
    // multiset loses each copy of a matching element, so both 1s go from (< 1, 1, 2 >).
    check({
              {{"5", "7"}, "-2"},
              {{"-2147483648", "1"}, "b:-2147483649"},
              {{"1", "0.5"}, "0.5"},
              {{"0.5", "2"}, "-1.5"},
              {{"b:4294967296", "0.5"}, "4.2949673e+09"},
              // Floats that are not finite meet big integers as floats.
              {{"nan", "b:4294967296"}, "nan"},
              {{"b:4294967296", "-inf"}, "inf"},
              {{"({ 1, 2, 3, 2 })", "({ 2 })"}, "({ 1, 3 })"},
              {{"([ 1: 2, 3: 4 ])", "([ 1: 0 ])"}, "([ 3: 4 ])"},
              {{"([ 1: 2, 3: 4 ])", "({ 3 })"}, "([ 1: 2 ])"},
              {{"([ 1: 2, 3: 4 ])", "(< 1 >)"}, "([ 3: 4 ])"},
              {{"(< 1, 1, 2 >)", "(< 1, 3 >)"}, "(< 2 >)"},
              {{"\"abcabc\"", "\"b\""}, "\"acac\""},
              {{"\"a\"", "1"}, "Subtract on different types.\n"},
              {{"F", "P"}, "\"`-(object)\""},
              {{"F", "R"}, "\"`-(object)\""},
              {{"1", "R"}, "\"``-(1)\""},
              {{"P", "F"}, "Operator not in object.\n"},
              {{"D", "F"}, "Called in destructed object.\n"},
              {{"1", "F"}, "Subtract on different types.\n"},
              {{"b:4294967296", "1"}, "b:4294967295"},
              {{"1.5", "2.5", "3.0"}, "-4.0"},
              {{"10", "1", "2", "3"}, "4"},
              {{"1.0", "-2147483648", "-2147483648"}, "4.2949673e+09"},
              {{"({ 1, 2, 3 })", "({ 1 })", "({ 3 })"}, "({ 2 })"},
              {{"7"}, "-7"},
              {{"-2147483648"}, "b:2147483648"},
              {{"F"}, "\"`-()\""},
              {{"\"a\""}, "Bad argument to unary minus.\n"},
              {{}, "Too few arguments to `-(). Expected at least 1 (got 0).\n"},
          },
          f_minus);
    // Calls the two-operand worker directly, without the argument counting of f_minus in between.
    binary(o_subtract, {{{"({ })", "\"a\""}, "Subtract on different types.\n"},
                        {{"1.0", "1.0"}, "0.0"},
                        {{"P", "P"}, "Operator not in object.\n"},
                        {{"D", "P"}, "Called in destructed object.\n"}});
}

TEST_F(Arithmetic, Multiplication) {
    // A float factor rounds the resulting length, with halves going up: 3 elements times 1.5 is
    // 4.5, so 5 elements, and times 0.5 is 1.5, so 2. The string "ab" times 1073741824 would need
    // 2147483648 characters, one more than the largest int. Infinity is refused for a non-empty
    // array, but an empty one stays empty. Operand order matters: an array times an int repeats,
    // while an int times an array is an error.
    check({
              {{"6", "7"}, "42"},
              {{"2147483647", "2"}, "b:4294967294"},
              {{"3", "0.5"}, "1.5"},
              {{"({ 1, 2 })", "2"}, "({ 1, 2, 1, 2 })"},
              {{"({ 1, 2 })", "-1"}, "Bad argument 2 to `*(). Expected int(0..).\n"},
              {{"({ 1, 2, 3 })", "1.5"}, "({ 1, 2, 3, 1, 2 })"},
              {{"({ 1, 2, 3 })", "0.5"}, "({ 1, 2 })"},
              {{"({ 1 })", "-0.5"}, "Bad argument 2 to `*(). Expected float(0..).\n"},
              {{"({ 1 })", "nan"}, "Bad argument 2 to `*(). Expected float(0..).\n"},
              {{"({ 1 })", "inf"}, "The result of `*() is too large.\n"},
              {{"({ })", "inf"}, "({ })"},
              {{"\"ab\"", "1073741824"}, "The result of `*() is too large.\n"},
              {{"({ ({ 1 }), ({ 2 }) })", "({ 0 })"}, "({ 1, 0, 2 })"},
              {{"({ \"a\", \"b\" })", "\",\""}, "\"a,b\""},
              {{"\"ab\"", "3"}, "\"ababab\""},
              {{"\"ab\"", "2.0"}, "\"abab\""},
              {{"\"abc\"", "0.5"}, "\"ab\""},
              {{"\"\\u0100b\"", "2"}, "\"\\u0100b\\u0100b\""},
              {{"3", "({ 1 })"}, "Bad arguments.\n"},
              {{"F", "2"}, "\"`*(2)\""},
              {{"2", "R"}, "\"``*(2)\""},
              {{"F", "2", "3"}, "\"`*(2,3)\""},
              {{"D", "2", "3"}, "Called in destructed object.\n"},
              {{"P", "2", "3"}, "Operator not in object.\n"},
              {{"2", "3", "4"}, "24"},
              {{"({ 1 })", "2", "2"}, "({ 1, 1, 1, 1 })"},
              {{"5"}, "5"},
              {{}, "Too few arguments to `*(). Expected at least 1 (got 0).\n"},
          },
          f_multiply);
}

TEST_F(Arithmetic, Division) {
    // Integer quotients round down, so -7 / 2 is -4. An int divisor cuts pieces of that length and
    // drops the remainder, at the end for 2 and at the front for -2: five elements lose the 5 or
    // the 1. The floats 2.0 and -2.0 keep that remainder as a short piece at the same end. The
    // divisor -2147483648 is a case of its own because its magnitude does not fit an int. Dividing
    // one element by 1e-30 would ask for about 1e30 pieces, hence the size error.
    check({
              {{"7", "2"}, "3"},
              {{"-7", "2"}, "-4"},
              {{"7", "-2"}, "-4"},
              {{"-7", "-2"}, "3"},
              {{"-2147483648", "-1"}, "b:2147483648"},
              {{"1", "0"}, "Division by zero.\n"},
              {{"1.0", "0.0"}, "Division by zero.\n"},
              {{"1", "0.0"}, "Division by zero.\n"},
              {{"1", "4.0"}, "0.25"},
              {{"1.0", "inf"}, "0.0"},
              {{"({ 1, 2, 3, 4, 5 })", "2"}, "({ ({ 1, 2 }), ({ 3, 4 }) })"},
              {{"({ 1, 2, 3, 4, 5 })", "-2"}, "({ ({ 2, 3 }), ({ 4, 5 }) })"},
              {{"({ 1, 2, 3 })", "-2147483648"}, "({ })"},
              {{"({ 1, 2, 3, 4, 5 })", "2.0"}, "({ ({ 1, 2 }), ({ 3, 4 }), ({ 5 }) })"},
              {{"({ 1, 2, 3, 4, 5 })", "-2.0"}, "({ ({ 1 }), ({ 2, 3 }), ({ 4, 5 }) })"},
              {{"({ 1 })", "0"}, "Division by zero.\n"},
              {{"({ 1 })", "0.0"}, "Division by zero.\n"},
              {{"({ 1 })", "nan"}, "Division by a float that is not finite.\n"},
              {{"\"abc\"", "-inf"}, "Division by a float that is not finite.\n"},
              {{"({ 1 })", "1e-30"}, "The result of `/() is too large.\n"},
              {{"\"abcde\"", "2"}, "({ \"ab\", \"cd\" })"},
              {{"\"abcde\"", "-2.0"}, "({ \"a\", \"bc\", \"de\" })"},
              {{"\"\"", "1.0"}, "({ })"},
              {{"\"\"", "2"}, "({ })"},
              {{"\"\"", "0"}, "Division by zero.\n"},
              {{"\"a,b\"", "\",\""}, "({ \"a\", \"b\" })"},
              {{"({ 1, 0, 2 })", "({ 0 })"}, "({ ({ 1 }), ({ 2 }) })"},
              {{"\"a\"", "({ })"}, "Division on different types.\n"},
              {{"([ ])", "([ ])"}, "Bad argument 1.\n"},
              {{"F", "2"}, "\"`/(2)\""},
              {{"2", "R"}, "\"``/(2)\""},
              {{"P", "P"}, "Operator not in object.\n"},
              {{"b:4294967296", "2"}, "b:2147483648"},
              {{"100", "2", "5"}, "10"},
              {{"1"}, "Too few arguments to `/(). Expected at least 2 (got 1).\n"},
          },
          f_divide);
}

TEST_F(Arithmetic, Modulo) {
    // The result takes the sign of the divisor, matching division that rounds down: -7 % 3 is -7 +
    // 9 = 2, and 7 % -3 is 7 - 9 = -2. Likewise -1.0 % 0.75 is -1.0 + 1.5 = 0.5. For arrays and
    // strings the result is the part that division by the same int drops, so five elements give ({
    // 5 }) for 2 and ({ 1 }) for -2. Unlike the other operators here, modulo takes no third
    // operand.
    check({
              {{"7", "3"}, "1"},
              {{"-7", "3"}, "2"},
              {{"7", "-3"}, "-2"},
              {{"-7", "-3"}, "-1"},
              {{"-2147483648", "-1"}, "0"},
              {{"2147483647", "-2147483648"}, "-1"},
              {{"1", "0"}, "Modulo by zero.\n"},
              {{"1.0", "0.0"}, "Modulo by zero.\n"},
              {{"-1.0", "0.75"}, "0.5"},
              {{"7", "2.0"}, "1.0"},
              {{"({ 1, 2, 3, 4, 5 })", "2"}, "({ 5 })"},
              {{"({ 1, 2, 3, 4, 5 })", "-2"}, "({ 1 })"},
              {{"({ 1, 2, 3 })", "-2147483648"}, "({ 1, 2, 3 })"},
              {{"\"abcde\"", "3"}, "\"de\""},
              {{"\"abc\"", "0"}, "Modulo by zero.\n"},
              {{"\"abc\"", "\"b\""}, "Bad argument 1.\n"},
              {{"({ })", "1.0"}, "Modulo on different types.\n"},
              {{"F", "2"}, "\"`%(2)\""},
              {{"2", "R"}, "\"``%(2)\""},
              {{"P", "P"}, "Operator not in object.\n"},
              {{"1", "2", "3"}, "Too many arguments to `%(). Expected at most 2 (got 3).\n"},
          },
          f_mod);
}
} // namespace
