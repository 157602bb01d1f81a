// The type predicates, callablep, _refs and _typeof.
#include <gtest/gtest.h>

#include "library/predicate_builtins.h"
#include "support/operator_test_support.h"
#include "types/type_printing.h"

namespace {

// _is_type(name): 1 for "int", else 0.
void claims_int(int args) {
    // The first argument lies args places below the top. The answer is worked out before the pop,
    // which may free the string it is read from.
    INT_TYPE r = Vesk_sp()[-args].type == T_STRING && text_of(Vesk_sp()[-args].u.string) == "int";
    pop_n_elems(args);
    push_int(r);
}

class PredicateTest : public OperatorTest {
protected:
    // Objects of int_like answer _is_type(), and those of calling have a call operator.
    static inline program *int_like = nullptr, *calling = nullptr;
    static void SetUpTestSuite() {
        OperatorTest::SetUpTestSuite();
        // Both programs are kept once built, so a repeated set-up does not build them again.
        if (int_like) return;
        debug_start_new_program(__LINE__, "predicate_classes.cpp");
        vesk_add_function2("_is_type", claims_int, "function(string : int)", 0, 0);
        int_like = debug_end_program();
        debug_start_new_program(__LINE__, "predicate_classes.cpp");
        // The body does not matter here, as callablep tests whether the operator exists.
        vesk_add_function2("`()", claims_int, "function(mixed ... : int)", 0, 0);
        calling = debug_end_program();
    }
    // The predicate over a new object of the class.
    static std::string of_object(program *p, void (*f)(int)) {
        // run() pushes no values, so the lambda pushes the object itself and passes 1 as the
        // argument count in place of the 0 it receives.
        return run({}, [p, f](int) {
            *Vesk_sp()++ = svalue{T_OBJECT, 0, {.object = fast_clone_object(p)}};
            f(1);
        });
    }
};

TEST_F(PredicateTest, EachKindIsRecognised) {
    const std::vector<std::string> values = {"1", "u", "1.5", "\"a\"", "({ })", "([ ])", "(< >)", "P", "D", "b:99999999999"};
    const struct {
        void (*f)(int);
        const char *name;
        // The digit at position i answers for values[i]. For intp, 1100000001 means yes for "1",
        // "u" and the large integer at the end. The one yes for callablep is the empty array,
        // which has no element to fail.
        const char *answers; // one digit per value above
    } predicates[] = {
        {f_intp, "intp", "1100000001"},      {f_floatp, "floatp", "0010000000"},
        {f_stringp, "stringp", "0001000000"}, {f_arrayp, "arrayp", "0000100000"},
        {f_mappingp, "mappingp", "0000010000"}, {f_multisetp, "multisetp", "0000001000"},
        {f_objectp, "objectp", "0000000100"}, {f_functionp, "functionp", "0000000000"},
        {f_programp, "programp", "0000000000"}, {f_callablep, "callablep", "0000100000"},
    };
    for (const auto &p : predicates) {
        for (size_t i = 0; i < values.size(); i++) {
            SCOPED_TRACE(std::string(p.name) + " " + values[i]);
            EXPECT_EQ(run({values[i]}, p.f), std::string(1, p.answers[i]));
        }
    }
    EXPECT_EQ(run({}, f_intp), "Too few arguments to intp(). Expected at least 1 (got 0).\n");
}

TEST_F(PredicateTest, ObjectsAnswerForThemselves) {
    EXPECT_EQ(of_object(int_like, f_intp), "1");
    EXPECT_EQ(of_object(int_like, f_stringp), "0");
    EXPECT_EQ(of_object(calling, f_callablep), "1");
    EXPECT_EQ(of_object(int_like, f_callablep), "0");
    // An array is callable when its elements pass. An integer passes inside an array although it
    // is not callable alone, and a nested array is judged the same way; an object without a call
    // operator or a string fails.
    EXPECT_EQ(run({"({ 1, P })"}, f_callablep), "0");
    EXPECT_EQ(run({"({ 1, \"a\" })"}, f_callablep), "0");
    EXPECT_EQ(run({"({ 1, ({ 2 }) })"}, f_callablep), "1");
}

TEST_F(PredicateTest, AnArrayThatHoldsItselfIsCallable) {
    EXPECT_EQ(run({"({ 1 })"}, [](int n) {
                  array *a = Vesk_sp()[-1].u.array;
                  // This reference is the one the array's own element holds once it is stored
                  // below. The call uses up the stack's reference and leaves this one.
                  a->refs++;
                  free_svalue(&a->item[0]);
                  a->item[0] = svalue{T_ARRAY, 0, {.array = a}};
                  a->type_field = BIT_ARRAY;
                  f_callablep(n);
                  // Break the cycle so that the array goes.
                  a->item[0] = svalue{T_INT, 0, {.integer = 0}};
                  a->type_field = BIT_INT;
                  free_array(a);
              }),
              "1");
}

TEST_F(PredicateTest, RefsAndTypeof) {
    EXPECT_EQ(run({"({ 1 })"}, [](int n) {
                  array *a = Vesk_sp()[-1].u.array;
                  // One reference is on the stack and one is held here, hence the 2. The second
                  // also keeps the array alive until free_array().
                  a->refs++;
                  f__refs(n);
                  free_array(a);
              }),
              "2");
    EXPECT_EQ(run({"1"}, f__refs),
              "Bad argument 1 to refs(). Expected array|mapping|multiset|object|function|program|string.\n");
    // The characters of "ab" have the codes 97 and 98, and the type gives them as a range. The
    // type itself stays on the stack for run() to take.
    run({"\"ab\""}, [](int n) {
        f__typeof(n);
        ASSERT_EQ(Vesk_sp()[-1].type, T_TYPE);
        vesk_string *text = describe_type_string(Vesk_sp()[-1].u.type);
        EXPECT_EQ(text_of(text), "string(97..98)");
        free_string(text);
    });
}

} // namespace
