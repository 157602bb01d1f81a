// Start-up and exit of the process: its environment, the run-time system in
// a fixed order, the master's start, and the one exit path that runs the
// exit callbacks and the static modules' exits before the process ends.
#pragma once

#include "base/callback.h"

struct object;

extern "C" {
// Run at exit, last added first; run once after the master is loaded.
extern callback_list exit_callbacks;
extern callback_list post_master_callbacks;

// The process's surroundings: the clocks, an unbuffered standard error, the
// descriptor layer, the built-in constants mapping, the time zone and the
// locale (numbers and times "C", character classes and collation from the
// environment).
void init_process_environment(void);
// Starts the run-time system: threads (the main thread takes the interpreter
// lock), shared strings, the interpreter, the literal types, then the
// static modules under a recovery point that also stops exits. An escaping
// error is reported (code 10; an exit gives its own code) and the process
// ends through the exit path. exit_routine ends the process; it is kept for
// run_exit_path.
void init_runtime(void (*exit_routine)(int code));
// Runs and frees the exit callbacks, shuts object support down (the master
// gets destroy with DESTRUCT_CLEANUP), runs exit_static_modules, then ends the
// process with the code through the kept exit routine.
[[noreturn]] void run_exit_path(int code);

// Add a record at the head of the list and return it.
callback *add_exit_callback(callback_func *call, void *arg, callback_func *free_func);
callback *add_post_master_callback(callback_func *call, void *arg, callback_func *free_func);

// The master object (debug_master: fatal when it cannot be had); the first
// call also runs and frees the post-master callbacks.
object *load_master_for_main(void);
// Pushes the array of every word of the command line as strings.
void push_argv_array(int argc, char **argv);
}
