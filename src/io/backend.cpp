#include "io/backend.h"

#include "platform/clocks.h"
#include "platform/port.h"

extern "C" {

void update_current_time(void) { GETTIMEOFDAY(&current_time); }
}
