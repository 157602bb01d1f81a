// The _system module's accounts: LogonUser with its UserToken class, the SID
// class of security identifiers, LookupAccountName, and a file's owner and
// group (access lists do not exist here: asking to set one gives the
// not-supported code 50).
#pragma once

struct account_sid;

extern "C" {
// Pushes a new SID object holding a copy of the identifier.
void push_sid_object(const account_sid &sid);

// Adds LogonUser, the LOGON32_ constants, UserToken, SID, LookupAccountName,
// SetNamedSecurityInfo and GetNamedSecurityInfo to the module under
// construction, in that order; the
// shutdown drops the two classes.
void init_account_functions(void);
void exit_account_functions(void);
}
