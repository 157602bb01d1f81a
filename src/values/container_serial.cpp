/*
 * Holds the one definition of the counter that new_container_serial increments.
 */
#include "values/container_serial.h"

extern "C" {
uint32_t last_container_serial = 0;
}
