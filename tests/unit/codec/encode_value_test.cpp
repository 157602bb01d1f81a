// The value encoder: the bytes of entries, numbers and shared values, the
// canonic form, and what it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <string>
#include <vector>

#include "support/serial_support.h"
#include "types/type_parser.h"
#include "runtime/array_stack.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {

// Pushes values on the interpreter stack, encodes the top one with encode_top and compares the
// bytes, as hex text, or the returned error text with what is expected. The integer rows fix a
// compact number form that floats, array and mapping sizes and back references reuse with another
// low digit in the first byte. Passing true asks for the canonic form, which must not depend on
// insertion order and refuses some values. Several tests build svalues by hand and so keep
// reference counts and type fields right themselves.
class EncodeValueTest : public SerialTest {};

// The trailing space lets an expected entry be appended directly and still match the spacing of
// hex_of.
const std::string header = "b6 6b 65 30 ";

TEST_F(EncodeValueTest, IntegersTakeOneToFiveBytes) {
    // A longer form starts where the shorter one ends: 3 fits the first byte, 259 is 4 + ff, and
    // 260 opens the two-byte form at 00 00. A negative n is coded as -1 - n with hex 10 added to
    // the first byte, so -5 gives 18 00 where 4 gives 08 00.
    struct {
        INT_TYPE value;
        const char *hex;
    } cases[] = {
        {0, "28"}, {1, "68"}, {3, "e8"}, {4, "08 00"}, {259, "08 ff"}, {260, "48 00 00"},
        {65796, "88 00 00 00"}, {16843012, "c8 00 00 00 00"}, {-1, "38"}, {-4, "f8"}, {-5, "18 00"},
        {2147483647, "c8 7e fe fe fb"}, {-2147483647 - 1, "d8 7e fe fe fb"},
    };
    for (const auto &c : cases) {
        push_int(c.value);
        EXPECT_EQ(hex_of(encode_top()), header + c.hex) << c.value;
    }
}

TEST_F(EncodeValueTest, StringsFloatsAndSharedValues) {
    push_string(make_shared_string("abc"));
    EXPECT_EQ(hex_of(encode_top()), header + "e6 61 62 63");
    // 1.0f goes out as 2^29 and the exponent -29: in hex 1efefefc + 01010104 = 20000000, and 17 18
    // is -1 - (4 + 24) = -29.
    push_float(1.0f);
    EXPECT_EQ(hex_of(encode_top()), header + "c7 1e fe fe fc 17 18");
    // Wide characters take two bytes, high byte first: 0x100 becomes 01 00 and 0x41 becomes 00 41.
    // The closing 0 is not encoded.
    const p_wchar1 wide[] = {0x100, 0x41, 0};
    push_string(make_shared_string1(wide));
    EXPECT_EQ(hex_of(encode_top()), header + "36 a1 01 00 00 41");
    push_int(1);
    push_int(2);
    push_array(aggregate_array(2));
    EXPECT_EQ(hex_of(encode_top()), header + "a0 68 a8");
    // The second 1 refers back to the first, value number -3.
    push_int(1);
    push_int(1);
    push_array(aggregate_array(2));
    EXPECT_EQ(hex_of(encode_top()), header + "a0 68 bf");
}

TEST_F(EncodeValueTest, FloatClassesAndZero) {
    struct {
        FLOAT_TYPE value;
        const char *hex;
    } cases[] = {
        {0.0f, "27 27"}, {-0.0f, "27 27"}, {NAN, "27 b7"}, {-INFINITY, "27 77"}, {INFINITY, "27 37"},
    };
    // After a first entry of 0 the second tells the class: 27, 37, 77 and b7 stand for 0, -1, -2
    // and -3. The sign of -0.0f is lost.
    for (const auto &c : cases) {
        push_float(c.value);
        EXPECT_EQ(hex_of(encode_top()), header + c.hex) << c.value;
    }
}

TEST_F(EncodeValueTest, ArrayContainingItselfRefersBackToItself) {
    array *a = allocate_array(1);
    a->item[0] = {T_ARRAY, 0, {.array = a}};
    // One reference belongs to the array's own item, the other goes to the stack with push_array.
    a->refs++;
    a->type_field = BIT_ARRAY;
    push_array(a);
    // ff codes -4, the number of the array itself. It is numbered before its items; otherwise the
    // item would have nothing to refer to.
    EXPECT_EQ(hex_of(encode_top()), header + "60 ff");
    EXPECT_EQ(a->refs, 1);
    // Break the cycle so that the array can go.
    a->item[0] = {T_INT, 0, {.integer = 0}};
    a->type_field = BIT_INT;
    // Releases the reference the item held, which was overwritten above without being freed.
    free_array(a);
}

// A mapping of the pairs, inserted in the order given.
void push_mapping_of(const std::vector<std::pair<std::string, INT_TYPE>> &pairs) {
    mapping *m = allocate_mapping(4);
    for (const auto &[key, value] : pairs) {
        svalue k = {T_STRING, 0, {.string = make_shared_string(key.c_str())}};
        svalue v = {T_INT, 0, {.integer = value}};
        mapping_insert(m, &k, &v);
        free_string(k.u.string);
    }
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
}

TEST_F(EncodeValueTest, CanonicFormOfEqualMappingsIsEqual) {
    std::vector<std::pair<std::string, INT_TYPE>> pairs = {
        {"one", 1}, {"two", 2}, {"three", 3}, {"four", 4}, {"five", 5}, {"six", 6}};
    push_mapping_of(pairs);
    std::string forward = encode_top(true);
    std::reverse(pairs.begin(), pairs.end());
    push_mapping_of(pairs);
    std::string backward = encode_top(true);
    // Four header bytes and the size entry: 01 02 is 4 + 2 = 6 pairs. The order of the pairs is
    // left to the next check.
    EXPECT_EQ(hex_of(forward.substr(0, 6)), header + "01 02");
    EXPECT_EQ(hex_of(forward), hex_of(backward));
}

TEST_F(EncodeValueTest, CanonicFormRefuses) {
    mapping *m = allocate_mapping(1);
    svalue key = {T_ARRAY, 0, {.array = allocate_array(0)}};
    svalue one = {T_INT, 0, {.integer = 1}};
    mapping_insert(m, &key, &one);
    free_array(key.u.array);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    EXPECT_EQ(encode_top(true), "error: Canonical encoding requires basic types in indices.\n");

    *Vesk_sp()++ = {T_TYPE, 0, {.type = parse_type("int")}};
    EXPECT_EQ(encode_top(true), "error: Canonical encoding of the type type not supported.\n");
}

TEST_F(EncodeValueTest, ObjectsAndProgramsNeedTheCodec) {
    // Without a master the codec is a __null_program clone, which has no
    // nameof.
    object *o = fast_clone_object(null_program);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    EXPECT_EQ(encode_top(), "error: Cannot call undefined function \"nameof\" in the codec.\n");
    o = fast_clone_object(null_program);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    // The same kind of object gives another message here, so the canonic refusal comes before the
    // codec is asked for nameof.
    EXPECT_EQ(encode_top(true), "error: Canonical encoding of objects not supported.\n");
}

TEST_F(EncodeValueTest, DestructedObjectsEncodeAsZero) {
    object *o = fast_clone_object(null_program);
    // Two references are needed, one for each of the two pushes of o below.
    o->refs++;
    destruct_object(o, DESTRUCT_EXPLICIT);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    // In an array too, where it is the integer 0 that the next 0 refers
    // back to.
    EXPECT_EQ(hex_of(encode_top()), header + "28");
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    push_int(0);
    push_array(aggregate_array(2));
    EXPECT_EQ(hex_of(encode_top()), header + "a0 28 bf");
}

} // namespace
