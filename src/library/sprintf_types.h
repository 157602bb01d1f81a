// The compile-time handler of sprintf formats: the type of a call whose
// format parameter carries the sprintf_format or strict_sprintf_format
// attribute, refined by what its constant format consumes and produces.
#pragma once

extern "C" {
// __handle_sprintf_format(string attribute, string format, type t, type
// function): "sprintf_format" reports format problems as notices and keeps
// the plain call valid, "strict_sprintf_format" reports them as errors; any
// other attribute raises. The parameter that carries sprintf_args (looking
// through arrays and names) is replaced by the types of the values the
// format consumes, and a result that carries sprintf_result becomes a string
// of the characters the format can produce. UNDEFINED when nothing is
// refined.
void f___handle_sprintf_format(int args);
}
