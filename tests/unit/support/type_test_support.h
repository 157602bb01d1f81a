// Shared by the type system's tests: start-up, a small encoder that spells
// compact type strings readably, and conversions of types to text.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "types/compact_type.h"
#include "types/literal_types.h"
#include "strings/stralloc.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"

namespace type_test {

// Lets type tests write compact type strings as nested calls and compare types as text. The
// encoders each return a byte string and are combined by concatenation; make or make_raw decodes
// the result into a type, and print describes it. The fixture starts the type system once per
// process, string table first, and checks around each test that no type nodes are left over.
inline void start_types() {
    static bool started = false;
    if (started) return;
    started = true;
    init_shared_string_table();
    init_literal_types();
}

inline size_t nodes_in_use() {
    size_t num, bytes;
    count_memory_in_vesk_types(&num, &bytes);
    return num;
}

// Every test leaves the type stack empty and frees every node it made.
class TypeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { start_types(); }
    // Nodes made at start-up already exist here, so they count towards the baseline and not as
    // leaks.
    void SetUp() override { nodes_before = nodes_in_use(); }
    void TearDown() override {
        EXPECT_EQ(peek_type_stack(), nullptr);
        EXPECT_EQ(nodes_in_use(), nodes_before);
    }
    size_t nodes_before = 0;
};

// Takes over the caller's reference: t must not be released again after this call.
inline void push_owned_type(vesk_type *t) {
    push_existing_type(t);
    drop_type_ref(t);
}

// Compact encodings.
using bytes = std::string;

inline bytes be32(int32_t n) {
    bytes b;
    // Most significant byte first: 258 gives 00 00 01 02. The unsigned conversion makes the shifts
    // well defined for negatives, so -2 gives ff ff ff fe.
    for (int shift = 24; shift >= 0; shift -= 8) b += char((uint32_t(n) >> shift) & 0xff);
    return b;
}
// Building by count keeps a zero byte, which a C string literal would treat as its end.
inline bytes code(int c) { return bytes(1, char(c)); }

inline const bytes INT = code(0x12), FLOAT = code(0x09), ZERO = code(0x0e), VOID = code(0x10),
                   MIXED = code(0xfb), STRING = code(0x06), UNKNOWN = code(0xf7),
                   OBJECT = code(0x03) + code(0) + be32(0);
inline bytes RANGE(int32_t min, int32_t max) { return code(0x08) + be32(min) + be32(max); }
inline bytes STR(const bytes &range) { return code(0xef) + range; }
inline bytes ARR(const bytes &element) { return code(0x00) + element; }
inline bytes MSET(const bytes &element) { return code(0x02) + element; }
inline bytes MAP(const bytes &index, const bytes &value) { return code(0x01) + index + value; }
inline bytes OBJ(int is, int32_t id) { return code(0x03) + code(is) + be32(id); }
inline bytes PROG(const bytes &object) { return code(0x05) + object; }
inline bytes TYPE(const bytes &t) { return code(0x07) + t; }
inline bytes OR(const bytes &a, const bytes &b) { return code(0xff) + a + b; }
inline bytes OR(std::initializer_list<bytes> alternatives) {
    // The list must hold at least one alternative, since the last one is read unconditionally.
    bytes b, last = *(alternatives.end() - 1);
    // Each alternative but the last gets its own prefix, nesting to the right: three alternatives
    // a, b, c become ff a ff b c. A single one comes back unchanged.
    for (auto it = alternatives.begin(); it + 1 != alternatives.end(); ++it) b += code(0xff) + *it;
    return b + last;
}
inline bytes AND(const bytes &a, const bytes &b) { return code(0xfe) + a + b; }
inline bytes NOT(const bytes &t) { return code(0xfd) + t; }
inline bytes RING(const bytes &a, const bytes &b) { return code(0xf0) + a + b; }
inline bytes TUPLE(const bytes &a, const bytes &b) { return code(0xf4) + a + b; }
// Written as an ASCII digit, so m must be from 0 to 9; MARKER(1) is the byte 31.
inline bytes MARKER(int m) { return code('0' + m); }
inline bytes ASSIGN(int m, const bytes &t) { return code(0xf5) + code('0' + m) + t; }
inline bytes ATTR(const std::string &name, const bytes &t) {
    return code(0xee) + code(0) + name + code(0) + t;
}
inline bytes NAME(const std::string &name, const bytes &t) {
    return code(0xf1) + code(0) + name + code(0) + t;
}
// function(arguments... : further ... : returns); further VOID takes none.
inline bytes FN(std::initializer_list<bytes> arguments, const bytes &further, const bytes &returns) {
    bytes b = code(0x04);
    for (const bytes &a : arguments) b += a;
    return b + code(0x11) + further + returns;
}
inline bytes FN(std::initializer_list<bytes> arguments, const bytes &returns) {
    // With VOID as the further arguments, FN({INT}, STRING) becomes 04 12 11 10 06.
    return FN(arguments, VOID, returns);
}

// The type as type_from_compact_string gives it (new reference).
inline vesk_type *make(const bytes &b) { return type_from_compact_string(b.data(), b.size()); }
// The decoded type without the scope that markers get (new reference).
inline vesk_type *make_raw(const bytes &b) {
    // The mark separates this type from whatever is already on the type stack; pop_unfinished_type
    // then takes off what was decoded above it.
    push_type_mark();
    const char *end;
    low_make_vesk_type(b.data(), b.data() + b.size(), &end);
    return pop_unfinished_type();
}

// Consumes the reference to s, so the bytes are copied out before it is freed.
inline std::string text(vesk_string *s) {
    std::string t(s->str, size_t(s->len));
    free_string(s);
    return t;
}
inline std::string print(const vesk_type *t) { return text(describe_type_string(t)); }
// Prints and releases a type.
inline std::string print_owned(vesk_type *t) {
    std::string s = print(t);
    // The description is made before the reference goes, as the type may not outlive it.
    if (t) drop_type_ref(t);
    return s;
}
// Releases the decoded type itself, so a test can call this freely without upsetting the node
// count.
inline std::string printed(const bytes &b) { return print_owned(make(b)); }

} // namespace type_test
