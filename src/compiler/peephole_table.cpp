// The arrays of the peephole rules, generated from peephole_rules.txt.
#include "compiler/peephole_table_internal.h"

#include "compiler/peephole_rules.inc"
