#include "main/builtin_module.h"

#include "program/builtin_constants.h"
#include "compiler/cpp.h"
#include "main/dynamic_module.h"
#include "gc/count_memory.h"
#include "gc/gc_functions.h"
#include "library/sprintf.h"
#include "library/random_efuns.h"
#include "library/calendar_builtins.h"
#include "library/glob_builtins.h"
#include "library/map_builtins.h"
#include "library/path_builtins.h"
#include "library/predicate_builtins.h"
#include "library/replace_builtins.h"
#include "library/reshape_builtins.h"
#include "library/search_builtins.h"
#include "library/view_builtins.h"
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
    {init_count_memory, exit_count_memory},
    {init_vesk_search, exit_vesk_search},
    {init_error_classes, exit_error_classes},
    {init_thread_classes, exit_thread_classes},
    {init_dynamic_load, nullptr},
    {add_version_function, nullptr},
    {init_sprintf_efuns, nullptr},
    {init_utf8_efuns, nullptr},
    {init_random_efuns, nullptr},
    {init_replace_efuns, nullptr},
    {init_search_efuns, nullptr},
    {init_path_efuns, nullptr},
    {init_glob_efuns, nullptr},
    {init_map_efuns, nullptr},
    {init_view_efuns, nullptr},
    {init_reshape_efuns, nullptr},
    {init_predicate_efuns, nullptr},
    {init_calendar_efuns, nullptr},
    {init_gc_functions, nullptr},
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
