// The Builtin module's native classes and module functions: their creation
// in a fixed order with the fixed program ids, the table of the module's
// global functions, and the translation of the module's own class numbers
// in compact type strings while they register.
#pragma once

#include <cstdint>

#include "library/builtin_table.h"

// Where a row of the module's function table goes: the global constants
// (quick_add_efun), or a public method of the Builtin class.
enum builtin_function_kind { BUILTIN_EFUN, BUILTIN_MODULE_FUNCTION };

struct builtin_module_function_row {
    builtin_function_kind kind;
    int *fun_num; // receives a module function's identifier number, or null
    builtin_function_row row;
};

// A compact type string names the module's class N by the id N with these
// bits set.
constexpr int32_t BUILTIN_CLASS_ID_BITS = 0x7f000000;
// Local class numbers of the module run from 2 below this.
constexpr int NUM_BUILTIN_CLASS_NUMBERS = 21;

extern "C" {
// Creates the classes as constants of the program being built (the Builtin
// class), then registers the module's functions; the translation of class
// numbers is active only meanwhile.
void init_builtin_classes(void);
// An id with bits 24 to 30 all set names the module's class of the low 24
// bits: its program id, 0 for a number with no class created yet. Any other
// id is returned unchanged.
int32_t builtin_type_id_to_program_id(int32_t id);

// Identifier numbers of the module functions in the Builtin class.
extern int f_string2hex_fun_num, f_hex2string_fun_num, f_gc_parameters_fun_num, f_string_count_fun_num,
    f_string_trim_whites_fun_num, f_string_normalize_space_fun_num, f_string_trim_all_whites_fun_num,
    f_string_width_fun_num, f_levenshtein_distance_fun_num;
}
