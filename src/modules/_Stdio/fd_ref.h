// Fd_ref: an object standing for the Fd held in its variable _fd, to which
// each of its file methods forwards the call.
#pragma once

struct object;
struct program;
struct svalue;

extern "C" {
// The class, while the module is started.
extern program *fd_ref_program;

// The _fd value of an Fd_ref (or an object inheriting it); null for any
// other object.
const svalue *fd_ref_target(object *o);

// Builds the class as the constant Fd_ref of the program being built, with
// a forwarder for each file method the Fd class has; and releases it.
void init_fd_ref_class(void);
void exit_fd_ref_class(void);
}
