// The value decoder on untrusted bytes that hold whole programs: with the
// run-time system and the master started (the master names values for the
// codec), any input gives a value or a thrown error and leaves the value
// stack as it found it. No code of a decoded program is run: the decoder
// runs none. Seed the corpus with programs written by encode_value.
#include <cstdint>

#include "fuzz/harness.h"
#include "codec/decode_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start_system();
    ptrdiff_t depth = vesk_stack_depth();
    fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        f_decode_value(1);
        pop_stack();
    });
    if (vesk_stack_depth() != depth) fuzz::fail("decode_value left values on the stack");
    return 0;
}
