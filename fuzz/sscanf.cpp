// The scanning engine: any format over any input, for every pair of
// character widths, gives values or a thrown error, reads neither run
// beyond its end (both are exactly as long as their characters) and leaves
// the value stack as it found it apart from the values it reports. The
// format typer reads the same format and leaves no type behind.
//
// Input layout: one byte of choices (bits 0-1 the input width, 2-3 the
// format width, each taken modulo 3; bit 4 the compatibility sets), then
// the format up to the first 0 byte, then the input. In wide runs the bytes
// 0x80 to 0xff become characters 0x100 above, so that sets and literals
// meet characters beyond 8 bits.
#include <cstdint>
#include <vector>

#include "fuzz/harness.h"
#include "library/sscanf.h"
#include "library/sscanf_types.h"

namespace {
std::vector<uint8_t> widen(const uint8_t *data, size_t n, int shift) {
    std::vector<uint8_t> out(n << shift);
    for (size_t i = 0; i < n; i++) {
        uint32_t c = data[i] >= 0x80 && shift ? data[i] + 0x100u : data[i];
        if (shift == 0) out[i] = uint8_t(c);
        else if (shift == 1) reinterpret_cast<uint16_t *>(out.data())[i] = uint16_t(c);
        else reinterpret_cast<int32_t *>(out.data())[i] = int32_t(c);
    }
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start();
    if (size < 1) return 0;
    int in_shift = (data[0] & 3) % 3, format_shift = ((data[0] >> 2) & 3) % 3, flags = (data[0] >> 4) & 1;
    size_t split = 1;
    while (split < size && data[split]) split++;
    std::vector<uint8_t> format = widen(data + 1, split - 1, format_shift);
    size_t input_at = split < size ? split + 1 : size;
    std::vector<uint8_t> input = widen(data + input_at, size - input_at, in_shift);
    ptrdiff_t depth = vesk_stack_depth();
    ptrdiff_t format_length = ptrdiff_t(split - 1), input_length = ptrdiff_t(size - input_at);
    bool done = fuzz::runs_without_error([&] {
        ptrdiff_t position = -1;
        low_sscanf_charspan(input.data(), in_shift, input_length, format.data(), format_shift, format_length,
                            &position, flags);
        if (position < 0 || position > input_length) fuzz::fail("a position outside the input");
        pop_n_elems(vesk_stack_depth() - depth);
    });
    (void)done;
    if (vesk_stack_depth() != depth) fuzz::fail("a scan left values on the stack");
    size_t nodes = fuzz::type_nodes_in_use();
    push_type_mark();
    parse_sscanf_format_types(format.data(), format_shift, format_length, 0, flags);
    type_stack_pop_to_mark();
    fuzz::check_nothing_left(nodes);
    return 0;
}
