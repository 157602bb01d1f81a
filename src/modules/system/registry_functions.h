// The _system module's registry readers: typed values, a key's values and a
// key's subkeys, from the registry store.
#pragma once

extern "C" {
// Adds the four root constants (HKEY_CLASSES_ROOT 0 ... HKEY_USERS 3) and
// the three readers as global functions, and their _76 forms, which raise
// where the readers give UNDEFINED, to the module under construction.
void init_registry_functions(void);
}
