#include "library/builtin_table.h"

#include "library/basic_builtins.h"
#include "library/memory_builtins.h"
#include "library/process_builtins.h"
#include "library/random_efuns.h"
#include "library/type_builtins.h"
#include "library/sprintf.h"
#include "library/utf8_efuns.h"
#include "library/value_builtins.h"
#include "main/version.h"
#include "program/builtin_constants.h"
#include "values/mapping.h"
#include "values/multiset_build.h"

extern "C" {

const builtin_function_row builtin_function_rows[] = {
#include "library/builtin_functions.inc"
};
const size_t num_builtin_function_rows = sizeof builtin_function_rows / sizeof builtin_function_rows[0];

void init_builtin_efuns(void) {
    for (const builtin_function_row &row : builtin_function_rows)
        quick_add_efun(row.name, row.name_length, row.function, row.type, row.type_length, row.flags,
                       row.optimize, row.docode);
}
}
