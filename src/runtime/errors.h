// The error raisers that name a failing native function. Each takes the
// function's name, a pointer to its arguments on the value stack and their
// count (null, null and 0 when no function is to be named), then what the
// kind of error needs and a format with its values (the internal formatter,
// see error.h). Each throws a new object of its error class (error_classes.h)
// with severity THROW_ERROR: its message formatted, its backtrace the current
// one, and its own variables filled; before the classes are registered it
// throws the error array ({ message, backtrace }) instead. With a name the
// backtrace ends with the frame ({ 0, 0, name, arguments... }) of the failing
// call. With no recovery point they print "No error recovery context!\n" and
// the unformatted format and exit with code 99.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "runtime/error.h"
#include "base/global.h"

struct object;
struct svalue;

extern "C" {
// Fills the error object and throws it (its reference moves to the throw):
// with a format its message becomes the formatted text, otherwise it keeps
// its message; its backtrace becomes the current one. An error raised
// meanwhile is fatal.
VESK_NORETURN void generic_error_va(object *o, const char *name, svalue *args, int nargs,
                                    const char *fmt, va_list values);
VESK_NORETURN void throw_error_object(object *o, const char *name, svalue *args, int nargs,
                                      const char *fmt, ...);
// A GenericError.
VESK_NORETURN void generic_error(const char *name, svalue *args, int nargs, const char *fmt, ...);
// An IndexError. value: the indexed value; index: the index (either may be
// null, giving UNDEFINED).
VESK_NORETURN void index_error(const char *name, svalue *args, int nargs, svalue *value,
                               svalue *index, const char *fmt, ...);
// A BadArgumentError. which_arg: the argument number (from 1);
// expected_type: a type text or null (0); got: the value received or null
// (UNDEFINED).
VESK_NORETURN void bad_arg_error(const char *name, svalue *args, int nargs, int which_arg,
                                 const char *expected_type, svalue *got, const char *fmt, ...);
// "Bad argument %d to %s(). Expected %s.\n" for argument which (from 1) of
// the args topmost values of the value stack: a bad_arg_error whose value is
// that argument, or UNDEFINED when which is past them.
VESK_NORETURN void bad_argument(const char *name, int args, int which, const char *expected);
// A MathError. number: the value the operation failed on, or null
// (UNDEFINED).
VESK_NORETURN void math_error(const char *name, svalue *args, int nargs, svalue *number,
                              const char *fmt, ...);
// A ResourceError. resource_type: what ran out ("memory", ...); howmuch: how
// much was wanted.
VESK_NORETURN void resource_error(const char *name, svalue *args, int nargs,
                                  const char *resource_type, size_t howmuch, const char *fmt, ...);
// A PermissionError. permission_type: the permission lacking, or null (0).
VESK_NORETURN void permission_error(const char *name, svalue *args, int nargs,
                                    const char *permission_type, const char *fmt, ...);
// The call of name got `args` values (the topmost on the value stack) where
// it expected `expected`: "Too few arguments to %s(). Expected at least %d
// (got %d).\n" or "Too many arguments to %s(). Expected at most %d (got
// %d).\n": a bad_arg_error with argument number `expected`, no expected
// type and no value.
VESK_NORETURN void wrong_number_of_args_error(const char *name, int args, int expected);
// Throws ({ text, backtrace + ({ ({ file or 0, line, name or 0, args... }) }) }).
// With no recovery point it prints "No error recovery context!\n%s():%s"
// (name or "<unknown>", text), then "at %s:%d\n" when a file is given, and
// exits with code 99.
VESK_NORETURN void new_error(const char *name, const char *text, svalue *args, int nargs,
                             const char *file, int line);
}
