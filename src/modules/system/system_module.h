// The _system module: file modes and times, host names, resource usage, the registry, accounts and shared memory.
#pragma once

extern "C" {
// The module's start-up (run while its class is being built) and shutdown:
// its row of the static module table. Neither does anything yet, so the
// class is registered empty.
void init_system_module(void);
void exit_system_module(void);
}
