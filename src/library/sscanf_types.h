// Compile-time reading of a constant scan format: the types of the values
// its conversions produce, and the refined type of a call whose format
// parameter carries the sscanf_format or sscanf_76_format attribute.
#pragma once

#include <cstddef>

extern "C" {
// Walks the characters start to end of the format (width shift 0, 1 or 2)
// and pushes on the type stack, in order, the type of each value the
// format produces. flags as for the scanning engine. A broken format is
// reported through yyreport (severity 2, system "type_check") and ends the
// walk.
void parse_sscanf_format_types(const void *chars, int shift, ptrdiff_t end, ptrdiff_t start, int flags);

// __handle_sscanf_format(string attribute, string format, type t, type
// function): for the attribute "sscanf_format" (or "sscanf_76_format", with
// the compatibility sets) the function type refined by the format's value
// types, else UNDEFINED. The first parameter that carries the sscanf_args
// attribute (looking through arrays and names) is replaced: directly, by the
// value types as parameters with no further arguments accepted; inside k
// arrays, by k arrays of their union. Without such a parameter a return
// type that carries it inside k arrays becomes k arrays of the union.
void f___handle_sscanf_format(int args);
}
