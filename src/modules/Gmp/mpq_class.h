// The class Gmp.mpq: an exact rational over one GMP rational of storage, in
// lowest terms with a positive denominator. Results are new Gmp.mpq objects.
#pragma once

#include <gmp.h>

#include "program/object.h"
#include "program/program.h"
#include "values/svalue.h"

extern "C" {
// Gmp.mpq while the module is started, else null.
extern program *mpq_program;
inline mpq_ptr OBJ_MPQ(object *o) { return reinterpret_cast<mpq_ptr>(o->storage); }
// Builds Gmp.mpq as the constant `mpq` of the program being built.
void init_mpq_class(void);
void exit_mpq_class(void);
// Sets q from an int, a float (exactly), an object holding a GMP integer or
// a Gmp.mpq (a destructed object is 0): 1 on success. Any other value, and
// a NaN or infinite float, gives 0, or with `raise` set raises "Bad argument
// %d to %s(). Expected %s.\n" for argument argno of the argc topmost values.
int convert_to_mpq(mpq_ptr q, svalue *from, int raise, const char *fname, int argno, int argc);
// Replaces the stack value by a new Gmp.mpq of its value and returns its
// rational; null (the slot unchanged) when the conversion fails without
// raising. A Gmp.mpq object is used as it is.
mpq_ptr convert_arg_to_mpq(svalue *slot, int raise, const char *fname, int argno, int argc);
// Sets q from digits in base 0 or 2..36 with an optional sign and one '.',
// or from the bytes of base 256. Raises "Illegal characters, cannot convert
// to mpq.\n", "Invalid digits, cannot convert to mpq.\n" or "invalid base.\n".
void mpq_from_digit_string(mpq_ptr q, vesk_string *s, int base);
}
