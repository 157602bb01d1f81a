/*
 * Raises errors as values: ({ message, backtrace }) is built on top of the interpreter stack, gets
 * a frame for the failing call and is thrown. The public functions that take a format end in
 * throw_error_array, while new_error takes finished text and a source position. error_in_progress
 * is set while the value is built and cleared just before the throw, so an error raised in between
 * is fatal.
 */
#include "errors.h"

#include <cstdio>
#include <cstdlib>

#include "array.h"
#include "interpret.h"
#include "stralloc.h"

namespace {
[[noreturn]] void recursive_error() {
    const char *original = error_in_progress;
    error_in_progress = nullptr;
    debug_fatal("Recursive error() calls, original error: %s", original);
}

// A value for a frame: slots that are no values (lvalue parts, empty slots)
// are shown as text.
void frame_value_no_free(svalue *to, const svalue *from) {
    // Tags up to T_TYPE are real values; the frame takes its own reference, so it outlives the
    // popping of the arguments.
    if (from->type <= T_TYPE) {
        add_ref_svalue(from);
        *to = *from;
        return;
    }
    char shown[64];
    snprintf(shown, sizeof shown, "<Svalue:0x%04x:0x%04x:%p>", unsigned(from->type),
             unsigned(from->subtype), from->u.ptr);
    *to = {T_STRING, 0, {.string = make_shared_string(shown)}};
}

// Appends the frame ({ file or 0, line, name or 0, arguments... }) to the
// backtrace of the error array on top of the stack.
void append_frame(const char *file, int line, const char *name, const svalue *args, int nargs) {
    // Two arguments give a frame of five items. The line is stored without a tag, which relies on
    // allocate_array filling the items with integers.
    array *frame = allocate_array(3 + nargs);
    if (file) frame->item[0] = {T_STRING, 0, {.string = make_shared_string(file)}};
    frame->item[1].u.integer = line;
    if (name) frame->item[2] = {T_STRING, 0, {.string = make_shared_string(name)}};
    for (int i = 0; i < nargs; i++) frame_value_no_free(&frame->item[3 + i], &args[i]);
    array_fix_type_field(frame);

    // Item 1 of the error array is the backtrace. It is replaced by a copy one longer: four frames
    // become five, the new one at index 4. The old array is freed last, after its items are copied
    // and the slot points to the new one.
    svalue *slot = &Vesk_sp()[-1].u.array->item[1];
    array *old = slot->u.array;
    array *backtrace = allocate_array(old->size + 1);
    assign_svalues_no_free(backtrace->item, old->item, size_t(old->size), old->type_field);
    backtrace->item[old->size] = {T_ARRAY, 0, {.array = frame}};
    backtrace->type_field = BIT_ARRAY;
    slot->u.array = backtrace;
    free_array(old);
}

// Throws ({ message, backtrace }), the backtrace ending with the frame of the
// failing call when a name is given. While the error is built, a further
// error is fatal.
[[noreturn]] void throw_error_array(const char *name, svalue *args, int nargs, const char *fmt,
                                    va_list values) {
    // The check comes before the mark is set, or this error would be taken for its own
    // predecessor. va_make_error leaves the error on top of the stack, where append_frame expects
    // it.
    if (error_in_progress) recursive_error();
    error_in_progress = fmt;
    require_recovery_context(fmt);
    va_make_error(fmt, values);
    if (name) append_frame(nullptr, 0, name, args, nargs);
    error_in_progress = nullptr;
    throw_top_as_error();
}
} // namespace

extern "C" {

void generic_error(const char *name, svalue *args, int nargs, const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    throw_error_array(name, args, nargs, fmt, values);
}

void index_error(const char *name, svalue *args, int nargs, svalue *, svalue *, const char *fmt,
                 ...) {
    va_list values;
    va_start(values, fmt);
    throw_error_array(name, args, nargs, fmt, values);
}

void bad_arg_error(const char *name, svalue *args, int nargs, int, const char *, svalue *,
                   const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    throw_error_array(name, args, nargs, fmt, values);
}

void math_error(const char *name, svalue *args, int nargs, svalue *, const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    throw_error_array(name, args, nargs, fmt, values);
}

void resource_error(const char *name, svalue *args, int nargs, const char *, size_t,
                    const char *fmt, ...) {
    va_list values;
    va_start(values, fmt);
    throw_error_array(name, args, nargs, fmt, values);
}

void permission_error(const char *name, svalue *args, int nargs, const char *, const char *fmt,
                      ...) {
    va_list values;
    va_start(values, fmt);
    throw_error_array(name, args, nargs, fmt, values);
}

void wrong_number_of_args_error(const char *name, int args, int expected) {
    const char *fmt = args < expected
                          ? "Too few arguments to %s(). Expected at least %d (got %d).\n"
                          : "Too many arguments to %s(). Expected at most %d (got %d).\n";
    // Expecting 2 and getting 1 takes the first text. Equal counts would take the second, so
    // callers must come here just on a mismatch.
    bad_arg_error(name, Vesk_sp() - args, args, expected, nullptr, nullptr, fmt, name, expected,
                  args);
}

void new_error(const char *name, const char *text, svalue *args, int nargs, const char *file,
               int line) {
    if (error_in_progress) recursive_error();
    error_in_progress = text;
    // Tested before anything is pushed, since without a recovery point no throw could be caught.
    if (!Vesk_interpreter_pointer->recoveries) {
        fprintf(stderr, "No error recovery context!\n%s():%s", name ? name : "<unknown>", text);
        if (file) fprintf(stderr, "at %s:%d\n", file, line);
        fflush(stderr);
        exit(99);
    }
    push_error(text);
    append_frame(file, file ? line : 0, name, args, nargs);
    error_in_progress = nullptr;
    throw_top_as_error();
}
}
