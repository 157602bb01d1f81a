// The directive processor: reads a text of any width, writes the result to
// the run's output and carries out the directives. It is entered again for
// every nested region: conditional bodies, included files, expression
// lines, macro arguments and rescanned expansions.
#pragma once

#include <cstddef>

#include "preprocessor/cpp_state.h"

extern "C" {
// Processes the text from its start with the flags; returns where it
// stopped: the end, right after an #endif, or at the newline in line mode.
// Nesting deeper than CPP_MAX_NESTING, or with the native stack nearly used
// up, is reported ("Too deep nesting of includes, conditionals or macro
// expansions.") and the text is not processed.
ptrdiff_t low_cpp(cpp_state *state, const cpp_text &text, int flags);
// The text from pos on, as its own text.
cpp_text cpp_subtext(const cpp_text &t, ptrdiff_t pos);
}
