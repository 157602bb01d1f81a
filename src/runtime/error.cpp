/*
 * Raises errors and unwinds to the place that handles them. A message and a backtrace are built on
 * the evaluator stack, joined into an array and moved to throw_value; vesk_throw then walks the
 * linked recovery points, runs their cleanups, restores the stacks and jumps. Recovery points and
 * cleanups both nest, so they must be undone in reverse order of their setting up.
 */
#include "runtime/error.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "runtime/apply.h"
#include "values/array.h"
#include "classes/backtrace_frames.h"
#include "runtime/evaluator_callbacks.h"
#include "gc/gc.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "strings/stralloc.h"
#include "strings/format.h"
#include "strings/string_builder.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads.h"

svalue throw_value = {T_FREE, 0, {.integer = 0}};
int throw_severity;
// Points into the native frame of a running vesk_throw, so it holds only while that call's
// cleanups run.
thread_local svalue *value_being_thrown;
// The format of the error being built, or null; va_error uses it to detect an error raised during
// formatting.
const char *error_in_progress;

namespace {
// Pops frames until the target is the current frame.
void pop_frames_to(vesk_frame *target) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    while (state->frame_pointer && state->frame_pointer != target) pop_vesk_frame();
}

// Runs the cleanups of a recovery point, newest first, each once the frames
// above its registration are gone and after it is unlinked, so that a throw
// from a cleanup does not run it again.
void run_onerror_entries(recovery_context *r) {
    // The head is read afresh each round, so entries that a cleanup leaves registered here are run
    // too.
    while (onerror_entry *entry = r->onerror) {
        pop_frames_to(entry->frame_pointer);
        r->onerror = entry->previous;
        entry->func(entry->arg);
    }
}

// Replaces the message and the backtrace on top of the stack by the error
// array ({ message, backtrace }).
void make_error_array_from_stack() {
    array *error = allocate_array(2);
    error->item[0] = Vesk_sp()[-2];
    error->item[1] = Vesk_sp()[-1];
    error->type_field = BIT_STRING | BIT_ARRAY;
    // The array has taken over both references, so the slots are dropped without being freed.
    Vesk_sp() -= 2;
    push_array(error);
}

// A thread that raises after releasing the interpreter lock takes it back
// before it touches interpreter data. Its state is found by its id, since
// Vesk_interpreter_pointer belongs to whichever thread holds the lock.
void take_back_interpreter_lock() {
    if (thread_state *ts = thread_state_for_id(gettid())) vesk_threads_disallow(&ts->state);
}

// A catch has its recovery point inside its catch_context, so comparing addresses tells it from a
// point set with SETJMP.
bool is_catch_recovery(const Vesk_interpreter *state, const recovery_context *r) {
    return state->catch_ctx && &state->catch_ctx->recovery == r;
}

} // namespace

extern "C" {

recovery_context *init_recovery(recovery_context *r, int args) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    r->frame_pointer = state->frame_pointer;
    // Arguments count as above the saved depth: with depth 7 and args 2 it is 5, and a landing at
    // depth 9 pops 4 values.
    r->stack_pointer = int(vesk_stack_depth() - args);
    r->mark_sp = int(state->mark_stack_pointer - state->mark_stack);
    r->severity = THROW_ERROR;
    r->onerror = nullptr;
    r->previous = state->recoveries;
    state->recoveries = r;
    return r;
}

// The entry is linked by address, so its memory must last until it is unset or run. With no
// recovery point it is not linked at all.
void set_onerror(onerror_entry *entry, void (*func)(void *), void *arg) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    entry->frame_pointer = state->frame_pointer;
    entry->func = func;
    entry->arg = arg;
    entry->previous = nullptr;
    if (recovery_context *r = state->recoveries) {
        entry->previous = r->onerror;
        r->onerror = entry;
    }
}

void unset_onerror(onerror_entry *entry) {
    recovery_context *r = Vesk_interpreter_pointer->recoveries;
    if (!r) return;
    // Just the newest entry can be removed; unlinking an older one would silently drop those above
    // it.
    if (r->onerror != entry) Vesk_fatal("Cleanup unregistered out of order.\n");
    r->onerror = entry->previous;
}

void call_and_unset_onerror(onerror_entry *entry) {
    unset_onerror(entry);
    entry->func(entry->arg);
}

void vesk_throw(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // Cleanups run with no throw in progress; a cleanup may throw and catch
    // inside, so the value and its severity are kept here meanwhile.
    svalue thrown = throw_value;
    int severity = throw_severity;
    throw_value.type = T_FREE;
    svalue *outer_value = value_being_thrown;
    value_being_thrown = &thrown;

    // The test is strict, so a throw lands at a point of equal severity. A passed point stays
    // linked while its cleanups run; a throw from one of them starts again here with the entries
    // still left.
    while (state->recoveries && state->recoveries->severity < severity) {
        recovery_context *passed = state->recoveries;
        run_onerror_entries(passed);
        // Must precede the release below, since for a catch the point lies within the record being
        // freed.
        state->recoveries = passed->previous;
        if (is_catch_recovery(state, passed)) {
            catch_context *c = state->catch_ctx;
            state->catch_ctx = c->prev;
            really_free_catch_context(c);
        }
    }
    recovery_context *target = state->recoveries;
    if (!target) debug_fatal("No error recovery context.\n");

    // The landing point stays linked after its cleanups; the code that lands there unlinks it.
    run_onerror_entries(target);
    // Restored before the jump, which discards the native frame holding thrown.
    value_being_thrown = outer_value;
    pop_frames_to(target->frame_pointer);
    pop_n_elems(vesk_stack_depth() - target->stack_pointer);
    state->mark_stack_pointer = state->mark_stack + target->mark_sp;
    // A throw caught inside a cleanup can leave its value here, so that one is released first.
    free_svalue(&throw_value);
    throw_value = thrown;
    throw_severity = severity;

    // A catch's own jump buffer is never set; its landing is the catching evaluation that runs the
    // block.
    if (is_catch_recovery(state, target)) _longjmp(*state->catching_eval_jmpbuf, 1);
    _longjmp(target->recovery, 1);
}

void throw_top_as_error(void) {
    free_svalue(&throw_value);
    // Moves the value off the stack, reference included.
    throw_value = *--Vesk_sp();
    throw_severity = THROW_ERROR;
    vesk_throw();
}

void push_error(const char *text) {
    push_text(text);
    f_backtrace(0);
    make_error_array_from_stack();
}

void require_recovery_context(const char *text) {
    if (Vesk_interpreter_pointer->recoveries) return;
    fprintf(stderr, "No error recovery context!\n%s", text);
    fflush(stderr);
    exit(99);
}

// Takes finished text and skips the error_in_progress check, so it can be raised even while
// va_error is formatting.
void low_error(const char *text) {
    take_back_interpreter_lock();
    require_recovery_context(text);
    push_error(text);
    throw_top_as_error();
}

void va_error(const char *fmt, va_list args) {
    // Must come first, because the next steps read interpreter data.
    take_back_interpreter_lock();
    if (const char *original = error_in_progress) {
        error_in_progress = nullptr;
        debug_fatal("Recursive Vesk_error() calls, original error: %s, new error: %s", original, fmt);
    }
    error_in_progress = fmt;
    require_recovery_context(fmt);
    va_make_error(fmt, args);
    // Cleared before the throw, which does not return; otherwise the next error would count as
    // recursive.
    error_in_progress = nullptr;
    throw_top_as_error();
}

void Vesk_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_error(fmt, args);
}

void va_make_error(const char *fmt, va_list args) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_vsprintf(&sb, fmt, args);
    push_string(finish_string_builder(&sb));
    f_backtrace(0);
    make_error_array_from_stack();
}

void make_error(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_make_error(fmt, args);
    va_end(args);
}

// Has the signature of a cleanup for set_onerror. It can test throw_severity because vesk_throw
// clears just the value before running cleanups.
void fatal_on_error(void *text) {
    if (throw_severity == THROW_EXIT) return;
    fprintf(stderr, "%s\n", static_cast<const char *>(text));
    exit_fatally(d_flag);
}

void describe_fatal_backtrace(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (Vesk_in_gc > 0) fprintf(stderr, "Vesk was in GC stage %d when this fatal occurred.\n", Vesk_in_gc);
    Vesk_in_gc = -2;
    d_flag = 0;
    if (!state || !state->evaluator_stack) {
        fputs("No stack - no backtrace.\n", stderr);
        return;
    }
    state->trace_level = 0;
    callback_list callbacks = evaluator_callbacks;
    // Callbacks and thread switches are held off while the master runs, and both are restored on
    // either path below.
    evaluator_callbacks = {};
    threads_disabled++;
    // Volatile because it changes after SETJMP and is read after a possible landing.
    volatile bool have_master = true;
    recovery_context r;
    if (SETJMP(r)) {
        fputs("Got exception when trying to describe backtrace.\n", stderr);
    } else {
        // Raised from THROW_ERROR so that throws up to THROW_EXIT land here too.
        r.severity = THROW_EXIT;
        have_master = get_master() != nullptr;
        if (have_master) {
            push_error("Backtrace at time of fatal:\n");
            safe_apply_master(MASTER_DESCRIBE_BACKTRACE, 1);
            if (Vesk_sp()[-1].type == T_STRING) {
                const vesk_string *text = Vesk_sp()[-1].u.string;
                // The length counts characters; the shift makes it bytes, so 10 characters with
                // shift 2 write 40.
                fwrite(text->str, 1, size_t(text->len) << text->size_shift, stderr);
            }
            pop_stack();
        }
    }
    UNSETJMP(r);
    threads_disabled--;
    evaluator_callbacks = callbacks;
    if (!have_master) fputs("No stack - no backtrace.\n", stderr);
}
}
