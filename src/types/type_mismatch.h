// Explanations of a failed type check: the expected and the got type, for
// the compiler's diagnostics and for run-time errors.
#pragma once

#include "base/global.h"

struct string_builder;
struct type_reporter;
struct vesk_string;
struct vesk_type;

extern "C" {
// Reports "Expected: %O." with the expected type at the expected position,
// then "Got     : %O." with the got type at the got position, both through
// the reporter's line_report with the severity given, followed by the
// reasons when the programs of two object types do not fit (reported as
// compiler diagnostics). Clears the markers.
void explain_type_mismatch(const type_reporter *reporter, int severity, vesk_string *expected_file,
                           INT_TYPE expected_line, vesk_type *expected, vesk_string *got_file,
                           INT_TYPE got_line, vesk_type *got);
// Appends "Expected: %O.\nGot     : %O.\n" with the two types, then the
// reasons why the programs of two object types do not fit.
void describe_type_mismatch(string_builder *builder, vesk_type *expected, vesk_type *got);
}
