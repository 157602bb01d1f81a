/*
 * Turns each table entry into a class inside one container program, then clones that container
 * into a global constant. init_static_modules opens the container first and remembers its compiler
 * state, so a module that throws can be unwound to exactly that depth while the loop goes on with
 * the next entry. exit_static_modules walks the same table backwards, so a module is shut down
 * before those started ahead of it.
 */
#include "main/static_modules.h"

#include <cstring>

#include "program/builtin_constants.h"
#include "main/builtin_module.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "modules/Gmp/gmp_module.h"
#include "modules/_Stdio/stdio_module.h"
#include "modules/_math/math_module.h"
#include "modules/system/system_module.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"

extern "C" {
const static_module_entry static_module_table[] = {
    {"Builtin", init_builtin_module, exit_builtin_module, 0},
    {"Gmp", init_gmp_module, exit_gmp_module, 0},
    {"_Stdio", init_stdio_module, exit_stdio_module, 0},
    {"_math", init_math_module, exit_math_module, 0},
    {"_system", init_system_module, exit_system_module, 0},
};
const int num_static_modules = sizeof static_module_table / sizeof static_module_table[0];

void init_static_modules(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = STATIC_MODULES_PROGRAM_ID;
    compiler_state *container_compilation = Vesk_compiler;
    for (int i = 0; i < num_static_modules; i++) {
        const static_module_entry &m = static_module_table[i];
        if (m.semidynamic) continue;
        // The class is opened before the recovery point, so the unwinding in the error branch also
        // closes and frees it.
        debug_start_new_program(__LINE__, __FILE__);
        recovery_context r;
        if (SETJMP(r)) {
            UNSETJMP(r);
            // The module's class and whatever the init left unfinished in it.
            while (Vesk_compiler != container_compilation) do_free_program(debug_end_program());
            call_handle_error();
            continue;
        }
        m.init();
        UNSETJMP(r);
        debug_end_class(m.name, ptrdiff_t(strlen(m.name)), 0);
    }
    program *container = debug_end_program();
    object *modules = debug_clone_object(container, 0);
    svalue value = {T_OBJECT, 0, {.object = modules}};
    add_builtin_constant("_static_modules", &value);
    do_free_object(modules);
    do_free_program(container);
}

void exit_static_modules(void) {
    for (int i = num_static_modules - 1; i >= 0; i--) {
        const static_module_entry &m = static_module_table[i];
        if (m.semidynamic) continue;
        recovery_context r;
        if (SETJMP(r)) {
            UNSETJMP(r);
            call_handle_error();
            continue;
        }
        // This runs even for a module whose init threw, so an exit function must cope with state
        // that was never set up.
        m.exit();
        UNSETJMP(r);
    }
}
}
