// The text of the floating-point conversions e, E, f, g and G.
#pragma once

#include "library/sprintf_field.h"

// Sets the field's text (an owned 8-bit buffer) for the value under the
// conversion; the field's precision selects the digits.
void format_float_field(sprintf_field *field, FLOAT_TYPE value, int conversion);
