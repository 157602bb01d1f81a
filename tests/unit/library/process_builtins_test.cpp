// The functions over the process and the run-time system: exit and _exit,
// the master, compile, crypt and the collector.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "compiler/compilation.h"
#include "library/process_builtins.h"
#include "main/master_loading.h"
#include "platform/clocks.h"
#include "platform/port.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "support/class_support.h"
#include "support/gc_test_support.h"
#include "values/mapping.h"

namespace {

class ProcessBuiltinsTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_real_time_clock();
    }
    // The constants are made anew for each test, so a function added by one, such as the recording
    // werror, does not reach the next.
    void SetUp() override { init_builtin_constants(); }
    void TearDown() override {
        exit_builtin_constants();
        ClassTest::TearDown();
    }
};

svalue text_value(const std::string &text) {
    // The length is passed on, so the text may contain zero bytes.
    return string_value(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
}

// Calls the function with the values (their references move onto the
// stack): its result (the integer 0 when it leaves none), or the error
// message prefixed by "error: ".
svalue call(void (*f)(int), std::vector<svalue> values) {
    svalue result = {T_INT, 0, {.integer = 0}};
    // The depth is taken before the values are pushed, so anything above it after the call is the
    // function's result. It is taken off without being freed, and the caller then owns it.
    std::string message = error_of([&] {
        ptrdiff_t depth = vesk_stack_depth();
        for (const svalue &v : values) *Vesk_sp()++ = v;
        f(int(values.size()));
        if (vesk_stack_depth() > depth) result = *--Vesk_sp();
    });
    if (!message.empty()) return text_value("error: " + message);
    return result;
}

// Takes over the value and frees it, so a caller can pass the result of call() directly. Anything
// but a string or an integer becomes "?".
std::string text_result(svalue v) {
    std::string r = v.type == T_STRING ? text_of(v.u.string) : v.type == T_INT ? std::to_string(v.u.integer) : "?";
    free_svalue(&v);
    return r;
}

std::vector<std::string> werror_calls;

// A werror that records its arguments' texts.
void recording_werror(int args) {
    std::string line;
    for (int i = 0; i < args; i++) {
        // The arguments lie on the stack in order, with the last one at the top, so this reads
        // them from left to right.
        const svalue *v = Vesk_sp() - args + i;
        line += (i ? "," : "") + (v->type == T_STRING ? text_of(v->u.string) : std::to_string(v->u.integer));
    }
    werror_calls.push_back(line);
    pop_n_elems(args);
    // A function called this way leaves one value in place of its arguments.
    push_int(0);
}

// The order of the calls matters: the flag set by a successful exit stays set, so the refused
// calls come first and the repeated one last.
TEST_F(ProcessBuiltinsTest, ExitWritesThroughWerrorThenThrowsTheCodeOnce) {
    add_efun("werror", recording_werror, "function(string, mixed ... : int)", 0);
    EXPECT_EQ(text_result(call(f_exit, {})), "error: Too few arguments to exit(). Expected at least 1 (got 0).\n");
    // A bad code is refused before the flag is set.
    EXPECT_EQ(text_result(call(f_exit, {text_value("x")})), "error: Bad argument 1 to exit(). Expected int.\n");
    // The first argument is the exit code, and the rest go on to werror as they are. The format
    // "bye %d\n" and the 5 are therefore recorded side by side, not formatted.
    EXPECT_TRUE(throws(
        [] {
            push_int(3);
            push_text("bye %d\n");
            push_int(5);
            f_exit(3);
        },
        THROW_EXIT));
    // The thrown value is checked before drop_throw() clears it.
    EXPECT_EQ(throw_value.type, T_INT);
    EXPECT_EQ(throw_value.u.integer, 3);
    EXPECT_EQ(throw_severity, THROW_EXIT);
    drop_throw();
    EXPECT_EQ(werror_calls, std::vector<std::string>{"bye %d\n,5"});
    EXPECT_EQ(text_result(call(f_exit, {int_value(4)})), "error: exit already called!\n");
}

TEST_F(ProcessBuiltinsTest, UnderscoreExitEndsTheProcessAtOnce) {
    // The statement runs in a child process, so the test program itself goes on. The pattern "^$"
    // requires that nothing was written to standard error.
    EXPECT_EXIT(
        {
            push_int(7);
            f__exit(1);
        },
        testing::ExitedWithCode(7), "^$");
}

TEST_F(ProcessBuiltinsTest, CryptHashesAndCompares) {
    // The traditional DES form.
    EXPECT_EQ(text_result(call(f_crypt, {text_value("test"), text_value("aaqPiZY5xR5l.")})), "1");
    EXPECT_EQ(text_result(call(f_crypt, {text_value("tesT"), text_value("aaqPiZY5xR5l.")})), "0");
    // A stored hash too short to hold a salt counts as no match and does not raise an error.
    EXPECT_EQ(text_result(call(f_crypt, {text_value("test"), text_value("a")})), "0");
    EXPECT_EQ(text_result(call(f_crypt, {text_value("test"), text_value("")})), "0");
    EXPECT_EQ(text_result(call(f_crypt, {int_value(1)})), "error: Bad argument 1 to crypt(). Expected string(1..255).\n");

    // The same seed gives the same first number. Had f_crypt drawn from this generator, the number
    // read after it would be a later one.
    my_srand(11);
    uint32_t first = my_rand();
    my_srand(11);
    std::string hashed = text_result(call(f_crypt, {text_value("secret")}));
    // The salt comes from the system's random source, not the generator.
    EXPECT_EQ(my_rand(), first);
    // The traditional form has 13 characters: two of salt and eleven of hash. The salt characters
    // are looked at next.
    ASSERT_EQ(hashed.size(), 13u);
    const char *salt_characters = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    EXPECT_NE(std::strchr(salt_characters, hashed[0]), nullptr);
    EXPECT_NE(std::strchr(salt_characters, hashed[1]), nullptr);
    // The hash begins with its own salt, so passing it back as the second argument is enough to
    // repeat the computation.
    EXPECT_EQ(text_result(call(f_crypt, {text_value("secret"), text_value(hashed)})), "1");
    EXPECT_EQ(text_result(call(f_crypt, {text_value("Secret"), text_value(hashed)})), "0");
}

TEST_F(ProcessBuiltinsTest, GcRunsTheCollectorOrPurgesAWeakMapping) {
    size_t before = listed_arrays();
    array *a = real_allocate_array(1, 0);
    array *b = real_allocate_array(1, 0);
    // Each holds the other's only reference.
    a->item[0] = array_value(b);
    b->item[0] = array_value(a);
    a->type_field = b->type_field = BIT_ARRAY;
    svalue freed = call(f_gc, {int_value(1)});
    ASSERT_EQ(freed.type, T_INT);
    // Other garbage may be found in the same run, so 2 is the least and not the exact number.
    EXPECT_GE(freed.u.integer, 2);
    EXPECT_EQ(listed_arrays(), before);

    mapping *m = allocate_mapping(2);
    mapping_set_flags(m, VESK_WEAK_VALUES);
    array *held = real_allocate_array(1, 0);
    svalue key1 = int_value(1), key2 = int_value(2), kept = int_value(5), weak = array_value(held);
    mapping_insert(m, &key1, &weak);
    mapping_insert(m, &key2, &kept);
    // The mapping now holds the one reference left to the array, and holds it weakly, so that
    // entry may be purged. The integer under the other key is not counted and stays.
    free_array(held);
    svalue mv = {T_MAPPING, 0, {.mapping = m}};
    // The call uses up one reference, and this second one keeps the mapping for the size check and
    // free_mapping().
    m->refs++;
    EXPECT_EQ(text_result(call(f_gc, {mv})), "1");
    EXPECT_EQ(m->data->size, 1);
    free_mapping(m);
}

TEST_F(ProcessBuiltinsTest, ReplaceMasterMakesTheObjectTheMaster) {
    svalue none = call(f_master, {int_value(1)});
    EXPECT_EQ(none.type, T_INT);
    // The default result in call() has subtype 0, so a subtype of 1 shows that the function itself
    // left this value when there is no master.
    EXPECT_EQ(none.subtype, 1);

    debug_start_new_program(__LINE__, "master.cpp");
    simple_add_variable("is_vesk_master", "int", 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    object *gone = debug_clone_object(p, 0);
    // The object is destructed but its memory still has a reference, which passes to the case
    // below that refuses it.
    destruct_object(gone, DESTRUCT_EXPLICIT);
    struct error_case {
        std::vector<svalue> args;
        const char *message;
    };
    error_case cases[] = {
        {{}, "error: Too few arguments to replace_master(). Expected at least 1 (got 0).\n"},
        {{int_value(1)}, "error: Bad argument 1 to replace_master(). Expected object.\n"},
        {{{T_OBJECT, 0, {.object = gone}}}, "error: Called with destructed object.\n"},
        {{{T_OBJECT, 1, {.object = o}}}, "error: Subtyped master objects are not supported yet.\n"},
    };
    // The case with a subtype uses up one reference to o, and the test still needs its own
    // afterwards.
    o->refs++;
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_result(call(f_replace_master, cases[i].args)), cases[i].message);
    }

    // One more reference for the call that succeeds.
    o->refs++;
    EXPECT_EQ(text_result(call(f_replace_master, {{T_OBJECT, 0, {.object = o}}})), "0");
    svalue master = call(f_master, {});
    ASSERT_EQ(master.type, T_OBJECT);
    EXPECT_EQ(master.u.object, o);
    free_svalue(&master);
    // The value needs no initial content, because object_index_no_free2() writes to it without
    // freeing what was there. It reads the variable declared as "is_vesk_master", which has become
    // 1.
    svalue flag;
    svalue index = text_value("is_vesk_master");
    object_index_no_free2(&flag, o, 0, &index);
    free_svalue(&index);
    EXPECT_EQ(flag.type, T_INT);
    EXPECT_EQ(flag.u.integer, 1);
    // The object is taken out of its role as master before the test gives up its own reference.
    exit_master();
    do_free_object(o);
    do_free_program(p);
}

TEST_F(ProcessBuiltinsTest, CompileHandsItsArgumentsToTheCompilerEnvironment) {
    // The compiler's classes must exist before f_compile is called. An empty source is valid and
    // gives a program.
    init_compiler_classes();
    svalue r = call(f_compile, {text_value("")});
    EXPECT_EQ(r.type, T_PROGRAM);
    free_svalue(&r);
    exit_compiler_classes();
}

} // namespace
