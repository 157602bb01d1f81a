// The script-visible face of threads: the classes thread_id, mutex,
// mutex_key, condition, threads_disabled and thread_local, the global
// functions around them and the THREAD_* constants, all registered into the
// module program being built.
#pragma once

#include <cstddef>

struct object;
struct program;

extern "C" {
// The thread class and where a thread object's thread_state lies in its
// storage.
extern program *thread_id_prog;
extern ptrdiff_t thread_storage_offset;
// The main thread's object (one counted reference); it owns the main
// thread's state from the end of init_thread_classes on.
extern object *main_thread_obj;

// Registers the classes and constants into the current program,
// then moves the running (main) thread's interpreter state into a new
// thread object and enters it in the thread table.
void init_thread_classes(void);
// Releases the programs kept by init_thread_classes; the main thread keeps
// its state.
void exit_thread_classes(void);

// The global functions: the running thread's object (UNDEFINED while it
// has no state), every thread object of the thread table as an array, and
// a new thread_local object.
void f_this_thread(int args);
void f_all_threads(int args);
void f_thread_local(int args);
}
