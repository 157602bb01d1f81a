// The formatter for scripts: a format string with directives and the
// values they take, appended to a string builder. The global functions
// sprintf and sprintf_76 and every native caller that formats for a script
// end in low_sprintf_into_builder.
#pragma once

struct string_builder;

extern "C" {
// Formats the top count values of the value stack, the first being the
// format (a string, or an object cast to one, which replaces it there), and
// appends the text to out. The values stay on the stack. compat_version 1
// to 76 renders %O of strings in the older quoted form.
void low_sprintf_into_builder(int count, int compat_version, string_builder *out);

// sprintf(string|object format, mixed ... args): the formatted string.
void f_sprintf(int args);
// The same with compatibility version 76.
void f_sprintf_76(int args);

// Registers the type constants of sprintf's type.
void init_sprintf_constants(void);
}
