// The worker farm: a pool of operating-system threads that run native jobs
// outside the interpreter, so that background work does not pay for a
// thread start each time. Jobs never touch interpreter data (to call into
// the interpreter a job uses call_with_interpreter). Up to MAX_IDLE_FARMERS
// threads wait for work; the one that became idle last is used first.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "threads/condition_variable.h"

constexpr int MAX_IDLE_FARMERS = 16;
constexpr size_t FARMER_STACK_SIZE = 32768;

// One pool thread.
struct farmer {
    farmer *next;             // in the idle list
    void *arg;                // the current job's argument
    void (*fn)(void *);       // the current job; null while there is none
    pid_t id;                 // the operating-system thread id
    condition_variable harvest_moon; // an idle farmer waits here for its next job
};

// The starting of a farmer's thread, as low_nt_create_thread.
typedef int farm_thread_starter(size_t stack_size, void (*entry)(void *), void *argument, pid_t *id);

extern "C" {
// Start-up: creates the farm's lock (part of init_thread_system).
void init_farm(void);
// Runs fn(arg) on a farm thread: an idle farmer's, else a new one's. The
// answer is the farmer, or null when no idle farmer was there and no thread
// could be started: the job has then run on the calling thread, before the
// answer.
farmer *th_farm(void (*fn)(void *), void *arg);
// The same, new farmers' threads started by start.
farmer *low_th_farm(void (*fn)(void *), void *arg, farm_thread_starter *start);
// Farmers waiting for a job.
int num_idle_farmers(void);
}
