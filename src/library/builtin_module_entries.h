// The Builtin module's own entries that the library adds while the
// module's class is under construction: the program __master, whose
// prototypes describe what a master object offers, and the constants.
#pragma once

extern "C" {
// Adds __master, then the constants, to the program being built.
void init_builtin_module_entries(void);
}
