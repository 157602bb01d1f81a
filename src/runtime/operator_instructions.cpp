#include "runtime/operator_instructions.h"

#include "library/operators.h"

extern "C" {

void instr_add(void) { f_add(2); }
}
