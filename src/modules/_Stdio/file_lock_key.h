// file_lock_key: the key of a whole-file lock taken by Fd's lock or
// trylock. The lock is held while the key exists: the key is destructed,
// and the lock released, as soon as its last reference goes, when it is
// destructed explicitly, or when its file closes.
#pragma once

struct fd_storage;
struct object;
struct program;
struct thread_state;

struct file_lock_key_storage {
    fd_storage *file;     // the locked Fd's storage; null once unlocked
    object *file_obj;     // _file: the locked Fd (counted)
    thread_state *owner;  // the thread that took the lock
    object *owner_obj;    // _owner: its thread object (counted), or null
};

extern "C" {
extern program *file_lock_key_program;

// Builds the class (kept unnamed) and releases it.
void init_file_lock_key(void);
void exit_file_lock_key(void);
}

// Fd's lock and trylock.
void fd_lock(int args);
void fd_trylock(int args);
