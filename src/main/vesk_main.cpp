/*
 * Brings the process up in a fixed order and owns the single way out of it. init_runtime keeps the
 * caller's exit routine first, since a failure while the static modules start already leaves
 * through run_exit_path, which calls it. Other code hooks in through two callback lists: one is
 * drained on exit, the other once the master has been loaded.
 */
#include "main/vesk_main.h"

#include <clocale>
#include <cstdio>
#include <ctime>

#include "values/array.h"
#include "compiler/compilation.h"
#include "compiler/parser.h"
#include "io/backend.h"
#include "program/builtin_constants.h"
#include "program/object_support.h"
#include "program/magic_index.h"
#include "program/placeholders.h"
#include "platform/clocks.h"
#include "main/dynamic_module.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "io/fdlib.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "runtime/master.h"
#include "runtime/opcodes.h"
#include "program/program_passes.h"
#include "main/static_modules.h"
#include "strings/stralloc.h"
#include "threads/threads.h"

callback_list exit_callbacks;
callback_list post_master_callbacks;

namespace {
void (*stored_exit)(int code);

// Runs the list's records once (argument null) and frees it.
void run_and_free(callback_list *list) {
    if (list->callbacks) low_call_callback(list, nullptr);
    free_callback_list(list);
}
} // namespace

extern "C" {

void init_process_environment(void) {
    init_real_time_clock();
    setvbuf(stderr, nullptr, _IONBF, 0);
    init_fdlib();
    init_builtin_constants();
    tzset();
    // The C numeric locale keeps the dot as decimal point in the C library's number parsing and
    // printing.
    setlocale(LC_NUMERIC, "C");
    setlocale(LC_CTYPE, "");
    setlocale(LC_TIME, "C");
    setlocale(LC_COLLATE, "");
}

void init_runtime(void (*exit_routine)(int code)) {
    stored_exit = exit_routine;
    update_current_time();
    init_thread_system();
    init_shared_string_table();
    // Also sets the native-stack limit from the main thread's stack.
    init_interpreter();
    init_literal_types();
    init_opcode_table();
    init_program_support();
    init_compiler_classes();
    init_parser();
    init_placeholder_classes();
    init_magic_index_programs();
    thread_quanta_exceeded_hook = master_thread_quanta_exceeded;
    resolv_module_in_master = master_resolv_module;

    recovery_context r;
    if (SETJMP(r)) {
        int code = 10;
        // An exit thrown with the integer 3 ends the process with code 3; an error, or an exit
        // whose value is no integer, is reported and ends with 10.
        if (throw_severity == THROW_EXIT && throw_value.type == T_INT) {
            code = throw_value.u.integer;
            // The integer has been taken over, so the slot is marked as holding nothing.
            throw_value.type = T_FREE;
        } else {
            call_handle_error();
        }
        UNSETJMP(r);
        run_exit_path(code);
    }
    r.severity = THROW_EXIT;
    init_static_modules();
    UNSETJMP(r);
}

void run_exit_path(int code) {
    // Exit callbacks run first, while objects and modules are still up.
    run_and_free(&exit_callbacks);
    exit_object_support();
    exit_static_modules();
    stored_exit(code);
    __builtin_unreachable();
}

callback *add_exit_callback(callback_func *call, void *arg, callback_func *free_func) {
    return debug_add_to_callback(&exit_callbacks, call, arg, free_func);
}

callback *add_post_master_callback(callback_func *call, void *arg, callback_func *free_func) {
    return debug_add_to_callback(&post_master_callbacks, call, arg, free_func);
}

object *load_master_for_main(void) {
    object *master = debug_master();
    run_and_free(&post_master_callbacks);
    return master;
}

void push_argv_array(int argc, char **argv) {
    array *words = allocate_array(argc);
    for (int i = 0; i < argc; i++) words->item[i] = {T_STRING, 0, {.string = make_shared_string(argv[i])}};
    // Every element was stored as a string, so the type mask names just that type.
    words->type_field = BIT_STRING;
    push_array(words);
}
}
