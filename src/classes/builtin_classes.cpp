#include "classes/builtin_classes.h"

#include <cstring>

#include "base/fatal.h"
#include "gc/gc_functions.h"
#include "classes/builtin_classes_internal.h"
#include "classes/automap.h"
#include "classes/backtrace_frames.h"
#include "classes/bootstring.h"
#include "io/process_creation.h"
#include "library/edit_distance.h"
#include "library/environment_functions.h"
#include "classes/linked_list.h"
#include "codec/master_codec.h"
#include "classes/null_value.h"
#include "classes/replace_engines.h"
#include "library/runtime_control.h"
#include "classes/setters.h"
#include "classes/string_buffer.h"
#include "library/string_functions.h"
#include "classes/time_classes.h"
#include "classes/tm_class.h"
#include "library/value_functions.h"
#include "program/builtin_constants.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_registration.h"
#include "types/vesk_types.h"

extern "C" {
int f_string2hex_fun_num, f_hex2string_fun_num, f_gc_parameters_fun_num, f_string_count_fun_num, f_string_trim_whites_fun_num,
    f_string_normalize_space_fun_num, f_string_trim_all_whites_fun_num, f_string_width_fun_num,
    f_levenshtein_distance_fun_num;
}

namespace {

void define_nothing() {}

// __Backtrace_Tester__ fails in its native initialisation, for exercising
// backtraces out of it.
void backtrace_tester_init(object *) { Vesk_error("__Backtrace_Tester__\n"); }

void define_backtrace_tester() { set_init_callback(backtrace_tester_init); }

// DestructImmediate exists to be inherited: its program flag, which
// inheriting passes on, destructs objects as soon as their last reference
// goes.

// The classes in creation order. A class joins by a row here, at the place
// of its local number: its name, fixed program id (0 for one the counter
// assigns), storage record size and alignment (0, 0 for none), the function
// that declares its variables, event handler and methods in their order, its
// program flags and the flags of its constant. A class whose methods name a
// class in their types comes after that class.
const builtin_class_row class_rows[] = {
    {2, "TM", 0, sizeof(tm_storage), alignof(tm_storage), define_tm_class, 0, 0},
    {3, "DestructImmediate", 0, 0, 0, define_nothing, PROGRAM_DESTRUCT_IMMEDIATE, 0},
    {4, "FakeObject", 0, sizeof(fake_object_storage), alignof(fake_object_storage), define_fake_object_class,
     PROGRAM_CONSTANT, 0},
    {5, "backtrace_frame", PROG_BACKTRACE_FRAME_ID, sizeof(backtrace_frame_storage),
     alignof(backtrace_frame_storage), define_backtrace_frame_class, 0, 0},
    {6, "Buffer", PROG_STRING_BUFFER_ID, sizeof(string_buffer_storage), alignof(string_buffer_storage),
     define_string_buffer_class, 0, 0},
    {7, "multi_string_replace", PROG_MULTI_STRING_REPLACE_ID, sizeof(multi_replace_storage),
     alignof(multi_replace_storage), define_multi_string_replace_class, 0, 0},
    {8, "single_string_replace", PROG_SINGLE_STRING_REPLACE_ID, sizeof(single_replace_storage),
     alignof(single_replace_storage), define_single_string_replace_class, 0, 0},
    {9, "bootstring", PROG_BOOTSTRING_ID, sizeof(bootstring_storage), alignof(bootstring_storage),
     define_bootstring_class, 0, 0},
    {10, "Time", PROG_TIME_ID, sizeof(time_storage), alignof(time_storage), define_time_class, 0, 0},
    {11, "Timer", PROG_TIMER_ID, sizeof(timer_storage), alignof(timer_storage), define_timer_class, 0, 0},
    {12, "automap_marker", PROG_AUTOMAP_MARKER_ID, sizeof(automap_marker_storage),
     alignof(automap_marker_storage), define_automap_marker_class, 0, 0},
    {13, "Setter", 0, sizeof(setter_storage), alignof(setter_storage), define_setter_class, 0, 0},
    {14, "Null", 0, 0, 0, define_null_class, 0, 0},
    {15, "Serializable", 0, 0, 0, define_serializable_class, 0, 0},
    {16, "List", PROG_LIST_ID, sizeof(list_storage), alignof(list_storage), define_list_class, 0, 0},
    {18, "MasterCodec", 0, 0, 0, define_master_codec_class, 0, ID_PROTECTED},
    {19, "__Backtrace_Tester__", 0, 0, 0, define_backtrace_tester, 0, 0},
    {20, "create_process", PROG_CREATE_PROCESS_ID, sizeof(process_storage), alignof(process_storage),
     define_create_process_class, 0, 0},
};

// The module's functions in registration order, from
// builtin_module_functions.txt: a function joins by a line there.
const builtin_module_function_row function_rows[] = {
#include "classes/builtin_module_functions.inc"
};

// Module variables: every class's program from the start of its building,
// and its storage offset.
program *class_programs[NUM_BUILTIN_CLASS_NUMBERS];
ptrdiff_t class_storage_offsets[NUM_BUILTIN_CLASS_NUMBERS];

} // namespace

void create_builtin_class(const builtin_class_row &row) {
    debug_start_new_program(__LINE__, __FILE__);
    program *p = Vesk_compiler->new_program;
    if (row.fixed_id) p->id = row.fixed_id;
    class_programs[row.local_number] = p;
    if (row.storage_size)
        class_storage_offsets[row.local_number] =
            low_add_storage(ptrdiff_t(row.storage_size), ptrdiff_t(row.storage_alignment), 0);
    row.define();
    Vesk_compiler->new_program->flags |= row.program_flags;
    p = debug_end_program();
    if (!p) Vesk_fatal("Builtin class %s could not be finished.\n", row.name);
    class_programs[row.local_number] = p; // the module's reference, kept for the process's life
    add_program_constant(row.name, p, row.constant_flags);
}

void add_builtin_module_functions(const builtin_module_function_row *rows, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const builtin_function_row &r = rows[i].row;
        if (rows[i].kind == BUILTIN_EFUN) {
            quick_add_efun(r.name, r.name_length, r.function, r.type, r.type_length, r.flags, nullptr, nullptr);
            continue;
        }
        int ref = quick_add_function(r.name, r.name_length, r.function, r.type, r.type_length, 0, int(r.flags));
        if (rows[i].fun_num) *rows[i].fun_num = ref;
    }
}

program *builtin_class_program(int local_number) {
    if (local_number < 0 || local_number >= NUM_BUILTIN_CLASS_NUMBERS) return nullptr;
    return class_programs[local_number];
}

ptrdiff_t builtin_class_storage_offset(int local_number) { return class_storage_offsets[local_number]; }

void *builtin_class_this_storage(int local_number) {
    return Vesk_interpreter_pointer->frame_pointer->current_storage + class_storage_offsets[local_number];
}

void add_builtin_methods(const builtin_function_row *rows, size_t count) {
    for (size_t i = 0; i < count; i++)
        quick_add_function(rows[i].name, rows[i].name_length, rows[i].function, rows[i].type, rows[i].type_length,
                           int(rows[i].flags), BUILTIN_METHOD_OPT_FLAGS);
}

extern "C" {

int32_t builtin_type_id_to_program_id(int32_t id) {
    if ((id & BUILTIN_CLASS_ID_BITS) != BUILTIN_CLASS_ID_BITS) return id;
    program *p = builtin_class_program(id & 0xffffff);
    return p ? p->id : 0;
}

void init_builtin_classes(void) {
    set_program_id_to_id(builtin_type_id_to_program_id);
    for (const builtin_class_row &row : class_rows) create_builtin_class(row);
    add_builtin_module_functions(function_rows, sizeof function_rows / sizeof function_rows[0]);
    set_program_id_to_id(nullptr);
}
}
