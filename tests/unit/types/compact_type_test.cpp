/*
 * Exercises the byte encoding of types in both directions: make decodes a string into a node,
 * which is then printed, compared by address, or encoded again with type_to_string. Equal types
 * share one node, so different spellings of a type can be tested with pointer equality. Writing
 * gives a normal form, which need not equal the input. Malformed input and nodes that cannot be
 * written end the process, so those cases run as death tests.
 */
#include <gtest/gtest.h>

#include "types/compact_type.h"
#include "support/type_test_support.h"

using namespace type_test;
using ::testing::ExitedWithCode;

namespace {
class CompactType : public TypeTest {};

// Takes over the reference to t and drops it once the string exists. The string is given up as
// well, since text consumes the reference it receives.
bytes written(vesk_type *t) {
    vesk_string *s = type_to_string(t);
    drop_type_ref(t);
    return text(s);
}
} // namespace

TEST_F(CompactType, DecodesEveryCode) {
    // FN takes the parameters, then the type of further arguments, then the result; with two
    // values the middle one is left out. So FN({INT}, STRING, VOID) prints as function(int, string
    // ... : void), and VOID in the middle means that no further arguments are taken. In the raw
    // sscanf row, 0x04 opens the parameter list and 0x11 ends it, followed by the repeated type
    // and the result.
    struct {
        bytes in;
        const char *printed;
    } rows[] = {
        {RANGE(0, 0), "zero"}, // not int(0..0)
        {RANGE(-5, 7), "int(-5..7)"},
        {INT, "int"},
        {FLOAT, "float"},
        {ZERO, "zero"},
        {VOID, "void"},
        {MIXED, "mixed"},
        {UNKNOWN, "unknown"},
        {STRING, "string"},
        {STR(ZERO), "string(zero)"},
        {STR(OR(RANGE(65, 90), RANGE(97, 122))), "string(65..90 | 97..122)"},
        {ARR(MIXED), "array"},
        {ARR(FLOAT), "array(float)"},
        {MSET(INT), "multiset(int)"},
        {MAP(MIXED, MIXED), "mapping"},
        {MAP(STRING, INT), "mapping(string:int)"},
        {OBJECT, "object"},
        {OBJ(1, 5), "object(is 5)"},
        {OBJ(0, 7), "object(implements 7)"},
        {PROG(OBJ(1, 5)), "program(object(is 5))"},
        {PROG(MIXED), "type(mixed)"}, // a program of no object type is a type type
        {TYPE(INT), "type(int)"},
        {FN({}, VOID, VOID), "function( : void)"},
        {FN({}, MIXED, MIXED), "function(mixed ... : mixed)"},
        {FN({INT, STRING}, VOID, FLOAT), "function(int, string : float)"},
        {FN({INT}, STRING, VOID), "function(int, string ... : void)"},
        {code(0x11) + INT + FLOAT, "function(int ... : float)"}, // a bare many node
        {NOT(INT), "!int"},
        {AND(INT, FLOAT), "int & float"},
        {OR(MIXED, VOID), "void | mixed"},
        {TUPLE(INT, FLOAT), "[int,float]"},
        {RING(INT, FLOAT), "(int)\xb0(float)"},
        {ATTR("x", INT), "__attribute__(\"x\", int)"},
        {NAME("n", INT), "{ n = int }"},
        // The type of sscanf calls.
        {code(0x04) + STRING + ATTR("sscanf_format", STRING) + code(0x11) + ATTR("sscanf_args", MIXED) +
             RANGE(0, INT_MAX),
         "function(string, __attribute__(\"sscanf_format\", string), "
         "__attribute__(\"sscanf_args\", mixed) ... : int(0..2147483647))"},
        // Markers, and joins whose car is a function, come scoped.
        {FN({ASSIGN(0, MIXED)}, MARKER(0)), "scope(0,function((0=mixed) : 0))"},
        {ARR(MARKER(3)), "scope(0,array(3))"},
        {OR(PROG(OBJ(1, 5)), FN({INT}, VOID)), "scope(0,function(int : void) | program(object(is 5)))"},
        {AND(FN({INT}, VOID), INT), "scope(0,function(int : void) & int)"},
        {OR(FN({INT}, VOID), INT), "int | function(int : void)"}, // int comes first: no scope
    };
    for (const auto &r : rows) EXPECT_EQ(printed(r.in), r.printed);
}

TEST_F(CompactType, EqualEncodingsGiveOneNode) {
    // The byte after 0xf1 gives the width and byte order of the name, and a zero character of that
    // same width ends it. "ab" in 16 bits thus takes six bytes. The literals contain zero bytes,
    // so their lengths have to be passed explicitly.
    struct {
        bytes a, b;
    } rows[] = {
        {OR(MIXED, VOID), OR(VOID, MIXED)},
        {OR({INT, STRING, FLOAT}), OR({FLOAT, STRING, INT})},
        {RANGE(INT_MIN, INT_MAX), INT},
        {STR(RANGE(INT_MIN, INT_MAX)), STRING},
        // A 16-bit name, most and least significant byte first; ASCII narrows to 8 bits.
        {code(0xf1) + code(1) + bytes("\0a\0b\0\0", 6) + INT, NAME("ab", INT)},
        {code(0xf1) + code(5) + bytes("a\0b\0\0\0", 6) + INT, NAME("ab", INT)},
        {code(0xf1) + code(4) + bytes("ab\0", 3) + INT, NAME("ab", INT)},
        {code(0xf1) + code(2) + bytes("\0\0\0a\0\0\0\0", 8) + INT, NAME("a", INT)},
    };
    for (const auto &r : rows) {
        // Both nodes are held until they have been compared; if a were dropped first, its address
        // could be used again for b.
        vesk_type *a = make(r.a), *b = make(r.b);
        EXPECT_EQ(a, b) << print(a) << " vs " << print(b);
        drop_type_ref(a);
        drop_type_ref(b);
    }
}

TEST_F(CompactType, WideNamesKeepTheirCharacters) {
    // The four bytes 3a 26 00 00 are read least significant first, giving 0x263a, and four zero
    // bytes end the name. The character fits in 16 bits, so the string is stored with size_shift
    // 1.
    vesk_type *t = make(code(0xee) + code(6) + bytes("\x3a\x26\x00\x00\x00\x00\x00\x00", 8) + INT);
    // Borrowed from the node, so it is not freed here and is valid only while t is held.
    vesk_string *name = t->car.name;
    ASSERT_EQ(name->size_shift, 1);
    ASSERT_EQ(name->len, 1);
    EXPECT_EQ(index_shared_string(name, 0), 0x263a);
    // Written in their own width and read back as the same string.
    vesk_string *s = type_to_string(t);
    // The extra reference is for text to consume, as s is decoded again below. The name is now two
    // bytes per character, most significant first: 26 3a, then 00 00.
    EXPECT_EQ(text(add_ref(s)), code(0xee) + code(1) + bytes("\x26\x3a\0\0", 4) + RANGE(INT_MIN, INT_MAX));
    vesk_type *again = make(bytes(s->str, size_t(s->len)));
    EXPECT_EQ(again, t);
    free_string(s);
    drop_type_ref(again);
    drop_type_ref(t);
}

TEST_F(CompactType, ReportsTheEndOfTheEncoding) {
    // The array code and the short int code take one byte each, so decoding stops at offset 2 and
    // leaves the float unread.
    bytes b = ARR(INT) + FLOAT;
    // The decoder leaves its result on the type stack instead of returning it, so a mark is needed
    // first and the type is popped afterwards.
    push_type_mark();
    const char *end;
    low_make_vesk_type(b.data(), b.data() + b.size(), &end);
    EXPECT_EQ(end, b.data() + 2);
    drop_type_ref(pop_unfinished_type());
}

TEST_F(CompactType, WritesTheEncoding) {
    // Object ids up to 65535 are written as they are, and 65536 becomes 0. Bytes after a complete
    // type are ignored, so FLOAT + ZERO comes back as FLOAT. The last row is one-way: a type with
    // markers is written behind 0xf3 and a digit, a prefix that the decoder rejects as an unknown
    // code.
    struct {
        bytes in, out;
    } rows[] = {
        {INT, RANGE(INT_MIN, INT_MAX)}, // the short code is never written
        {RANGE(3, 9), RANGE(3, 9)},
        {FLOAT + ZERO, FLOAT},
        {ZERO, ZERO},
        {STRING, STRING},
        {STR(RANGE(0, 255)), STR(RANGE(0, 255))},
        {ARR(MSET(PROG(OBJ(1, 3)))), ARR(MSET(PROG(OBJ(1, 3))))},
        {TYPE(MAP(FLOAT, VOID)), TYPE(MAP(FLOAT, VOID))},
        {OBJ(1, 65536), OBJ(1, 0)}, // ids of this process only
        {OBJ(0, 65535), OBJ(0, 65535)},
        {FN({FLOAT, ZERO}, MIXED, VOID), FN({FLOAT, ZERO}, MIXED, VOID)},
        {code(0x11) + FLOAT + VOID, FN({}, FLOAT, VOID)},
        {OR(MIXED, VOID), OR(VOID, MIXED)},
        {AND(FLOAT, ZERO), AND(FLOAT, ZERO)},
        {NOT(ZERO), NOT(ZERO)},
        {RING(FLOAT, VOID), RING(FLOAT, VOID)},
        {TUPLE(FLOAT, VOID), TUPLE(FLOAT, VOID)},
        {ATTR("deprecated", FLOAT), ATTR("deprecated", FLOAT)},
        {NAME("n", ZERO), NAME("n", ZERO)},
        {ARR(ASSIGN(2, MARKER(2))), code(0xf3) + code('0') + ARR(ASSIGN(2, MARKER(2)))},
    };
    for (const auto &r : rows) EXPECT_EQ(written(make(r.in)), r.out) << printed(r.in);
}

namespace {
void decode_bytes(const bytes &b) { drop_type_ref(make(b)); }

void write_unknown_in_array() {
    vesk_type *t = make(ARR(UNKNOWN));
    type_to_string(t);
}

// Built on the type stack because the assign node has to wrap the tail of the signature, not a
// parameter type. The two voids and T_MANY form that tail, marker 1 is put around it, and the
// float parameter and T_FUNCTION come on top.
void write_signature_with_assign_in_chain() {
    push_type_mark();
    push_type(T_VOID);
    push_type(T_VOID);
    push_type(T_MANY);
    push_assign_type_node('1');
    push_type(T_FLOAT);
    push_type(T_FUNCTION);
    type_to_string(pop_unfinished_type());
}
} // namespace

// EXPECT_EXIT runs its statement in a child process, so a fatal error ends only that child and the
// loop goes on. There is no fixture here, hence the direct call to start_types.
TEST(CompactTypeDeathTest, MalformedStringsAreFatal) {
    start_types();
    // A regular expression: the line number is left open so that edits to the decoder do not break
    // the match, and parentheses in the messages are escaped.
    const char *at = "compact_type.cpp:[0-9]+: Fatal error:\n";
    // Replacing byte 1 of the assign encoding swaps its marker digit for 'x', reported as 120. The
    // "abc" name is truncated because appending a literal to a string leaves out its final zero,
    // so the name never ends.
    struct {
        bytes in;
        std::string message;
    } rows[] = {
        {ASSIGN(0, INT).replace(1, 1, "x"), "low_make_vesk_type\\(\\): Bad marker: 120\n"},
        {code(0x0a), "low_make_vesk_type\\(\\): Unknown type code: 10\n"},
        {code(0xf3) + code('0') + INT, "low_make_vesk_type\\(\\): Unknown type code: 243\n"},
        {code(0x13), "low_make_vesk_type\\(\\): Unknown type code: 19\n"},
        {code(0x08) + be32(0), "low_make_vesk_type\\(\\): Truncated type string.\n"},
        {bytes(), "low_make_vesk_type\\(\\): Truncated type string.\n"},
        {code(0x04) + INT + FLOAT, "low_make_vesk_type\\(\\): Truncated type string.\n"},
        {code(0xf1) + code(0) + "abc", "low_make_vesk_type\\(\\): Truncated type string.\n"},
        {code(0xf1) + code(3) + bytes(8, '\0') + INT, "low_make_vesk_type\\(\\): Bad width: 3\n"},
        {code(0xee) + code(8) + bytes(1, '\0') + INT, "low_make_vesk_type\\(\\): Bad width: 8\n"},
    };
    for (const auto &r : rows)
        EXPECT_EXIT(decode_bytes(r.in), ExitedWithCode(250), std::string(at) + r.message);
}

TEST(CompactTypeDeathTest, UnsupportedNodesRaise) {
    start_types();
    // The %d is matched as plain text. With no recovery context set, the raised error ends the
    // process with status 99, unlike the 250 of a fatal decoding error.
    const char *message = "No error recovery context!\nlow_type_to_string\\(\\): Unsupported node: %d\n";
    EXPECT_EXIT(write_unknown_in_array(), ExitedWithCode(99), message);
    EXPECT_EXIT(write_signature_with_assign_in_chain(), ExitedWithCode(99), message);
}
