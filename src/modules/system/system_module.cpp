#include "modules/system/system_module.h"

#include "modules/system/account_functions.h"
#include "modules/system/error_constants.h"
#include "modules/system/memory_class.h"
#include "modules/system/nt_functions.h"
#include "modules/system/security_context.h"
#include "modules/system/system_functions.h"
#include "platform/clocks.h"
#include "program/program.h"
#include "program/program_registration.h"

namespace {
// The module's class has a fixed id, as _Stdio's has, so that the codec
// names it by its id rather than writing out a class of native functions.
constexpr int SYSTEM_MODULE_PROGRAM_ID = 66;
} // namespace

extern "C" {

void init_system_module(void) {
    Vesk_compiler->new_program->id = SYSTEM_MODULE_PROGRAM_ID;
    init_system_functions();
    add_string_constant("CPU_TIME_IS_THREAD_LOCAL", "yes", 0);
    add_string_constant("CPU_TIME_IMPLEMENTATION", get_cpu_time_impl, 0);
    add_integer_constant("CPU_TIME_RESOLUTION", INT_TYPE(get_cpu_time_res()), 0);
    add_string_constant("REAL_TIME_IS_MONOTONIC", real_time_is_monotonic ? "yes" : "no", 0);
    add_string_constant("REAL_TIME_IMPLEMENTATION", get_real_time_impl, 0);
    add_integer_constant("REAL_TIME_RESOLUTION", INT_TYPE(get_real_time_res()), 0);
    init_memory_class();
    init_nt_functions();
    add_error_constants();
}

void exit_system_module(void) {
    exit_security_context_class();
    exit_account_functions();
    exit_memory_class();
}
}
