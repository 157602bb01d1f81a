// The process environment as scripts see it: _getenv and _putenv, over the
// C library's environment (getenv, environ, setenv, unsetenv). Names are
// case-sensitive, and the C library keeps its own copies of what is set.
#pragma once

extern "C" {
// _getenv(name): the variable's value, or 0 when unset or when the name
// holds a NUL; _getenv(): a mapping of every variable (the first of equal
// names wins).
void f__getenv(int args);
// _putenv(name, value): sets the variable; without a value removes it.
void f__putenv(int args);
}
