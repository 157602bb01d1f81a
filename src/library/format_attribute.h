// The argument check shared by the compile-time format handlers of sprintf
// and sscanf: (string attribute, string format, type, type of the called
// function).
#pragma once

extern "C" {
// Raises the argument errors of the handler called name unless its args
// values are exactly two strings, a type and a function type.
void check_format_handler_arguments(const char *name, int args);
}
