// Thread-local values: a thread_local object holds one value per thread,
// kept in each thread's thread_locals mapping under the object's id.
#include "program/builtin_constants.h"
#include "program/object.h"
#include "runtime/errors.h"
#include "threads/thread_classes.h"
#include "threads/thread_classes_internal.h"
#include "values/mapping.h"

namespace {
program *thread_local_program;
// The id of the next thread_local object.
INT_TYPE next_thread_local_id;

INT_TYPE *this_id() { return this_storage<INT_TYPE>(); }

// Takes the next number of a shared counter, so the first object gets 0 and the second 1. The id
// is all that the object stores; the values live in the threads' own mappings.
void thread_local_create(int args) {
    pop_n_elems(args);
    *this_id() = next_thread_local_id++;
    push_int(0);
}

// A thread without a state, one that has set no value yet and one without an entry for this id all
// get UNDEFINED.
void thread_local_get(int args) {
    pop_n_elems(args);
    thread_state *ts = running_thread();
    svalue key = {T_INT, SUBTYPE_NUMBER, {.integer = *this_id()}};
    const svalue *value = ts && ts->thread_locals ? low_mapping_lookup(ts->thread_locals, &key) : nullptr;
    if (value)
        push_svalue(value);
    else
        push_undefined();
}

void thread_local_set(int args) {
    if (args < 1) wrong_number_of_args_error("Thread.Local.set", args, 1);
    // Extra arguments are dropped and the first stays on the stack as the method's answer: set(5,
    // 6) stores and returns 5.
    pop_n_elems(args - 1);
    thread_state *ts = running_thread();
    if (!ts) Vesk_error("Trying to set Thread.Local without thread!\n");
    // The mapping is made on the first set in each thread and freed in thread_body or
    // thread_exit_event.
    if (!ts->thread_locals) ts->thread_locals = allocate_mapping(4);
    svalue key = {T_INT, SUBTYPE_NUMBER, {.integer = *this_id()}};
    mapping_insert(ts->thread_locals, &key, Vesk_sp() - 1);
}

} // namespace

extern "C" void f_thread_local(int args) {
    pop_n_elems(args);
    object *o = debug_clone_object(thread_local_program, 0);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

void init_thread_local_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = 6;
    // The storage is a single integer, which this_id reads and create fills.
    low_add_storage(sizeof(INT_TYPE), alignof(INT_TYPE), 0);
    add_thread_method("get", thread_local_get, 0);
    add_thread_method("set", thread_local_set, 0);
    add_thread_method("create", thread_local_create, ID_PROTECTED);
    thread_local_program = end_thread_class("thread_local");
}

void exit_thread_local_class(void) {
    do_free_program(thread_local_program);
    thread_local_program = nullptr;
}
