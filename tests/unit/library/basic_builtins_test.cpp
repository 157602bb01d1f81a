// zero_type, this_object, allocate, throw, all_constants and the handler
// queries, called as native functions.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "library/basic_builtins.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "support/array_support.h"
#include "support/class_support.h"
#include "values/mapping.h"

namespace {

// Calls native builtins directly, with arguments laid on the interpreter stack, and compares the
// value or the error text that comes back. Two routes lead into the functions: `call` invokes one
// bare, while `here` goes through mega_apply, because the answer of this_object depends on the
// object whose method is running. Both run inside error_of, so a raised error returns as text and
// an empty text means success. Arguments give up their references to the callee, and results that
// hold references are freed by the tests.
class BasicBuiltinsTest : public ClassTest {};

svalue text_value(const std::string &text) {
    return string_value(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
}

// Calls the function with the values (their references move onto the
// stack): its result, or the error message prefixed by "error: ".
template <class F> svalue call(F f, std::vector<svalue> values) {
    svalue result = {T_INT, 0, {.integer = 0}};
    std::string message = error_of([&] {
        for (const svalue &v : values) *Vesk_sp()++ = v;
        f(int(values.size()));
        // Takes the top value without freeing it, so its reference moves to result and the
        // receiver of the return value has to free it.
        result = *--Vesk_sp();
    });
    if (!message.empty()) return text_value("error: " + message);
    return result;
}

// Consumes v: the text is copied into r before the value is freed. A result that is not a string
// gives "(no error)", which no expected message matches.
std::string error_result(svalue v) {
    std::string r = v.type == T_STRING ? text_of(v.u.string) : "(no error)";
    free_svalue(&v);
    return r;
}

// A program of one native method that answers this_object with its
// arguments, and the nested class "inner" that uses its parent and has the
// same method.
void answer_this_object(int args) { f_this_object(args); }

struct outer_and_inner {
    program *outer;
    program *inner;
};

// The caller owns a reference to both programs and drops each with do_free_program.
outer_and_inner make_programs() {
    debug_start_new_program(__LINE__, "outer.cpp");
    quick_add_function("here", 4, answer_this_object, "\x04\x11\xfb\x03\x00\x00\x00\x00\x00", 9, 0, 0);
    debug_start_new_program(__LINE__, "inner.cpp");
    // Has to be set while inner is still the program under construction, before debug_end_class
    // closes it. The outer program does not get the flag here, and climbing from its clone is
    // expected to fail.
    Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT;
    quick_add_function("here", 4, answer_this_object, "\x04\x11\xfb\x03\x00\x00\x00\x00\x00", 9, 0, 0);
    // The number is valid in outer, which is still being built at this point, so the constant is
    // fetched only after debug_end_program.
    int inner_ref = debug_end_class("inner", 5, 0);
    program *outer = debug_end_program();
    svalue c;
    EXPECT_TRUE(program_constant_value(&c, outer, inner_ref, nullptr, 0));
    return {outer, c.u.program};
}

// here(levels...) called in the object: the object it answers, or the
// error message.
std::string here(object *o, std::vector<svalue> levels, object **answer) {
    vesk_string *name = make_shared_string("here");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    return error_of([&] {
        for (const svalue &v : levels) *Vesk_sp()++ = v;
        // An error leaves through error_of before the next statement, so *answer then keeps its
        // earlier value.
        mega_apply(APPLY_LOW, int(levels.size()), o, ref);
        *answer = Vesk_sp()[-1].type == T_OBJECT ? Vesk_sp()[-1].u.object : nullptr;
        // Drops the stack's reference, which makes *answer a borrowed pointer: good for comparing
        // while the test holds the object, not for freeing.
        pop_stack();
    });
}

TEST_F(BasicBuiltinsTest, ZeroTypeTellsUndefinedAndDestructedApart) {
    outer_and_inner p = make_programs();
    object *gone = debug_clone_object(p.outer, 0);
    // The clone's reference survives the destruction, so the case below still holds a T_OBJECT
    // value. Handing it to `call` gives that reference away, hence no free of gone at the end.
    destruct_object(gone, DESTRUCT_EXPLICIT);
    struct zero_case {
        svalue value;
        INT_TYPE expected;
    };
    // Three cases are integer 0 and differ only in subtype: 1 answers 1, 2 answers 2, and 0 is a
    // plain zero answering 0.
    zero_case cases[] = {
        {{T_INT, 1, {.integer = 0}}, 1},
        {int_value(0), 0},
        {{T_INT, 2, {.integer = 0}}, 2},
        {int_value(3), 0},
        {{T_OBJECT, 0, {.object = gone}}, 2},
        {text_value("x"), 0},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        // The additional 9 must be ignored and must not end up as the result.
        svalue r = call(f_zero_type, {cases[i].value, int_value(9)});
        ASSERT_EQ(r.type, T_INT);
        EXPECT_EQ(r.u.integer, cases[i].expected);
    }
    EXPECT_EQ(error_result(call(f_zero_type, {})),
              "error: Too few arguments to zero_type(). Expected at least 1 (got 0).\n");
    do_free_program(p.inner);
    do_free_program(p.outer);
}

TEST_F(BasicBuiltinsTest, ThisObjectClimbsParents) {
    outer_and_inner p = make_programs();
    object *outer = debug_clone_object(p.outer, 0);
    object *inner = parent_clone_object(p.inner, outer, 0, 0);
    object *answer = nullptr;
    EXPECT_EQ(here(inner, {}, &answer), "");
    EXPECT_EQ(answer, inner);
    EXPECT_EQ(here(inner, {int_value(0)}, &answer), "");
    EXPECT_EQ(answer, inner);
    EXPECT_EQ(here(inner, {int_value(1)}, &answer), "");
    EXPECT_EQ(answer, outer);
    // One step from inner reaches outer, and the second step fails there, so the message counts 1
    // level. Starting at outer, the first step already fails, at level 0.
    EXPECT_EQ(here(inner, {int_value(2)}, &answer), "Object 1 level(s) up lacks parent reference.\n");
    EXPECT_EQ(here(outer, {int_value(1)}, &answer), "Object 0 level(s) up lacks parent reference.\n");
    EXPECT_EQ(here(outer, {int_value(-1)}, &answer),
              "Bad argument 1 to this_object(). Expected a non-negative integer.\n");
    EXPECT_EQ(here(outer, {text_value("a")}, &answer),
              "Bad argument 1 to this_object(). Expected a non-negative integer.\n");
    do_free_object(inner);
    do_free_object(outer);
    do_free_program(p.inner);
    do_free_program(p.outer);
}

TEST_F(BasicBuiltinsTest, AllocateFillsWithZerosOrSeparateCopies) {
    svalue zeros = call(f_allocate, {int_value(2)});
    ASSERT_EQ(zeros.type, T_ARRAY);
    ASSERT_EQ(zeros.u.array->size, 2);
    EXPECT_EQ(zeros.u.array->item[1].type, T_INT);
    EXPECT_EQ(zeros.u.array->item[1].u.integer, 0);
    EXPECT_EQ(zeros.u.array->type_field, BIT_INT);
    free_svalue(&zeros);

    array *fill = int_array({7});
    svalue filled = call(f_allocate, {int_value(3), array_value(fill)});
    ASSERT_EQ(filled.type, T_ARRAY);
    ASSERT_EQ(filled.u.array->size, 3);
    EXPECT_EQ(filled.u.array->type_field, BIT_ARRAY);
    // If the elements shared one array, this 8 would show in elements 1 and 2, which must still
    // read 7.
    filled.u.array->item[0].u.array->item[0].u.integer = 8;
    for (int i = 1; i < 3; i++) {
        ASSERT_EQ(filled.u.array->item[i].type, T_ARRAY);
        // The reference of fill went into the call, so here it serves as an address only. Element
        // 0 is not compared with it.
        EXPECT_NE(filled.u.array->item[i].u.array, fill);
        EXPECT_EQ(filled.u.array->item[i].u.array->item[0].u.integer, 7);
    }
    free_svalue(&filled);

    EXPECT_EQ(error_result(call(f_allocate, {int_value(-1)})),
              "error: Bad argument 1 to allocate(). Expected int(0..).\n");
    // The first 36 characters end right after "allocate", so the rest of the message is left open.
    EXPECT_EQ(error_result(call(f_allocate, {})).substr(0, 36), "error: Too few arguments to allocate");
}

TEST_F(BasicBuiltinsTest, ThrowThrowsTheFirstArgument) {
    // The thrown value is an integer, so it is inspected in throw_value instead of being read as a
    // message. With 5 below 6 on the stack, taking the top value would give 6.
    EXPECT_TRUE(throws([] {
        push_int(5);
        push_int(6);
        f_throw(2);
    }));
    EXPECT_EQ(throw_value.type, T_INT);
    EXPECT_EQ(throw_value.u.integer, 5);
    EXPECT_EQ(throw_severity, 0);
    drop_throw();
    EXPECT_EQ(error_result(call(f_throw, {})), "error: Too few arguments to throw(). Expected at least 1 (got 0).\n");
}

TEST_F(BasicBuiltinsTest, AllConstantsIsTheMappingItself) {
    init_builtin_constants();
    svalue r = call(f_all_constants, {int_value(1)});
    ASSERT_EQ(r.type, T_MAPPING);
    EXPECT_EQ(r.u.mapping, get_builtin_constants());
    // Releases the reference to the mapping before exit_builtin_constants gives it up.
    free_svalue(&r);
    exit_builtin_constants();
}

TEST_F(BasicBuiltinsTest, OutsideACompilationTheHandlersAreZero) {
    // Both functions receive a surplus argument, which must be dropped and not returned.
    for (auto f : {f_get_active_compilation_handler, f_get_active_error_handler}) {
        svalue r = call(f, {int_value(1)});
        EXPECT_EQ(r.type, T_INT);
        EXPECT_EQ(r.u.integer, 0);
    }
}

} // namespace
