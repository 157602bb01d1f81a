// The registry store: a file-backed stand-in for the system registry. A key
// is a directory and a value a file whose bytes are the value's data. The
// current user's root is $XDG_CONFIG_HOME/vesk/registry (by default
// $HOME/.config/vesk/registry), the local machine's /etc/vesk/registry. Key
// paths separate their parts with '\'. A part or value name that is empty,
// "." or "..", or that holds a '/', names nothing, so no lookup leaves its
// root. A value's type is one byte in the file of its name inside the
// key's folder ".type"; a value without one is binary data. Names that
// begin with '.' are the store's own: no key or value has one.
#pragma once

#include <cstddef>

// The roots: the classes root is the local machine's "SOFTWARE\Classes",
// the users' root /etc/vesk/registry-users.
enum registry_root : int {
    HKEY_CURRENT_USER = 0,
    HKEY_LOCAL_MACHINE = 1,
    HKEY_CLASSES_ROOT = 2,
    HKEY_USERS = 3,
};

// The type of a value without a type of its own.
constexpr int REGISTRY_BINARY = 3;
// What registry_query_typed_value gives besides a length.
constexpr ptrdiff_t REGISTRY_MISSING = -1;
constexpr ptrdiff_t REGISTRY_TOO_LARGE = -2;

// An open key; -1 is none.
typedef int registry_key;

extern "C" {
// Opens the key for reading: the key, or -1 when it does not exist or cannot
// be read.
registry_key registry_open_key(registry_root root, const char *path);
// Reads the named value of the key into buf: its length in bytes, or -1 when
// the value is missing or unreadable or does not fit in size bytes.
ptrdiff_t registry_query_value(registry_key key, const char *name, char *buf, size_t size);
void registry_close_key(registry_key key);

// The same read with the value's type, which is stored in *type: the length,
// REGISTRY_MISSING for a missing or unreadable value, or REGISTRY_TOO_LARGE
// when it does not fit in size bytes.
ptrdiff_t registry_query_typed_value(registry_key key, const char *name, int *type, char *buf, size_t size);
// The names of the key's values (subkeys false) or subkeys (true), in byte
// order, as a heap array of heap strings ended by a null, freed with
// registry_free_names; null when the key cannot be read or memory is out.
char **registry_list_names(registry_key key, bool subkeys);
void registry_free_names(char **names);
}
