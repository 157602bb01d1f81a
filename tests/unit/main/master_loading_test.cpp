// Loading the master (from its source through cpp and compile, or from its
// compiled form through decode_value), the calls of its methods, and the
// reports of uncaught errors and error descriptions that go to it. Loading
// happens once per process, so each case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <unistd.h>

#include "program/builtin_constants.h"
#include "support/class_support.h"
#include "support/heap_failure_support.h"
#include "runtime/error_classes.h"
#include "runtime/error_handlers.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "io/fdlib.h"
#include "runtime/master.h"
#include "main/master_loading.h"
#include "main/master_path.h"
#include "main/static_modules.h"
#include "threads/threads.h"
#include "main/vesk_main.h"
#include "program/object_support.h"

namespace {

// Registrations pass its length as 4, which leaves out the terminating zero that the array also
// holds.
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// What the stand-ins for cpp, compile and decode_value saw and give.
std::string cpp_source, cpp_path, compiled_text, decoded_text;
int cpp_calls, compile_calls, decode_calls;
// start() sets both to the master's class. A case that wants another outcome overwrites them after
// start() and before the first get_master().
svalue compile_result, decode_result;
bool decode_fails;
// What the master's methods saw.
std::string main_words;
int handle_error_calls, handle_error_margin, create_calls;
bool create_fails, handle_error_fails;
svalue described;

void fake_cpp(int args) {
    cpp_calls++;
    // Arguments lie on the stack in the order they were pushed, so the first is at -args and the
    // second at -args + 1.
    cpp_source = text_of(Vesk_sp()[-args].u.string);
    cpp_path = text_of(Vesk_sp()[-args + 1].u.string);
    pop_n_elems(args - 1); // the source is the preprocessed text
}
void fake_compile(int args) {
    compile_calls++;
    compiled_text = text_of(Vesk_sp()[-args].u.string);
    pop_n_elems(args);
    push_svalue(&compile_result);
}
void fake_decode(int args) {
    decode_calls++;
    decoded_text = text_of(Vesk_sp()[-args].u.string);
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    // The call is counted and its text recorded before the error is raised, so a case can still
    // see that decoding was tried.
    if (decode_fails) Vesk_error("bad encoding\n");
    pop_n_elems(args);
    push_svalue(&decode_result);
}

void master_main(int args) {
    array *words = Vesk_sp()[-1].u.array;
    for (int i = 0; i < words->size; i++) main_words += text_of(words->item[i].u.string) + " ";
    pop_n_elems(args);
    push_int(0);
}
void master_handle_error(int args) {
    handle_error_calls++;
    // The margin is noted during the call, because it is back to its normal value by the time the
    // test can look.
    handle_error_margin = Vesk_interpreter_pointer->svalue_stack_margin;
    if (handle_error_fails) Vesk_error("handler broke\n");
    pop_n_elems(args);
    push_int(0);
}
// "described"; for an error array, with its message and whether evaluator
// callbacks and other threads were held off.
void master_describe_backtrace(int args) {
    free_svalue(&described);
    // This is a plain copy of the stack slot, so it needs a reference of its own; otherwise
    // popping the arguments could free the value that described still points to.
    described = Vesk_sp()[-1];
    add_ref_svalue(&described);
    std::string text = "described";
    // The first item of an error array is its message, which brings its own newline. A fatal error
    // therefore gives "described Backtrace at time of fatal:" and the thread and callback state on
    // the next line.
    if (described.type == T_ARRAY && described.u.array->item[0].type == T_STRING)
        text += " " + text_of(described.u.array->item[0].u.string) + "threads disabled " +
                std::to_string(threads_disabled) + ", callbacks " +
                (evaluator_callbacks.callbacks ? "kept" : "set aside") + "\n";
    pop_n_elems(args);
    push_text(text.c_str());
}
// What describe_program answers: a name, a false value or another value.
enum { DESCRIBE_AS_NAME, DESCRIBE_AS_FALSE, DESCRIBE_AS_OTHER } describe_program_answer;
program *described_program;
void master_describe_program(int args) {
    described_program = Vesk_sp()[-1].u.program;
    pop_n_elems(args);
    // The answers are a string, 0 and 5, so that the caller's handling of a name, of no name and
    // of a value of the wrong type can be told apart.
    if (describe_program_answer == DESCRIBE_AS_NAME)
        push_text("Nameless");
    else
        push_int(describe_program_answer == DESCRIBE_AS_FALSE ? 0 : 5);
}
void master_create(int args) {
    create_calls++;
    if (create_fails) Vesk_error("create failed\n");
    pop_n_elems(args);
    push_int(0);
}

// The reasons destroy was called with, in order.
std::string destroy_reasons;
void master_destroy(int args) {
    // Reasons are appended, so a second call would show up as a longer string, "11" rather than
    // "1".
    destroy_reasons += std::to_string(Vesk_sp()[-args].u.integer);
    pop_n_elems(args);
    push_int(0);
}

// The master's class: its methods and an int is_vesk_master.
program *master_class() {
    // What is added between this call and debug_end_program() becomes part of the new class.
    debug_start_new_program(__LINE__, "master.cpp");
    // The storage is reserved first because mapping the variable needs its offset.
    ptrdiff_t at = low_add_storage(sizeof(short_svalue), alignof(short_svalue), 0);
    quick_map_variable("is_vesk_master", 14, at, "\x12", 1, T_INT, 0);
    // There is deliberately no resolv here: MasterMethodsAreCalledByName needs a method that the
    // master lacks.
    const std::pair<const char *, identifier_native_function *> methods[] = {
        {"_main", master_main},
        {"handle_error", master_handle_error},
        {"describe_backtrace", master_describe_backtrace},
        {"describe_program", master_describe_program},
        {"create", master_create},
        {"destroy", master_destroy},
    };
    for (auto &[name, fun] : methods)
        quick_add_function(name, ptrdiff_t(strlen(name)), fun, ANY_FUNCTION_TYPE, 4, 0, 0);
    return debug_end_program();
}

INT_TYPE is_vesk_master_of(object *o) {
    vesk_string *name = make_shared_string("is_vesk_master");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    // Adding just the identifier's own offset is enough because master_class() inherits nothing;
    // an inherited variable would also need the storage offset of its inherit.
    return reinterpret_cast<short_svalue *>(o->storage + ID_FROM_INT(o->prog, ref)->func.offset)->integer;
}

void register_efun(const char *name, vesk_native_function *fun) {
    quick_add_efun(name, ptrdiff_t(strlen(name)), fun, ANY_FUNCTION_TYPE, 4, 0, nullptr, nullptr);
}

// A folder of the test's own for master files.
std::string folder;

void write_file(const std::string &path, const std::string &text, time_t mtime) {
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    // The file is closed before its times are set, since buffered text written out later would
    // change the modification time again. Setting the time by hand lets a case make one file older
    // than another without waiting.
    fclose(f);
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), times);
}

// The run-time system as far as loading needs it; with_modules also starts
// the static modules.
void start(bool with_modules, bool with_functions = true) {
    init_literal_types();
    init_builtin_constants();
    // After the static modules, whose start-up registers the real cpp.
    if (with_modules) init_static_modules();
    if (with_functions) {
        register_efun("cpp", fake_cpp);
        register_efun("compile", fake_compile);
        register_efun("decode_value", fake_decode);
    }
    program *p = master_class();
    compile_result = {T_PROGRAM, 0, {.program = p}};
    decode_result = compile_result;
    // The name is a heap copy, which lets a case release it with free() and put another in its
    // place.
    master_file = strdup((folder + "/master.vesk").c_str());
}

// Runs the body in a child process, which succeeds when no expectation in
// it failed; the child's failures are shown with its standard error.
template <class Body> void in_child(Body body) {
    // The body runs in a forked child, so the counters, results and master it changes do not reach
    // the parent or the next child. Files do carry over, which is why cases write them before or
    // between children.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            body();
            fflush(stdout);
            exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

class MasterLoadingTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // The suite can be set up again in the same process when tests are repeated, and the flag
        // keeps init_fdlib() from running twice.
        static bool started = false;
        if (started) return;
        started = true;
        init_fdlib();
    }
    void SetUp() override {
        // mkdtemp() writes the chosen name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/master_loading_test.XXXXXX";
        folder = mkdtemp(name);
    }
    void TearDown() override {
        std::string command = "rm -rf " + folder;
        EXPECT_EQ(system(command.c_str()), 0);
        ClassTest::TearDown();
    }
    std::string source() { return folder + "/master.vesk"; }
    std::string compiled() { return folder + "/master.vesk.o"; }
};

TEST_F(MasterLoadingTest, NoMasterBeforeTheStaticModulesStart) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(false);
        // The source file exists, so the null comes from the static modules not having been
        // started; the count below shows that loading was not even tried.
        EXPECT_EQ(get_master(), nullptr);
        EXPECT_EQ(cpp_calls, 0);
    });
}

TEST_F(MasterLoadingTest, TheSourceIsPreprocessedCompiledAndClonedOnce) {
    write_file(source(), "int x;\n", 1000);
    in_child([&] {
        start(true);
        object *master = get_master();
        ASSERT_NE(master, nullptr);
        // The serial is saved because an address would prove nothing later: the new master may get
        // the memory of the old one.
        uint64_t first = master->serial;
        EXPECT_EQ(cpp_source, "int x;\n");
        EXPECT_EQ(cpp_path, source());
        EXPECT_EQ(compiled_text, "int x;\n");
        EXPECT_EQ(create_calls, 1);
        // Neither the class nor its create() sets this variable, so the 1 comes from the loading
        // code.
        EXPECT_EQ(is_vesk_master_of(master), 1);
        EXPECT_EQ(get_master(), master);
        EXPECT_EQ(compile_calls, 1);
        // A destructed master is replaced by a clone of the same program.
        destruct_object(master, DESTRUCT_EXPLICIT);
        object *again = get_master();
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again->serial, first);
        EXPECT_EQ(compile_calls, 1);
        EXPECT_EQ(create_calls, 2);
    });
}

TEST_F(MasterLoadingTest, TheCompiledFormIsUsedUnlessOlderThanTheSource) {
    // Only a compiled form strictly older than the source is passed over: 1000 against 1000 is
    // decoded, 1000 against 2000 is not.
    const struct {
        const char *name;
        time_t source_time, compiled_time; // 0: no file
        bool decoded;
    } cases[] = {
        {"equal times", 1000, 1000, true},
        {"newer compiled form", 1000, 2000, true},
        {"older compiled form", 2000, 1000, false},
        {"no source", 0, 1000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one folder, so the source of the previous row has to go before the row
        // without a source. The compiled form is simply overwritten.
        unlink(source().c_str());
        if (c.source_time) write_file(source(), "source", c.source_time);
        write_file(compiled(), "compiled", c.compiled_time);
        in_child([&] {
            start(true);
            ASSERT_NE(get_master(), nullptr);
            EXPECT_EQ(decode_calls, c.decoded ? 1 : 0);
            EXPECT_EQ(cpp_calls, c.decoded ? 0 : 1);
            if (c.decoded) {
                EXPECT_EQ(decoded_text, "compiled");
            }
        });
    }
}

TEST_F(MasterLoadingTest, ACompiledFormThatDoesNotDecodeToAProgramIsIgnored) {
    write_file(source(), "source", 1000);
    write_file(compiled(), "compiled", 1000);
    in_child([&] {
        start(true);
        decode_fails = true;
        ASSERT_NE(get_master(), nullptr);
        EXPECT_EQ(decode_calls, 1);
        EXPECT_EQ(cpp_calls, 1);
        // The decoding error was dealt with inside the loader, and none is left pending for the
        // caller.
        EXPECT_EQ(throw_value.type, T_FREE);
    });
    // Here decoding succeeds but gives an integer, which must lead to the source just as an error
    // does.
    in_child([&] {
        start(true);
        decode_result = {T_INT, 0, {.integer = 5}};
        ASSERT_NE(get_master(), nullptr);
        EXPECT_EQ(cpp_calls, 1);
    });
}

TEST_F(MasterLoadingTest, AnUnreadableSourceThrowsAMasterLoadError) {
    // The compiled form fails to decode and the source is missing.
    write_file(compiled(), "compiled", 1000);
    // With no source to fall back on, the error names the source path even though the compiled
    // form was the file that was found.
    in_child([&] {
        start(true);
        decode_fails = true;
        ASSERT_TRUE(throws([] { get_master(); }));
        ASSERT_EQ(throw_value.type, T_OBJECT);
        EXPECT_EQ(throw_value.u.object->prog, master_load_error_program);
        EXPECT_EQ(thrown_message(), "Couldn't load master program from " + source() + ".\n");
        drop_throw();
        EXPECT_EQ(get_master(), nullptr); // failed for good
    });
}

TEST_F(MasterLoadingTest, AHeapThatCannotHoldTheCompiledNameRaises) {
    REQUIRE_OWN_HEAP_FOR_FAILURES();
    in_child([&] {
        start(true);
        free(master_file);
        std::string name = folder + "/" + std::string(heap_failure::LARGE, 'm');
        // The long name is built and copied before large regions are refused, because these
        // allocations would otherwise fail themselves.
        master_file = strdup(name.c_str());
        heap_failure::refuse_large_regions(0);
        // The size asked for is the name plus 3 bytes: two for ".o" and one for the terminating
        // zero.
        EXPECT_EQ(error_of([] { get_master(); }),
                  "Out of memory - failed to allocate " + std::to_string(name.size() + 3) + " bytes.\n");
        EXPECT_EQ(get_master(), nullptr);
        EXPECT_EQ(decode_calls + cpp_calls, 0);
    });
}

TEST_F(MasterLoadingTest, TheMissingFunctionIsNamed) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(true, false);
        // The start-up registers cpp and compile; without compile it is the
        // one named.
        add_builtin_constant("compile", nullptr);
        EXPECT_EQ(error_of([] { get_master(); }), "Cannot load the master program: compile() is not available.\n");
    });
    // Adding the compiled form moves the load onto the other path, which needs decode_value before
    // it needs cpp or compile.
    write_file(compiled(), "compiled", 1000);
    in_child([&] {
        start(true, false);
        // The start-up registers the real decode_value: take it away again.
        add_builtin_constant("decode_value", nullptr);
        EXPECT_EQ(error_of([] { get_master(); }),
                  "Cannot load the master program: decode_value() is not available.\n");
    });
}

TEST_F(MasterLoadingTest, AMasterThatFailsToStartLeavesNoMaster) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(true);
        create_fails = true;
        // The first call passes the error from create() on to its caller; the next one returns
        // null without raising it again.
        EXPECT_EQ(error_of([] { get_master(); }), "create failed\n");
        EXPECT_EQ(get_master(), nullptr);
    });
    in_child([&] {
        start(true);
        // A compiler result that is not a program raises nothing. The failure is remembered, so
        // the second get_master() returns null without compiling again.
        compile_result = {T_INT, 0, {.integer = 0}};
        EXPECT_EQ(get_master(), nullptr);
        EXPECT_EQ(get_master(), nullptr);
        EXPECT_EQ(compile_calls, 1);
    });
}

TEST_F(MasterLoadingTest, WithoutAMasterDebugMasterIsFatal) {
    write_file(source(), "source", 1000);
    auto without_master = [] {
        start(true);
        compile_result = {T_INT, 0, {.integer = 0}};
        debug_master();
    };
    // The process must end inside debug_master() itself: if that returned, the statement would run
    // to its end and the death test would fail.
    EXPECT_EXIT(without_master(), ::testing::ExitedWithCode(250), "Couldn't load master object.\n");
}

// Calls a method of the object by name with no arguments, leaving its result.
void call_method(object *o, const char *name) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_GE(ref, 0);
    mega_apply(APPLY_LOW, 0, o, ref);
}

TEST_F(MasterLoadingTest, MasterMethodsAreCalledByName) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(true);
        ASSERT_NE(get_master(), nullptr);
        char w0[] = "vesk", w1[] = "-x", w2[] = "script";
        char *argv[] = {w0, w1, w2};
        // Adding 100 keeps the callback apart from create(), which adds 1: one run of each gives
        // 101, and a second run of the callback would give 201.
        add_post_master_callback([](callback *, void *, void *) { create_calls += 100; }, nullptr, nullptr);
        load_master_for_main();
        load_master_for_main();
        EXPECT_EQ(create_calls, 101); // the post-master callbacks run once
        // The words become a single array on the stack, hence the argument count of 1 for the call
        // below.
        push_argv_array(3, argv);
        EXPECT_EQ(Vesk_sp()[-1].u.array->type_field, BIT_STRING);
        apply_master(MASTER_MAIN, 1);
        pop_stack();
        EXPECT_EQ(main_words, "vesk -x script ");

        EXPECT_EQ(error_of([] {
                      push_int(1);
                      apply_master(MASTER_RESOLV, 1);
                  }),
                  "Cannot call undefined function \"resolv\" in master.\n");
        // The safe form reports the missing method, to handle_error, and
        // leaves 0.
        push_int(1);
        EXPECT_EQ(safe_apply_master(MASTER_RESOLV, 1), 0);
        ASSERT_EQ(vesk_stack_depth(), 1);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, 0);
        pop_stack();
        EXPECT_EQ(handle_error_calls, 1);
        // So does the thread layer's report of an exceeded quantum.
        object *thread = get_master();
        thread->refs++;
        Vesk_sp()[0] = {T_OBJECT, 0, {.object = thread}};
        Vesk_sp()++;
        push_int(5000);
        master_thread_quanta_exceeded();
        ASSERT_EQ(vesk_stack_depth(), 1);
        pop_stack();
        EXPECT_EQ(handle_error_calls, 2);
        // Handler calls fall back to the master.
        push_int(3);
        // Both handler arguments are null, which leaves the master as the place to find the
        // method.
        EXPECT_EQ(call_handler_function("describe_backtrace", nullptr, nullptr, 1), 1);
        EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "described");
        pop_stack();
        EXPECT_EQ(described.u.integer, 3);
    });
}

TEST_F(MasterLoadingTest, UncaughtErrorsGoToTheMastersHandleError) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(true);
        ASSERT_NE(get_master(), nullptr);
        // The error stays in throw_value after throws() returns, and call_handle_error() takes it
        // from there.
        ASSERT_TRUE(throws([] { Vesk_error("oops\n"); }));
        EXPECT_FALSE(throws([] { call_handle_error(); }));
        EXPECT_EQ(handle_error_calls, 1);
        EXPECT_EQ(handle_error_margin, HANDLE_ERROR_SVALUE_STACK_MARGIN);
        EXPECT_EQ(Vesk_interpreter_pointer->svalue_stack_margin, SVALUE_STACK_MARGIN);
        EXPECT_EQ(throw_value.type, T_FREE);
        EXPECT_EQ(vesk_stack_depth(), 0);
    });
    auto failing_handler = [] {
        start(true);
        get_master();
        handle_error_fails = true;
        throws([] { Vesk_error("oops\n"); });
        throws([] { call_handle_error(); });
        // This status is reached only if call_handle_error() returns, and it differs from the
        // expected 1, so such a return fails the test.
        exit(3);
    };
    // The text is a regular expression, so the brackets and stars of the dumped array are escaped.
    // It has no end anchor and stops after the first element, leaving the rest of the dump
    // unchecked.
    EXPECT_EXIT(failing_handler(), ::testing::ExitedWithCode(1),
        "Error in handle_error in master object!\nAttempting to dump raw error: \\(may fail\\)\n"
        "\\(\\{ /\\* 2 elements \\*/\n +\"handler broke\\\\n\",");
}

TEST_F(MasterLoadingTest, AnErrorIsDescribedByTheMaster) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(true);
        ASSERT_NE(get_master(), nullptr);
        ASSERT_TRUE(throws([] { generic_error(nullptr, nullptr, 0, "broken\n"); }));
        // The pointer is borrowed from throw_value and is compared with what the master received
        // before drop_throw() gives it up.
        object *error = throw_value.u.object;
        call_method(error, "describe");
        EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "described");
        pop_stack();
        EXPECT_EQ(described.type, T_OBJECT);
        EXPECT_EQ(described.u.object, error);
        drop_throw();
    });
}

// A fatal error ends with the master's description of the backtrace, while
// evaluator callbacks are set aside and other threads held off.
TEST_F(MasterLoadingTest, AFatalErrorIsDescribedByTheMaster) {
    write_file(source(), "source", 1000);
    auto fatal = [] {
        start(true);
        get_master();
        // A callback has to be registered first: with an empty list the master would report "set
        // aside" whether or not the fatal error had done anything.
        debug_add_to_callback(&evaluator_callbacks, [](callback *, void *, void *) {}, nullptr, nullptr);
        Vesk_fatal("Broken.\n");
    };
    // The closing $ requires the master's description to be the last thing written.
    EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(250),
                "Fatal error:\nBroken.\ndescribed Backtrace at time of fatal:\n"
                "threads disabled 1, callbacks set aside\n$");
}

void nameless_message(int args) {
    pop_n_elems(args);
    push_text("broken");
}

// The error class's _sprintf in a class that has no error_name.
program *nameless_error_class() {
    vesk_string *name = make_shared_string("_sprintf");
    int ref = find_reference_by_name(generic_error_program, name);
    free_string(name);
    EXPECT_GE(ref, 0);
    // The native function itself is taken from the generic error class, so the new class formats
    // its objects with the same code but has no error_name for that code to find.
    identifier_native_function *error_sprintf = ID_FROM_INT(generic_error_program, ref)->func.c_fun;
    debug_start_new_program(__LINE__, "nameless.cpp");
    quick_add_function("message", 7, nameless_message, ANY_FUNCTION_TYPE, 4, 0, 0);
    quick_add_function("_sprintf", 8, error_sprintf, ANY_FUNCTION_TYPE, 4, 0, 0);
    return debug_end_program();
}

// What the object's _sprintf gives for 'O'.
std::string sprintf_o(object *o) {
    vesk_string *name = make_shared_string("_sprintf");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    EXPECT_GE(ref, 0);
    // The format character is passed as an integer, and the method leaves the finished text as its
    // one result.
    push_int('O');
    mega_apply(APPLY_LOW, 1, o, ref);
    EXPECT_EQ(Vesk_sp()[-1].type, T_STRING);
    std::string text = text_of(Vesk_sp()[-1].u.string);
    pop_stack();
    return text;
}

TEST_F(MasterLoadingTest, AnErrorClassWithoutANameIsNamedByTheMaster) {
    write_file(source(), "source", 1000);
    in_child([&] {
        start(true);
        ASSERT_NE(get_master(), nullptr);
        program *p = nameless_error_class();
        object *o = debug_clone_object(p, 0);
        const struct {
            decltype(describe_program_answer) answer;
            const char *text;
        } rows[] = {
            {DESCRIBE_AS_NAME, "Nameless(\"broken\")"},
            {DESCRIBE_AS_FALSE, "(\"broken\")"},
            {DESCRIBE_AS_OTHER, "(master returned illegal value from describe_program)(\"broken\")"},
        };
        for (const auto &r : rows) {
            describe_program_answer = r.answer;
            // Clearing this before each row makes the check below prove that the master was asked
            // in this row and not in an earlier one.
            described_program = nullptr;
            EXPECT_EQ(sprintf_o(o), r.text);
            EXPECT_EQ(described_program, p);
        }
        // A class with a name of its own does not ask.
        ASSERT_TRUE(throws([] { generic_error(nullptr, nullptr, 0, "broken"); }));
        described_program = nullptr;
        EXPECT_EQ(sprintf_o(throw_value.u.object), "Error.Generic(\"broken\")");
        // It is still null, so the name came from the error class and the master was not
        // consulted.
        EXPECT_EQ(described_program, nullptr);
        drop_throw();
        do_free_object(o);
        do_free_program(p);
    });
}

TEST_F(MasterLoadingTest, LowReadFileReadsWholeFiles) {
    char name[] = "/tmp/low_read_file_test.XXXXXX";
    std::string dir = mkdtemp(name);
    // The last byte differs from the rest, so a read that stops short or repeats a block does not
    // compare equal.
    std::string text(100000, 'x');
    text[99999] = 'y';
    write_file(dir + "/big", text, 1000);
    write_file(dir + "/empty", "", 1000);
    vesk_string *s = low_read_file((dir + "/big").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(text_of(s), text);
    free_string(s);
    // An empty file must give a string of length 0, which callers can tell from the null for an
    // absent file.
    s = low_read_file((dir + "/empty").c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->len, 0);
    free_string(s);
    EXPECT_EQ(low_read_file((dir + "/absent").c_str()), nullptr);
    unlink((dir + "/big").c_str());
    unlink((dir + "/empty").c_str());
    rmdir(dir.c_str());
}

// Object support's shutdown gives the master destroy with DESTRUCT_CLEANUP,
// once, and no master is loaded afterwards.
TEST_F(MasterLoadingTest, ObjectSupportsExitDestroysTheMasterForCleanup) {
    write_file(source(), "int x;\n", 1000);
    in_child([&] {
        start(true);
        object *master = get_master();
        ASSERT_NE(master, nullptr);
        // The extra reference keeps the object's memory after it is destructed, so that its prog
        // can be read below; it is given back at the end.
        master->refs++;
        exit_object_support();
        EXPECT_EQ(destroy_reasons, "1");
        EXPECT_EQ(master->prog, nullptr);
        // The source file is still there, so the null and the compile count of 1 show that
        // shutdown itself stops another load.
        EXPECT_EQ(get_master(), nullptr);
        EXPECT_EQ(compile_calls, 1);
        do_free_object(master);
    });
}

} // namespace
