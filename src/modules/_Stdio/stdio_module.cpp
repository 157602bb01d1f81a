#include "modules/_Stdio/stdio_module.h"

extern "C" {
void init_stdio_module(void) {}
void exit_stdio_module(void) {}
}
