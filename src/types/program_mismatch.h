// The last comparison of two object types that failed because their
// programs do not fit, kept so that a type mismatch can say why. Written by
// the subtype test; process-wide like the marker tables (compiler lock, or
// interpreter lock at run time).
#pragma once

#include <cstdint>

struct program_mismatch {
    int32_t got_id;      // the program of the left (got) object type
    int32_t expected_id; // the program of the right (expected) object type
    // The question asked: whether got implements expected (else whether
    // the two are compatible).
    bool implements;
};

extern "C" {
// Forgets the recorded pair.
void forget_program_mismatch(void);
// Records a pair whose programs did not fit.
void record_program_mismatch(int32_t got_id, int32_t expected_id, bool implements);
// The recorded pair; false when none is recorded.
bool recorded_program_mismatch(program_mismatch *out);
}
