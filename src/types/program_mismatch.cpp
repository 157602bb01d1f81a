/*
 * Holds at most one pair in process-wide state: recording overwrites it, and reading neither
 * clears it nor touches out when none is recorded.
 */
#include "types/program_mismatch.h"

namespace {
program_mismatch last;
bool recorded;
} // namespace

extern "C" {

void forget_program_mismatch(void) {
    recorded = false;
}

void record_program_mismatch(int32_t got_id, int32_t expected_id, bool implements) {
    last = {got_id, expected_id, implements};
    recorded = true;
}

bool recorded_program_mismatch(program_mismatch *out) {
    if (recorded) *out = last;
    return recorded;
}
}
