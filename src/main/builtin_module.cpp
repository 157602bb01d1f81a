/*
 * Runs the start-up steps of the built-in module in table order and undoes the completed ones in
 * reverse. The counter steps_done is shared by both functions, so shut-down after a partial start
 * covers just what was started.
 */
#include "main/builtin_module.h"

#include "preprocessor/cpp.h"
#include "gc/count_memory.h"
#include "io/backend_class.h"
#include "io/signals.h"
#include "library/sprintf.h"
#include "classes/automap.h"
#include "classes/builtin_classes.h"
#include "library/builtin_module_entries.h"
#include "library/builtin_table.h"
#include "classes/iterator_classes.h"
#include "library/string_assignment.h"
#include "runtime/error_classes.h"
#include "threads/os_threads.h"
#include "threads/thread_classes.h"
#include "threads/threads.h"
#include "strings/vesk_search.h"

namespace {

// The start-up in order, each step with the exit that undoes it (none for
// registrations that the module's program holds).
struct start_up_step {
    void (*init)();
    void (*exit)();
};
// A step may rely on those above it, at start-up and again at shut-down, so the position of a new
// entry matters.
constexpr start_up_step steps[] = {
    {init_count_memory, exit_count_memory},
    {init_vesk_search, exit_vesk_search},
    {init_error_classes, exit_error_classes},
    {init_thread_classes, exit_thread_classes},
    {init_backend_classes, exit_backend_classes},
    {init_sprintf_constants, nullptr},
    {init_builtin_efuns, nullptr},
    {init_signals, exit_signals},
    {init_iterator_classes, exit_iterator_classes},
    {init_builtin_classes, nullptr},
    {init_automap_constant, nullptr},
    {init_string_assignment_program, exit_string_assignment_program},
    {init_builtin_module_entries, nullptr},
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
        // Counted only after init returns: if the fourth step does not complete, the counter stays
        // at 3 and exit undoes steps three to one.
        steps_done++;
    }
}

void exit_builtin_module(void) {
    while (steps_done > 0) {
        // Lowered before the exit runs, so no step is undone twice.
        const start_up_step &step = steps[--steps_done];
        if (step.exit) step.exit();
    }
}
}
