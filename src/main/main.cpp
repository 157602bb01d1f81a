// The interpreter's entry point: settles the master's path, reads the
// options, starts the run-time system, calls the master's _main with every
// word of the command line, and ends through the exit path.
#include <cstdlib>

#include "program/builtin_constants.h"
#include "values/describe_svalue.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/error_classes.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "main/master_loading.h"
#include "main/master_path.h"
#include "program/object.h"
#include "runtime/options.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "main/vesk_main.h"

namespace {
// A master that could not be read: its message, described, and no master.
bool report_master_load_error() {
    if (throw_value.type != T_OBJECT || !master_load_error_program ||
        throw_value.u.object->prog != master_load_error_program || get_master())
        return false;
    object *error = throw_value.u.object;
    move_svalue_to_stack(&throw_value);
    throw_value.type = T_FREE;
    vesk_string *name = make_shared_string("message");
    int ref = find_reference_by_name(error->prog, name);
    free_string(name);
    mega_apply(APPLY_LOW, 0, error, ref);
    print_svalue(stderr, Vesk_sp() - 1);
    pop_n_elems(2);
    return true;
}

// Loads the master and runs its _main; the exit code.
int run_master(int argc, char **argv) {
    recovery_context r;
    if (SETJMP(r)) {
        int code = 10;
        if ((throw_severity == THROW_EXIT || throw_severity == THROW_THREAD_EXIT) &&
            throw_value.type == T_INT) {
            code = throw_value.u.integer;
            throw_value.type = T_FREE;
        } else if (!report_master_load_error()) {
            call_handle_error();
        }
        UNSETJMP(r);
        return code;
    }
    r.severity = THROW_EXIT;
    load_master_for_main();
    if (master_dump_requested) {
        int code = dump_compiled_master();
        UNSETJMP(r);
        return code;
    }
    push_argv_array(argc, argv);
    apply_master(MASTER_MAIN, 1);
    pop_stack();
    UNSETJMP(r);
    return 0;
}
} // namespace

int main(int argc, char **argv) {
    scan_master_option(argc, argv);
    init_process_environment();
    read_options(argc, argv);
    init_runtime(exit);
    add_builtin_string_constant("__master_cookie", master_cookie, MASTER_COOKIE_LENGTH);
    run_exit_path(run_master(argc, argv));
}
