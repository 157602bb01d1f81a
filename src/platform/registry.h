// The registry store: a file-backed stand-in for the system registry. A key
// is a directory and a value a file whose bytes are the value's data. The
// current user's root is $XDG_CONFIG_HOME/vesk/registry (by default
// $HOME/.config/vesk/registry), the local machine's /etc/vesk/registry. Key
// paths separate their parts with '\'. A part or value name that is empty,
// "." or "..", or that holds a '/', names nothing, so no lookup leaves its
// root.
#pragma once

#include <cstddef>

enum registry_root : int {
    HKEY_CURRENT_USER = 0,
    HKEY_LOCAL_MACHINE = 1,
};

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
}
