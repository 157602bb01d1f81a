// The textual type parser: every text gives one type (problems are
// diagnostics), which prints and survives the compact round trip.
#include <cstdint>
#include <cstring>

#include "fuzz/harness.h"
#include "types/type_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start();
    size_t nodes = fuzz::type_nodes_in_use();
    // The parser reads a C string: the input up to its first zero byte.
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = 0;
    vesk_type *t = nullptr;
    if (fuzz::runs_without_error([&] { t = parse_type(text); })) fuzz::check_type(t);
    free(text);
    fuzz::check_nothing_left(nodes);
    return 0;
}
