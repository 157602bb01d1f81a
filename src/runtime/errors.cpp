/*
 * Builds the runtime's errors and throws them; no raiser returns. Most raisers clone an object of
 * their error class, set its special variables and go through raise_error to generic_error_va,
 * which adds message and backtrace. While the classes are not registered, the same call throws an
 * array of message and backtrace instead, and new_error uses that form in all cases.
 * error_in_progress is set while an error is put together and cleared just before the throw, so a
 * raiser that finds it set ends the process instead of recursing.
 */
#include "runtime/errors.h"

#include <cstdio>
#include <cstdlib>

#include "values/array.h"
#include "classes/backtrace_frames.h"
#include "runtime/error_classes.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "strings/format.h"
#include "strings/string_builder.h"

namespace {
[[noreturn]] void recursive_error() {
    const char *original = error_in_progress;
    // Cleared first, so that an error raised on the fatal path is not taken for another recursion.
    // The text is kept in a local for the message.
    error_in_progress = nullptr;
    debug_fatal("Recursive error() calls, original error: %s", original);
}

// A value for a frame: slots that are no values (lvalue parts, empty slots)
// are shown as text.
void frame_value_no_free(svalue *to, const svalue *from) {
    // Tags up to T_TYPE are real values and are copied with a reference of their own. The target
    // is overwritten without a free, so it must not own anything yet.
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
// backtrace array in the slot.
void append_frame(svalue *slot, const char *file, int line, const char *name, const svalue *args,
                  int nargs) {
    // Three fixed places come before the arguments. File and name stay the integer 0 of a new
    // array when they are null, and args is not read when nargs is 0.
    array *frame = allocate_array(3 + nargs);
    if (file) frame->item[0] = {T_STRING, 0, {.string = make_shared_string(file)}};
    frame->item[1].u.integer = line;
    if (name) frame->item[2] = {T_STRING, 0, {.string = make_shared_string(name)}};
    for (int i = 0; i < nargs; i++) frame_value_no_free(&frame->item[3 + i], &args[i]);
    array_fix_type_field(frame);

    // The slot must hold an array, as its tag is not checked. The old array may be shared, so it
    // is not extended in place: a copy one longer replaces it, and with 2 old frames the new one
    // lands at index 2. The slot's reference to the old array is dropped last, after the elements
    // have been copied.
    array *old = slot->u.array;
    array *backtrace = allocate_array(old->size + 1);
    assign_svalues_no_free(backtrace->item, old->item, size_t(old->size), old->type_field);
    backtrace->item[old->size] = backtrace_frame_of_array(frame);
    array_fix_type_field(backtrace);
    slot->u.array = backtrace;
    free_array(old);
}

// Throws ({ message, backtrace }), the backtrace ending with the frame of the
// failing call when a name is given. While the error is built, a further
// error is fatal.
[[noreturn]] void throw_error_array(const char *name, svalue *args, int nargs, const char *fmt,
                                    va_list values) {
    if (error_in_progress) recursive_error();
    error_in_progress = fmt;
    // Comes before anything is built, because without a recovery point the process has to end here
    // with the unformatted text.
    require_recovery_context(fmt);
    va_make_error(fmt, values);
    // Item 1 of the error array is the backtrace, and the frame is appended to it in place.
    if (name) append_frame(&Vesk_sp()[-1].u.array->item[1], nullptr, 0, name, args, nargs);
    // Has to precede the throw, which leaves by a jump; if it stayed set, the next error would be
    // fatal.
    error_in_progress = nullptr;
    throw_top_as_error();
}

// Sets the named variable of the object to a copy of the value.
void set_field(object *o, const char *name, const svalue *value) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    // The variable names are fixed by init_error_classes, so a miss means that the class and its
    // raiser disagree, and the process ends.
    if (ref < 0) debug_fatal("Error object lacks the variable %s.\n", name);
    identifier *id = ID_FROM_INT(o->prog, ref);
    // The variable's offset counts from the start of the inherit that defines it: with that
    // inherit at 16 and the variable at 8, the slot is 24 bytes into the object's storage.
    char *slot = o->storage + INHERIT_FROM_INT(o->prog, ref)->storage_offset + id->func.offset;
    // A mixed variable is a full svalue with a tag, while other types use an untagged slot whose
    // type must be passed along.
    if (id->run_time_type == VESK_T_MIXED)
        assign_svalues(reinterpret_cast<svalue *>(slot), value, 1, BIT_MIXED);
    else
        assign_to_short_svalue(reinterpret_cast<short_svalue *>(slot), id->run_time_type, value);
}

// A copy of the value, UNDEFINED when there is none.
svalue value_or_undefined(const svalue *value) {
    // A plain copy without a reference of its own, so callers hand it to set_field and do not free
    // it.
    if (value) return *value;
    return {T_INT, UNDEFINED, {.integer = 0}};
}

// Sets a string variable to a shared copy of the text; without a text it
// stays 0.
void set_text_field(object *o, const char *name, const char *text) {
    if (!text) return;
    svalue s = {T_STRING, 0, {.string = make_shared_string(text)}};
    set_field(o, name, &s);
    // The variable keeps its own reference, so the one from make_shared_string is given back.
    free_string(s.u.string);
}

void set_int_field(object *o, const char *name, INT_TYPE n) {
    svalue v = {T_INT, 0, {.integer = n}};
    set_field(o, name, &v);
}

// A new object of an error class; null while the classes are not registered
// yet, so that errors raised before then are thrown as error arrays.
object *new_error_object(program *p) { return p ? fast_clone_object(p) : nullptr; }

// Fills and throws the object, or throws the error array when there is none.
[[noreturn]] void raise_error(object *o, const char *name, svalue *args, int nargs,
                              const char *fmt, va_list values) {
    // Does not return, so the object is not null below. The special variables have no place in the
    // array form and are lost there.
    if (!o) throw_error_array(name, args, nargs, fmt, values);
    generic_error_va(o, name, args, nargs, fmt, values);
}
} // namespace

extern "C" {

// Takes over the caller's reference to the object: it is pushed without adding one and then
// thrown. The caller must not release the object afterwards.
void generic_error_va(object *o, const char *name, svalue *args, int nargs, const char *fmt,
                      va_list values) {
    if (error_in_progress) recursive_error();
    // With a null format the message variable is left as it is, so a caller can set it beforehand.
    if (fmt) {
        error_in_progress = fmt;
        require_recovery_context(fmt);
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_vsprintf(&sb, fmt, values);
        svalue message = {T_STRING, 0, {.string = finish_string_builder(&sb)}};
        set_field(o, "error_message", &message);
        free_string(message.u.string);
    } else {
        // The marker must not be null while the backtrace is built, so a fixed text stands in for
        // the format.
        error_in_progress = "no error message";
        require_recovery_context(error_in_progress);
    }
    f_backtrace(0);
    if (Vesk_sp()[-1].type != T_ARRAY) debug_fatal("f_backtrace failed to generate a backtrace!\n");
    // The backtrace is still on the stack, where append_frame can swap the array in its slot. Only
    // the extended one is then stored in the object.
    if (name) append_frame(Vesk_sp() - 1, nullptr, 0, name, args, nargs);
    set_field(o, "error_backtrace", Vesk_sp() - 1);
    pop_stack();
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    error_in_progress = nullptr;
    throw_top_as_error();
}

void throw_error_object(object *o, const char *name, svalue *args, int nargs, const char *fmt,
                        ...) {
    va_list values;
    va_start(values, fmt);
    generic_error_va(o, name, args, nargs, fmt, values);
}

void generic_error(const char *name, svalue *args, int nargs, const char *fmt, ...) {
    object *o = new_error_object(generic_error_program);
    va_list values;
    va_start(values, fmt);
    raise_error(o, name, args, nargs, fmt, values);
}

void index_error(const char *name, svalue *args, int nargs, svalue *value, svalue *index,
                 const char *fmt, ...) {
    object *o = new_error_object(index_error_program);
    // The variables of the class are set before the format is looked at, because raise_error does
    // not return. A null value or index is stored as UNDEFINED.
    if (o) {
        svalue v = value_or_undefined(value), i = value_or_undefined(index);
        set_field(o, "value", &v);
        set_field(o, "index", &i);
    }
    va_list values;
    va_start(values, fmt);
    raise_error(o, name, args, nargs, fmt, values);
}

void bad_arg_error(const char *name, svalue *args, int nargs, int which_arg,
                   const char *expected_type, svalue *got, const char *fmt, ...) {
    object *o = new_error_object(bad_argument_error_program);
    if (o) {
        set_int_field(o, "which_argument", which_arg);
        set_text_field(o, "expected_type", expected_type);
        svalue g = value_or_undefined(got);
        set_field(o, "got_value", &g);
    }
    va_list values;
    va_start(values, fmt);
    raise_error(o, name, args, nargs, fmt, values);
}

void bad_argument(const char *name, int args, int which, const char *expected) {
    svalue *argv = Vesk_sp() - args;
    // Arguments count from 1: with 3 arguments and which 2, the value at argv + 1 is reported. If
    // which exceeds args, the argument was not given and got_value becomes UNDEFINED.
    bad_arg_error(name, argv, args, which, expected, which <= args ? argv + which - 1 : nullptr,
                  "Bad argument %d to %s(). Expected %s.\n", which, name, expected);
}

void math_error(const char *name, svalue *args, int nargs, svalue *number, const char *fmt, ...) {
    object *o = new_error_object(math_error_program);
    if (o) {
        svalue n = value_or_undefined(number);
        set_field(o, "number", &n);
    }
    va_list values;
    va_start(values, fmt);
    raise_error(o, name, args, nargs, fmt, values);
}

void resource_error(const char *name, svalue *args, int nargs, const char *resource_type,
                    size_t howmuch, const char *fmt, ...) {
    object *o = new_error_object(resource_error_program);
    if (o) {
        set_text_field(o, "resource_type", resource_type);
        set_int_field(o, "howmuch", INT_TYPE(howmuch));
    }
    va_list values;
    va_start(values, fmt);
    raise_error(o, name, args, nargs, fmt, values);
}

void permission_error(const char *name, svalue *args, int nargs, const char *permission_type,
                      const char *fmt, ...) {
    object *o = new_error_object(permission_error_program);
    if (o) set_text_field(o, "permission_type", permission_type);
    va_list values;
    va_start(values, fmt);
    raise_error(o, name, args, nargs, fmt, values);
}

void wrong_number_of_args_error(const char *name, int args, int expected) {
    // With 0 arguments where 1 is expected the text says too few, with 2 it says too many. The
    // limit also serves as which_argument, while the null type leaves expected_type at 0.
    const char *fmt = args < expected
                          ? "Too few arguments to %s(). Expected at least %d (got %d).\n"
                          : "Too many arguments to %s(). Expected at most %d (got %d).\n";
    bad_arg_error(name, Vesk_sp() - args, args, expected, nullptr, nullptr, fmt, name, expected,
                  args);
}

void new_error(const char *name, const char *text, svalue *args, int nargs, const char *file,
               int line) {
    if (error_in_progress) recursive_error();
    error_in_progress = text;
    // Makes its own test instead of calling require_recovery_context, so that the function name
    // and the source position can be printed before the exit with code 99.
    if (!Vesk_interpreter_pointer->recoveries) {
        fprintf(stderr, "No error recovery context!\n%s():%s", name ? name : "<unknown>", text);
        if (file) fprintf(stderr, "at %s:%d\n", file, line);
        fflush(stderr);
        exit(99);
    }
    push_error(text);
    // A frame is added even without a name, which then shows as 0. The line number counts only
    // together with a file, otherwise it is 0.
    append_frame(&Vesk_sp()[-1].u.array->item[1], file, file ? line : 0, name, args, nargs);
    error_in_progress = nullptr;
    throw_top_as_error();
}
}
