// The argument error the global functions raise for a value of the wrong
// kind, shared by their families.
#pragma once

#include "runtime/errors.h"
#include "runtime/interpret.h"

// "Bad argument %d to %s(). Expected %s.\n" for argument which (from 1) of
// the args topmost values.
[[noreturn]] inline void bad_argument(const char *name, int args, int which, const char *expected) {
    svalue *base = Vesk_sp() - args;
    bad_arg_error(name, base, args, which, expected, base + which - 1, "Bad argument %d to %s(). Expected %s.\n",
                  which, name, expected);
}
