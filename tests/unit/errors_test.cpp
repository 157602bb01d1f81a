/*
 * Checks what the functions that raise run-time errors leave behind: the message, the severity and
 * the last backtrace frame, which holds file, line, function name and then the arguments. Each
 * test raises inside throws(), reads the thrown value through the support helpers, and calls
 * drop_throw() before going on. Arguments pushed on the interpreter stack are still there after
 * the throw, so the tests pop them themselves. The death tests at the end cover errors with no
 * recovery point and an error raised during another one, both of which end the process.
 */
#include <gtest/gtest.h>

#include <string>

#include "errors.h"
#include "interpreter_support.h"

using ::testing::ExitedWithCode;

namespace {
class Raisers : public InterpreterTest {};

// The last frame of the thrown backtrace.
array *last_frame() {
    // The result is borrowed from the thrown value, so callers read it before drop_throw(). The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    array *backtrace = thrown_backtrace();
    EXPECT_GT(backtrace->size, 0);
    EXPECT_EQ(backtrace->item[backtrace->size - 1].type, T_ARRAY);
    return backtrace->item[backtrace->size - 1].u.array;
}
} // namespace

TEST_F(Raisers, EachRaiserThrowsItsMessageWithTheFailingCallAsLastFrame) {
    svalue value = int_value(3), index = int_value(9);
    struct {
        const char *name;
        // Lambdas without captures convert to this plain pointer, which gives raisers with
        // different parameter lists one signature. Each row ignores what its raiser does not take.
        void (*raise)(svalue *args, svalue *value, svalue *index);
        const char *message;
    } rows[] = {
        {"generic", [](svalue *a, svalue *, svalue *) { generic_error("f", a, 2, "Generic %d.\n", 1); },
         "Generic 1.\n"},
        {"index",
         [](svalue *a, svalue *v, svalue *i) { index_error("f", a, 2, v, i, "Index %d.\n", 2); },
         "Index 2.\n"},
        {"bad argument",
         [](svalue *a, svalue *v, svalue *) {
             bad_arg_error("f", a, 2, 1, "string", v, "Bad argument %d to %s(). Expected %s.\n", 1,
                           "f", "string");
         },
         "Bad argument 1 to f(). Expected string.\n"},
        {"math", [](svalue *a, svalue *v, svalue *) { math_error("f", a, 2, v, "Division by zero.\n"); },
         "Division by zero.\n"},
        {"resource",
         [](svalue *a, svalue *, svalue *) {
             resource_error("f", a, 2, "memory", 100, "Out of %s.\n", "memory");
         },
         "Out of memory.\n"},
        {"permission",
         [](svalue *a, svalue *, svalue *) {
             permission_error("f", a, 2, "write", "No %s.\n", "write");
         },
         "No write.\n"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        push_int(10);
        push_text("eleven");
        // Vesk_sp() points one past the top, so two below it is the first pushed value: args[0] is
        // 10 and args[1] is "eleven".
        svalue *args = Vesk_sp() - 2;
        EXPECT_TRUE(throws([&] { row.raise(args, &value, &index); }));
        EXPECT_EQ(thrown_message(), row.message);
        EXPECT_EQ(throw_severity, THROW_ERROR);
        array *frame = last_frame();
        // Three fixed slots plus two arguments make 5. This is an ASSERT because the lines below
        // index up to slot 4.
        ASSERT_EQ(frame->size, 5);
        // These raisers are given no file or line, and both slots then hold integer 0.
        EXPECT_EQ(frame->item[0].type, T_INT);
        EXPECT_EQ(frame->item[0].u.integer, 0);
        EXPECT_EQ(frame->item[1].u.integer, 0);
        EXPECT_EQ(text_of(frame->item[2].u.string), "f");
        EXPECT_EQ(frame->item[3].u.integer, 10);
        EXPECT_EQ(text_of(frame->item[4].u.string), "eleven");
        drop_throw();
        pop_n_elems(2);
    }
}

TEST_F(Raisers, WithoutANameTheBacktraceIsTheCurrentOne) {
    EXPECT_TRUE(throws([] { generic_error(nullptr, nullptr, 0, "Unnamed.\n"); }));
    EXPECT_EQ(thrown_message(), "Unnamed.\n");
    // With a null name no frame is added for the call, and no program is running here, so the
    // backtrace is empty.
    EXPECT_EQ(thrown_backtrace()->size, 0);
    drop_throw();
}

TEST_F(Raisers, WrongNumberOfArguments) {
    struct {
        int given, expected;
        const char *message;
    } rows[] = {
        {1, 2, "Too few arguments to f(). Expected at least 2 (got 1).\n"},
        {3, 2, "Too many arguments to f(). Expected at most 2 (got 3).\n"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.message);
        // Pushes 0 up to given - 1. With 3 given, the frame checked below has 3 + 3 = 6 slots, so
        // surplus arguments are kept too.
        for (int i = 0; i < row.given; i++) push_int(i);
        EXPECT_TRUE(throws([&] { wrong_number_of_args_error("f", row.given, row.expected); }));
        EXPECT_EQ(thrown_message(), row.message);
        // The given values are the call's arguments.
        EXPECT_EQ(last_frame()->size, 3 + row.given);
        drop_throw();
        pop_n_elems(row.given);
    }
}

TEST_F(Raisers, NewErrorNamesItsPlaceAndShowsOddSlotsAsText) {
    // The second slot has a type that is no ordinary value. The frame must show it as text, with
    // its subtype 3 appearing as 0x0003.
    svalue args[2] = {int_value(5), {T_SVALUE_PTR, 3, {.ptr = nullptr}}};
    EXPECT_TRUE(throws([&] { new_error("g", "New.\n", args, 2, "file.vesk", 12); }));
    EXPECT_EQ(thrown_message(), "New.\n");
    array *frame = last_frame();
    ASSERT_EQ(frame->size, 5);
    EXPECT_EQ(text_of(frame->item[0].u.string), "file.vesk");
    EXPECT_EQ(frame->item[1].u.integer, 12);
    EXPECT_EQ(text_of(frame->item[2].u.string), "g");
    EXPECT_EQ(frame->item[3].u.integer, 5);
    // rfind() with position 0 can only match at the start, so this tests the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(text_of(frame->item[4].u.string).rfind("<Svalue:0x0014:0x0003:", 0), 0u);
    drop_throw();

    EXPECT_TRUE(throws([] { new_error(nullptr, "Nameless.\n", nullptr, 0, nullptr, 7); }));
    frame = last_frame();
    ASSERT_EQ(frame->size, 3);
    EXPECT_EQ(frame->item[0].type, T_INT);
    EXPECT_EQ(frame->item[1].u.integer, 0);
    EXPECT_EQ(frame->item[2].type, T_INT);
    drop_throw();
}

using RaisersDeathTest = Raisers;

// Each statement runs in a child process that must exit with 99, and the pattern is matched
// against its stderr. The "at file:line" part appears only when a file is given, and a null name
// is shown as <unknown>.
TEST_F(RaisersDeathTest, WithoutARecoveryPoint) {
    EXPECT_EXIT(new_error("g", "Lost.\n", nullptr, 0, "file.vesk", 3), ExitedWithCode(99),
                "^No error recovery context!\ng\\(\\):Lost.\nat file.vesk:3\n$");
    EXPECT_EXIT(new_error(nullptr, "Lost.\n", nullptr, 0, nullptr, 0), ExitedWithCode(99),
                "^No error recovery context!\n<unknown>\\(\\):Lost.\n$");
    // Without a recovery point the format is printed as it stands, so "%d" stays in the output
    // although an argument was passed.
    EXPECT_EXIT(generic_error("f", nullptr, 0, "Lost %d.\n", 1), ExitedWithCode(99),
                "^No error recovery context!\nLost %d.\n$");
    EXPECT_EXIT(low_error("Lost.\n"), ExitedWithCode(99), "^No error recovery context!\nLost.\n$");
}

// A recovery point is set here, so this is not the exit with 99 tested above. The field width of
// 3000000000 makes the formatter itself raise an error, and the second error ends the process with
// 250, naming both the original format and the new message.
TEST_F(RaisersDeathTest, AnErrorRaisedWhileTheMessageIsBuiltIsFatal) {
    // The formatter runs out of memory while the raiser builds its message.
    EXPECT_EXIT(
        {
            recovery_context r;
            if (!SETJMP(r)) generic_error("f", nullptr, 0, "%3000000000d", 1);
        },
        ExitedWithCode(250),
        "^Recursive Vesk_error\\(\\) calls, original error: %3000000000d, new error: Out of memory");
}
