// The Builtin module's start-up and exit: the interleave mutex of the
// collector's memory walks, which every threads-disabled section holds, and
// the classes the start-up keeps.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "program/builtin_constants.h"
#include "main/builtin_module.h"
#include "support/class_support.h"
#include "threads/threads.h"
#include "values/mapping.h"
#include "threads/threads_internal.h"
#include "strings/vesk_search.h"

namespace {

// Starts the Builtin module inside a class being compiled, checks what the start-up leaves in
// global state, and then undoes it with exit_builtin_module. That state is the list of interleave
// mutexes, the kept programs and search cache, and the registered constants. The table of
// constants is shared by the whole suite and must exist before a start-up. Each test calls the
// module's exit first and frees the class afterwards.
class BuiltinModuleTest : public ClassTest {
  protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
    }
    static void TearDownTestSuite() { exit_builtin_constants(); }
};

// The Builtin module's class, built by its start-up.
program *start_builtin_module() {
    debug_start_new_program(__LINE__, "builtin.cpp");
    // The start-up adds its classes to the program being compiled, so it has to run between the
    // start and the end. The caller owns the returned program and must free it.
    init_builtin_module();
    program *module = debug_end_program();
    EXPECT_NE(module, nullptr);
    return module;
}

// Whether another thread could take the mutex now.
bool free_for_others(pthread_mutex_t *m) {
    bool taken = false;
    // The try is made from a new thread, so the answer does not depend on how the mutex treats a
    // thread that already holds it. The join comes before taken is read, and a lock that was
    // obtained is given back at once.
    std::thread other([&] {
        taken = pthread_mutex_trylock(m) == 0;
        if (taken) pthread_mutex_unlock(m);
    });
    other.join();
    return taken;
}

TEST_F(BuiltinModuleTest, StartUpRegistersInterleaveMutexesThatSectionsHold) {
    // New mutexes go in at the head of the list, so those between the new head and this old one
    // were added by the start-up.
    interleave_mutex *before = interleave_list;
    program *module = start_builtin_module();
    ASSERT_NE(module, nullptr);
    // Without this check the loop could run zero times and the test would pass with nothing
    // examined.
    ASSERT_NE(interleave_list, before);
    for (interleave_mutex *im = interleave_list; im != before; im = im->next) {
        // Reaching null would mean that the old head is no longer in the list.
        ASSERT_NE(im, nullptr);
        EXPECT_TRUE(free_for_others(&im->lock));
        threads_disable_enter();
        EXPECT_FALSE(free_for_others(&im->lock));
        threads_disable_leave();
        EXPECT_TRUE(free_for_others(&im->lock));
    }
    exit_builtin_module();
    do_free_program(module);
}

TEST_F(BuiltinModuleTest, ExitUndoesTheStartUpAndALaterStartUpRedoesIt) {
    interleave_mutex *before = interleave_list;
    // The second round shows that the exit leaves a state from which the module can start again.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        program *module = start_builtin_module();
        ASSERT_NE(module, nullptr);
        ASSERT_NE(interleave_list, before);
        ASSERT_NE(search_program, nullptr);
        ASSERT_NE(searcher_cache, nullptr);
        ASSERT_NE(generic_error_program, nullptr);
        ASSERT_NE(module_load_error_program, nullptr);
        // The exit clears the globals, so the programs are kept in local pointers. The module's
        // class still refers to both, which makes their counts readable until it is freed at the
        // end of the round.
        program *search = search_program, *error = generic_error_program;
        int search_refs = search->refs, error_refs = error->refs;
        exit_builtin_module();
        EXPECT_EQ(interleave_list, before);
        EXPECT_EQ(search_program, nullptr);
        EXPECT_EQ(searcher_cache, nullptr);
        EXPECT_EQ(generic_error_program, nullptr);
        EXPECT_EQ(module_load_error_program, nullptr);
        // The kept references went; the module's class still holds its own.
        EXPECT_EQ(search->refs, search_refs - 1);
        EXPECT_EQ(error->refs, error_refs - 1);
        // What is undone is not undone twice.
        exit_builtin_module();
        EXPECT_EQ(search->refs, search_refs - 1);
        EXPECT_EQ(interleave_list, before);
        do_free_program(module);
    }
}

TEST_F(BuiltinModuleTest, StartUpRegistersThePreprocessorAndTheUtfConversions) {
    program *module = start_builtin_module();
    ASSERT_NE(module, nullptr);
    // The first three names belong to the preprocessor and the other four to the UTF conversions.
    // Only their presence is checked here.
    for (const char *name : {"cpp", "_take_over_initial_predefines", "__HAVE_CPP_PREFIX_SUPPORT__", "string_to_utf8",
                             "utf8_to_string", "string_to_unicode", "unicode_to_string"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(simple_mapping_string_lookup(get_builtin_constants(), name), nullptr);
    }
    exit_builtin_module();
    do_free_program(module);
}

} // namespace
