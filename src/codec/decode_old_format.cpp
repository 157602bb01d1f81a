// The older headerless format: each value a tag and a length, both
// one-byte-headed integers, then its data; no numbering and no sharing.
// Objects, functions and programs are names that the master turns back.
#include <cstring>

#include "base/fatal.h"
#include "codec/decode_internal.h"
#include "codec/serial_codec.h"
#include "codec/serial_format.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

using namespace serial;

namespace {
enum old_tag : int64_t {
    OLD_ARRAY = 0,
    OLD_MAPPING = 1,
    OLD_MULTISET = 2,
    OLD_OBJECT = 3,
    OLD_FUNCTION = 4,
    OLD_PROGRAM = 5,
    OLD_STRING = 6,
    OLD_FLOAT = 7,
    OLD_INT = 8,
    OLD_TYPE = 9,
};

// Every nested call shares this one reader, so the position and depth in s carry over from value
// to value. The codec choice is taken from here, since s->no_codec is never set in this format.
struct old_reader {
    decode_state *s;
    bool no_codec;
};

int64_t old_byte(old_reader &r) {
    decode_state *s = r.s;
    if (s->position >= s->length) decode_error(s, nullptr, "Not enough place for char.\n");
    return s->bytes[s->position++];
}

// A first byte of 0x80 or more is the number itself, 0 to 127. Otherwise its low three bits count
// the big-endian bytes that follow, at most four, and bit 3 negates: 0x85 is 5, 0x02 0x01 0x00 is
// 256 and 0x0a 0x01 0x00 is -256.
int64_t old_integer(old_reader &r) {
    int64_t b = old_byte(r);
    if (b >= 0x80) return b - 0x80;
    int count = int(b & 7);
    if ((b & 0x70) || count > 4) decode_error(r.s, nullptr, "Invalid integer.\n");
    int64_t v = 0;
    for (int i = 0; i < count; i++) v = v << 8 | old_byte(r);
    return (b & 8) ? -v : v;
}

// Integers can come out negative, so any tag that uses its length as a size or count must pass
// here first. Integers and floats skip it because their length field is the value.
void require_length(old_reader &r, int64_t length, const char *kind) {
    if (length < 0) decode_error(r.s, nullptr, "length of %s is negative.\n", kind);
}

const char *take_bytes(old_reader &r, int64_t length) {
    decode_state *s = r.s;
    // Comparing with the bytes left, rather than adding length to position, cannot overflow. A
    // negative length would pass, so callers rule it out first.
    if (length > s->length - s->position) decode_error(s, nullptr, "string too short\n");
    const char *at = reinterpret_cast<const char *>(s->bytes + s->position);
    s->position += ptrdiff_t(length);
    return at;
}

// The master's method of the name called with the name read.
void by_name(old_reader &r, int64_t length, const char *method) {
    if (r.no_codec) Vesk_error("Attempt to decode value requiring codec.\n");
    const char *name = take_bytes(r, length);
    object *master = get_master();
    int ref = master ? find_identifier(method, master->prog) : -1;
    // A missing master and a master without the method both end here, as ref is -1 either way.
    if (ref < 0) Vesk_error("Cannot call undefined function \"%s\" in master.\n", method);
    push_string(make_shared_binary_string(name, ptrdiff_t(length)));
    mega_apply(APPLY_LOW, 1, master, ref);
}

// Leaves exactly one value on the stack, which the container cases rely on. The bytes 0x80 0x82
// 0x88 0x85 0x88 0x87 are an array of two integers, 5 and 7.
void old_value(old_reader &r) {
    enter_level(r.s);
    int64_t tag = old_integer(r);
    int64_t length = old_integer(r);
    switch (tag) {
    case OLD_ARRAY: {
        require_length(r, length, "array");
        // All elements stay on the stack until they are aggregated, so room for the whole array is
        // needed up front.
        check_serial_stack_room(length);
        for (int64_t i = 0; i < length; i++) old_value(r);
        push_array(aggregate_array(INT_TYPE(length)));
        break;
    }
    case OLD_MAPPING: {
        require_length(r, length, "mapping");
        check_serial_stack_room(2 * length);
        // Goes on the stack before its contents are read, so that an error in a nested value
        // releases it during unwinding.
        mapping *m = allocate_mapping(INT_TYPE(length));
        *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
        for (int64_t i = 0; i < length; i++) {
            old_value(r);
            old_value(r);
            mapping_insert(m, Vesk_sp() - 2, Vesk_sp() - 1);
            pop_n_elems(2);
        }
        break;
    }
    case OLD_MULTISET: {
        require_length(r, length, "multiset");
        check_serial_stack_room(length);
        multiset *m = real_allocate_multiset(0, 0, nullptr);
        *Vesk_sp()++ = {T_MULTISET, 0, {.multiset = m}};
        for (int64_t i = 0; i < length; i++) {
            old_value(r);
            multiset_insert(m, Vesk_sp() - 1);
            pop_stack();
        }
        break;
    }
    case OLD_OBJECT: require_length(r, length, "object"); by_name(r, length, "objectof"); break;
    case OLD_FUNCTION: require_length(r, length, "function"); by_name(r, length, "functionof"); break;
    case OLD_PROGRAM: require_length(r, length, "program"); by_name(r, length, "programof"); break;
    case OLD_STRING: {
        require_length(r, length, "string");
        const char *at = take_bytes(r, length);
        push_string(make_shared_binary_string(at, ptrdiff_t(length)));
        break;
    }
    case OLD_FLOAT: {
        // No data follows a float: the low 32 bits of the length field are its bit pattern.
        uint32_t bits = uint32_t(length);
        FLOAT_TYPE f;
        memcpy(&f, &bits, sizeof f);
        push_float(f);
        break;
    }
    case OLD_INT: push_int(INT_TYPE(uint32_t(length))); break;
    // No break is needed, since decode_error does not return.
    case OLD_TYPE: decode_error(r.s, nullptr, "TAG_TYPE not supported yet.\n");
    default: decode_error(r.s, nullptr, "Unknown type tag %ld:%ld\n", long(tag), long(length));
    }
    // An error skips this, which does no harm because the state lasts only for this decode.
    leave_level(r.s);
}
} // namespace

void decode_old_format(vesk_string *data, int no_codec) {
    decode_state s{};
    s.data = data;
    s.bytes = reinterpret_cast<const unsigned char *>(data->str);
    // A wide string counts as empty, so its first read raises the "Not enough place for char"
    // error.
    s.length = data->size_shift ? 0 : data->len;
    old_reader r{&s, no_codec != 0};
    old_value(r);
}
