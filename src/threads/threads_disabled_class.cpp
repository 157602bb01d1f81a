// Objects that disable every other thread while they exist: the section
// begins when one is made and ends when it is destructed, which happens as
// soon as its last reference goes.
#include "program/builtin_constants.h"
#include "program/object.h"
#include "threads/thread_classes.h"
#include "threads/thread_classes_internal.h"
#include "threads/threads.h"

namespace {
program *threads_disabled_program;

void threads_disabled_init_event(object *) { init_threads_disable(); }
void threads_disabled_exit_event(object *) { threads_disable_leave(); }
} // namespace

void init_threads_disabled_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 7;
    Vesk_compiler->new_program->flags |= PROGRAM_DESTRUCT_IMMEDIATE;
    set_init_callback(threads_disabled_init_event);
    set_exit_callback(threads_disabled_exit_event);
    threads_disabled_program = end_thread_class("threads_disabled");
    add_global_program("_disable_threads", threads_disabled_program);
}

void exit_threads_disabled_class(void) {
    do_free_program(threads_disabled_program);
    threads_disabled_program = nullptr;
}
