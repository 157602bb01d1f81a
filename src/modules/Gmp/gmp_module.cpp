#include "modules/Gmp/gmp_module.h"

extern "C" {
void init_gmp_module(void) {}
void exit_gmp_module(void) {}
}
