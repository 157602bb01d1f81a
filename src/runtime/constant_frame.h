// Running code of a program that is still being compiled, as the compiler
// does to compute constant expressions.
#pragma once

#include <cstdint>

struct object;

extern "C" {
// Runs the code at the offset in the code area of o's program in a frame of
// its own for o (no arguments, no locals), under its own recovery point.
// 1 when a throw landed there (the thrown value stays in throw_value and the
// stack is as it was), else 0 with every value the code left on the stack.
int eval_in_constant_frame(object *o, int32_t offset);
}
