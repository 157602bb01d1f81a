#include "types/compact_type.h"

#include "base/dynamic_buffer.h"
#include "base/fatal.h"
#include "strings/stralloc.h"
#include "types/vesk_types.h"

namespace {
// Codes that are not a kind number.
constexpr unsigned char CODE_FULL_INT = 0x12;
constexpr unsigned char CODE_RANGED_STRING = 0xef;
constexpr unsigned char CODE_ARGUMENTS_END = T_MANY;

constexpr type_kind kind_of_code(unsigned char code) { return code < 16 ? code ^ 8 : code; }
constexpr unsigned char code_of_kind(type_kind kind) {
    return (unsigned char)(kind < 16 ? kind ^ 8 : kind);
}

// The bytes of one compact string being decoded.
struct reader {
    const unsigned char *at;
    const unsigned char *limit;

    unsigned char byte() {
        if (at >= limit) Vesk_fatal("low_make_vesk_type(): Truncated type string.\n");
        return *at++;
    }
    unsigned char peek() {
        if (at >= limit) Vesk_fatal("low_make_vesk_type(): Truncated type string.\n");
        return *at;
    }
    int32_t number() {
        uint32_t n = 0;
        for (int i = 0; i < 4; i++) n = n << 8 | byte();
        return int32_t(n);
    }
    // One character of 1 << shift bytes.
    int32_t character(int shift, bool little_endian) {
        uint32_t c = 0;
        int bytes = 1 << shift;
        for (int i = 0; i < bytes; i++) {
            uint32_t b = byte();
            c = little_endian ? c | b << (8 * i) : c << 8 | b;
        }
        return int32_t(c);
    }
};

// The text of an attribute or name node: a width byte, then characters up
// to a zero character. Returns a new reference.
vesk_string *read_name(reader &in) {
    unsigned char width = in.byte();
    int shift = width & 3;
    if (shift == 3 || (width & ~7u)) Vesk_fatal("low_make_vesk_type(): Bad width: %d\n", width);
    bool little_endian = width & 4;
    reader scan = in;
    ptrdiff_t len = 0;
    while (scan.character(shift, little_endian)) len++;
    vesk_string *s = begin_wide_shared_string(len, shift);
    for (ptrdiff_t i = 0; i < len; i++)
        set_index_charspan(string_charspan(s), i, in.character(shift, little_endian));
    in.character(shift, little_endian); // the terminator
    return end_shared_string(s);
}

vesk_type *decode(reader &in);

// The node of a kind without operands.
vesk_type *leaf(type_kind kind, type_flag_source flags) { return intern_type_node(kind, {}, {}, flags); }

// int(min..max), or zero for (0, 0), as push_int_range_type makes it.
vesk_type *int_range(INT_TYPE min, INT_TYPE max) {
    if (min == 0 && max == 0) return leaf(T_ZERO, TYPE_FLAGS_NONE);
    return intern_type_node(T_INT, {.number = min}, {.number = max}, TYPE_FLAGS_NONE);
}

// A kind whose node the type stack decides (program or type, and and or):
// the operands (new references, car first) are pushed and joined there.
vesk_type *joined_on_stack(type_kind kind, vesk_type *car, vesk_type *cdr) {
    push_existing_type(car);
    drop_type_ref(car);
    if (cdr) {
        push_existing_type(cdr);
        drop_type_ref(cdr);
    }
    push_reverse_type(kind);
    return pop_type_entry();
}

// The arguments from here on, then the many node, as one chain: each
// argument is the car over the chain of those after it.
vesk_type *decode_signature(reader &in) {
    if (in.peek() != CODE_ARGUMENTS_END) {
        vesk_type *argument = decode(in);
        vesk_type *rest = decode_signature(in);
        return intern_type_node(T_FUNCTION, {.type = argument}, {.type = rest}, TYPE_FLAGS_OF_BOTH);
    }
    in.byte();
    vesk_type *further = decode(in);
    vesk_type *result = decode(in);
    return intern_type_node(T_MANY, {.type = further}, {.type = result}, TYPE_FLAGS_OF_BOTH);
}

// One type with a new reference. Nodes are made in the order in which
// building the type on the type stack makes them, so that their creation
// serials are the same.
vesk_type *decode(reader &in) {
    unsigned char code = in.byte();
    switch (code) {
    case CODE_FULL_INT:
        return int_range(MIN_INT_TYPE, MAX_INT_TYPE);
    case CODE_RANGED_STRING:
        return intern_type_node(T_STRING, {.type = decode(in)}, {}, TYPE_FLAGS_OF_CAR);
    case T_ATTRIBUTE: case T_NAME: {
        vesk_string *name = read_name(in);
        vesk_type *t = decode(in);
        return intern_type_node(code, {.name = name}, {.type = t}, TYPE_FLAGS_OF_CDR);
    }
    case T_ASSIGN: {
        unsigned char marker = in.byte();
        if (marker < '0' || marker > '9') Vesk_fatal("low_make_vesk_type(): Bad marker: %d\n", marker);
        vesk_type *t = decode(in);
        return intern_type_node(T_ASSIGN, {.number = marker - '0'}, {.type = t}, TYPE_FLAGS_OF_CDR);
    }
    }
    type_kind kind = kind_of_code(code);
    switch (kind) {
    case T_INT: {
        INT_TYPE min = in.number();
        INT_TYPE max = in.number();
        return int_range(min, max);
    }
    case T_OBJECT: {
        int is = in.byte();
        int32_t id = in.number();
        push_object_type_node(is, id);
        return pop_type_entry();
    }
    case T_FUNCTION:
        return decode_signature(in);
    case T_STRING:
        return intern_type_node(T_STRING, {.type = int_range(MIN_INT_TYPE, MAX_INT_TYPE)}, {},
                                TYPE_FLAGS_OF_CAR);
    case T_FLOAT: case T_ZERO: case T_VOID: case T_UNKNOWN: case T_MIXED:
        return leaf(kind, TYPE_FLAGS_NONE);
    case T_ARRAY: case T_MULTISET: case T_TYPE: case T_NOT:
        return intern_type_node(kind, {.type = decode(in)}, {}, TYPE_FLAGS_OF_CAR);
    case T_PROGRAM:
        return joined_on_stack(kind, decode(in), nullptr);
    case T_MAPPING: case T_MANY: case T_RING: case T_TUPLE: {
        vesk_type *car = decode(in);
        vesk_type *cdr = decode(in);
        return intern_type_node(kind, {.type = car}, {.type = cdr}, TYPE_FLAGS_OF_BOTH);
    }
    case T_AND: case T_OR: {
        vesk_type *car = decode(in);
        vesk_type *cdr = decode(in);
        return joined_on_stack(kind, car, cdr);
    }
    }
    if (is_marker_kind(kind)) return leaf(kind, TYPE_FLAGS_OF_MARKER);
    Vesk_fatal("low_make_vesk_type(): Unknown type code: %d\n", code);
}

void put_number(int32_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) my_putchar((uint32_t(n) >> shift) & 0xff);
}

// The text of an attribute or name node, most significant byte first in the
// name's own width, up to its first zero character.
void put_name(const vesk_string *name) {
    my_putchar(name->size_shift);
    int bytes = 1 << name->size_shift;
    for (ptrdiff_t i = 0; i <= name->len; i++) {
        INT_TYPE c = i < name->len ? index_shared_string(name, i) : 0;
        for (int b = bytes - 1; b >= 0; b--) my_putchar((uint32_t(c) >> (8 * b)) & 0xff);
        if (!c) return;
    }
}

// A node the encoding cannot carry, or null: a kind without a code, or what
// ends a signature in place of its many node.
vesk_type *unsupported_node(vesk_type *t) {
    if (is_marker_kind(t->kind)) return nullptr;
    switch (t->kind) {
    case T_FUNCTION: {
        vesk_type *rest = t->cdr.type;
        return rest->kind == T_FUNCTION || rest->kind == T_MANY ? nullptr : rest;
    }
    case T_INT: case T_FLOAT: case T_ZERO: case T_ARRAY: case T_MAPPING: case T_MULTISET:
    case T_OBJECT: case T_PROGRAM: case T_STRING: case T_TYPE: case T_VOID: case T_MANY:
    case T_ATTRIBUTE: case T_RING: case T_NAME: case T_SCOPE: case T_TUPLE: case T_ASSIGN:
    case T_MIXED: case T_NOT: case T_AND: case T_OR:
        return nullptr;
    }
    return t;
}

[[noreturn]] void raise_unsupported(const vesk_type *t) {
    Vesk_error("low_type_to_string(): Unsupported node: %d\n", t->kind);
}
} // namespace

extern "C" {

void low_make_vesk_type(const char *cursor, const char *limit, const char **end) {
    reader in{reinterpret_cast<const unsigned char *>(cursor),
              reinterpret_cast<const unsigned char *>(limit)};
    vesk_type *t = decode(in);
    push_existing_type(t);
    drop_type_ref(t);
    *end = reinterpret_cast<const char *>(in.at);
}

vesk_type *type_from_compact_string(const char *bytes, size_t length) {
    reader in{reinterpret_cast<const unsigned char *>(bytes),
              reinterpret_cast<const unsigned char *>(bytes + length)};
    vesk_type *t = decode(in);
    bool joins_functions = (t->kind == T_AND || t->kind == T_OR) && t->car.type->kind == T_FUNCTION;
    if ((t->flags & (TYPE_FLAG_MARKERS | TYPE_FLAG_ASSIGNS)) || joins_functions)
        t = intern_type_node(T_SCOPE, {.number = 0}, {.type = t}, TYPE_FLAGS_OF_CDR);
    return t;
}

void low_type_to_string(const vesk_type *t) {
    if (vesk_type *bad = unsupported_node(const_cast<vesk_type *>(t))) raise_unsupported(bad);
    switch (t->kind) {
    case T_INT:
        my_putchar(code_of_kind(T_INT));
        put_number(int32_t(t->car.number));
        put_number(int32_t(t->cdr.number));
        return;
    case T_FLOAT: case T_ZERO:
        my_putchar(code_of_kind(t->kind));
        return;
    case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_TYPE:
        my_putchar(code_of_kind(t->kind));
        low_type_to_string(t->car.type);
        return;
    case T_MAPPING:
        my_putchar(code_of_kind(T_MAPPING));
        low_type_to_string(t->car.type);
        low_type_to_string(t->cdr.type);
        return;
    case T_OBJECT: {
        my_putchar(code_of_kind(T_OBJECT));
        my_putchar(t->car.number & 0xff);
        // Ids above 65535 belong to programs of this process only.
        intptr_t id = t->cdr.number;
        put_number(id > 65535 ? 0 : int32_t(id));
        return;
    }
    case T_FUNCTION: case T_MANY:
        my_putchar(code_of_kind(T_FUNCTION));
        for (; t->kind == T_FUNCTION; t = t->cdr.type) {
            if (vesk_type *bad = unsupported_node(const_cast<vesk_type *>(t))) raise_unsupported(bad);
            low_type_to_string(t->car.type);
        }
        my_putchar(CODE_ARGUMENTS_END);
        low_type_to_string(t->car.type);
        low_type_to_string(t->cdr.type);
        return;
    case T_STRING:
        if (is_full_int(t->car.type)) {
            my_putchar(code_of_kind(T_STRING));
            return;
        }
        my_putchar(CODE_RANGED_STRING);
        low_type_to_string(t->car.type);
        return;
    case T_ATTRIBUTE: case T_NAME:
        my_putchar(t->kind);
        put_name(t->car.name);
        low_type_to_string(t->cdr.type);
        return;
    case T_RING: case T_TUPLE: case T_AND: case T_OR:
        my_putchar(t->kind);
        low_type_to_string(t->car.type);
        low_type_to_string(t->cdr.type);
        return;
    case T_SCOPE: case T_ASSIGN:
        my_putchar(t->kind);
        my_putchar(int(t->car.number + '0'));
        low_type_to_string(t->cdr.type);
        return;
    case T_NOT:
        my_putchar(T_NOT);
        low_type_to_string(t->car.type);
        return;
    }
    // void, markers and mixed.
    my_putchar(t->kind);
}

vesk_string *type_to_string(const vesk_type *t) {
    // Checked first, so that an error leaves no partial string behind.
    if (vesk_type *bad = find_type(const_cast<vesk_type *>(t), unsupported_node)) raise_unsupported(bad);
    dynamic_buffer saved;
    init_buf(&saved);
    low_type_to_string(t);
    return debug_free_buf(&saved);
}
}
