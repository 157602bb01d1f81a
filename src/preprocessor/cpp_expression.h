// The evaluator of #if, #elif and #require lines: the expanded text read as
// an expression over the language's values and operators.
#pragma once

#include <cstddef>

#include "preprocessor/cpp_state.h"

extern "C" {
// Evaluates the text from pos and leaves its value on the stack; returns the
// position after the expression. Errors are reported ("Error evaluating
// expression.") and give 0.
ptrdiff_t calc_cpp_expression(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags);
// The truth of the expanded line.
bool cpp_evaluate_condition(cpp_state *state, vesk_string *line);
// Replaces the name text on top of the stack by the integer answer: in
// existence mode 1 or 0, in value mode the constant's integer value or 0.
void cpp_resolve_constant(cpp_state *state, int value_mode);
}
