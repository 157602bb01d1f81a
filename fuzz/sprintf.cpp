// The formatter for scripts: any format over a fixed set of values gives a
// string or a thrown error, and leaves the value stack as it found it.
#include <cstdint>

#include "fuzz/harness.h"
#include "library/sprintf.h"
#include "runtime/array_stack.h"

namespace {
// Formats that ask for fields of millions of characters are valid but only
// slow the search down.
bool asks_for_huge_fields(const uint8_t *data, size_t size) {
    size_t digits = 0;
    for (size_t i = 0; i < size; i++) {
        digits = data[i] >= '0' && data[i] <= '9' ? digits + 1 : 0;
        if (digits > 5) return true;
    }
    return false;
}

void push_arguments() {
    push_int(42);
    push_int(-7);
    push_float(1.5f);
    push_text("some text");
    push_int(1);
    push_text("a");
    push_int(2);
    push_array(aggregate_array(1));
    push_array(aggregate_array(3));
    push_text("a\nbb\nc d e\n");
}
constexpr int ARGUMENTS = 6;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start();
    if (asks_for_huge_fields(data, size)) return 0;
    ptrdiff_t depth = vesk_stack_depth();
    fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        push_arguments();
        f_sprintf(ARGUMENTS + 1);
        pop_stack();
    });
    if (vesk_stack_depth() != depth) fuzz::fail("sprintf left values on the stack");
    return 0;
}
