#include "main/builtin_module.h"

#include "program/builtin_constants.h"
#include "compiler/cpp.h"
#include "main/dynamic_module.h"
#include "library/sprintf.h"
#include "library/random_efuns.h"
#include "library/serial_efuns.h"
#include "library/utf8_efuns.h"
#include "runtime/error_classes.h"
#include "threads/os_threads.h"
#include "threads/thread_classes.h"
#include "threads/threads.h"
#include "main/version.h"
#include "values/vesk_search.h"

namespace {
// function(mixed...:string)
constexpr char VERSION_TYPE[] = "\x04\x11\xfb\x06";

// Held by the collector's walks that count memory, so that one runs at a
// time and none while threads are disabled.
interleave_mutex count_memory_mutex;

void start_count_memory_mutex() { init_interleave_mutex(&count_memory_mutex); }
void stop_count_memory_mutex() {
    exit_interleave_mutex(&count_memory_mutex);
    mt_destroy(&count_memory_mutex.lock);
}

void add_version_function() {
    quick_add_efun("version", 7, f_version, VERSION_TYPE, sizeof VERSION_TYPE - 1, 0, nullptr, nullptr);
}

// The start-up in order, each step with the exit that undoes it (none for
// registrations that the module's program holds).
struct start_up_step {
    void (*init)();
    void (*exit)();
};
constexpr start_up_step steps[] = {
    {start_count_memory_mutex, stop_count_memory_mutex},
    {init_vesk_search, exit_vesk_search},
    {init_error_classes, exit_error_classes},
    {init_thread_classes, exit_thread_classes},
    {init_dynamic_load, nullptr},
    {add_version_function, nullptr},
    {init_sprintf_efuns, nullptr},
    {init_utf8_efuns, nullptr},
    {init_random_efuns, nullptr},
    {init_serial_efuns, nullptr},
    {init_cpp, exit_cpp},
};
constexpr int num_steps = sizeof steps / sizeof steps[0];

// The steps whose init has completed.
int steps_done;
} // namespace

extern "C" {

void init_builtin_module(void) {
    while (steps_done < num_steps) {
        steps[steps_done].init();
        steps_done++;
    }
}

void exit_builtin_module(void) {
    while (steps_done > 0) {
        const start_up_step &step = steps[--steps_done];
        if (step.exit) step.exit();
    }
}
}
