// The value decoder on untrusted bytes that hold whole programs: with the
// run-time system and the master started (the master names values for the
// codec), any input gives a value or a thrown error and leaves the value
// stack as it found it. No code of a decoded program is run: the decoder
// runs none. Seed the corpus with programs written by encode_value. The
// collector runs only between inputs' decodes when asked, never on its own:
// its walk of native classes is not what is tested here.
#include <cstdint>
#include <cstdlib>

#include "fuzz/harness.h"
#include "gc/gc_run.h"
#include "codec/decode_value.h"
#include "main/master_path.h"
#include "main/vesk_main.h"

namespace {
void start_system() {
    static bool started = false;
    if (started) return;
    started = true;
    setenv("VESK_MASTER", VESK_SOURCE_DIR "/lib/master.vesk", 0);
    init_process_environment();
    init_runtime(exit);
    locate_master_file();
    load_master_for_main();
    gc_set_enabled(0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_system();
    ptrdiff_t depth = vesk_stack_depth();
    fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        f_decode_value(1);
        pop_stack();
    });
    if (vesk_stack_depth() != depth) fuzz::fail("decode_value left values on the stack");
    return 0;
}
