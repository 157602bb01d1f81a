// The error-number constants of the _system module (ENOENT, EWOULDBLOCK,
// WSAEINTR, ...), with the values scripts see in errno().
#pragma once

extern "C" {
// Adds the 119 constants to the module under construction.
void add_error_constants(void);
}
