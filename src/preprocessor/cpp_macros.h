// Macro definition and expansion: the define directive, macro calls with
// argument collection, stringification, pasting, the comma before an empty
// variable argument, argument pre-expansion and the guarded rescan.
#pragma once

#include <cstddef>

#include "preprocessor/cpp_state.h"

extern "C" {
// Parses the definition after the word "define" at pos and, unless the
// flags skip the region, installs it; returns the position of the line end.
ptrdiff_t cpp_define_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags);
// At an identifier: copies it, or expands the macro call it starts into the
// output; returns the position after what was read.
ptrdiff_t cpp_macro_call(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags);
}
