// The Builtin module's own entries that the library adds while the
// module's class is under construction: the program __master, whose
// prototypes describe what a master object offers, the constants and the
// module functions of builtin_module_entry_functions.txt.
#pragma once

extern "C" {
// Adds __master, the weak constants, the module functions, then the other
// constants to the program being built.
void init_builtin_module_entries(void);
}
