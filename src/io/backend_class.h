// The script classes of the event backend: Backend, which holds a backend's
// descriptor boxes and call-outs (the nested class CallOut is a call-out),
// and SelectBackend, which runs a pass when called. The default backend is
// a SelectBackend object made at start-up, seen by scripts as __backend.
#pragma once

struct object;
struct program;

extern "C" {
// The Backend class; a backend object's storage of it is its backend_storage.
extern program *Backend_program;
// The default backend's object, null before start-up and after the end.
extern object *default_backend_obj;

// Registers the classes into the program being built, with the constants
// Backend, __backend and DefaultBackendClass, and makes the default backend.
void init_backend_classes(void);
// Destructs the default backend and releases the classes.
void exit_backend_classes(void);
}
