// `[], `->, `[]=, `->=, ranges and sizeof by tables, with objects that
// answer through `[..], or through `[] and _sizeof.
#include "support/operator_test_support.h"

#include "runtime/operators.h"

namespace {
// Runs the index, arrow, assignment, range and sizeof operators over operands written as text and
// compares the text of the result or error. Values go through tables; objects are clones of small
// programs, built once per suite, whose methods answer with their own name and arguments, so the
// expected text shows which method was chosen and what it received. The fixed size 10 given here
// makes bounds from the end predictable: 2 from the end is 10 - 1 - 2 = 7.
void size_ten(int args) {
    pop_n_elems(args);
    push_int(10);
}

class Indexing : public OperatorTest {
protected:
    // by_index has `[] and _sizeof, by_index_only lacks _sizeof, by_range has only `[..], and both
    // has the bracket and arrow methods with their assigning forms. The missing methods are what
    // drive the fallbacks and errors below.
    static inline program *by_index = nullptr, *by_index_only = nullptr, *by_range = nullptr, *both = nullptr;
    static void SetUpTestSuite() {
        OperatorTest::SetUpTestSuite();
        // A second call in the same process, as when the tests are repeated, keeps the programs;
        // by_index can stand for all four because they are made together.
        if (by_index) return;
        debug_start_new_program(__LINE__, "index_classes.cpp");
        add_method(LFUN_INDEX, answer_with_name<LFUN_INDEX>);
        add_method(LFUN__SIZEOF, size_ten);
        by_index = debug_end_program();
        debug_start_new_program(__LINE__, "index_classes.cpp");
        add_method(LFUN_INDEX, answer_with_name<LFUN_INDEX>);
        by_index_only = debug_end_program();
        debug_start_new_program(__LINE__, "index_classes.cpp");
        add_method(LFUN_RANGE, answer_with_name<LFUN_RANGE>);
        by_range = debug_end_program();
        debug_start_new_program(__LINE__, "index_classes.cpp");
        add_method(LFUN_INDEX, answer_with_name<LFUN_INDEX>);
        add_method(LFUN_ARROW, answer_with_name<LFUN_ARROW>);
        add_method(LFUN_ASSIGN_INDEX, answer_with_name<LFUN_ASSIGN_INDEX>);
        add_method(LFUN_ASSIGN_ARROW, answer_with_name<LFUN_ASSIGN_ARROW>);
        both = debug_end_program();
    }
    // The result of the operator over an object of the class and the
    // operands after it.
    static std::string on_object(program *c, void (*op)(int), std::vector<std::string> rest) {
        // The lambda below captures nothing, so it can pass as a plain function pointer; static
        // variables carry the class and the operator into it and are set anew on each call.
        static program *current_class;
        static void (*current_op)(int);
        current_class = c;
        current_op = op;
        // The integer 0 only reserves the lowest operand slot. It holds no reference, so the
        // lambda can overwrite it without a release, and the slot takes over the clone's.
        rest.insert(rest.begin(), "0");
        return run(rest, [](int n) {
            *(Vesk_sp() - n) = {T_OBJECT, 0, {.object = fast_clone_object(current_class)}};
            current_op(n);
        });
    }
    // The result of x[range] with the bound flags and bounds, x an object
    // of the class or, without one, the value in the notation.
    static std::string range(program *c, const char *x, int flags, std::vector<std::string> bounds) {
        static int current_flags;
        current_flags = flags;
        static program *current_class;
        current_class = c;
        // bounds needs one entry for each end that flags doesn't leave open: none when both are
        // open, two for BEG_BEG.
        std::vector<std::string> operands = {c ? "0" : x};
        operands.insert(operands.end(), bounds.begin(), bounds.end());
        return run(operands, [](int n) {
            if (current_class) {
                svalue *slot = Vesk_sp() - n;
                *slot = {T_OBJECT, 0, {.object = fast_clone_object(current_class)}};
            }
            o_range2(current_flags);
        });
    }
};

struct row {
    std::vector<std::string> operands;
    std::string expected;
};

void check(const std::vector<row> &rows, void (*op)(int)) {
    for (const row &r : rows) {
        std::string text;
        for (const std::string &o : r.operands) text += o + "  ";
        EXPECT_EQ(OperatorTest::run(r.operands, op), r.expected) << text;
    }
}

constexpr int BEG_BEG = RANGE_LOW_FROM_BEG | RANGE_HIGH_FROM_BEG;

// Bounds from the end count from 0 at the last element: low 1 in "abc" is index 3 - 1 - 1 = 1,
// giving "bc". Bounds outside the value are clipped, so -3..1 gives "ab", while a low bound past
// the end or above the high one gives an empty result. With -2147483648 from the end, 2 +
// 2147483648 no longer fits 32 bits and must still count as past the end.
TEST_F(Indexing, RangesOfStringsAndArrays) {
    struct {
        const char *x;
        int flags;
        std::vector<std::string> bounds;
        const char *expected;
    } cases[] = {
        {"\"abc\"", RANGE_LOW_FROM_BEG | RANGE_HIGH_OPEN, {"1"}, "\"bc\""},
        {"\"abc\"", RANGE_LOW_OPEN | RANGE_HIGH_FROM_END, {"1"}, "\"ab\""},
        {"\"abc\"", RANGE_LOW_FROM_END | RANGE_HIGH_OPEN, {"1"}, "\"bc\""},
        {"\"abc\"", RANGE_LOW_FROM_BEG | RANGE_HIGH_OPEN, {"5"}, "\"\""},
        {"\"abc\"", BEG_BEG, {"-3", "1"}, "\"ab\""},
        {"\"abc\"", BEG_BEG, {"2", "0"}, "\"\""},
        {"\"abc\"", BEG_BEG, {"0", "2147483647"}, "\"abc\""},
        {"\"abc\"", RANGE_LOW_FROM_END | RANGE_HIGH_FROM_END, {"-2147483648", "-2147483648"}, "\"\""},
        {"({ 1, 2, 3 })", RANGE_LOW_FROM_END | RANGE_HIGH_FROM_END, {"0", "0"}, "({ 3 })"},
        {"({ 1, 2, 3 })", RANGE_LOW_FROM_END | RANGE_HIGH_OPEN, {"5"}, "({ 1, 2, 3 })"},
        {"({ 1, 2, 3 })", RANGE_LOW_OPEN | RANGE_HIGH_OPEN, {}, "({ 1, 2, 3 })"},
        {"\"abc\"", BEG_BEG, {"\"a\"", "1"}, "Bad lower bound. Expected int, got string.\n"},
        {"\"abc\"", BEG_BEG, {"0", "1.0"}, "Bad upper bound. Expected int, got float.\n"},
        {"5", BEG_BEG, {"0", "1"}, "Cannot use [..] on a int. Expected string, array or object.\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(range(nullptr, c.x, c.flags, c.bounds), c.expected) << c.x << " " << c.flags;
}

TEST_F(Indexing, RangesOfObjects) {
    // `[..] gets each bound followed by its kind: 0 from the beginning, 1 from the end, 2 open.
    // The open bound itself arrives as 0.
    EXPECT_EQ(range(by_range, nullptr, RANGE_LOW_FROM_END | RANGE_HIGH_OPEN, {"2"}), "\"`[..](2,1,0,2)\"");
    // Without `[..] the range becomes a `[] call with plain indices; the open upper end turns into
    // the largest 32-bit integer.
    EXPECT_EQ(range(by_index, nullptr, RANGE_LOW_FROM_END | RANGE_HIGH_OPEN, {"2"}),
              "\"`[](7,2147483647)\"");
    EXPECT_EQ(range(by_index, nullptr, BEG_BEG, {"1", "4"}), "\"`[](1,4)\"");
    // The size is needed only for a bound counted from the end, so this succeeds without _sizeof
    // and the next case fails.
    EXPECT_EQ(range(by_index_only, nullptr, BEG_BEG, {"1", "4"}), "\"`[](1,4)\"");
    EXPECT_EQ(range(by_index_only, nullptr, RANGE_LOW_OPEN | RANGE_HIGH_FROM_END, {"1"}),
              "Object got no `[..] and there is no _sizeof to translate the from-the-end index to use `[].\n");
    EXPECT_EQ(range(plain, nullptr, BEG_BEG, {"1", "4"}), "Object got neither `[..] nor `[].\n");
    EXPECT_EQ(range(nullptr, "D", BEG_BEG, {"1", "4"}), "Cannot call `[..] in destructed object.\n");
}

TEST_F(Indexing, RangeFunction) {
    // The operands are the value, the low bound, its kind, the high bound and its kind, and the
    // messages number them from 1 in that order. In the first row the high bound is 4 - 1 - 1 = 2,
    // hence "bc". A bound of kind 2 isn't type-checked, which is why the string "x" passes as a
    // low bound.
    check({
              {{"\"abcd\"", "1", "0", "1", "1"}, "\"bc\""},
              {{"\"abcd\"", "0", "2", "0", "2"}, "\"abcd\""},
              {{"\"abc\"", "0", "3", "1", "0"}, "Bad argument 3 to predef::`[..](). Unrecognized bound type.\n"},
              {{"\"abc\"", "0", "0", "1", "-1"}, "Bad argument 5 to predef::`[..](). Unrecognized bound type.\n"},
              {{"\"abc\"", "0", "\"x\"", "1", "0"}, "Bad argument 3 to predef::`[..](). Expected int.\n"},
              {{"\"abc\"", "0.5", "0", "1", "0"}, "Bad argument 2 to predef::`[..](). Expected int.\n"},
              {{"\"abc\"", "0", "0", "1.5", "0"}, "Bad argument 4 to predef::`[..](). Expected int.\n"},
              {{"\"abc\"", "\"x\"", "2", "1", "0"}, "\"ab\""},
              {{"5", "0", "0", "1", "0"}, "Bad argument 1 to predef::`[..](). Expected string|array|object.\n"},
              {{"P", "0", "0", "1", "0"},
               "Bad argument 1 to predef::`[..](). Object got neither `[..] nor `[].\n"},
              {{"D", "0", "0", "1", "0"},
               "Bad argument 1 to predef::`[..](). Cannot call `[..] in destructed object.\n"},
              {{"\"abc\""}, "Too few arguments to predef::`[..](). Expected at least 5 (got 1).\n"},
          },
          f_range);
}

TEST_F(Indexing, IndexArrowAndAssignment) {
    // A negative index counts from the end: -1 in "abc" is 3 - 1 = 2, the character code 99. A
    // third operand makes the call a range that includes both ends.
    check({
              {{"\"abc\"", "1"}, "98"},
              {{"\"abc\"", "-1"}, "99"},
              {{"\"abc\"", "3"}, "Index 3 is out of string range -3..2.\n"},
              {{"\"\"", "0"}, "Attempt to index the empty string with 0.\n"},
              {{"\"abc\"", "\"x\""}, "Expected integer as string index, got \"x\".\n"},
              {{"\"abc\"", "1.0"}, "Expected integer as string index, got float.\n"},
              {{"({ 1, 2 })", "1"}, "2"},
              {{"([ \"a\": 2 ])", "\"a\""}, "2"},
              {{"\"abcd\"", "1", "2"}, "\"bc\""},
              {{"5", "1"}, "Cannot index int with 1.\n"},
              {{"0", "1.5"}, "Cannot index the NULL value with 1.500000e+00.\n"},
              {{"(< 7 >)", "7"}, "1"},
              {{"(< 7 >)", "8"}, "u"},
              {{"\"abc\""}, "Too few arguments to predef::`[](). Expected at least 2 (got 1).\n"},
          },
          f_index);
    check({{{"([ \"a\": 2 ])", "\"a\""}, "2"},
           {{"1"}, "Too few arguments.\n"},
           {{"1", "2", "3"}, "Too many arguments.\n"}},
          f_arrow);
    check({{{"({ 1, 2 })", "1", "7"}, "7"},
           {{"({ 1, 2 })", "2", "7"}, "Index 2 is out of array range -2..1.\n"},
           {{"({ 1 })", "0"}, "Too few arguments.\n"}},
          f_index_assign);
    check({{{"([ ])", "\"a\"", "7"}, "7"}, {{"([ ])", "\"a\"", "7", "8"}, "Too many arguments.\n"}},
          f_arrow_assign);
}

// A string index chooses between the bracket and the arrow methods.
TEST_F(Indexing, ObjectsAnswerThroughTheMethodOfTheIndexKind) {
    EXPECT_EQ(on_object(both, f_index, {"\"x\""}), "\"`[](\"x\")\"");
    EXPECT_EQ(on_object(both, f_arrow, {"\"x\""}), "\"`->(\"x\")\"");
    // The result is the assigned 1 and not the method's answer, so only last_answer tells which
    // method ran.
    EXPECT_EQ(on_object(both, f_index_assign, {"\"x\"", "1"}), "1");
    EXPECT_EQ(last_answer, "`[]=(\"x\",1)");
    EXPECT_EQ(on_object(both, f_arrow_assign, {"\"x\"", "1"}), "1");
    EXPECT_EQ(last_answer, "`->=(\"x\",1)");
    // f_range hands its operands on as given, so the open bound stays u, where the range
    // instruction passes 0.
    EXPECT_EQ(on_object(by_range, f_range, {"1", "1", "u", "2"}), "\"`[..](1,1,u,2)\"");
    EXPECT_EQ(on_object(by_index, f_range, {"2", "1", "0", "2"}), "\"`[](7,2147483647)\"");
}

TEST_F(Indexing, Sizeof) {
    // Operands after the first are ignored, and a mapping counts its pairs, so ([ 1: 2 ]) has size
    // 1.
    check({{{"\"abc\""}, "3"},
           {{"({ 1, 2 })", "\"ignored\""}, "2"},
           {{"([ 1: 2 ])"}, "1"},
           {{"5"}, "Bad argument 1 to sizeof().\n"},
           {{}, "Too few arguments.\n"}},
          f_sizeof);
}
} // namespace
