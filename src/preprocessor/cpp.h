// The preprocessor's entry: the script function cpp, its start-up and the
// predefines given on the command line.
#pragma once

struct cpp_state;

extern "C" {
// cpp(text, options mapping) or cpp(text, file, charset, handler, major,
// minor, picky, prefix): the preprocessed text, 0 when a require directive
// failed; throws a CppError "Cpp() failed\n" when errors were reported.
void f_cpp(int args);
// The -D predefines as a mapping from name to value; the list is cleared.
void f__take_over_initial_predefines(int args);
// A -D option's text: "name=value", or a name alone worth " 1 ".
void add_predefine(const char *text);
// Makes the defined record and adds the constant
// __HAVE_CPP_PREFIX_SUPPORT__.
void init_cpp(void);
// Releases the initial predefines.
void exit_cpp(void);
// Makes major.minor the run's compatibility version, with the compat handler
// that the master's get_compilation_handler gives for it.
void cpp_change_compat(cpp_state *state, int major, int minor);
}
