/*
 * Raises each kind of typed error and checks the class, fields, message and backtrace that arrive
 * in throw_value. Tests raise inside throws, read the result through the helpers and call
 * drop_throw; the helpers look into the pending throw, so they must run between those two steps.
 * The main table goes through every raiser twice, with its class registered and without, as a
 * raiser falls back to a plain error array when the class is missing. The death tests at the end
 * cover raising with no recovery point and failing while the message is built.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/class_support.h"
#include "runtime/error_classes.h"
#include "runtime/errors.h"
#include "program/program_registration.h"
#include "strings/format.h"
#include "strings/string_builder.h"

using ::testing::ExitedWithCode;

namespace {
using Raisers = ErrorClassTest;

// The last frame of the thrown backtrace.
array *last_frame() {
    // When a raiser is given a function name it adds a frame for that function at the end, so this
    // is where tests find it. The result belongs to the pending throw and must not be used after
    // drop_throw.
    array *backtrace = thrown_backtrace();
    EXPECT_GT(backtrace->size, 0);
    EXPECT_EQ(backtrace->item[backtrace->size - 1].type, T_ARRAY);
    return backtrace->item[backtrace->size - 1].u.array;
}

// The thrown object's class.
program *thrown_class() {
    EXPECT_EQ(throw_value.type, T_OBJECT);
    // The check above is not fatal, so any other type gives null here; the caller's comparison
    // then fails without reading a wrong member of the union.
    return throw_value.type == T_OBJECT ? throw_value.u.object->prog : nullptr;
}

// A variable of the thrown object (read from its storage), described ("%O") for comparison.
std::string thrown_field(const char *name) {
    object *o = throw_value.u.object;
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    EXPECT_GE(ref, 0) << name;
    if (ref < 0) return "";
    identifier *id = ID_FROM_INT(o->prog, ref);
    // A variable lies at the start of the object's storage, plus the offset of the inherited part
    // that declares it, plus its own offset within that part.
    char *slot = o->storage + INHERIT_FROM_INT(o->prog, ref)->storage_offset + id->func.offset;
    // Mixed variables are stored as full values that carry their type. Others are stored in the
    // short form without one, so the type has to come from the identifier.
    if (id->run_time_type == VESK_T_MIXED)
        push_svalue(reinterpret_cast<svalue *>(slot));
    else
        assign_from_short_svalue_no_free(Vesk_sp()++, reinterpret_cast<short_svalue *>(slot),
                                         id->run_time_type);
    // Undefined is an integer with a special subtype. It gets its own word, so that a field left
    // unset can be told from one that holds a plain 0, as expected_type does when no type is
    // given.
    std::string shown = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].subtype == UNDEFINED
                            ? "UNDEFINED"
                            : "";
    if (shown.empty()) {
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_sprintf(&sb, "%O", Vesk_sp() - 1);
        vesk_string *text = finish_string_builder(&sb);
        shown = text_of(text);
        free_string(text);
    }
    pop_stack();
    return shown;
}

// Pairs a variable's name with its expected "%O" text, so strings include their quotes. A null
// name ends a row's list, which works because unlisted array elements are zeroed.
struct field {
    const char *name, *shown;
};
} // namespace

TEST_F(Raisers, EachRaiserThrowsAnObjectOfItsClassWithItsFields) {
    svalue value = int_value(3), index = int_value(9);
    struct {
        const char *name;
        // A pointer to the global variable and not its value, so that the loop can clear the
        // registration and put it back.
        program **class_program;
        // Plain function pointers cannot capture, so the arguments and sample values are handed in
        // when the raiser is called.
        void (*raise)(svalue *args, svalue *value, svalue *index);
        const char *message;
        field fields[3];
    } rows[] = {
        {"generic", &generic_error_program,
         [](svalue *a, svalue *, svalue *) { generic_error("f", a, 2, "Generic %d.\n", 1); },
         "Generic 1.\n",
         {}},
        {"index", &index_error_program,
         [](svalue *a, svalue *v, svalue *i) { index_error("f", a, 2, v, i, "Index %d.\n", 2); },
         "Index 2.\n",
         {{"value", "3"}, {"index", "9"}}},
        {"index without values", &index_error_program,
         [](svalue *a, svalue *, svalue *) {
             // Null pointers for the value and the index are allowed and leave both fields
             // undefined.
             index_error("f", a, 2, nullptr, nullptr, "Index %d.\n", 2);
         },
         "Index 2.\n",
         {{"value", "UNDEFINED"}, {"index", "UNDEFINED"}}},
        {"bad argument", &bad_argument_error_program,
         [](svalue *a, svalue *v, svalue *) {
             bad_arg_error("f", a, 2, 1, "string", v, "Bad argument %d to %s(). Expected %s.\n", 1,
                           "f", "string");
         },
         "Bad argument 1 to f(). Expected string.\n",
         {{"which_argument", "1"}, {"expected_type", "\"string\""}, {"got_value", "3"}}},
        {"bad argument without type or value", &bad_argument_error_program,
         [](svalue *a, svalue *, svalue *) {
             // The two missing pieces differ: without an expected type the field is 0, without a
             // value it is undefined.
             bad_arg_error("f", a, 2, 2, nullptr, nullptr, "Bad %d.\n", 2);
         },
         "Bad 2.\n",
         {{"which_argument", "2"}, {"expected_type", "0"}, {"got_value", "UNDEFINED"}}},
        {"math", &math_error_program,
         [](svalue *a, svalue *v, svalue *) { math_error("f", a, 2, v, "Division by zero.\n"); },
         "Division by zero.\n",
         {{"number", "3"}}},
        {"math without number", &math_error_program,
         [](svalue *a, svalue *, svalue *) { math_error("f", a, 2, nullptr, "Division by zero.\n"); },
         "Division by zero.\n",
         {{"number", "UNDEFINED"}}},
        {"resource", &resource_error_program,
         [](svalue *a, svalue *, svalue *) {
             resource_error("f", a, 2, "memory", 100, "Out of %s.\n", "memory");
         },
         "Out of memory.\n",
         {{"resource_type", "\"memory\""}, {"howmuch", "100"}}},
        {"permission", &permission_error_program,
         [](svalue *a, svalue *, svalue *) {
             permission_error("f", a, 2, "write", "No %s.\n", "write");
         },
         "No write.\n",
         {{"permission_type", "\"write\""}}},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        push_int(10);
        push_text("eleven");
        // Points at the two values just pushed, 10 and "eleven". They stay on the stack through
        // both raises, since unwinding stops at the depth where throws set its point, and are
        // popped once after the inner loop.
        svalue *args = Vesk_sp() - 2;
        // With the classes registered the raiser throws an object of its
        // class; before, the error array.
        for (bool registered : {true, false}) {
            SCOPED_TRACE(registered ? "registered" : "not registered");
            program *kept = *row.class_program;
            // Clearing the global makes the raiser see an unregistered class. It is restored as
            // soon as throws has caught the error, before any check can leave the test.
            if (!registered) *row.class_program = nullptr;
            EXPECT_TRUE(throws([&] { row.raise(args, &value, &index); }));
            *row.class_program = kept;
            if (registered) {
                EXPECT_EQ(thrown_class(), kept);
                for (const field &f : row.fields) {
                    if (!f.name) break;
                    EXPECT_EQ(thrown_field(f.name), f.shown) << f.name;
                }
            } else {
                EXPECT_EQ(throw_value.type, T_ARRAY);
            }
            EXPECT_EQ(thrown_message(), row.message);
            EXPECT_EQ(throw_severity, THROW_ERROR);
            array *frame = last_frame();
            // A frame holds file, line and function name, followed by the arguments: 3 + 2 = 5.
            // File and line are 0 because these raisers are given no place.
            ASSERT_EQ(frame->size, 5);
            EXPECT_EQ(frame->item[0].type, T_INT);
            EXPECT_EQ(frame->item[0].u.integer, 0);
            EXPECT_EQ(frame->item[1].u.integer, 0);
            EXPECT_EQ(text_of(frame->item[2].u.string), "f");
            EXPECT_EQ(frame->item[3].u.integer, 10);
            EXPECT_EQ(text_of(frame->item[4].u.string), "eleven");
            drop_throw();
        }
        pop_n_elems(2);
    }
}

TEST_F(Raisers, AGivenObjectIsThrownWithItsOwnMessageWhenNoFormatIsGiven) {
    struct {
        const char *fmt, *message;
    } rows[] = {{"Replaced %d.\n", "Replaced 4.\n"}, {nullptr, "Kept.\n"}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.message);
        push_text("Kept.\n");
        // The throw takes over the object, so it is released by drop_throw and there is no
        // do_free_object. A format replaces the message given to create, turning "Kept." into
        // "Replaced 4."; a null format leaves it alone.
        object *o = debug_clone_object(math_error_program, 1);
        EXPECT_TRUE(throws([&] { throw_error_object(o, "g", nullptr, 0, row.fmt, 4); }));
        EXPECT_EQ(throw_value.u.object, o);
        EXPECT_EQ(thrown_message(), row.message);
        // With no arguments the frame is just file, line and name.
        EXPECT_EQ(last_frame()->size, 3);
        drop_throw();
    }
}

TEST_F(Raisers, WithoutANameTheBacktraceIsTheCurrentOne) {
    // A null name means that no frame is added for the call, and with no code running the
    // backtrace stays empty.
    EXPECT_TRUE(throws([] { generic_error(nullptr, nullptr, 0, "Unnamed.\n"); }));
    EXPECT_EQ(thrown_class(), generic_error_program);
    EXPECT_EQ(thrown_message(), "Unnamed.\n");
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
        // The raiser receives counts but no pointer, so it finds the arguments on top of the
        // stack. They must be there before the call, and the frame shows all that were given: 3 +
        // 1 = 4 items in the first row and 3 + 3 = 6 in the second.
        for (int i = 0; i < row.given; i++) push_int(i);
        EXPECT_TRUE(throws([&] { wrong_number_of_args_error("f", row.given, row.expected); }));
        EXPECT_EQ(thrown_class(), bad_argument_error_program);
        EXPECT_EQ(thrown_message(), row.message);
        // The argument blamed is the expected count, 2 in both rows, and not the number given.
        EXPECT_EQ(thrown_field("which_argument"), std::to_string(row.expected));
        EXPECT_EQ(thrown_field("expected_type"), "0");
        EXPECT_EQ(thrown_field("got_value"), "UNDEFINED");
        // The given values are the call's arguments.
        EXPECT_EQ(last_frame()->size, 3 + row.given);
        drop_throw();
        pop_n_elems(row.given);
    }
}

TEST_F(Raisers, NewErrorNamesItsPlaceAndShowsOddSlotsAsText) {
    // The second slot is not an ordinary language value, so it cannot be put into the backtrace as
    // it is. The frame carries a text in its place, in which 0x0003 is the subtype set here.
    svalue args[2] = {int_value(5), {T_SVALUE_PTR, 3, {.ptr = nullptr}}};
    EXPECT_TRUE(throws([&] { new_error("g", "New.\n", args, 2, "file.vesk", 12); }));
    EXPECT_EQ(throw_value.type, T_ARRAY);
    EXPECT_EQ(thrown_message(), "New.\n");
    array *frame = last_frame();
    ASSERT_EQ(frame->size, 5);
    EXPECT_EQ(text_of(frame->item[0].u.string), "file.vesk");
    EXPECT_EQ(frame->item[1].u.integer, 12);
    EXPECT_EQ(text_of(frame->item[2].u.string), "g");
    EXPECT_EQ(frame->item[3].u.integer, 5);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test;
    // the rest of the text is left unchecked.
    EXPECT_EQ(text_of(frame->item[4].u.string).rfind("<Svalue:0x0014:0x0003:", 0), 0u);
    drop_throw();

    EXPECT_TRUE(throws([] { new_error(nullptr, "Nameless.\n", nullptr, 0, nullptr, 7); }));
    frame = last_frame();
    ASSERT_EQ(frame->size, 3);
    EXPECT_EQ(frame->item[0].type, T_INT);
    // The line number is dropped when there is no file: 7 was passed, but the frame says 0. The
    // missing file and name are integers and not empty strings.
    EXPECT_EQ(frame->item[1].u.integer, 0);
    EXPECT_EQ(frame->item[2].type, T_INT);
    drop_throw();
}

using RaisersDeathTest = Raisers;

TEST_F(RaisersDeathTest, WithoutARecoveryPoint) {
    // Without a point the message goes out raw before the process ends with 99. The place is
    // printed when a file is given and left out otherwise, a null name becomes <unknown>, and a
    // format is shown with its %d unfilled.
    EXPECT_EXIT(new_error("g", "Lost.\n", nullptr, 0, "file.vesk", 3), ExitedWithCode(99),
                "^No error recovery context!\ng\\(\\):Lost.\nat file.vesk:3\n$");
    EXPECT_EXIT(new_error(nullptr, "Lost.\n", nullptr, 0, nullptr, 0), ExitedWithCode(99),
                "^No error recovery context!\n<unknown>\\(\\):Lost.\n$");
    EXPECT_EXIT(generic_error("f", nullptr, 0, "Lost %d.\n", 1), ExitedWithCode(99),
                "^No error recovery context!\nLost %d.\n$");
    EXPECT_EXIT(low_error("Lost.\n"), ExitedWithCode(99), "^No error recovery context!\nLost.\n$");
}

// A recovery point is set, so the exit code of 250 comes from the nested error and not from the
// lack of a point.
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
