// Reading a full program of the serialised format: the fields before its
// strings are read and checked. Native code (byte-code method 3) is always
// refused with the checksum message, so that no code bytes taken from the
// input run; the rest of a portable program needs the byte-code assembler
// and is refused.
#include "library/decode_internal.h"
#include "main/version.h"
#include "program/program.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "types/vesk_types.h"
#include "values/svalue_compare.h"

namespace {
constexpr int64_t BYTE_ORDER = 1234;
constexpr int64_t BYTE_ORDER_SWAPPED = 4321;
constexpr int64_t METHOD_PORTABLE = -1;
constexpr int64_t METHOD_NATIVE = 3;
constexpr int NUM_AREAS = 10;

void read_version(decode_state *s) {
    decode_one(s);
    push_version_triplet();
    if (!is_eq(Vesk_sp() - 2, Vesk_sp() - 1))
        decode_error(s, nullptr, "Cannot decode programs encoded with other vesk version %O.\n", Vesk_sp() - 2);
    pop_n_elems(2);
}

void read_parent(decode_state *s) {
    decode_one(s);
    svalue *parent = Vesk_sp() - 1;
    bool none = parent->type == T_INT && parent->u.integer == 0;
    if (parent->type != T_PROGRAM && !none)
        decode_error(s, nullptr, "Bad type for parent program (%s).\n", get_name_of_type(parent->type));
    pop_stack();
}
} // namespace

[[noreturn]] void decode_full_program(decode_state *s, INT_TYPE) {
    int64_t order = read_number(s);
    if (order != BYTE_ORDER && order != BYTE_ORDER_SWAPPED)
        decode_error(s, nullptr, "Unsupported byte-order. Native:%d Encoded:%d\n", int(BYTE_ORDER), int(order));
    read_number(s); // the flags
    read_version(s);
    s->pickiness++;
    read_parent(s);
    for (int i = 0; i < NUM_AREAS; i++) read_number(s);
    int64_t method = read_number(s);
    if (method != METHOD_PORTABLE && method != METHOD_NATIVE)
        decode_error(s, nullptr, "Unsupported byte-code method: %d\n", int(method));
    if (method == METHOD_NATIVE) {
        // The stored checksum is never taken as this build's.
        int64_t stored = read_number(s);
        decode_error(s, nullptr, "Bad instruction checksum: %d (expected %d)\n", int(stored),
                     int(instruction_checksum));
    }
    decode_error(s, nullptr, "Failed to decode program.\n");
}
