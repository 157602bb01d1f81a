// The error classes: their fields, constants and methods.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/apply.h"
#include "support/class_support.h"
#include "runtime/error_classes.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "strings/format.h"
#include "strings/string_builder.h"

namespace {

class ErrorClassesTest : public ErrorClassTest {
protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test here runs on
    // with a null module.
    void SetUp() override { ASSERT_NE(module, nullptr); }

    // The temporary shared string is needed just for the lookup, so its reference is dropped
    // before returning. A negative result means that the class has no such name; both callers that
    // use the number as an index test for this first.
    static int ref_of(object *o, const char *name) {
        vesk_string *n = make_shared_string(name);
        int ref = find_reference_by_name(o->prog, n);
        free_string(n);
        return ref;
    }
    // Calls the named method with the values pushed before.
    static void call(object *o, const char *name, int args) {
        // The method's result is left on top of the stack, so callers read Vesk_sp()[-1] and then
        // pop it. The assertion below is fatal but leaves just this helper: with an unknown name
        // nothing is applied and the pushed arguments stay where they are.
        int ref = ref_of(o, name);
        ASSERT_GE(ref, 0) << name;
        mega_apply(APPLY_LOW, args, o, ref);
    }
    // The offset counts within the constants of the program that the reference was inherited from,
    // which need not be o->prog, so the table is reached through the inherit. The result points
    // into that table and is not a copy; a missing name gives null.
    static const svalue *constant(object *o, const char *name) {
        int ref = ref_of(o, name);
        if (ref < 0) return nullptr;
        identifier *id = ID_FROM_INT(o->prog, ref);
        return &INHERIT_FROM_INT(o->prog, ref)->prog->constants[id->func.offset].sval;
    }
    // The pushed message becomes the single argument of the new object's create. The caller owns
    // the object and releases it with do_free_object.
    static object *make_error(program *p, const char *message) {
        push_string(make_shared_string(message));
        return debug_clone_object(p, 1);
    }
};

TEST_F(ErrorClassesTest, EachClassHasItsTypeMarkersAndFields) {
    struct {
        program *p;
        const char *type, *marker, *field;
    } rows[] = {
        {generic_error_program, "Generic", "is_generic_error", "error_message"},
        {index_error_program, "Index", "is_index_error", "index"},
        {bad_argument_error_program, "BadArgument", "is_bad_argument_error", "which_argument"},
        {math_error_program, "Math", "is_math_error", "number"},
        {resource_error_program, "Resource", "is_resource_error", "howmuch"},
        {permission_error_program, "Permission", "is_permission_error", "permission_type"},
        {decode_error_program, "Decode", "is_decode_error", "decode_string"},
        {cpp_error_program, "Cpp", "is_cpp_error", "error_backtrace"},
        {compilation_error_program, "Compilation", "is_compilation_error", "error_backtrace"},
        {master_load_error_program, "MasterLoad", "is_master_load_error", "error_message"},
        {module_load_error_program, "ModuleLoad", "is_module_load_error", "reason"},
    };
    // Each class must carry the generic marker as well as its own, so code that tests for
    // is_generic_error accepts them all. The message method then has to give back the text that
    // was handed to create.
    for (auto &r : rows) {
        SCOPED_TRACE(r.type);
        ASSERT_NE(r.p, nullptr);
        object *o = make_error(r.p, "failure");
        const svalue *type = constant(o, "error_type");
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(text_of(type->u.string), r.type);
        EXPECT_NE(constant(o, "is_generic_error"), nullptr);
        EXPECT_NE(constant(o, r.marker), nullptr);
        EXPECT_GE(ref_of(o, r.field), 0);
        call(o, "message", 0);
        EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "failure");
        pop_stack();
        do_free_object(o);
    }
}

// The object imitates a two-element error array: index 0 is the message and index 1 the backtrace.
// That is why the size is 2, index 2 is refused with the range 0..1, and a cast to array gives
// "bad" as its first item.
TEST_F(ErrorClassesTest, IndexingSizeCastAndTypeTests) {
    object *o = make_error(bad_argument_error_program, "bad");
    call(o, "_sizeof", 0);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 2);
    pop_stack();
    push_int(0);
    call(o, "`[]", 1);
    EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "bad");
    pop_stack();
    push_int(1);
    call(o, "`[]", 1);
    EXPECT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    pop_stack();
    // The call ends by throwing and leaves no result, so no pop_stack follows it.
    EXPECT_EQ(error_of([&] {
                  push_int(2);
                  call(o, "`[]", 1);
              }),
              "Index 2 is out of range 0..1.\n");
    push_string(make_shared_string("array"));
    call(o, "cast", 1);
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    EXPECT_EQ(Vesk_sp()[-1].u.array->size, 2);
    EXPECT_EQ(text_of(Vesk_sp()[-1].u.array->item[0].u.string), "bad");
    pop_stack();
    // A cast to an unsupported type answers with an undefined value and does not throw.
    push_string(make_shared_string("mapping"));
    call(o, "cast", 1);
    EXPECT_EQ(Vesk_sp()[-1].subtype, UNDEFINED);
    pop_stack();
    push_string(make_shared_string("array"));
    call(o, "_is_type", 1);
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 1);
    pop_stack();
    EXPECT_EQ(error_of([&] { call(o, "_is_type", 0); }),
              "Too few arguments to _is_type(). Expected at least 1 (got 0).\n");
    // The conversion letter travels as its character code, and it is the single argument given
    // here.
    push_int('O');
    call(o, "_sprintf", 1);
    EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "Error.BadArgument(\"bad\")");
    pop_stack();
    do_free_object(o);
}

TEST_F(ErrorClassesTest, CreateTakesAGivenBacktraceAndChecksItsArguments) {
    // Arguments are pushed in order, message first and backtrace second. The later comparison is
    // of pointers, so it shows that the object keeps this very array and not an equal copy.
    array *bt = allocate_array(1);
    push_string(make_shared_string("m"));
    push_array(bt);
    object *o = debug_clone_object(generic_error_program, 2);
    call(o, "backtrace", 0);
    EXPECT_EQ(Vesk_sp()[-1].u.array, bt);
    pop_stack();
    do_free_object(o);
    EXPECT_EQ(error_of([] {
                  push_int(1);
                  // The integer is refused during cloning, so the throw leaves this statement
                  // before do_free_object is reached and there is no object to release.
                  do_free_object(debug_clone_object(generic_error_program, 1));
              }),
              "Bad argument 1 to create(). Expected string.\n");
}

TEST_F(ErrorClassesTest, DescriptionsUseTheClassSprintf) {
    object *o = make_error(index_error_program, "gone");
    // The value borrows the object without counting a reference. It is not freed through v, so the
    // one reference taken by make_error is still there for do_free_object at the end.
    svalue v = {T_OBJECT, 0, {.object = o}};
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_sprintf(&sb, "%O", &v);
    vesk_string *text = finish_string_builder(&sb);
    EXPECT_EQ(text_of(text), "Error.Index(\"gone\")");
    free_string(text);
    // Destructing ends the object's life in the language but its memory stays, as this test still
    // holds a reference. The same v can therefore be described again, now as "0", and the memory
    // is let go by the last line.
    destruct_object(o, DESTRUCT_EXPLICIT);
    init_string_builder(&sb, 0);
    svalue prog = {T_PROGRAM, 0, {.program = index_error_program}};
    string_builder_sprintf(&sb, "%O %O", &v, &prog);
    text = finish_string_builder(&sb);
    EXPECT_EQ(text_of(text), "0 program");
    free_string(text);
    do_free_object(o);
}

} // namespace
