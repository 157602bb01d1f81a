/*
 * Starts the number classes in order of dependence and ends them in reverse.
 */
#include "modules/Gmp/gmp_module.h"

#include "modules/Gmp/gmp_hooks.h"
#include "modules/Gmp/gmp_memory.h"
#include "modules/Gmp/mpf_class.h"
#include "modules/Gmp/mpq_class.h"
#include "modules/Gmp/mpz_class.h"

extern "C" {
void init_gmp_module(void) {
    install_gmp_memory_functions();
    init_mpz_classes();
    // bignum_program must exist by now, since the hooks take a reference to it.
    install_gmp_hooks();
    init_mpq_class();
    init_mpf_class();
}

void exit_gmp_module(void) {
    exit_mpf_class();
    exit_mpq_class();
    uninstall_gmp_hooks();
    exit_mpz_classes();
}
}
