// Compile-time reading of a constant sprintf format: the types of the values
// its directives consume and the character range of the text it produces.
// Format errors are compile diagnostics, not exceptions; the walk goes on
// after each one.
#pragma once

#include <cstddef>

#include "base/global.h"

// Status bits of check_sprintf_format; a status of -1 means that a format
// error was reported.
enum : int {
    // '<' or '[' selected a position, so the values cannot be typed in order.
    SPRINTF_CHECK_POSITIONAL = 1,
    // A character range depends on an argument through the type marker.
    SPRINTF_CHECK_MARKED = 2,
};

extern "C" {
// Walks the format of length characters of width 1 << shift and pushes on
// the type stack, in format order, the type expected for every value a
// directive consumes. status is the status so far (carried into nested
// bodies); marker is a marker character '0' to '9' that ties the character
// range of %c, %s, %q and '~' text to the argument's type, or 0 for none
// (the range then spans every character). *lowest and *highest widen to the
// characters the text can contain; the caller starts them at MAX_INT_TYPE
// and MIN_INT_TYPE, which stands for no character. Diagnostics go to
// yyreport with the severity under the system "type_check". Returns the
// status: -1 after a reported error, else the status bits.
int check_sprintf_format(const char *chars, int shift, ptrdiff_t length, int status, int marker,
                         INT_TYPE *lowest, INT_TYPE *highest, int severity);
}
