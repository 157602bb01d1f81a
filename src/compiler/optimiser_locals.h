// Locals the optimiser declares in the function whose finished body it
// walks. The body's blocks have ended by then, so the slots from the
// current number of locals up to the most the function ever used may still
// be read and written in the tree: a new local goes past all of them, and
// the frame grows by it.
#pragma once

#include <cstdint>

extern "C" {
// The number of the function's hidden local " " (of type mixed), declared
// when missing; -1 outside a function or when the frame has no room left.
int32_t optimiser_hidden_local(void);
}
