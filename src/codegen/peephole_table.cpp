// The arrays of the peephole rules, generated from peephole_rules.txt.
#include "codegen/peephole_table_internal.h"

#include "codegen/peephole_rules.inc"
