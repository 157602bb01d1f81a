// Libraries that load_module must refuse or whose init fails, and one with
// the alternative entry point names, by the value of FAULT.
#include "main/dynamic_module.h"
#include "runtime/error.h"
#include "program/program_registration.h"

#if FAULT == 1
// No init entry point.
extern "C" void vesk_module_exit(void) {}

#elif FAULT == 2
// No exit entry point.
extern "C" void vesk_module_init(void) {}

#elif FAULT == 3
// Entry points only under the names with a leading '_'.
extern "C" void _vesk_module_init(void) { add_integer_constant("underscored", 1, 0); }
extern "C" void _vesk_module_exit(void) {}

#elif FAULT == 4
// Definitions that conflict, so that no program results; the exit says
// that it ran by exporting "faulty_exit_ran" (a pointer that outlives the
// library).
extern "C" void vesk_module_init(void) {
    add_integer_constant("twice_defined", 1, 0);
    add_integer_constant("twice_defined", 2, 0);
}
extern "C" void vesk_module_exit(void) {
    vesk_module_export_symbol("faulty_exit_ran", 15, reinterpret_cast<void *>(&vesk_module_export_symbol));
}

#elif FAULT == 5
// An init that throws while a nested class is being built.
extern "C" void vesk_module_init(void) {
    debug_start_new_program(__LINE__, __FILE__);
    add_integer_constant("unfinished", 1, 0);
    Vesk_error("The module cannot start.\n");
}
extern "C" void vesk_module_exit(void) {}
#endif
