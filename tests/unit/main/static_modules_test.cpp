// The static modules: the table, the classes of _static_modules, the
// version, and the start and exit path of the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "program/builtin_constants.h"
#include "support/class_support.h"
#include "runtime/error_classes.h"
#include "values/mapping.h"
#include "main/static_modules.h"
#include "main/version.h"
#include "main/vesk_main.h"

namespace {

// Starts the built-in constants and the static modules once in the process, then reads what they
// set up through the mapping get_builtin_constants gives. The tests of the fixture share that
// state, and those that leave values on the interpreter's stack pop them again. The exit test uses
// no fixture, because its run ends the process: a child does its own start, and the parent sees
// only the exit code and the text on stderr.
class StaticModulesTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // gtest can run a suite's set-up again when tests are repeated, so the flag keeps the two
        // init calls to one per process.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_static_modules();
    }
};

TEST_F(StaticModulesTest, EachModuleIsAClassOfTheStaticModulesObject) {
    svalue *modules = simple_mapping_string_lookup(get_builtin_constants(), "_static_modules");
    ASSERT_NE(modules, nullptr);
    ASSERT_EQ(modules->type, T_OBJECT);
    program *container = modules->u.object->prog;
    EXPECT_EQ(container->id, STATIC_MODULES_PROGRAM_ID);
    const char *names[] = {"Builtin", "Gmp", "_Stdio", "_math", "_system"};
    // The loop below runs to num_static_modules and indexes names, so a larger count would read
    // past that array.
    ASSERT_EQ(num_static_modules, 5);
    for (int i = 0; i < num_static_modules; i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_STREQ(static_module_table[i].name, names[i]);
        vesk_string *name = make_shared_string(names[i]);
        int ref = find_reference_by_name(container, name);
        free_string(name);
        ASSERT_GE(ref, 0);
        identifier *id = ID_FROM_INT(container, ref);
        EXPECT_EQ(id->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_CONSTANT);
        // For a constant, func.offset is an index into the program's constants, which is why the
        // kind is checked first.
        EXPECT_EQ(container->constants[id->func.offset].sval.type, T_PROGRAM);
    }
    // Builtin carries the error classes.
    EXPECT_NE(master_load_error_program, nullptr);
    EXPECT_FALSE(throws([] { exit_static_modules(); }));
}

TEST_F(StaticModulesTest, VersionGivesTheTextWhateverItIsGiven) {
    svalue *version = simple_mapping_string_lookup(get_builtin_constants(), "version");
    ASSERT_NE(version, nullptr);
    for (int args = 0; args < 3; args++) {
        // With args = 2 this pushes 0 and 1; the call replaces them with one result, so a single
        // pop balances each round.
        for (int i = 0; i < args; i++) push_int(i);
        apply_svalue(version, args);
        EXPECT_EQ(text_of(Vesk_sp()[-1].u.string), "Vesk v8.0 release 1964");
        pop_stack();
    }
}

TEST_F(StaticModulesTest, TheCompactVersionIsMajorMinorAndBuild) {
    push_version_triplet();
    push_version_triplet();
    vesk_string *a = Vesk_sp()[-2].u.string, *b = Vesk_sp()[-1].u.string;
    EXPECT_EQ(a, b); // made once
    ASSERT_EQ(a->len, 3);
    EXPECT_EQ(index_shared_string(a, 0), 8);
    EXPECT_EQ(index_shared_string(a, 1), 0);
    // 1964 does not fit in one byte, so the characters are read with index_shared_string and not
    // as plain bytes.
    EXPECT_EQ(index_shared_string(a, 2), 1964);
    pop_n_elems(2);
}

// The exit path: the exit callbacks, last added first, then the stored exit
// routine with the code. Run in a child, which ends through it.
std::string exit_order;
void note_callback(callback *, void *arg, void *) { exit_order += static_cast<const char *>(arg); }
void note_free(callback *, void *arg, void *) {
    exit_order += "~";
    exit_order += static_cast<const char *>(arg);
}
// The order goes to stderr because that is the stream a death test matches.
[[noreturn]] void report_exit(int code) {
    fprintf(stderr, "exit %d after %s\n", code, exit_order.c_str());
    exit(code);
}

TEST(ExitPath, RunsTheExitCallbacksLastAddedFirstThenEnds) {
    // A fresh process: the run-time system starts in it from nothing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        init_process_environment();
        init_runtime(report_exit);
        add_exit_callback(note_callback, const_cast<char *>("a"), note_free);
        add_exit_callback(note_callback, const_cast<char *>("b"), nullptr);
        run_exit_path(7);
    };
    // "b" was added last and has no free function, so it gives "b"; "a" then gives "a" and, when
    // freed, "~a".
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(7), "^exit 7 after ba~a\n$");
}

} // namespace
