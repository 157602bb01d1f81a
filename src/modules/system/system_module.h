// The _system module: file modes and times, host names, resource usage, the
// time-stamp counter, the clocks and error numbers, the Memory class, and
// the Windows-named services (file attributes and copying, consoles, the
// system's description and names).
#pragma once

extern "C" {
// The module's start-up (run while its class is being built) registers its
// functions, the clock constants, the Memory class, the Windows-named
// services and the error-number constants, in that order; its shutdown
// drops the class.
void init_system_module(void);
void exit_system_module(void);
}
