/*
 * Entry points for two operator instructions, which supply the operand counts the shared workers
 * expect.
 */
#include "runtime/operator_instructions.h"

#include "runtime/operators.h"
#include "runtime/interpret.h"
#include "values/mapping_sets.h"

extern "C" {

void instr_add(void) { f_add(2); }

void instr_append_mapping(void) { append_mapping_in_place(INT_TYPE(pop_mark_count())); }
}
