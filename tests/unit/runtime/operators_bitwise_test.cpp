// `&, `|, `^, `~, `<< and `>> by tables of operands and the result or the
// error message: ints, strings, containers, types, objects and big integers.
#include "support/operator_test_support.h"

#include "runtime/operators.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "types/type_printing.h"

namespace {
// Runs the bitwise and shift operators over tables of operand texts and expected results or error
// messages, each row going through check to OperatorTest::run. The cases that text cannot describe
// push values on the interpreter stack directly and call the two-operand or one-operand workers:
// returning the very same array, combining types, and programs standing in for types. Those tests
// manage references themselves, since a stack entry owns one and popping it gives it up.
class Bitwise : public OperatorTest {};

struct row {
    // Given in argument order; the length of the list is the argument count.
    std::vector<std::string> operands;
    std::string expected;
};

// Failures do not stop the loop, and the joined operands in the message tell which row went wrong.
void check(const std::vector<row> &rows, void (*op)(int)) {
    for (const row &r : rows) {
        std::string text;
        for (const std::string &o : r.operands) text += o + "  ";
        EXPECT_EQ(OperatorTest::run(r.operands, op), r.expected) << text;
    }
}

TEST_F(Bitwise, And) {
    // Strings combine character by character and may differ in width: 0x170 & 0x71 is 0x70, "p".
    // Two mappings keep the common keys with the right side's values, so key 3 gives 5, but a
    // mapping with an array keeps its own value 4. Arrays keep the order of the left operand. A
    // big integer result that fits comes back as an int.
    check({
              {{"12", "10"}, "8"},
              {{"\"ab\"", "\"a\""}, "Bitwise AND on strings of different lengths.\n"},
              {{"\"\\u0170b\"", "\"qc\""}, "\"pb\""},
              {{"({ 1, 2, 3 })", "({ 3, 1 })"}, "({ 1, 3 })"},
              {{"([ 1: 2, 3: 4 ])", "([ 3: 5 ])"}, "([ 3: 5 ])"},
              {{"([ 1: 2, 3: 4 ])", "({ 3, 7 })"}, "([ 3: 4 ])"},
              {{"([ 1: 2, 3: 4 ])", "(< 1 >)"}, "([ 1: 2 ])"},
              {{"(< 1, 2, 3 >)", "(< 2, 3, 4 >)"}, "(< 2, 3 >)"},
              {{"1.0", "1.0"}, "Bitwise AND on illegal type.\n"},
              {{"1", "\"a\""}, "Bad argument 2 to `&(). Expected int.\n"},
              {{"F", "1"}, "\"`&(1)\""},
              {{"1", "R"}, "\"``&(1)\""},
              {{"F", "P"}, "\"`&(object)\""},
              {{"P", "F"}, "Operator not in object.\n"},
              {{"D", "F"}, "Called in destructed object.\n"},
              {{"F", "1", "2"}, "\"`&(1,2)\""},
              {{"b:4294967297", "3"}, "1"},
              {{"7", "6", "3"}, "2"},
              {{"({ 1, 2, 3 })", "({ 2, 3 })", "({ 3 })"}, "({ 3 })"},
              {{"5"}, "5"},
              {{}, "Too few arguments to `&(). Expected at least 1 (got 0).\n"},
          },
          f_and);
}

TEST_F(Bitwise, OrAndXor) {
    // A shared array element appears once, and for a shared mapping key the value on the right
    // wins. The five-array row checks that a longer chain still keeps the elements in argument
    // order.
    check({
              {{"12", "10"}, "14"},
              {{"({ 1, 2 })", "({ 3 })"}, "({ 1, 2, 3 })"},
              {{"({ 1, 2 })", "({ 2, 3 })"}, "({ 1, 2, 3 })"},
              {{"([ 1: 2 ])", "([ 1: 3, 4: 5 ])"}, "([ 1: 3, 4: 5 ])"},
              {{"(< 1, 2 >)", "(< 2, 3 >)"}, "(< 1, 2, 3 >)"},
              {{"\"a\"", "\" \""}, "\"a\""},
              {{"\"a\"", "\"bc\""}, "Bitwise OR on strings of different lengths.\n"},
              {{"1.0", "1.0"}, "Bitwise OR on illegal type.\n"},
              {{"1", "R"}, "\"``|(1)\""},
              {{"1", "2", "4"}, "7"},
              {{"({ 1 })", "({ 2 })", "({ 3 })", "({ 4 })", "({ 5 })"}, "({ 1, 2, 3, 4, 5 })"},
          },
          f_or);
    // A key found on both sides drops out whatever its value: 3 goes although the right side maps
    // it to 0. In the string row 0x61 ^ 0x20 is 0x41, which turns "a" into "A".
    check({
              {{"12", "10"}, "6"},
              {{"({ 1, 2 })", "({ 2, 3 })"}, "({ 1, 3 })"},
              {{"([ 1: 2, 3: 4 ])", "([ 3: 0, 5: 6 ])"}, "([ 1: 2, 5: 6 ])"},
              {{"(< 1, 2 >)", "(< 2, 3 >)"}, "(< 1, 3 >)"},
              {{"\"ab\"", "\"  \""}, "\"AB\""},
              {{"1.0", "1.0"}, "Bitwise XOR on illegal type.\n"},
              {{"([ ])", "({ })"}, "Bad argument 2 to `^(). Expected mapping.\n"},
          },
          f_xor);
}

// The left array itself when the single right element is already in it.
TEST_F(Bitwise, OrWithAnElementAlreadyPresentGivesTheLeftArray) {
    size_t pos = 0;
    push_parsed("({ 1, 2 })", pos);
    // Borrowed from the stack entry without a reference of its own, so after o_or it is used for
    // nothing but the address comparison.
    array *left = Vesk_sp()[-1].u.array;
    // The second text is parsed from its own start, so the position left by the first must not
    // carry over.
    pos = 0;
    push_parsed("({ 2 })", pos);
    o_or();
    EXPECT_EQ(Vesk_sp()[-1].u.array, left);
    pop_stack();
}

TEST_F(Bitwise, Complement) {
    // The float row follows the integer rule that ~x is -1 - x, giving -2.5 for 1.5. String
    // characters are complemented within 8 bits, 0x01 becoming 0xfe, which is why a string with a
    // wider character is refused.
    check({
              {{"0"}, "-1"},
              {{"1.5"}, "-2.5"},
              {{"\"\\u00ff\\u0001\""}, "\"\\u0000\\u00fe\""},
              {{"\"\\u0100\""}, "Expected 8-bit string.\n"},
              {{"F"}, "\"`~()\""},
              {{"P"}, "Operator not in object.\n"},
              {{"({ })"}, "Bad argument.\n"},
              {{"1", "2"}, "Too many arguments to `~(). Expected at most 1 (got 2).\n"},
          },
          f_compl);
}

// Types: intersection, union, difference and negation, the negation of a
// negation being its operand.
TEST_F(Bitwise, TypesCombine) {
    // Knows just the names "int" and "string". The reference added here belongs to the returned
    // value and passes to the stack entry it is stored in.
    auto type_of = [](const char *name) -> svalue {
        vesk_type *t = nullptr;
        if (!strcmp(name, "int")) t = int_type_string;
        if (!strcmp(name, "string")) t = string_type_string;
        add_type_ref(t);
        return {T_TYPE, 0, {.type = t}};
    };
    struct {
        void (*worker)(void);
        const char *a, *b;
        const char *result;
    } cases[] = {
        {o_or, "int", "string", "int | string"},
        {o_and, "int", "int", "int"},
    };
    for (auto &c : cases) {
        // Once copied to the stack these belong to it, and the worker replaces both with one
        // result, so they are not freed here.
        svalue a = type_of(c.a), b = type_of(c.b);
        *Vesk_sp()++ = a;
        *Vesk_sp()++ = b;
        c.worker();
        ASSERT_EQ(Vesk_sp()[-1].type, T_TYPE);
        vesk_string *text = describe_type_string(Vesk_sp()[-1].u.type);
        EXPECT_EQ(text_of(text), c.result);
        // The description is a new reference owned by the test, separate from the type on the
        // stack.
        free_string(text);
        pop_stack();
    }
    svalue t = type_of("int");
    *Vesk_sp()++ = t;
    o_compl();
    // Without this check a complement that did nothing would also pass the comparison after the
    // second call.
    EXPECT_NE(Vesk_sp()[-1].u.type, int_type_string);
    o_compl();
    EXPECT_EQ(Vesk_sp()[-1].u.type, int_type_string);
    pop_stack();
}

// A program stands for the type of its objects.
TEST_F(Bitwise, ProgramsActAsTheTypesOfTheirObjects) {
    auto push_program = [] {
        // Pays for the stack entry made on the next line; popping it would otherwise take away a
        // reference the fixture still relies on.
        plain->refs++;
        *Vesk_sp()++ = {T_PROGRAM, 0, {.program = plain}};
    };
    push_program();
    add_type_ref(int_type_string);
    *Vesk_sp()++ = {T_TYPE, 0, {.type = int_type_string}};
    o_or();
    ASSERT_EQ(Vesk_sp()[-1].type, T_TYPE);
    EXPECT_EQ(Vesk_sp()[-1].u.type->kind, T_OR);
    pop_stack();
    push_program();
    o_compl();
    ASSERT_EQ(Vesk_sp()[-1].type, T_TYPE);
    EXPECT_EQ(Vesk_sp()[-1].u.type->kind, T_NOT);
    pop_stack();
    // With an int on the left the program is not treated as a type, and the int decides what the
    // second argument should be.
    push_int(1);
    push_program();
    EXPECT_EQ(error_of([] { o_or(); }), "Bad argument 2 to `|(). Expected int.\n");
    // The error leaves both operands on the stack, so they are removed here.
    pop_n_elems(2);
}

TEST_F(Bitwise, Shifts) {
    // 1 << 30 still fits an int and 1 << 31 does not, while -1 << 31 is exactly the smallest int.
    // A negative count is refused even when the left operand is an object with its own method, so
    // the count is checked before the method is called.
    check({
              {{"1", "30"}, "1073741824"},
              {{"1", "31"}, "b:2147483648"},
              {{"-1", "31"}, "-2147483648"},
              {{"0", "40"}, "0"},
              {{"3", "100"}, "b:3802951800684688204490109616128"},
              {{"1", "-1"}, "Bad argument 2 to `<<(). Expected int(0..)|object.\n"},
              {{"F", "-1"}, "Bad argument 2 to `<<(). Expected int(0..)|object.\n"},
              {{"F", "1"}, "\"`<<(1)\""},
              {{"1", "R"}, "\"``<<(1)\""},
              {{"1.0", "1"}, "Bad argument 1 to `<<(). Expected int|object.\n"},
              {{"1", "1.0"}, "Bad argument 2 to `<<(). Expected int(0..)|object.\n"},
              {{"1"}, "Too few arguments to `<<(). Expected at least 2 (got 1).\n"},
          },
          f_lsh);
    // Right shifts round down, so a large count gives 0 for 5 and -1 for -5. Here a negative count
    // does reach an object's method, unlike with the left shift.
    check({
              {{"-8", "1"}, "-4"},
              {{"5", "40"}, "0"},
              {{"-5", "40"}, "-1"},
              {{"-5", "2147483647"}, "-1"},
              {{"1", "-1"}, "Bad argument 2 to `>>(). Expected int(0..)|object.\n"},
              {{"F", "-1"}, "\"`>>(-1)\""},
              {{"1", "R"}, "\"``>>(1)\""},
              {{"b:4294967296", "1"}, "b:2147483648"},
              {{"\"a\"", "1"}, "Bad argument 1 to `>>(). Expected int|object.\n"},
          },
          f_rsh);
}
} // namespace
