// Trace lines of calls and returns by trace level, their cut, and the
// identifier-name text of broken references.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "program/callable.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/trace.h"
#include "support/class_support.h"
#include "types/vesk_types.h"

namespace {
// Follows the stack convention of a callable function: the arguments lie on top of the stack and
// are replaced by one result. Arguments that are not integers are skipped, and with no arguments
// the result is 0.
void sum_args(int args) {
    INT_TYPE sum = 0;
    for (int i = 1; i <= args; i++)
        if (Vesk_sp()[-i].type == T_INT) sum += Vesk_sp()[-i].u.integer;
    pop_n_elems(args);
    push_int(sum);
}

// The text with each object address (hex digits before "->") as "ADDR".
std::string masked(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // The run of hex digits from i to j is masked only if "->" follows, so "7f10->f" becomes
        // "ADDR->f". Any other run is copied one character at a time and the scan tries again from
        // the next character.
        size_t j = i;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) j++;
        if (j > i && text.compare(j, 2, "->") == 0) {
            out += "ADDR";
            i = j;
        } else {
            out += text[i++];
        }
    }
    return out;
}

class Trace : public ClassTest {
  protected:
    static inline program *klass = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // Static state outlives one run of the suite, so a repeated run keeps the program already
        // built.
        if (klass) return;
        debug_start_new_program(__LINE__, "trace_test.cpp");
        vesk_add_function2("f", sum_args, "function(mixed...:int)", 0, 0);
        klass = debug_end_program();
    }
    void TearDown() override {
        // Resets the level again in case a body left traced early by an exception.
        Vesk_interpreter_pointer->trace_level = 0;
        ClassTest::TearDown();
    }

    // What standard error got while body ran at the trace level.
    template <class Body> static std::string traced(int level, Body body) {
        testing::internal::CaptureStderr();
        // The level is raised after the capture starts and dropped before it ends, so only lines
        // written by body are collected.
        Vesk_interpreter_pointer->trace_level = level;
        body();
        Vesk_interpreter_pointer->trace_level = 0;
        return testing::internal::GetCapturedStderr();
    }

    // Calls the method f of a new object with the arguments.
    static std::string method_trace(int level, const std::vector<svalue> &args) {
        object *o = debug_clone_object(klass, 0);
        int ref = find_identifier("f", klass);
        std::string out = traced(level, [&] {
            // Pushing in order leaves the last argument on top. The call replaces them all with
            // one result, which pop_stack removes.
            for (const svalue &a : args) push_svalue(&a);
            mega_apply(APPLY_LOW, int(args.size()), o, ref);
            pop_stack();
        });
        // Released at trace level 0, so freeing the object adds nothing to the text.
        do_free_object(o);
        return out;
    }

    // Calls sum_args as a bare callable named "sum", without an object, to show that such calls
    // first appear at level 2.
    static std::string efun_trace(int level) {
        push_type_mark();
        push_type(T_FLOAT);
        callable *c = low_make_callable(sum_args, make_shared_string("sum"), pop_unfinished_type(), 0, nullptr,
                                        nullptr);
        // The svalue takes over the reference to the callable, and free_svalue below gives it
        // back.
        svalue f = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
        std::string out = traced(level, [&] {
            push_int(4);
            apply_svalue(&f, 1);
            pop_stack();
        });
        free_svalue(&f);
        return out;
    }
};
} // namespace

TEST_F(Trace, LevelsSelectCallsOfMethodsAndFunctionsAndReturns) {
    svalue one = {T_INT, 0, {.integer = 1}}, two = {T_INT, 0, {.integer = 2}};
    // The place "-:" is padded with 18 spaces to 20 characters and one more space follows, which
    // makes 19.
    std::string place = "- " + std::string("-:") + std::string(19, ' ');
    EXPECT_EQ(method_trace(0, {one, two}), "");
    EXPECT_EQ(masked(method_trace(1, {one, two})), place + "ADDR->f(1,2)\n");
    EXPECT_EQ(masked(method_trace(2, {one, two})), place + "ADDR->f(1,2)\n" + place + "ADDR->f() returns: 3\n");
    EXPECT_EQ(efun_trace(1), "");
    EXPECT_EQ(efun_trace(2), place + "sum(4)\n" + place + "returns: 4\n");
}

TEST_F(Trace, LongLinesAreCutToTheLevelsWidth) {
    vesk_string *s = make_shared_string(std::string(300, 'x').c_str());
    svalue text = {T_STRING, 0, {.string = s}};
    std::string out = method_trace(1, {text});
    free_string(s);
    // "- " and the place padded to 20 characters and a space, then the text.
    std::string line = out.substr(23, out.size() - 24);
    // The 24 taken off the size are the 23 characters before the text and the newline. The 300
    // characters of the argument cannot fit, so 107 remain and three dots follow.
    EXPECT_EQ(line.size(), 110u);
    EXPECT_EQ(line.substr(107), "...");
}

TEST_F(Trace, IdentifierNameText) {
    EXPECT_STREQ(identifier_name_text(nullptr, 0), "<null program *>");
    EXPECT_STREQ(identifier_name_text(klass, -1), "<offset outside prog->identifier_references>");
    // The valid offsets run from 0 to the count less one, so -1 and the count are the nearest
    // values outside on either side.
    EXPECT_STREQ(identifier_name_text(klass, klass->num_identifier_references), "<offset outside prog->identifier_references>");
    EXPECT_STREQ(identifier_name_text(klass, find_identifier("f", klass)), "f");
}
