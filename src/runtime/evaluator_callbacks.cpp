/*
 * Runs periodic work while scripts execute and recycles catch records. Both checks advance one
 * counter; the one that finds it at its own limit resets it and runs the callbacks. Freed records
 * wait on a linked list for the next allocation.
 */
#include "runtime/evaluator_callbacks.h"

#include "runtime/error.h"
#include "base/heap.h"
#include "program/object.h"
#include "base/vesk_memory.h"

callback_list evaluator_callbacks;
int fast_check_threads_counter;

namespace {
catch_context *free_catch_contexts; // linked through prev
int num_free_catch_contexts;
size_t num_catch_contexts_taken; // from the heap and not returned to it

void run_evaluator_callbacks() {
    if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
}
} // namespace

extern "C" {

void check_threads_on_call(void) {
    if (++fast_check_threads_counter >= CALL_CHECK_INTERVAL) {
        fast_check_threads_counter = 0;
        // With no callbacks registered, a call destructs the waiting objects itself; the branch
        // check has no such fallback.
        if (evaluator_callbacks.callbacks)
            run_evaluator_callbacks();
        else
            destruct_objects_to_destruct();
    }
}

void check_threads_on_branch(void) {
    // Calls share this counter: when branches have brought it to 100, the next call already resets
    // it.
    if (++fast_check_threads_counter >= BRANCH_CHECK_INTERVAL) {
        fast_check_threads_counter = 0;
        run_evaluator_callbacks();
    }
}

catch_context *alloc_catch_context(void) {
    if (catch_context *record = free_catch_contexts) {
        free_catch_contexts = record->prev;
        num_free_catch_contexts--;
        return record;
    }
    catch_context *record = static_cast<catch_context *>(debug_xalloc(sizeof(catch_context)));
    num_catch_contexts_taken++;
    return record;
}

void really_free_catch_context(catch_context *record) {
    // The test comes before the push, so the list grows to 101 records before further ones return
    // to the heap.
    if (num_free_catch_contexts > MAX_FREE_CATCH_CONTEXTS) {
        dlfree(record);
        num_catch_contexts_taken--;
        return;
    }
    record->prev = free_catch_contexts;
    free_catch_contexts = record;
    num_free_catch_contexts++;
}

void count_memory_in_catch_contexts(size_t *num, size_t *bytes) {
    *num = num_catch_contexts_taken - size_t(num_free_catch_contexts);
    *bytes = num_catch_contexts_taken * sizeof(catch_context);
}
}
