// The class Gmp.mpf: a binary floating-point number of a precision chosen
// per object (at most 0x10000 bits given by scripts); results have the
// largest precision among their operands.
#pragma once

#include <gmp.h>

#include "program/object.h"
#include "program/program.h"

extern "C" {
// Gmp.mpf while the module is started, else null.
extern program *mpf_program;
inline mpf_ptr OBJ_MPF(object *o) { return reinterpret_cast<mpf_ptr>(o->storage); }
// Builds Gmp.mpf as the constant `mpf` of the program being built.
void init_mpf_class(void);
void exit_mpf_class(void);
}
