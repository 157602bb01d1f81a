// The start-up of the thread classes: every class in its order, the global
// functions and constants, and last the main thread's state.
#include "threads/thread_classes.h"

#include "program/builtin_constants.h"
#include "program/object.h"
#include "threads/thread_classes_internal.h"
#include "threads/thread_table.h"
#include "threads/threads.h"

namespace {
// Moves the running interpreter state into a new thread object's storage.
void start_main_thread() {
    main_thread_obj = fast_clone_object(thread_id_prog);
    thread_state *ts = reinterpret_cast<thread_state *>(main_thread_obj->storage + thread_storage_offset);
    vesk_init_thread_state(ts);
    thread_table_insert(ts);
}
} // namespace

program *end_thread_class(const char *name) {
    int ref = debug_end_class(name, ptrdiff_t(strlen(name)), 0);
    program *outer = Vesk_compiler->new_program;
    identifier *id = ID_FROM_INT(outer, ref);
    program *p = outer->constants[id->func.offset].sval.u.program;
    p->refs++;
    return p;
}

extern "C" {

void init_thread_classes(void) {
    init_mutex_classes();
    init_condition_class();
    init_threads_disabled_class();
    init_thread_local_class();
    init_thread_id_class();
    add_integer_constant("THREAD_NOT_STARTED", THREAD_NOT_STARTED, 0);
    add_integer_constant("THREAD_RUNNING", THREAD_RUNNING, 0);
    add_integer_constant("THREAD_EXITED", THREAD_EXITED, 0);
    add_integer_constant("THREAD_ABORTED", THREAD_ABORTED, 0);
    start_main_thread();
}

void exit_thread_classes(void) {
    exit_thread_id_class();
    exit_thread_local_class();
    exit_threads_disabled_class();
    exit_condition_class();
    exit_mutex_classes();
}
}
