// Accounts for the _system module: security identifiers stand for a user
// or a group of the account database, by its number.
#pragma once

#include <cstddef>
#include <cstdint>

// The kinds of account, numbered as the account types scripts see.
constexpr int32_t ACCOUNT_USER = 1;
constexpr int32_t ACCOUNT_GROUP = 2;

// A security identifier: the kind of account and its user or group id.
struct account_sid {
    int32_t kind;
    uint32_t id;
};

extern "C" {
// The user, else the group, of the name: 1, or 0 with the error number set
// (ENOENT for an unknown name).
int LookupAccountNameA(const char *name, account_sid *sid);
// The name of the account into buf of size bytes: 1, or 0 with the error
// number set.
int LookupAccountSidA(const account_sid *sid, char *buf, size_t size);
// Refused: checking a clear-text password would need privileged PAM, so no
// logon succeeds (0, with ENOSYS).
int LogonUserA(const char *user, const char *domain, const char *password, int type, int provider);
}
