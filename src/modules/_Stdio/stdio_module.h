// The _Stdio module: files, file status and file-system functions, and the
// interface through which other native code makes and finds file objects.
#pragma once

struct object;

extern "C" {
// The module's start-up (run while its class is being built) and shutdown:
// its row of the static module table.
void init_stdio_module(void);
void exit_stdio_module(void);

// A new Fd holding the descriptor (-1: none), its open mode the mode bits
// ORed with the descriptor's properties. Made from the running Fd's class
// when an Fd method calls it, else a plain Fd without create. One reference,
// the caller's; null when the clone was destructed while it was made.
object *file_make_object_from_fd(int fd, int mode, int guess);
// Pushes a new Fd holding the descriptor, made by the running object's
// factory method (the reference number factory_fun in the running class);
// the descriptor is closed when that raises or gives no unopened Fd.
void push_new_fd_object(int factory_fun, int fd, int mode, int guess);
// A pipe end for a standard stream of a new process given as an object
// without a descriptor, left on the stack: with for_reading set, the reading
// end, into which a proxy copies the object's data; otherwise the writing
// end, whose data a proxy copies into the object.
void create_proxy_pipe(object *o, int for_reading);
// A connected pair of socket descriptors, each end reading and writing:
// 0, or -1 with the error number set.
int vesk_make_pipe(int fds[2]);
// The descriptor of an Fd, an object inheriting one, or the Fd in an
// Fd_ref's _fd; otherwise -1.
int fd_from_object(object *o);
}
