// The Stat class: the status of a file (type and permission bits, sizes,
// owner, times) with named fields, the seven positions of the old status
// array ({ mode, size, atime, mtime, ctime, uid, gid }) and mode strings.
#pragma once

#include "io/fd_stat.h"

struct program;

extern "C" {
// The class, while the module is started.
extern program *stat_program;

// Clones a Stat holding a copy of the record and pushes it.
void push_stat_object(const stat_record *st);

// Builds the class as the constant Stat of the program being built, and
// releases it.
void init_stat_class(void);
void exit_stat_class(void);
}
