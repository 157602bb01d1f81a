// The Builtin module's start-up: the interleave mutex of the collector's
// memory walks, which every threads-disabled section holds.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "program/builtin_constants.h"
#include "main/builtin_module.h"
#include "support/class_support.h"
#include "threads/threads.h"
#include "threads/threads_internal.h"

namespace {

class BuiltinModuleTest : public ClassTest {};

// Whether another thread could take the mutex now.
bool free_for_others(pthread_mutex_t *m) {
    bool taken = false;
    std::thread other([&] {
        taken = pthread_mutex_trylock(m) == 0;
        if (taken) pthread_mutex_unlock(m);
    });
    other.join();
    return taken;
}

TEST_F(BuiltinModuleTest, StartUpRegistersAnInterleaveMutexThatSectionsHold) {
    init_builtin_constants();
    interleave_mutex *before = interleave_list;
    debug_start_new_program(__LINE__, "builtin.cpp");
    init_builtin_module();
    program *module = debug_end_program();
    ASSERT_NE(module, nullptr);
    interleave_mutex *im = interleave_list;
    ASSERT_NE(im, before);
    EXPECT_EQ(im->next, before);
    EXPECT_TRUE(free_for_others(&im->lock));
    threads_disable_enter();
    EXPECT_FALSE(free_for_others(&im->lock));
    threads_disable_leave();
    EXPECT_TRUE(free_for_others(&im->lock));
    do_free_program(module);
}

} // namespace
