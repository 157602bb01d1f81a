/*
 * Fills the module class under construction with its fixed entries, driven by tables: the
 * prototypes and module functions come from included row files, the constants are listed here. The
 * __master program is built as a class of its own inside the module's and then stored in it as a
 * constant. The entry point must run while the module's class is still open, because its helpers
 * add to the program being built.
 */
#include "library/builtin_module_entries.h"

#include <cfloat>

#include "gc/count_memory.h"
#include "gc/gc_functions.h"
#include "classes/builtin_classes_internal.h"
#include "library/builtin_table.h"
#include "library/definition_builtins.h"
#include "library/reshape_builtins.h"
#include "library/sequence_builtins.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "values/mapping.h"

namespace {

// The prototypes, their flags being identifier flags.
const builtin_function_row master_prototype_rows[] = {
#include "library/master_prototypes.inc"
};

// The module functions, from builtin_module_entry_functions.txt.
const builtin_module_function_row function_rows[] = {
#include "library/builtin_module_entry_functions.inc"
};

// Every prototype: the call has side effects and depends on outside state.
constexpr int MASTER_PROTOTYPE_OPT_FLAGS = 0x24;

struct integer_constant {
    const char *name;
    INT_TYPE value;
};

struct float_constant {
    const char *name;
    float value;
};

constexpr integer_constant weak_constants[] = {
    {"VESK_WEAK_INDICES", VESK_WEAK_INDICES},
    {"VESK_WEAK_VALUES", VESK_WEAK_VALUES},
};

// The last three count in decimal: 6 digits and exponents -37 and 38 for IEEE single precision.
constexpr integer_constant number_constants[] = {
    {"NATIVE_INT_MAX", MAX_INT_TYPE},
    {"NATIVE_INT_MIN", MIN_INT_TYPE},
    {"FLOAT_DIGITS_10", FLT_DIG},
    {"FLOAT_MIN_10_EXP", FLT_MIN_10_EXP},
    {"FLOAT_MAX_10_EXP", FLT_MAX_10_EXP},
};

// FLT_MIN is the smallest positive normal value, not the most negative one, unlike NATIVE_INT_MIN
// above.
constexpr float_constant float_constants[] = {
    {"FLOAT_MAX", FLT_MAX},
    {"FLOAT_MIN", FLT_MIN},
    {"FLOAT_EPSILON", FLT_EPSILON},
};

// The reasons that destruction passes, then the lowest compatibility level.
constexpr integer_constant later_constants[] = {
    {"__FLOAT_PRECISION_FLOAT__", 1},
    {"DESTRUCT_EXPLICIT", DESTRUCT_EXPLICIT},
    {"DESTRUCT_NO_REFS", DESTRUCT_NO_REFS},
    {"DESTRUCT_GC", DESTRUCT_GC},
    {"DESTRUCT_CLEANUP", DESTRUCT_CLEANUP},
    {"LOWEST_COMPAT_MAJOR", 7},
    {"LOWEST_COMPAT_MINOR", 6},
};

void add_master_program() {
    // From here to debug_end_program the added functions land in the new program instead of the
    // module.
    debug_start_new_program(__LINE__, __FILE__);
    for (const builtin_function_row &row : master_prototype_rows)
        quick_add_function(row.name, row.name_length, row.function, row.type, row.type_length, int(row.flags),
                           MASTER_PROTOTYPE_OPT_FLAGS);
    program *master = debug_end_program();
    add_program_constant("__master", master, 0);
    // The constant keeps the program alive, so the reference from debug_end_program is given up
    // here.
    do_free_program(master);
}

// N is deduced from the table, so a row added to a table needs no count changed elsewhere.
template <size_t N> void add_integer_constants(const integer_constant (&constants)[N]) {
    for (const integer_constant &c : constants) add_integer_constant(c.name, c.value, 0);
}

} // namespace

extern "C" {

void init_builtin_module_entries(void) {
    add_master_program();
    add_integer_constants(weak_constants);
    add_builtin_module_functions(function_rows, sizeof function_rows / sizeof function_rows[0]);
    add_integer_constants(number_constants);
    for (const float_constant &c : float_constants) add_float_constant(c.name, c.value, 0);
    add_integer_constants(later_constants);
}
}
