// The module's implementations of the core's big-integer hooks.
#pragma once

extern "C" {
// Installs the eight hooks and makes Gmp.bignum the class of automatic big
// integers; uninstall_gmp_hooks empties both again.
void install_gmp_hooks(void);
void uninstall_gmp_hooks(void);
}
