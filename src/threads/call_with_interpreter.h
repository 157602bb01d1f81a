// Running native code that uses the interpreter from any operating-system
// thread: a thread of the interpreter, running or outside the interpreter,
// or a thread the interpreter never saw (one a loadable module runs, which
// counts its threads with enable_external_threads so that the lock is
// released for them).
#pragma once

extern "C" {
// Runs func(argument) as the calling thread with the interpreter lock held,
// under a recovery point: an error is reported through call_handle_error
// (and kept as the thread's result when it has a thread object), an exit
// ends the process with its code, and a thread kill just ends the call. A
// thread that holds the lock runs it directly; one that released it takes
// the lock for the call and releases it again; a thread without a state
// gets a temporary thread object (of the thread_id class, which must be
// registered), in the thread table and in num_threads only during the call.
void call_with_interpreter(void (*func)(void *), void *argument);
}
