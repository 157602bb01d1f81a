// The _system module's accounts: LogonUser with its UserToken class, the SID
// class of security identifiers, and LookupAccountName.
#pragma once

extern "C" {
// Adds LogonUser, the LOGON32_ constants, UserToken, SID and
// LookupAccountName to the module under construction, in that order; the
// shutdown drops the two classes.
void init_account_functions(void);
void exit_account_functions(void);
}
