#include "modules/_math/math_module.h"

extern "C" {
void init_math_module(void) {}
void exit_math_module(void) {}
}
