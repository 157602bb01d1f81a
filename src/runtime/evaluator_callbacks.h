// Periodic work while scripts run: one callback list run from a cheap
// check at calls and at backward branches, and the cache of catch records.
#pragma once

#include <cstddef>

#include "base/callback.h"

struct catch_context;

// The counter at which a call runs the callbacks, and at which a backward
// branch does; both checks advance the same counter.
constexpr int CALL_CHECK_INTERVAL = 64;
constexpr int BRANCH_CHECK_INTERVAL = 256;
// Free catch records kept beyond this many go back to the heap.
constexpr int MAX_FREE_CATCH_CONTEXTS = 100;

extern "C" {
extern callback_list evaluator_callbacks;
extern int fast_check_threads_counter;

// The check at every call: advances the counter; from 64 on it is reset and
// the callbacks run when there are any.
void check_threads_on_call(void);
// check_threads_on_call with the counting of calls between its runs inline.
inline void count_call_for_threads() {
    if (fast_check_threads_counter + 1 < CALL_CHECK_INTERVAL)
        fast_check_threads_counter++;
    else
        check_threads_on_call();
}
// The check at every backward branch: the same from 256 on.
void check_threads_on_branch(void);

// A record from the cache, else from the heap (raising when it is out).
catch_context *alloc_catch_context(void);
void really_free_catch_context(catch_context *record);
// Records in use (taken and not on the free list), and the bytes of every
// record taken from the heap.
void count_memory_in_catch_contexts(size_t *num, size_t *bytes);
}
