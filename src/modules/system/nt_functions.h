// The _system module's Windows-named services over Linux: file attributes
// and copying, the registry readers, consoles, the system's description,
// path normalisation, accounts and network accounts, security contexts and
// the machine's and user's names.
#pragma once

extern "C" {
// Registers the functions and the FILE_ATTRIBUTE_ constants in the module
// under construction (uname also as a global function), in the module's
// order.
void init_nt_functions(void);
}
