// The interpreter lock and thread switching. One process-wide lock
// serialises all script execution and all access to interpreter data; the
// thread that holds it is the running thread, and Vesk_interpreter_pointer
// points at its state. Threads release the lock around blocking work
// (vesk_threads_allow / vesk_threads_disallow), yield it when their time
// slice is over, and can disable all other threads for a section.
//
// The lock is taken through a gate: pass the gate, then take the lock, then
// leave the gate, so that at most one thread waits on the lock itself. The
// gate serves its takers in the order they came, so a thread that has just
// released the lock queues behind every thread already waiting. The end
// of a condition wait takes the lock back through the gate too. Every path
// that takes the lock back waits while threads are disabled, unless the
// thread itself runs the threads-disabled section.
//
// Lock order: the compiler lock (taken while holding the interpreter lock),
// then, with the interpreter lock released, the interleave lock, then the
// interleave mutexes in list order, then the interpreter lock again. The
// counters and times below are read and written only by the lock holder.
#pragma once

#include <pthread.h>

#include "base/callback.h"
#include "threads/condition_variable.h"
#include "base/global.h"
#include "runtime/interpret.h"

struct thread_state;

// A mutex that every threads-disabled section also holds, for its whole
// length; between sections a thread may hold it while it has the
// interpreter lock released.
struct interleave_mutex {
    interleave_mutex *next;
    interleave_mutex *previous;
    pthread_mutex_t lock;
};

extern "C" {
// Threads that take part in the interpreter, the main thread included; the
// lock is released by vesk_threads_allow only while there are more than one.
extern int num_threads;
// Nesting depth of threads-disabled sections.
extern int threads_disabled;
// Real time (ns) at which the outermost section began, and the total ns
// spent with threads disabled.
extern INT64 threads_disabled_start;
extern INT64 threads_disabled_acc_time;
// The thread quantum in ns; 0 means off.
extern INT64 thread_quanta;
// The processor has a time-stamp counter; set at start-up.
extern int use_tsc;
// check_thread_time_slice's record while it is in evaluator_callbacks.
extern callback *time_slice_callback;
// Reports a thread that used up its quantum to the master: set by the
// master's interface, null until then (no report is made). It is called with
// the lock held, the thread object and the ns the thread ran since its
// quantum began pushed on the value stack (a 64-bit integer on top); it calls
// the master's thread_quanta_exceeded with these two arguments through a
// safe apply (an error goes to the error handler) and leaves exactly one
// value on the stack, which the caller pops.
extern void (*thread_quanta_exceeded_hook)(void);

// Start-up of the thread machinery, before anything else of the interpreter
// exists: creates the interpreter lock and its gate and takes the lock for
// the main thread, which holds it from then on, and tells the fatal path how
// to learn whether the calling thread holds the lock; creates the thread table, the
// interleave lock, the worker farm's lock and the conditions of this
// component; notes whether the processor has a time-stamp counter. In a
// child made by fork, the interpreter lock, the compiler lock and the
// thread table pass to the forking thread under its new id.
void init_thread_system(void);

// Takes the lock through the gate.
void vesk_low_lock_interpreter(void);
// The same, then waits while threads are disabled.
void vesk_lock_interpreter(void);
void vesk_unlock_interpreter(void);
// co_wait and co_wait_timeout on cond with the interpreter lock as mutex.
void vesk_low_wait_interpreter(condition_variable *cond);
void vesk_low_timedwait_interpreter(condition_variable *cond, long seconds, long nanoseconds);
// The same, and a thread that was not itself running a threads-disabled
// section when it began to wait then waits until threads are enabled.
void vesk_wait_interpreter(condition_variable *cond);
void vesk_timedwait_interpreter(condition_variable *cond, long seconds, long nanoseconds);
// Waits, at least once, on the end of the threads-disabled section until
// threads_disabled is 0. Called only while it is not 0.
void wait_while_threads_disabled(void);
// Vesk_interpreter_pointer, for loadable modules.
Vesk_interpreter *vesk_get_interpreter_pointer(void);
// Count threads that a loadable module runs itself (through
// call_with_interpreter) in num_threads, so that the lock is released for them.
void enable_external_threads(void);
void disable_external_threads(void);

// Marks the thread as having released the lock and clears
// Vesk_interpreter_pointer.
void vesk_swap_out_thread(thread_state *ts);
// Makes the thread the running one; when another thread was swapped in last,
// the time slice starts again.
void vesk_swap_in_thread(thread_state *ts);
void vesk_swap_in_current_thread(thread_state *ts);

// Release and take back the lock around blocking work that touches no
// interpreter data. state is the caller's interpreter state, saved before the
// release; the thread is its owning_thread. A null state, or one without an
// owning thread (start-up), does nothing. While the quantum is on, allow
// first reports a thread that used it up. The lock is released only while
// num_threads exceeds 1 and threads are not disabled.
void vesk_threads_allow(Vesk_interpreter *state);
void vesk_threads_disallow(Vesk_interpreter *state);
// The same for work that may take long: such threads are counted, and
// init_threads_disable waits until none is outside.
void vesk_threads_allow_ext(Vesk_interpreter *state);
void vesk_threads_disallow_ext(Vesk_interpreter *state);
// Releases the lock, gives up the processor, takes the lock back, and starts
// a new time slice.
void vesk_thread_yield(void);

// The evaluator callback that yields once the running thread has held the
// lock for 50 ms of a time slice.
void check_thread_time_slice(callback *record, void *arg, void *data);

// Begins or nests a threads-disabled section; the caller holds the lock. The
// outermost entry takes the interleave lock and every interleave mutex.
void threads_disable_enter(void);
// threads_disable_enter, then waits until no thread is outside the
// interpreter through vesk_threads_allow_ext.
void init_threads_disable(void);
// Ends or un-nests a section; the outermost leave releases the mutexes and
// lets the held-back threads go on. Nothing when threads are not disabled.
void threads_disable_leave(void);
// Creates the mutex and links it at the head of the list, inside a section.
void init_interleave_mutex(interleave_mutex *im);
// Unlinks the mutex, inside a section; destroying it is left to the caller.
void exit_interleave_mutex(interleave_mutex *im);
// Script functions. get_thread_quanta answers the thread quantum in ns (a
// 64-bit integer). set_thread_quanta (int ns) answers the previous quantum
// and sets the new one, 0 when ns is not positive, restarting the running
// thread's quantum.
void f_get_thread_quanta(int args);
void f_set_thread_quanta(int args);

// Take and release an interleave mutex, releasing the interpreter lock while
// waiting for it; both do nothing inside a threads-disabled section.
void vesk_lock_imutex(interleave_mutex *im);
void vesk_unlock_imutex(interleave_mutex *im);
}
