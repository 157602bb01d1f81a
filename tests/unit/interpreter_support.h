// Shared by the tests of the interpreter core: a started interpreter state,
// running code under a recovery point, and reading thrown error arrays.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "array.h"
#include "error.h"
#include "interpret.h"
#include "stralloc.h"

class InterpreterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool started = false;
        if (started) return;
        started = true;
        init_shared_string_table();
        init_interpreter();
    }

    void TearDown() override {
        EXPECT_EQ(vesk_stack_depth(), 0);
        EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer, Vesk_interpreter_pointer->mark_stack);
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
        EXPECT_EQ(Vesk_interpreter_pointer->recoveries, nullptr);
        EXPECT_EQ(throw_value.type, T_FREE);
    }
};

// Runs the body under a recovery point of the given severity: true when a
// throw landed there (the value stays in throw_value). Frames the throw
// crosses are the body's own.
template <class Body> bool throws(Body body, int severity = THROW_ERROR) {
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        return true;
    }
    r.severity = severity;
    body();
    UNSETJMP(r);
    return false;
}

inline std::string text_of(const vesk_string *s) {
    EXPECT_EQ(s->size_shift, 0);
    return std::string(s->str, size_t(s->len));
}

inline svalue int_value(INT_TYPE n) { return {T_INT, 0, {.integer = n}}; }
inline svalue string_value(vesk_string *s) { return {T_STRING, 0, {.string = s}}; }

// The thrown error array ({ message, backtrace }).
inline array *thrown_error() {
    EXPECT_EQ(throw_value.type, T_ARRAY);
    EXPECT_EQ(throw_value.u.array->size, 2);
    return throw_value.u.array;
}

inline std::string thrown_message() {
    array *error = thrown_error();
    EXPECT_EQ(error->item[0].type, T_STRING);
    return text_of(error->item[0].u.string);
}

inline array *thrown_backtrace() {
    array *error = thrown_error();
    EXPECT_EQ(error->item[1].type, T_ARRAY);
    return error->item[1].u.array;
}

// Releases the thrown value.
inline void drop_throw() {
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
}

// The message of the error the body raises, the throw dropped; "" when
// nothing was thrown.
template <class Body> std::string error_of(Body body) {
    if (!throws(body)) return "";
    std::string message = thrown_message();
    drop_throw();
    return message;
}
