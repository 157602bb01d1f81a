// The class create_process: a child process started from an argument
// vector, waited for, asked its state, signalled.
//
// create(array(string) argv, void|mapping options) starts argv[0], looked
// up through PATH when it names no directory, with the arguments as they
// are (no shell). Options: "cwd" (string), the working directory; "env"
// (mapping), the whole environment, its string pairs as "key=value" sorted
// by key (without it the child inherits ours); "stdin", "stdout", "stderr"
// (open file objects; a socket through a proxy pipe); "conpty" (a pty
// console end), the child's controlling terminal in a session of its own
// and each standard stream not given, the process attached to the pair
// until the object goes. The child gets
// descriptors 0 to 2 only, every signal at its default action and an empty
// signal mask.
#pragma once

#include "io/fd_pty_record.h"
#include "threads/threads.h"

struct object;

// The storage of a create_process object. pid is -1 until a process is
// started (the protected variable __pid; a value below 1 is no process); once reaped, the outcome stays: the exit code, or minus the
// signal that ended it (signal then holds it, else 0).
struct process_storage {
    int pid;
    int reaped;
    int outcome;
    int signal;
    pty_process_link pty; // on the pair of its "conpty" while attached
};

extern "C" {
// Held from the first use of a child's descriptors to the spawn's return,
// so that process creations never interleave. Made by init_signals.
extern interleave_mutex process_creation_mutex;

// Defines the class being built: storage, event handlers and methods.
void define_create_process_class(void);

// The process id of a create_process object whose child has not been
// reaped (so the id cannot have been reused): 0 with it in *pid; -1 for a
// reaped or never started one; -2 when the object is of another class.
int create_process_pid(object *o, int *pid);
}
