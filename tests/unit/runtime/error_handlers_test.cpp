// Handler calls by method name and the guard of an uncaught error's report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/class_support.h"
#include "runtime/error_handlers.h"
#include "program/object.h"
#include "program/program_registration.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// Native methods receive nothing but an argument count, so the object that answer_object returns
// has to reach it through this variable. It must be set before the method "gone" is called.
object *returned_object = nullptr;

// Native methods follow one stack rule: remove the arguments, then push exactly one result in
// their place.
void answer_five(int args) {
    pop_n_elems(args);
    push_int(5);
}
void answer_text(int args) {
    pop_n_elems(args);
    push_string(make_shared_string("text"));
}
void answer_object(int args) {
    pop_n_elems(args);
    // The stack slot owns a reference of its own, which popping it releases. Without this
    // increment the test's reference would be used up by the first pop.
    returned_object->refs++;
    svalue *s = Vesk_sp()++;
    *s = {T_OBJECT, 0, {.object = returned_object}};
}
void answer_error(int args) {
    pop_n_elems(args);
    Vesk_error("handler failed\n");
}

// An object whose class has the given methods.
object *handler_with(std::initializer_list<std::pair<const char *, identifier_native_function *>> methods) {
    // The program stays open between start and end, and the methods must be added in that span.
    // Once the clone exists, the local reference to the program is released and the object is used
    // without it.
    debug_start_new_program(__LINE__, "handler.cpp");
    for (auto &[name, fun] : methods)
        quick_add_function(name, ptrdiff_t(strlen(name)), fun, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

class ErrorHandlersTest : public ClassTest {};

// The first handler lacks "get", so the second one answers and its 5 replaces the argument. When
// nobody defines the method the answer is 0, yet the stack is still tidied: two arguments go and
// one undefined value comes, leaving a depth of 1.
TEST_F(ErrorHandlersTest, TheFirstHandlerThatDefinesTheMethodIsCalled) {
    object *handler = handler_with({{"other", answer_text}});
    object *compat = handler_with({{"get", answer_five}});
    push_int(1);
    EXPECT_EQ(call_handler_function("get", handler, compat, 1), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 5);
    pop_stack();
    push_int(1);
    push_int(2);
    EXPECT_EQ(call_handler_function("absent", handler, nullptr, 2), 0);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_sp()[-1].subtype, UNDEFINED);
    pop_stack();
    do_free_object(handler);
    do_free_object(compat);
}

TEST_F(ErrorHandlersTest, SafeCallsCheckTheResultKind) {
    object *h = handler_with({{"five", answer_five}, {"text", answer_text}, {"gone", answer_object},
                              {"fails", answer_error}});
    returned_object = handler_with({});
    // A destructed object has to count as zero. The reference is kept, so "gone" can still push
    // it; the result passes the mask through its T_ZERO bit and arrives as an integer.
    destruct_object(returned_object, DESTRUCT_EXPLICIT);
    // The mask has one bit for each permitted result type. The integer 5 matches neither bit and
    // is refused, while a mask of 0 turns the check off and lets the same 5 through.
    const unsigned string_or_zero = (1u << T_STRING) | (1u << T_ZERO);
    struct {
        const char *method;
        unsigned mask;
        int answer;
        const char *error;
    } rows[] = {
        {"text", string_or_zero, 1, nullptr},
        {"gone", string_or_zero, 1, nullptr},
        {"five", string_or_zero, 0, "Invalid return value from five: 5\n"},
        {"five", 0, 1, nullptr},
        {"fails", 0, 0, "handler failed\n"},
        {"absent", string_or_zero, 1, nullptr},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.method);
        push_int(7);
        EXPECT_EQ(safe_apply_handler(r.method, h, nullptr, 1, r.mask), r.answer);
        if (r.answer) {
            ASSERT_EQ(vesk_stack_depth(), 1);
            if (!strcmp(r.method, "gone")) {
                EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
            }
            pop_stack();
            EXPECT_EQ(throw_value.type, T_FREE);
        } else {
            EXPECT_EQ(vesk_stack_depth(), 0);
            EXPECT_EQ(thrown_message(), r.error);
            // The pending error must be cleared here, because a following row that succeeds
            // expects throw_value to be T_FREE.
            drop_throw();
        }
    }
    do_free_object(returned_object);
    do_free_object(h);
}

TEST_F(ErrorHandlersTest, AnErrorEscapingTheReportEndsTheProcess) {
    // The guard is registered after the recovery point, so the throw runs it before it could land.
    // Exit code 3 would mean that the error reached the point; the expected 1 shows that the guard
    // ended the process first.
    EXPECT_EXIT(
        {
            recovery_context r;
            if (SETJMP(r)) exit(3);
            onerror_entry guard;
            set_onerror(&guard, exit_on_error, const_cast<char *>("Error in handle_error in master object!"));
            Vesk_error("inner\n");
        },
        testing::ExitedWithCode(1),
        "Error in handle_error in master object!\nAttempting to dump raw error: \\(may fail\\)\n");
}

} // namespace
