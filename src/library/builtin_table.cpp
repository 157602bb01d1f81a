/*
 * Holds the rows of the global functions and enters them in the global constants, followed by
 * three integer constants for the bound kinds of ranges. The rows come from an included data file,
 * and the headers above declare the functions and hooks that they point to.
 */
#include "library/builtin_table.h"

#include "gc/gc_functions.h"
#include "preprocessor/cpp.h"
#include "library/basic_builtins.h"
#include "library/calendar_builtins.h"
#include "library/case_mapping.h"
#include "library/clock_builtins.h"
#include "codec/decode_value.h"
#include "codec/encode_value.h"
#include "library/glob_builtins.h"
#include "library/map_builtins.h"
#include "classes/iterator_foreach.h"
#include "library/memory_builtins.h"
#include "library/object_builtins.h"
#include "library/operator_hooks.h"
#include "library/operator_optimizer_hooks.h"
#include "runtime/operators.h"
#include "library/path_builtins.h"
#include "library/predicate_builtins.h"
#include "library/process_builtins.h"
#include "library/random_efuns.h"
#include "library/replace_builtins.h"
#include "library/reshape_builtins.h"
#include "library/search_builtins.h"
#include "library/sscanf.h"
#include "library/sscanf_types.h"
#include "library/type_builtins.h"
#include "library/sprintf.h"
#include "library/sprintf_optimizer.h"
#include "library/sprintf_types.h"
#include "library/utf8_efuns.h"
#include "library/value_builtins.h"
#include "library/view_builtins.h"
#include "main/dynamic_module.h"
#include "main/version.h"
#include "runtime/apply.h"
#include "threads/thread_classes.h"
#include "threads/threads.h"
#include "program/builtin_constants.h"
#include "values/mapping.h"
#include "values/multiset_build.h"

extern "C" {

// A const array at namespace scope is private to its source file by default; the extern
// declaration in the header is what makes it visible to others.
const builtin_function_row builtin_function_rows[] = {
#include "library/builtin_functions.inc"
};
// The count is taken here because the header declares the array without a bound, where sizeof
// cannot be applied.
const size_t num_builtin_function_rows = sizeof builtin_function_rows / sizeof builtin_function_rows[0];

void init_builtin_efuns(void) {
    for (const builtin_function_row &row : builtin_function_rows)
        quick_add_efun(row.name, row.name_length, row.function, row.type, row.type_length, row.flags,
                       row.optimize, row.docode);
    // The bound kinds of `[..].
    const struct {
        const char *name;
        INT_TYPE value;
    } bounds[] = {{"INDEX_FROM_BEG", INDEX_FROM_BEG}, {"INDEX_FROM_END", INDEX_FROM_END}, {"OPEN_BOUND", OPEN_BOUND}};
    for (const auto &b : bounds) {
        // Subtype 0 makes this an ordinary integer; another subtype could make it read as
        // UNDEFINED.
        svalue v = {T_INT, 0, {.integer = b.value}};
        add_builtin_constant(b.name, &v);
    }
}
}
