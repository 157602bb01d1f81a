/*
 * Calls handler methods by name and reports errors that nothing caught. Lookups try the handler,
 * then the compatibility handler, then the master, and a call leaves one result whether or not a
 * method was found. An uncaught error moves from throw_value to the stack and on to the master,
 * guarded by exit_on_error, which dumps the error and ends the process if the report fails. The
 * lowered stack margins also serve as the mark that a report is running. Whoever takes a value out
 * of throw_value sets its tag to T_FREE, so it has one owner at a time.
 */
#include "runtime/error_handlers.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/apply.h"
#include "platform/port.h"
#include "values/describe_svalue.h"
#include "base/dynamic_buffer.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"

namespace {
// Never cleared, since the call that sets it ends in exit. Finding it set means that a dump was
// already under way.
bool exit_on_error_running = false;

// The reference of a function named name in the object's program, or -1.
int handler_method(object *o, vesk_string *name) {
    // A destructed object has no program, so it is skipped just like a null one.
    if (!o || !o->prog) return -1;
    int ref = find_reference_by_name(o->prog, name);
    if (ref < 0) return -1;
    // A variable or constant of the right name does not count; the search then goes on to the next
    // candidate.
    uint8_t kind = ID_FROM_INT(o->prog, ref)->identifier_flags & IDENTIFIER_KIND_MASK;
    return kind == IDENTIFIER_C_FUNCTION || kind == IDENTIFIER_VESK_FUNCTION ? ref : -1;
}

// A false result: the integer 0, or a destructed object or function.
bool is_false(const svalue *s) {
    if (s->type == T_INT) return s->u.integer == 0;
    if (s->type == T_OBJECT) return !s->u.object->prog;
    // With SUBTYPE_CALLABLE the union does not hold an object, so the subtype is tested before the
    // pointer is followed.
    if (s->type == T_FUNCTION && s->subtype != SUBTYPE_CALLABLE) return !s->u.object->prog;
    return false;
}

// Writes the description of the value and a newline to standard error.
void write_rendering(const svalue *value) {
    print_svalue(stderr, value);
    fputc('\n', stderr);
}

// The raw report of the value on top of the stack, for when no master can
// take it; an object's backtrace method is asked for its backtrace, and an
// error there is dropped.
void dump_raw_error() {
    const char header[] = "There's no master to handle the error. Dumping it raw:\n";
    write_to_stderr(header, sizeof header - 1);
    write_rendering(Vesk_sp() - 1);
    if (Vesk_sp()[-1].type != T_OBJECT) return;
    object *o = Vesk_sp()[-1].u.object;
    vesk_string *name = make_shared_string("backtrace");
    int ref = handler_method(o, name);
    free_string(name);
    if (ref < 0) return;
    const char attempt[] = "Attempting to extract the backtrace.\n";
    write_to_stderr(attempt, sizeof attempt - 1);
    recovery_context r;
    // Both branches leave one value, the backtrace or a 0 after an error, so the rendering and the
    // pop below serve either case. The thrown value is dropped here to leave throw_value empty.
    if (SETJMP(r)) {
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        push_int(0);
    } else {
        mega_apply(APPLY_LOW, 0, o, ref);
    }
    UNSETJMP(r);
    write_rendering(Vesk_sp() - 1);
    pop_stack();
}
} // namespace

extern "C" {

void exit_on_error(void *text) {
    // Thread exit (20) and process exit (40) are not failures of the report and go on unwinding.
    if (throw_severity > THROW_ERROR) return;
    onerror_entry fatal;
    // From here on a throw that passes this cleanup is fatal. The entry is never unlinked, because
    // each path below ends the process.
    set_onerror(&fatal, fatal_on_error, const_cast<char *>("Fatal in exit_on_error!"));
    // fatal_on_error traps while the debug level is not 0, so the level is cleared as well.
    d_flag = 0;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    state->trace_level = 0;
    if (exit_on_error_running) {
        fprintf(stderr, "Got recursive error in exit_on_error: %s\n", static_cast<const char *>(text));
        exit(1);
    }
    exit_on_error_running = true;
    fprintf(stderr, "%s\n", static_cast<const char *>(text));
    // With both margins at 0 the dump may use the stack otherwise held in reserve, which matters
    // when the error was itself a stack overflow.
    state->svalue_stack_margin = 0;
    state->c_stack_margin = 0;
    fputs("Attempting to dump raw error: (may fail)\n", stderr);
    // The cleanup runs inside the throw, which holds the value meanwhile.
    svalue value = {T_INT, 0, {.integer = 0}};
    if (value_being_thrown) {
        // Takes over the reference; the T_FREE tag keeps the throw from using or releasing the
        // value again. When nothing is being thrown, the integer 0 is described instead.
        value = *value_being_thrown;
        value_being_thrown->type = T_FREE;
    }
    dynamic_buffer saved;
    init_buf(&saved);
    describe_svalue(&value, 0, nullptr);
    free_svalue(&value);
    size_t length;
    char *rendering = complex_free_buf(&saved, &length);
    // Sends out the text printed through stdio first, so that it comes before the rendering.
    fflush(stderr);
    write_to_stderr(rendering, length);
    write_to_stderr("\n", 1);
    exit(1);
}

void call_handle_error(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // Lowered margins mean that a report is already running; the 0 set by exit_on_error satisfies
    // the test too. The new error is dropped, which stops reports from nesting without end.
    if (state->svalue_stack_margin <= HANDLE_ERROR_SVALUE_STACK_MARGIN) {
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        return;
    }
    int trace_level = state->trace_level;
    state->trace_level = 0;
    state->svalue_stack_margin = HANDLE_ERROR_SVALUE_STACK_MARGIN;
    state->c_stack_margin = HANDLE_ERROR_C_STACK_MARGIN;
    move_svalue_to_stack(&throw_value);
    throw_value.type = T_FREE;
    if (get_master()) {
        onerror_entry guard;
        // An error escaping the master's method runs exit_on_error and does not reach the caller.
        set_onerror(&guard, exit_on_error, const_cast<char *>("Error in handle_error in master object!"));
        apply_master(MASTER_HANDLE_ERROR, 1);
        unset_onerror(&guard);
    } else {
        dump_raw_error();
    }
    // One value remains on either path: the result of handle_error, or the error itself after a
    // raw dump.
    pop_stack();
    // The standard constants are restored, not saved values: the test at the top lets no call
    // through whose value stack margin is already lowered.
    state->svalue_stack_margin = SVALUE_STACK_MARGIN;
    state->c_stack_margin = C_STACK_MARGIN;
    state->trace_level = trace_level;
}

int call_handler_function(const char *name, object *handler, object *compat, int args) {
    vesk_string *n = make_shared_string(name);
    object *candidates[] = {handler, compat, get_master()};
    for (object *o : candidates) {
        int ref = handler_method(o, n);
        if (ref < 0) continue;
        // Freed before the call, since an error in the method would jump past a later release.
        free_string(n);
        mega_apply(APPLY_LOW, args, o, ref);
        return 1;
    }
    free_string(n);
    // A miss consumes the arguments as well, so the stack ends at the same depth as after a call.
    pop_n_elems(args);
    push_undefined();
    return 0;
}

int safe_call_handler_function(const char *name, object *handler, object *compat, int args) {
    object *master = debug_master();
    vesk_string *n = make_shared_string(name);
    object *candidates[] = {handler, compat, master};
    for (object *o : candidates) {
        int ref = handler_method(o, n);
        if (ref < 0) continue;
        free_string(n);
        // Borrows the object without adding a reference, so this value must not be freed here. The
        // subtype carries the function's reference number.
        svalue method = {T_FUNCTION, uint16_t(ref), {.object = o}};
        safe_apply_svalue(&method, args, 1);
        // Tells that a method was found, not that it succeeded: after an error the result is 0 but
        // the return value is still 1.
        return 1;
    }
    free_string(n);
    pop_n_elems(args);
    push_undefined();
    return 0;
}

int safe_apply_handler(const char *name, object *handler, object *compat, int args,
                       unsigned type_mask) {
    // Clears any earlier value, so that after a return of 0 throw_value holds the error of this
    // call.
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
    recovery_context r;
    // The recorded depth leaves the arguments out: with 10 values on the stack and 2 arguments it
    // is 8, so a throw removes the arguments too.
    if (SETJMP_SP(r, args)) {
        UNSETJMP(r);
        return 0;
    }
    if (call_handler_function(name, handler, compat, args) && (type_mask & 0xffff)) {
        svalue *result = Vesk_sp() - 1;
        // The point is still linked, so the error raised for a bad result lands in the branch
        // above and makes this function return 0. With a mask of 0x40 alone, a destructed object
        // passes and is replaced by 0, while a live one raises the error.
        if (!(type_mask & (1u << result->type))) {
            if (!(type_mask & (1u << T_ZERO)) || !is_false(result))
                Vesk_error("Invalid return value from %s: %O\n", name, result);
            free_svalue(result);
            *result = svalue_int_zero;
        }
    }
    UNSETJMP(r);
    return 1;
}
}
