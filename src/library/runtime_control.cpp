/*
 * Formats timestamps, switches trace levels and reports build constants for scripts. Arguments are
 * checked and read in place on the interpreter stack, and popped just before the result is pushed.
 * The trace levels live outside the stack, in the interpreter state of a thread or in
 * gc_trace_level, and persist after the call.
 */
#include "library/runtime_control.h"

#include "platform/time_layer.h"
#include "program/program_registration.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/options.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// An integer 0 counts as not given, so trace(1, 0, 1) can reach the third argument without naming
// a facility.
bool omitted(const svalue *v) { return v->type == T_INT && v->u.integer == 0; }

// Callback for for_each_thread_state; level points to an int in the caller's frame.
void set_trace_level(thread_state *ts, void *level) { ts->state.trace_level = *static_cast<int *>(level); }

// Consumes the caller's reference to value: the mapping holds its own references after the
// insertion, so both key and value are released here.
void insert(mapping *m, const char *key, svalue value) {
    svalue k = {T_STRING, 0, {.string = make_shared_string(key)}};
    mapping_insert(m, &k, &value);
    free_string(k.u.string);
    free_svalue(&value);
}

} // namespace

extern "C" {

void f_ctime(int args) {
    if (args != 1) wrong_number_of_args_error("ctime", args, 1);
    svalue *v = Vesk_sp() - 1;
    INT64 t;
    if (v->type == T_INT) {
        t = v->u.integer;
    } else if (v->type == T_OBJECT && is_bignum_object(v->u.object)) {
        // The converter is a pointer that may be unset; a big integer is then refused just like
        // one beyond 64 bits.
        if (!int64_from_bignum || !int64_from_bignum(&t, v->u.object))
            bad_arg_error("ctime", v, args, 1, "int", v, "Bad argument %d to %s(). %s\n", 1, "ctime",
                          "Integer too large.");
    } else {
        bad_argument("ctime", args, 1, "int");
    }
    // The text takes 25 characters with its newline, plus the terminating zero.
    char text[26];
    if (!time_text_local(t, text))
        generic_error("ctime", v, args, "ctime() on this system cannot handle the timestamp %ld.\n", long(t));
    pop_stack();
    push_string(make_shared_string(text));
}

void f_trace(int args) {
    if (args < 1 || args > 3) wrong_number_of_args_error("trace", args, args < 1 ? 1 : 3);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_INT) bad_argument("trace", args, 1, "int");
    int level = a[0].u.integer;
    bool facility = args >= 2 && !omitted(a + 1);
    if (facility && a[1].type != T_STRING) bad_argument("trace", args, 2, "void|string");
    if (args == 3 && a[2].type != T_INT) bad_argument("trace", args, 3, "void|int");
    int previous;
    if (facility) {
        vesk_string *gc_name = make_shared_string("gc");
        // Shared strings with equal contents are the same object, so comparing pointers is enough.
        bool is_gc = a[1].u.string == gc_name;
        free_string(gc_name);
        if (!is_gc)
            bad_arg_error("trace", a, args, 2, "trace facility identifier", a + 1,
                          "Bad argument 2 to trace(). Unknown trace facility.");
        previous = gc_trace_level;
        gc_trace_level = level;
    } else {
        // Even when the level is set for all threads, the answer is the calling thread's old
        // level.
        previous = Vesk_interpreter_pointer->trace_level;
        if (args == 3 && a[2].u.integer)
            for_each_thread_state(set_trace_level, &level);
        else
            Vesk_interpreter_pointer->trace_level = level;
    }
    pop_n_elems(args);
    push_int(previous);
}

void f_get_runtime_info(int args) {
    if (args) wrong_number_of_args_error("get_runtime_info", args, 0);
    // The mapping goes on the stack before it is filled, so an error during an insertion frees it.
    // It stays there as the result, and there are no arguments to pop.
    mapping *m = allocate_mapping(6);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    insert(m, "bytecode_method", {T_STRING, 0, {.string = make_shared_string("amd64")}});
    insert(m, "abi", {T_INT, 0, {.integer = 64}});
    insert(m, "native_byteorder", {T_INT, 0, {.integer = 1234}});
    insert(m, "int_size", {T_INT, 0, {.integer = 32}});
    insert(m, "float_size", {T_INT, 0, {.integer = 32}});
    insert(m, "auto_bignum", {T_INT, 0, {.integer = 1}});
}
}
