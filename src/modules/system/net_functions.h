// The _system module's network account functions over the local account
// database: users, groups, their members and the users logged on. Only the
// local machine exists; records beyond the names (levels above 0) hold
// fields Linux does not have and give the not-supported code 50.
#pragma once

extern "C" {
// Adds the functions and their constants to the module under construction.
void init_net_functions(void);
}
