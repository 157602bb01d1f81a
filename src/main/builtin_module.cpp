#include "main/builtin_module.h"

#include "compiler/cpp.h"
#include "main/dynamic_module.h"
#include "gc/count_memory.h"
#include "gc/gc_functions.h"
#include "library/sprintf.h"
#include "library/automap.h"
#include "library/builtin_classes.h"
#include "library/builtin_module_entries.h"
#include "library/builtin_table.h"
#include "library/calendar_builtins.h"
#include "library/glob_builtins.h"
#include "library/map_builtins.h"
#include "library/path_builtins.h"
#include "library/predicate_builtins.h"
#include "library/replace_builtins.h"
#include "library/reshape_builtins.h"
#include "library/search_builtins.h"
#include "library/serial_efuns.h"
#include "library/sscanf.h"
#include "library/string_assignment.h"
#include "library/view_builtins.h"
#include "runtime/error_classes.h"
#include "threads/os_threads.h"
#include "threads/thread_classes.h"
#include "threads/threads.h"
#include "values/vesk_search.h"

namespace {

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
    {init_sprintf_constants, nullptr},
    {init_builtin_efuns, nullptr},
    {init_builtin_classes, nullptr},
    {init_automap_constant, nullptr},
    {init_string_assignment_program, exit_string_assignment_program},
    {init_builtin_module_entries, nullptr},
    {init_sscanf_efuns, nullptr},
    {init_serial_efuns, nullptr},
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
