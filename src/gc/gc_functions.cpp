/*
 * Lets scripts read and set the collector's parameters and read its statistics. The parameter
 * function works in place on one mapping: an entry that is present is checked and stored in
 * gc_params, an absent one is filled in from there, and that same mapping is the result. The order
 * is fixed, enabled first, then the ratios, then the callbacks, so entries before a bad one have
 * already taken effect when the error is raised. The statistics functions change no collector
 * state and leave one value on the stack.
 */
#include "gc/gc_functions.h"

#include "gc/gc_alloc.h"
#include "gc/gc_run.h"
#include "program/builtin_constants.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {
const char GC_PARAMETERS[] = "gc_parameters";

struct ratio_parameter {
    const char *key;
    double gc_parameter_set::*field;
    const char *expected; // the bad-argument text
};
constexpr ratio_parameter ratios[] = {
    {"garbage_ratio_low", &gc_parameter_set::garbage_ratio_low,
     "float between 0.0 and 1.0 for garbage_ratio_low"},
    {"time_ratio", &gc_parameter_set::time_ratio, "float between 0.0 and 1.0 for time_ratio"},
    {"garbage_ratio_high", &gc_parameter_set::garbage_ratio_high,
     "float between 0.0 and 1.0 for garbage_ratio_high"},
    {"min_gc_time_ratio", &gc_parameter_set::min_gc_time_ratio,
     "float between 0.0 and 1.0 for min_gc_time_ratio"},
    {"average_slowness", &gc_parameter_set::average_slowness,
     "float between 0.0 and 1.0 for average_slowness"},
};

struct callback_parameter {
    const char *key;
    svalue gc_parameter_set::*field;
};
constexpr callback_parameter callbacks[] = {
    {"pre_cb", &gc_parameter_set::pre_cb},
    {"post_cb", &gc_parameter_set::post_cb},
    {"destruct_cb", &gc_parameter_set::destruct_cb},
    {"done_cb", &gc_parameter_set::done_cb},
};

// The call's arguments.
struct call_args {
    svalue *base;
    int count;
};

// Blames argument 1 of the call, while got points at the offending value, which may be an entry
// inside the mapping. Callers rely on this not returning: they go on to use the value as checked.
[[noreturn]] void bad_parameter(call_args args, svalue *got, const char *expected) {
    bad_arg_error(GC_PARAMETERS, args.base, args.count, 1, nullptr, got,
                  "Bad argument %d to %s(). Expected %s.\n", 1, GC_PARAMETERS, expected);
}

void insert(mapping *m, const char *key, const svalue *value) {
    vesk_string *k = make_shared_string(key);
    mapping_string_insert(m, k, value);
    free_string(k);
}

// Sets the parameter from the mapping's entry, or fills the entry in.
void exchange_enabled(mapping *m, call_args args) {
    if (svalue *v = simple_mapping_string_lookup(m, "enabled")) {
        if (v->type != T_INT || v->u.integer < -1 || v->u.integer > 1)
            bad_parameter(args, v, "integer in the range -1..1 for 'enabled'");
        gc_set_enabled(v->u.integer);
        return;
    }
    svalue current = {T_INT, SUBTYPE_NUMBER, {.integer = gc_params.enabled}};
    insert(m, "enabled", &current);
}

void exchange_ratio(mapping *m, call_args args, const ratio_parameter &p) {
    if (svalue *v = simple_mapping_string_lookup(m, p.key)) {
        // A negated range test, so that a NaN, which fails both comparisons, is rejected too. 0.0
        // and 1.0 pass; 1.5 fails, and so does the integer 1, whose type is not T_FLOAT.
        if (v->type != T_FLOAT || !(v->u.float_number >= 0 && v->u.float_number <= 1))
            bad_parameter(args, v, p.expected);
        gc_params.*p.field = v->u.float_number;
        return;
    }
    svalue current = {T_FLOAT, 0, {.float_number = FLOAT_TYPE(gc_params.*p.field)}};
    insert(m, p.key, &current);
}

void exchange_callback(mapping *m, const callback_parameter &p) {
    svalue *cb = &(gc_params.*p.field);
    if (svalue *v = simple_mapping_string_lookup(m, p.key)) {
        // The new value is copied and given its reference before the old callback is released, so
        // v is not read after a release that might free things.
        svalue given = *v;
        add_ref_svalue(&given);
        free_svalue(cb);
        *cb = given;
        return;
    }
    insert(m, p.key, cb);
}

const char *strategy_name(int strategy) {
    switch (strategy) {
        case GC_STRATEGY_RATIO_HIGH: return "garbage_ratio_high";
        case GC_STRATEGY_MAX_INTERVAL: return "garbage_max_interval";
        default: return "garbage_ratio_low";
    }
}
} // namespace

extern "C" {

void f_gc_parameters(int args) {
    call_args call = {Vesk_sp() - args, args};
    if (args > 1) wrong_number_of_args_error(GC_PARAMETERS, args, 1);
    mapping *m;
    svalue *arg = call.base;
    if (args && !(arg->type == T_INT && arg->u.integer == 0)) {
        if (arg->type != T_MAPPING) bad_parameter(call, arg, "void|mapping(string:mixed)");
        m = arg->u.mapping;
        // The result needs a reference of its own, because the argument's is released when the
        // arguments are popped.
        m->refs++;
    } else {
        // Ten keys are filled in: enabled, five ratios and four callbacks.
        m = allocate_mapping(10);
    }
    // On the stack, so that an error releases it.
    svalue result = {T_MAPPING, 0, {.mapping = m}};
    move_svalue_to_stack(&result);
    exchange_enabled(m, call);
    for (const ratio_parameter &p : ratios) exchange_ratio(m, call, p);
    for (const callback_parameter &p : callbacks) exchange_callback(m, p);
    // The result is taken off without being released so that the arguments beneath it can be
    // popped; the local copy carries the reference until it is pushed back.
    Vesk_sp()--;
    pop_n_elems(args);
    move_svalue_to_stack(&result);
}

void f__gc_status(int args) {
    pop_n_elems(args);
    const gc_statistics &s = gc_stats;
    push_text("num_objects");
    push_int(num_objects);
    push_text("num_allocs");
    push_int64(num_allocs);
    push_text("alloc_threshold");
    push_int64(alloc_threshold);
    push_text("projected_garbage");
    // Scales the average garbage by how far allocation has got towards the threshold: 500
    // allocations of 1000 with an average of 200 give 100.
    push_float(FLOAT_TYPE(double(num_allocs) * s.average_garbage / double(alloc_threshold)));
    push_text("objects_alloced");
    push_int64(int64_t(s.average_allocs));
    push_text("objects_freed");
    push_int64(int64_t(s.average_garbage));
    push_text("last_garbage_ratio");
    push_float(FLOAT_TYPE(s.last_garbage_ratio));
    push_text("non_gc_time");
    push_int64(int64_t(s.average_non_gc_time));
    push_text("gc_time");
    push_int64(int64_t(s.average_gc_time));
    push_text("last_garbage_strategy");
    push_text(strategy_name(s.last_strategy));
    push_text("last_gc");
    push_int64(s.last_gc);
    push_text("total_gc_cpu_time");
    push_int64(s.total_gc_cpu_time);
    push_text("total_gc_real_time");
    push_int64(s.total_gc_real_time);
    // 26 stack values make 13 pairs of key and value; a new entry must raise this by two.
    f_aggregate_mapping(26);
}

void f_implicit_gc_real_time(int args) {
    bool ns = args && svalue_is_true(Vesk_sp() - args);
    pop_n_elems(args);
    push_int64(ns ? gc_stats.total_gc_real_time : gc_stats.total_gc_real_time / 1000);
}
}
