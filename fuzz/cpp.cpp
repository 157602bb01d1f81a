// The preprocessor, started as the interpreter starts it (large numbers in
// #if need the Gmp module, string division the search cache): any text
// gives an output, 0 or a thrown error (bad input is a diagnostic), and
// leaves the value stack as it found it.
#include <cstdint>

#include "preprocessor/cpp.h"
#include "preprocessor/cpp_diagnostics.h"
#include "fuzz/harness.h"

namespace {
void drop_diagnostic(int, const vesk_string *, INT_TYPE, const vesk_string *, const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start_system();
    cpp_diagnostic_writer = drop_diagnostic;
    ptrdiff_t depth = vesk_stack_depth();
    fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        f_cpp(1);
        pop_stack();
    });
    if (vesk_stack_depth() != depth) fuzz::fail("cpp left values on the stack");
    return 0;
}
