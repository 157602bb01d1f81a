// The text of types, in the language's own type syntax, as diagnostics,
// error messages, the formatter's %T and descriptions of type values show
// them.
#pragma once

struct vesk_type;
struct vesk_string;

extern "C" {
// Appends the text of a type (not null) to the global buffer.
void describe_type_into_buffer(const vesk_type *type);
// The same operation: the entry of the formatter and the value describer.
void describe_type(const vesk_type *type);
// The text as a new shared string; null gives "mixed".
vesk_string *describe_type_string(const vesk_type *type);
}
