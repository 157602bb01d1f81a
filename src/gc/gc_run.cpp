/*
 * Drives a collection from start to finish and decides how many allocations may pass before the
 * next. run_collector moves Vesk_in_gc through the passes: references are reported, things reached
 * from outside are marked, cycles are checked, condemned weak references are cleared, and what is
 * left behind each kind's boundary is freed. Objects on the kill list are destructed after that,
 * when the lists are no longer being walked. The counts and times of the run then go to
 * update_statistics, which sets alloc_threshold. Automatic runs come through a single queued
 * evaluator callback, and a nonzero Vesk_in_gc turns away nested runs.
 */
#include "gc/gc_run.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/callback.h"
#include "gc/gc.h"
#include "gc/gc_alloc.h"
#include "gc/gc_array.h"
#include "gc/gc_cycle.h"
#include "gc/gc_mapping.h"
#include "gc/gc_multiset.h"
#include "gc/gc_object.h"
#include "gc/gc_program.h"
#include "platform/clocks.h"
#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "values/multiset.h"
#include "runtime/options.h"
#include "threads/thread_state.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"

namespace {
constexpr svalue no_callback = {T_INT, SUBTYPE_NUMBER, {.integer = 0}};

// The queued automatic run, null when none is queued.
callback *queued_run;
// alloc_threshold while automatic runs are off.
int64_t saved_threshold;

// Passes 0, so the run is skipped unless enabled is above 0, and its times are added to the
// automatic totals.
void automatic_run(callback *, void *, void *) {
    run_collector(0);
}

void unqueue_run() {
    if (!queued_run) return;
    remove_callback(queued_run);
    queued_run = nullptr;
}

// Calls a set callback with the args values on the stack, reporting its
// errors; they are popped either way.
void call_callback(svalue *cb, int args) {
    if (!gc_callback_set(cb)) {
        pop_n_elems(args);
        return;
    }
    safe_apply_svalue(cb, args, 1);
    // Drops the callback's single result, which nobody reads.
    pop_stack();
}

// A time difference, or -1 when it is not positive.
int64_t elapsed(int64_t from, int64_t to) {
    // A negative start also gives -1. For example, (100, 350) gives 250 and (100, 100) gives -1;
    // callers use the result only when it is above 0.
    return from >= 0 && to > from ? to - from : -1;
}

// The debug count of every listed thing, which must match num_objects
// unless a drain holds objects that are neither listed nor queued.
void count_things(const char *message) {
    size_t total = gc_touch_all_arrays() + gc_touch_all_mappings() + gc_touch_all_multisets() + gc_touch_all_programs() +
                   gc_touch_all_objects();
    if (total != size_t(num_objects) && !destructing_queued_objects)
        Vesk_fatal(message, int(num_objects), int(total));
}

void check_all() {
    gc_check_all_arrays();
    gc_check_all_mappings();
    gc_check_all_multisets();
    gc_check_all_programs();
    gc_check_all_objects();
}

// All boundaries go to the heads of their lists before anything is marked, because draining the
// queue after one kind can reach things of every other kind.
void mark_all() {
    gc_internal_array = first_array;
    gc_internal_mapping = first_mapping;
    gc_internal_multiset = first_multiset;
    gc_internal_program = program_list;
    gc_internal_object = first_object;
    gc_mark_all_arrays();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_mappings();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_multisets();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_programs();
    call_queue_run(&gc_mark_queue);
    gc_mark_all_objects();
    call_queue_run(&gc_mark_queue);
}

void cycle_check_all() {
    gc_cycle_check_all_objects();
    gc_cycle_check_all_arrays();
    gc_cycle_check_all_mappings();
    gc_cycle_check_all_multisets();
    gc_cycle_check_all_programs();
}

void zap_weak_refs() {
    gc_zap_weak_refs_in_mappings();
    gc_zap_weak_refs_in_multisets();
    gc_zap_weak_refs_in_arrays();
    gc_zap_weak_refs_in_objects();
    gc_zap_weak_refs_in_programs();
}

// A null boundary means that nothing of that kind was left unmarked. The sum becomes the run's
// result and its garbage count.
size_t free_unreferenced() {
    size_t walked = 0;
    if (gc_internal_array) walked += gc_free_unreferenced_arrays();
    if (gc_internal_mapping) walked += gc_free_unreferenced_mappings();
    if (gc_internal_multiset) walked += gc_free_unreferenced_multisets();
    if (gc_internal_object) walked += gc_free_unreferenced_objects();
    if (gc_internal_program) walked += gc_free_unreferenced_programs();
    return walked;
}

// Destructs the unreachable objects of the kill list in its order.
void destruct_kill_list() {
    while (object *o = static_cast<object *>(gc_take_from_kill_list())) {
        if (gc_callback_set(&gc_params.destruct_cb)) {
            // Read before the push, so that the callback is not given a count that includes the
            // stack's own reference.
            INT_TYPE refs = o->refs;
            svalue self = {T_OBJECT, 0, {.object = o}};
            push_svalue(&self);
            push_int(DESTRUCT_GC);
            push_int(refs);
            call_callback(&gc_params.destruct_cb, 3);
        }
        destruct_object(o, DESTRUCT_GC);
        // Released last, because destruct_object still works on o.
        do_free_object(o);
    }
}

// The running averages and the next threshold, from a run that started with
// allocs allocations counted among things things and found garbage.
void update_statistics(int64_t allocs, int64_t things, int64_t garbage, int64_t start,
                       int64_t end) {
    gc_statistics &s = gc_stats;
    const gc_parameter_set &p = gc_params;
    // The weight of the old averages, taken before alloc_threshold changes. With slowness 0.9, a
    // run after exactly one threshold of allocations keeps 0.9 of the old value; after two it
    // keeps 0.81. A run after few allocations hardly moves them.
    double m = pow(p.average_slowness, double(allocs) / double(alloc_threshold));
    // Needs the previous run's end, so it comes before last_gc_end is overwritten. On the first
    // run it is -1, and the average time between runs stays untouched.
    int64_t between = s.last_gc_end >= 0 ? elapsed(s.last_gc_end, start) : -1;
    if (between > 0) s.average_non_gc_time = (1 - m) * double(between) + m * s.average_non_gc_time;
    s.last_gc_end = end;
    int64_t run_time = elapsed(start, end);
    if (run_time > 0) s.average_gc_time = (1 - m) * double(run_time) + m * s.average_gc_time;
    s.last_garbage_ratio = double(garbage) / double(things);
    s.average_allocs = (1 - m) * double(allocs) + m * s.average_allocs;
    s.average_garbage = (1 - m) * double(garbage) + m * s.average_garbage;

    double ratio = p.garbage_ratio_low;
    s.last_strategy = GC_STRATEGY_RATIO_LOW;
    // With time_ratio 0.05, averages of 10 ms collecting and 100 ms between runs give 0.1 and
    // choose the high ratio. The negated form also chooses it when the quotient is not a number.
    if (between > 0 && !(s.average_gc_time / s.average_non_gc_time <= p.time_ratio)) {
        ratio = p.garbage_ratio_high;
        s.last_strategy = GC_STRATEGY_RATIO_HIGH;
    }
    // The garbage wanted times the allocations seen per piece of garbage. With 10000 things, ratio
    // 0.2 and averages of 3999 allocations and 999 garbage, this is 2000 * 4000 / 1000 = 8000.
    // Adding 1 keeps the divisor above zero.
    double t = double(things) * ratio * (s.average_allocs + 1) / (s.average_garbage + 1);
    if (s.average_non_gc_time > 0 && p.min_gc_time_ratio > 0) {
        // The allocations after which the collector's share would sink to min_gc_time_ratio. With
        // the same 3999 allocations, a time quotient of 0.001 and a minimum of 0.0001, the cap is
        // 40000, so a threshold of 8000 stands.
        double cap = s.average_gc_time * (s.average_allocs + 1) /
                     (s.average_non_gc_time * p.min_gc_time_ratio);
        if (cap < t) {
            t = cap;
            s.last_strategy = GC_STRATEGY_MAX_INTERVAL;
        }
    }
    if (t < double(GC_MIN_THRESHOLD))
        alloc_threshold = GC_MIN_THRESHOLD;
    else if (t > 9223372036844775807.0)
        alloc_threshold = GC_THRESHOLD_OFF;
    else
        alloc_threshold = int64_t(t);
}

void trace_result(size_t result, int64_t things, int64_t cpu_time) {
    char ms[32] = "";
    if (cpu_time > 0) snprintf(ms, sizeof ms, ", %ld ms", long(cpu_time / 1000000));
    fprintf(stderr, "done (%u of %u %s unreferenced)%s\n", unsigned(result), unsigned(things),
            result == 1 ? "was" : "were", ms);
}
} // namespace

extern "C" {

gc_parameter_set gc_params = {1, 0.2, 0.05, 0.5, 0.0001, 0.9,
                              no_callback, no_callback, no_callback, no_callback};
// The -1 is last_gc_end: no run has ended yet.
gc_statistics gc_stats = {0, 0, 0, 0, 0, GC_STRATEGY_RATIO_LOW, 0, -1, 0, 0};

int run_collector(int explicit_run) {
    if (Vesk_in_gc) return 0;
    // With enabled at 0 only an explicit run passes; at -1 none does. The refusal also resets the
    // saved threshold, so automatic runs switched on later start from 1000.
    if (!(gc_params.enabled > 0 || (gc_params.enabled == 0 && explicit_run))) {
        num_allocs = 0;
        saved_threshold = GC_MIN_THRESHOLD;
        unqueue_run();
        return 0;
    }
    init_gc_markers(size_t(num_objects));
    // Set before the first callback, so that a run requested from inside it returns 0 at once.
    Vesk_in_gc = GC_PASS_PREPARE;
    call_callback(&gc_params.pre_cb, 0);
    int64_t cpu_start = get_cpu_time();
    int64_t real_start = get_real_time();
    // Read once, so that the counts before and after the passes are either both made or both left
    // out.
    int debug_level = d_flag;
    destruct_objects_to_destruct();
    unqueue_run();
    if (gc_trace_level) fputs("Garbage collecting... ", stderr);
    push_gc_frame();
    gc_stats.last_gc = int64_t(time(nullptr));
    // Both counts are taken after the pending destructions. Restarting num_allocs here lets
    // allocations made during this run count towards the next.
    int64_t things = num_objects;
    int64_t allocs = num_allocs;
    num_allocs = 0;

    if (debug_level) {
        Vesk_in_gc = GC_PASS_PRETOUCH;
        count_things("Object count wrong before gc; expected %d, got %d.\n");
    }
    Vesk_in_gc = GC_PASS_CHECK;
    gc_weak_ref_count = 0;
    check_all();
    Vesk_in_gc = GC_PASS_MARK;
    mark_all();
    Vesk_in_gc = GC_PASS_CYCLE;
    cycle_check_all();
    if (gc_weak_ref_count) {
        Vesk_in_gc = GC_PASS_ZAP_WEAK;
        zap_weak_refs();
    }
    if (debug_level) {
        Vesk_in_gc = GC_PASS_POSTTOUCH;
        count_things("Object count wrong in gc; expected %d, got %d.\n");
    }
    Vesk_in_gc = GC_PASS_FREE;
    pop_gc_frame();
    size_t result = free_unreferenced();
    // Things whose last reference went during the passes were held back; they are let go only now
    // that no list is being walked.
    gc_release_delayed_frees();

    Vesk_in_gc = GC_PASS_KILL;
    call_callback(&gc_params.post_cb, 0);
    destruct_kill_list();
    Vesk_in_gc = GC_PASS_DESTRUCT;
    // The destructions above may have queued further objects.
    destruct_objects_to_destruct();

    // Taken after the post callback and the destructions, so their time counts as collector time;
    // that of pre_cb does not.
    int64_t real_end = get_real_time();
    update_statistics(allocs, things, int64_t(result), real_start, real_end);
    int64_t cpu_time = elapsed(cpu_start, get_cpu_time());
    if (!explicit_run) {
        int64_t real_time = elapsed(real_start, real_end);
        if (real_time > 0) gc_stats.total_gc_real_time += real_time;
        if (cpu_time > 0) {
            if (thread_state *ts = Vesk_interpreter_pointer->owning_thread) ts->auto_gc_time += cpu_time;
            gc_stats.total_gc_cpu_time += cpu_time;
        }
    }
    if (gc_trace_level) trace_result(result, things, cpu_time);

    // Cleared before done_cb is called, so that callback, unlike the others, can start a run
    // itself.
    Vesk_in_gc = 0;
    free_all_gc_markers();
    unqueue_run();
    // Must follow unqueue_run, which would otherwise remove the run queued here.
    if (d_flag > 3) queue_collector_run();
    if (gc_callback_set(&gc_params.done_cb)) {
        push_int(INT_TYPE(result));
        call_callback(&gc_params.done_cb, 1);
    }
    return int(result);
}

void queue_collector_run(void) {
    if (!queued_run) queued_run = debug_add_to_callback(&evaluator_callbacks, automatic_run, nullptr, nullptr);
}

bool collector_run_queued(void) {
    return queued_run;
}

void gc_set_enabled(int enabled) {
    bool was_on = gc_params.enabled > 0;
    gc_params.enabled = enabled;
    // Only crossing between on and off touches the threshold. Going from 0 to -1 changes nothing,
    // so the saved value is not overwritten with GC_THRESHOLD_OFF.
    if (was_on && enabled <= 0) {
        saved_threshold = alloc_threshold;
        alloc_threshold = GC_THRESHOLD_OFF;
    } else if (!was_on && enabled > 0) {
        alloc_threshold = saved_threshold;
    }
}

bool gc_callback_set(const svalue *cb) {
    if (cb->type == T_INT) return cb->u.integer != 0;
    if (cb->type == T_OBJECT || cb->type == T_FUNCTION) return complex_svalue_is_true(cb);
    return true;
}
}
