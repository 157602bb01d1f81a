// The chained comparisons and the logical not, and the order of objects
// through their `< and `> methods, by tables.
#include "support/operator_test_support.h"

#include "runtime/operators.h"

namespace {
// Order methods that answer by the int argument: 1 below 5, UNDEFINED for
// 0 (no answer), else 0.
void order_answer(int args) {
    // Reads the argument before the pop below removes it. An argument that is not an int, such as
    // another object, counts as 5 and so gets the answer 0.
    INT_TYPE n = Vesk_sp()[-1].type == T_INT ? Vesk_sp()[-1].u.integer : 5;
    pop_n_elems(args);
    if (n == 0)
        push_undefined();
    else
        push_int(n < 5);
}

// Adds classes that have `<, `> or both to the operator fixture, and a helper that compares any
// mix of ints and objects of these classes.
class Comparison : public OperatorTest {
protected:
    static inline program *less = nullptr, *greater = nullptr, *both = nullptr;
    static void SetUpTestSuite() {
        OperatorTest::SetUpTestSuite();
        // The classes stay in static members, so a repeated set-up in the same process reuses
        // them.
        if (less) return;
        less = order_class(true, false);
        greater = order_class(false, true);
        both = order_class(true, true);
    }
    // Methods are added to the program opened by debug_start_new_program, so the calls must stay
    // between that and debug_end_program.
    static program *order_class(bool lt, bool gt) {
        debug_start_new_program(__LINE__, "order_classes.cpp");
        if (lt) add_method(LFUN_LT, order_answer);
        if (gt) add_method(LFUN_GT, order_answer);
        return debug_end_program();
    }
    // Whether a < b, with a and b each an int or an object of a class.
    static std::string less_than(program *a_class, INT_TYPE a, program *b_class, INT_TYPE b) {
        std::string result;
        ptrdiff_t depth = vesk_stack_depth();
        std::string message = error_of([&] {
            push_operand(a_class, a);
            push_operand(b_class, b);
            f_lt(2);
            result = render_value(Vesk_sp() - 1);
            pop_stack();
        });
        // After a successful comparison the depth is already back and this pops nothing; after an
        // error it clears whatever operands were left behind.
        pop_n_elems(vesk_stack_depth() - depth);
        return message.empty() ? result : message;
    }
    // A null class means the plain int n; with a class, n is ignored.
    static void push_operand(program *c, INT_TYPE n) {
        if (c)
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = fast_clone_object(c)}};
        else
            push_int(n);
    }
};

struct row {
    std::vector<std::string> operands;
    std::string expected;
};

// The same path as in the other operator tables: run, compare, and name the operands on a
// mismatch.
void check(const std::vector<row> &rows, void (*op)(int)) {
    for (const row &r : rows) {
        std::string text;
        for (const std::string &o : r.operands) text += o + "  ";
        EXPECT_EQ(OperatorTest::run(r.operands, op), r.expected) << text;
    }
}

TEST_F(Comparison, ChainsStopAtTheFirstFailingPair) {
    // 2 < 1 already fails, so the array after it is never compared; in the next row 1 < 2 holds
    // and the same array raises the error.
    check({{{"1", "2", "3"}, "1"},
           {{"1", "3", "2"}, "0"},
           {{"2", "1", "({ })"}, "0"},
           {{"1", "2", "({ })"}, "Cannot compare different types.\n"},
           {{"({ })", "({ })"}, "Cannot compare values of type array.\n"},
           {{"1"}, "Too few arguments to `<(). Expected at least 2 (got 1).\n"}},
          f_lt);
    check({{{"1", "1", "2"}, "1"}, {{"2", "1"}, "0"}, {{"\"a\"", "\"a\""}, "1"}}, f_le);
    check({{{"3", "2", "1"}, "1"}, {{"1", "1"}, "0"}, {{"1.5", "1"}, "1"}}, f_gt);
    check({{{"3", "3", "1"}, "1"}, {{"1", "2"}, "0"}}, f_ge);
    // An int and a float are not equal even with the same value, and nan differs from itself.
    check({{{"1", "1", "1"}, "1"},
           {{"1", "1.0"}, "0"},
           {{"nan", "nan"}, "0"},
           {{"1"}, "Too few arguments to `==(). Expected at least 2 (got 1).\n"}},
          f_eq);
    // This is the negation of the whole == chain, not a test that neighbours differ: 1, 1, 2 gives
    // 1 although its first pair is equal.
    check({{{"1", "1", "2"}, "1"}, {{"1", "2", "1"}, "1"}, {{"1", "1", "1"}, "0"}}, f_ne);
}

TEST_F(Comparison, LogicalNot) {
    // Of the plain values, 0.0, the empty string and the empty array all count as true, unlike the
    // int 0.
    check({{{"0"}, "1"},
           {{"u"}, "1"},
           {{"7"}, "0"},
           {{"0.0"}, "0"},
           {{"\"\""}, "0"},
           {{"({ })"}, "0"},
           {{"P"}, "0"},
           {{"D"}, "1"},
           {{"1", "2"}, "Too many arguments to `!(). Expected at most 1 (got 2).\n"}},
          f_not);
}

TEST_F(Comparison, ObjectsOrderThroughTheirMethods) {
    // A null class makes that side the int beside it. For a < b the method `< of a is asked with
    // b, or else `> of b with a: 3 against greater gives 1 since 3 is below 5. In the plain
    // against greater row the argument is an object, which counts as 5, so the answer is 0.
    struct {
        program *a_class;
        INT_TYPE a;
        program *b_class;
        INT_TYPE b;
        const char *expected;
    } cases[] = {
        {less, 0, nullptr, 3, "1"},
        {less, 0, nullptr, 7, "0"},
        // UNDEFINED from `< leaves it to b's `>.
        {less, 0, nullptr, 0, "Cannot compare different types.\n"},
        {both, 0, both, 0, "0"},
        {plain, 0, nullptr, 1, "Object a lacks `< in comparison on the form a < b.\n"},
        {plain, 0, plain, 0, "Object a lacks `< and object b lacks `> in comparison on the form a < b.\n"},
        {nullptr, 3, plain, 0, "Object b lacks `> in comparison on the form a < b.\n"},
        {nullptr, 3, greater, 0, "1"},
        {nullptr, 7, greater, 0, "0"},
        {nullptr, 0, greater, 0, "Cannot compare different types.\n"},
        {plain, 0, greater, 0, "0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(less_than(c.a_class, c.a, c.b_class, c.b), c.expected)
            << (c.a_class ? "object" : std::to_string(c.a)) << " < "
            << (c.b_class ? "object" : std::to_string(c.b));
}
} // namespace
