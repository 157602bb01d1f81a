// The value decoder on untrusted bytes: any input gives a value or a thrown
// error, with no codec and with the default one, leaves the value and type
// stacks as it found them, and a value it gives that encodes again decodes
// again.
#include <cstdint>

#include "fuzz/harness.h"
#include "library/decode_value.h"
#include "library/encode_value.h"
#include "modules/Gmp/gmp_module.h"
#include "program/builtin_constants.h"
#include "program/placeholders.h"
#include "program/program_registration.h"
#include "runtime/error_classes.h"

namespace {
// The classes decoding reaches: DecodeError, __null_program (the default
// codec without a master) and the big integers.
void start_classes() {
    static bool started = false;
    if (started) return;
    started = true;
    init_builtin_constants();
    debug_start_new_program(__LINE__, "builtin.cpp");
    init_error_classes();
    init_placeholder_classes();
    debug_end_program();
    debug_start_new_program(__LINE__, "gmp_module.cpp");
    init_gmp_module();
    debug_end_program();
}

// decode_value of the bytes with the codec choice; the result stays on the
// stack when it returns true.
bool decodes(const uint8_t *data, size_t size, int codec) {
    return fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        push_int(codec);
        f_decode_value(2);
    });
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start();
    start_classes();
    ptrdiff_t depth = vesk_stack_depth();
    const int codecs[] = {-1, 0};
    for (int codec : codecs) {
        if (decodes(data, size, codec)) {
            bool encoded = fuzz::runs_without_error([] { f_encode_value(1); });
            if (encoded) {
                vesk_string *again = Vesk_sp()[-1].u.string;
                if (!decodes(reinterpret_cast<const uint8_t *>(again->str), size_t(again->len), codec))
                    fuzz::fail("a decoded value does not decode after encoding");
                pop_stack();
            }
            pop_stack(); // the encoding, or the decoded value it refused
        }
        if (vesk_stack_depth() != depth) fuzz::fail("decode_value left values on the stack");
        if (peek_type_stack()) fuzz::fail("decode_value left entries on the type stack");
    }
    return 0;
}
