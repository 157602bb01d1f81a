// The messages of the _system module's Windows-style failures.
#pragma once

extern "C" {
// Raises "%s: %s\n" with the operation's name and the message for the code
// ("File not found.", "Access denied.", ...), or "%s: Unknown error 0x%04x
// (%d)\n" for a code without a message.
[[noreturn]] void throw_windows_error(int code, const char *operation);
}
