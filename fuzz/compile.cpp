// The compiler on any text, started as the interpreter starts it: compile()
// gives a program or a thrown error (a compile error is a diagnostic to the
// master), and leaves the value stack as it found it. No compiled code runs
// but what the compiler itself evaluates (constant expressions). fuzz/run
// seeds the corpus with the programs of the script tests.
#include <cstdint>

#include "fuzz/harness.h"
#include "library/process_builtins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start_system();
    ptrdiff_t depth = vesk_stack_depth();
    fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        f_compile(1);
        pop_stack();
    });
    if (vesk_stack_depth() != depth) fuzz::fail("compile left values on the stack");
    return 0;
}
