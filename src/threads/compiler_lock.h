// The compiler lock: one thread at a time builds programs. The lock is
// recursive for its owner (each take needs its release) and is taken with
// the interpreter lock held; a thread that must wait for it releases the
// interpreter lock while it waits, so that the compiling thread can go on.
// Cloning an unfinished program and threads-disabled sections take it to
// wait for a compilation in progress.
#pragma once

#include <sys/types.h>

#include "threads/condition_variable.h"

extern "C" {
// Takes of the owner not yet released; 0 when the lock is free.
extern int compiler_lock_depth;
// The operating-system thread id (gettid) of the owner.
extern pid_t compiler_lock_owner;
// Broadcast whenever the lock is released; waited on with the interpreter
// lock as its mutex.
extern condition_variable Vesk_compiler_cond;

// Start-up: creates the condition.
void init_compiler_lock(void);
// Takes the lock, waiting with the interpreter lock released (and the
// caller's thread swapped out) while another thread owns it.
void lock_vesk_compiler(void);
void unlock_vesk_compiler(void);
}
