/*
 * Turns a Windows error number into a raised script error that names the failed operation, using a
 * fixed table of messages.
 */
#include "modules/system/windows_errors.h"

#include "base/fatal.h"

extern "C" void throw_windows_error(int code, const char *operation) {
    // The search is linear, so the ascending order only helps the reader. Several codes may share
    // one text, as 8 and 14 do.
    static const struct {
        int code;
        const char *message;
    } messages[] = {
        {0, "Strange error (NERR_Success)."},
        {2, "File not found."},
        {3, "Path not found."},
        {5, "Access denied."},
        {8, "Out of memory."},
        {13, "Invalid data."},
        {14, "Out of memory."},
        {50, "The request is not supported."},
        {53, "Network path not found."},
        {67, "The network name cannot be found."},
        {87, "Invalid parameter."},
        {123, "Invalid name."},
        {124, "Invalid level."},
        {1311, "No log-on servers."},
        {1326, "Logon failure (access denied)."},
        {1355, "No such domain."},
        {1376, "No such alias."},
        {1722, "RPC server unavailable."},
        {1786, "No trust LSA secret (client not trusted)."},
        {1787, "No trust SAM account (server/password not trusted)."},
        {1810, "Domain trust inconsistent."},
        {2220, "Group not found."},
        {2221, "User not found."},
        {2312, "Client name not found."},
        {2351, "Invalid computer."},
        {2453, "Domain controller not found."},
    };
    // Vesk_error does not return, so the first match ends the function: code 5 gives the
    // operation's name followed by "Access denied."
    for (const auto &m : messages)
        if (m.code == code) Vesk_error("%s: %s\n", operation, m.message);
    // Reached only when no entry matched. Code 6, for example, reads "Unknown error 0x0006 (6)",
    // with the number in both bases.
    Vesk_error("%s: Unknown error 0x%04x (%d)\n", operation, code, code);
}
