// The compact type decoder: a malformed string is refused, a well-formed
// one gives a type that prints and survives the round trip.
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "fuzz/harness.h"

// The decoder ends the process on a malformed string, its contract since
// registrations pass constants. This harness is linked with
// --wrap=debug_fatal: those ends (their messages start with the decoder's
// name) become thrown errors, and every other fatal error stays fatal.
extern "C" VESK_NORETURN void __wrap_debug_fatal(const char *fmt, ...) {
    static const char decoder[] = "low_make_vesk_type(): ";
    va_list args;
    va_start(args, fmt);
    if (!strncmp(fmt, decoder, sizeof decoder - 1)) {
        char text[256];
        vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        low_error(text);
    }
    debug_va_fatal(fmt, args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start();
    size_t nodes = fuzz::type_nodes_in_use();
    if (vesk_type *t = fuzz::decoded(reinterpret_cast<const char *>(data), size, false))
        fuzz::check_type(t);
    fuzz::check_nothing_left(nodes);
    return 0;
}
