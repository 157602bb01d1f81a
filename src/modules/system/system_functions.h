// The _system module's functions over the operating system: file modes and
// times, the process id, host names and addresses, resource usage and the
// time-stamp counter.
#pragma once

extern "C" {
// Registers the functions: each as a constant of the module under
// construction, and the ones scripts also see as global functions in the
// global constants.
void init_system_functions(void);

// Raises "%s(): Failed: %s\n" with the function's name and the reason for
// the calling thread's error number ("File not found", "Access denied",
// ..., "Unknown reason").
[[noreturn]] void report_file_op_error(const char *name);
}
