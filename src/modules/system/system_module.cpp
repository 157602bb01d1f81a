#include "modules/system/system_module.h"

extern "C" {
void init_system_module(void) {}
void exit_system_module(void) {}
}
