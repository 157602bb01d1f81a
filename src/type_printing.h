// The text of types.
#pragma once

struct vesk_type;

extern "C" {
// Appends the source-like text of a type to the global buffer.
void describe_type(const vesk_type *type);
}
