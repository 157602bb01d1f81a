// Shared by the tests of the interpreter core: a started interpreter state,
// running code under a recovery point, and reading thrown errors (error
// arrays and error objects).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/apply.h"
#include "values/array.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"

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

// A part of the thrown error, an error array ({ message, backtrace }) or an
// error object: 0 the message, 1 the backtrace (the object's message and
// backtrace methods give them; the object keeps them alive).
inline const svalue *thrown_part(int part) {
    if (throw_value.type == T_OBJECT) {
        object *o = throw_value.u.object;
        vesk_string *name = make_shared_string(part == 0 ? "message" : "backtrace");
        int ref = find_reference_by_name(o->prog, name);
        free_string(name);
        EXPECT_GE(ref, 0);
        mega_apply(APPLY_LOW, 0, o, ref);
        pop_stack();
        return Vesk_sp();
    }
    EXPECT_EQ(throw_value.type, T_ARRAY);
    EXPECT_EQ(throw_value.u.array->size, 2);
    return &throw_value.u.array->item[part];
}

inline std::string thrown_message() {
    const svalue *message = thrown_part(0);
    EXPECT_EQ(message->type, T_STRING);
    return text_of(message->u.string);
}

inline array *thrown_backtrace() {
    const svalue *backtrace = thrown_part(1);
    EXPECT_EQ(backtrace->type, T_ARRAY);
    return backtrace->u.array;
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
