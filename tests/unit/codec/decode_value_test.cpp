// The value decoder: the bytes it reads, values of every kind through
// encode_value and back, shared and cyclic values, and the errors that
// malformed input gives.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "main/version.h"
#include "runtime/opcodes.h"
#include "runtime/array_stack.h"
#include "support/serial_support.h"
#include "types/type_parser.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/svalue_compare.h"

namespace {

class DecodeValueTest : public SerialTest {};

// The four bytes that open data in the newer format. Written as hex text with a trailing space, so
// that a test can append more bytes before converting the whole.
const std::string header = "b6 6b 65 30 ";

// Encodes the top value, decodes the bytes and checks that the result
// equals the value; pops the value.
void expect_round_trip(const char *what) {
    svalue *v = Vesk_sp() - 1;
    // Encoding takes the top value off the stack, so a copy is encoded and the original stays
    // below for the comparison.
    push_svalue(v);
    std::string data = encode_top();
    // encode_top reports a failure as text that begins with "error", so only the start of the data
    // is examined.
    ASSERT_EQ(data.rfind("error", 0), std::string::npos) << what << ": " << data;
    std::string message;
    // The 0 selects the default codec. With -1, values that need a codec, such as types, are
    // refused.
    ASSERT_TRUE(push_decoded(data, &message, 0)) << what << ": " << message;
    EXPECT_TRUE(is_equal(Vesk_sp() - 2, Vesk_sp() - 1)) << what;
    EXPECT_EQ(Vesk_sp()[-2].type, Vesk_sp()[-1].type) << what;
    pop_n_elems(2);
}

TEST_F(DecodeValueTest, ReadsTheBytesOfArrays) {
    std::string message;
    // a0 opens an array of two elements; 68 and a8 are the integers 1 and 2. The low four bits of
    // such a byte hold the kind and the high bits a small number.
    ASSERT_TRUE(push_decoded(bytes(header + "a0 68 a8"), &message)) << message;
    array *a = Vesk_sp()[-1].u.array;
    ASSERT_EQ(a->size, 2);
    EXPECT_EQ(a->item[0].u.integer, 1);
    EXPECT_EQ(a->item[1].u.integer, 2);
    pop_stack();
    // bf refers back to a value already read. Entries are numbered upwards from -4 in reading
    // order, so the array is -4 and the 1 is -3, the entry that bf names. The second element is
    // thus the same 1 again.
    ASSERT_TRUE(push_decoded(bytes(header + "a0 68 bf"), &message)) << message;
    a = Vesk_sp()[-1].u.array;
    ASSERT_EQ(a->size, 2);
    EXPECT_EQ(a->item[0].u.integer, 1);
    EXPECT_EQ(a->item[1].u.integer, 1);
    pop_stack();
}

TEST_F(DecodeValueTest, NumbersAndStringsRoundTrip) {
    // The values lie on both sides of each change in encoded length. 0 to 3 fit in the first byte,
    // 4 to 259 take one more byte (4 + 255 = 259), 260 to 65795 take two (260 + 65535) and 65796
    // to 16843011 take three. Negative numbers start at -1 instead of 0, so their first change
    // lies between -4 and -5.
    const INT_TYPE ints[] = {0, 1, -1, 3, 4, -4, -5, 259, 260, 65795, 65796, 16843011, 16843012,
                             MAX_INT_TYPE, MIN_INT_TYPE};
    for (INT_TYPE i : ints) {
        push_int(i);
        expect_round_trip(std::to_string(i).c_str());
    }
    // Includes values near the largest and the smallest normal single-precision number, a denormal
    // one and both infinities. Not-a-number is left to the next test, which does not rely on
    // equality.
    const FLOAT_TYPE floats[] = {1.0f, -2.5f, 0.1f, 3.4e38f, -1.2e-38f, 1e-45f, INFINITY, -INFINITY};
    for (FLOAT_TYPE f : floats) {
        push_float(f);
        expect_round_trip(std::to_string(f).c_str());
    }
    const p_wchar1 wide1[] = {0x100, 'x', 0xffff, 0};
    // 0x10ffff does not fit in 16 bits, and the negative character shows that the sign survives as
    // well.
    const p_wchar2 wide2[] = {0x10ffff, -5, 'y', 0};
    push_string(make_shared_string(""));
    expect_round_trip("empty string");
    // The length is passed explicitly because the string contains a zero byte.
    push_string(make_shared_binary_string("a\0\xff", 3));
    expect_round_trip("8-bit string");
    push_string(make_shared_string1(wide1));
    expect_round_trip("16-bit string");
    push_string(make_shared_string2(wide2));
    expect_round_trip("32-bit string");
}

TEST_F(DecodeValueTest, FloatClassesReadBack) {
    std::string message;
    // Zero mantissa: -4 and -3 not-a-number, 0 zero, 1 negative zero.
    struct {
        const char *hex;
        FLOAT_TYPE expected;
    } cases[] = {{"27 f7", NAN}, {"27 b7", NAN}, {"27 77", -INFINITY}, {"27 37", INFINITY},
                 {"27 27", 0.0f}, {"27 67", -0.0f}};
    for (const auto &c : cases) {
        ASSERT_TRUE(push_decoded(bytes(header + c.hex), &message)) << c.hex << message;
        FLOAT_TYPE f = Vesk_sp()[-1].u.float_number;
        // Not-a-number differs from itself, so it needs a check of its own.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(f)) << c.hex;
        else
            EXPECT_EQ(f, c.expected) << c.hex;
        // Zero and negative zero compare equal, and only the sign bit tells them apart.
        EXPECT_EQ(std::signbit(f), std::signbit(c.expected)) << c.hex;
        pop_stack();
    }
}

TEST_F(DecodeValueTest, ContainersAndTypesRoundTrip) {
    push_int(1);
    push_string(make_shared_string("two"));
    push_float(3.0f);
    push_int(1);
    push_array(aggregate_array(0));
    // Collects the five values pushed above, the empty array included. The integer 1 occurs twice,
    // so the array also holds a repeated value.
    push_array(aggregate_array(5));
    expect_round_trip("array");

    // Starts with room for 4 entries and receives 20, so the mapping has to grow on the way.
    mapping *m = allocate_mapping(4);
    for (INT_TYPE i = 0; i < 20; i++) {
        svalue k = {T_INT, 0, {.integer = i * 7}};
        svalue v = {T_STRING, 0, {.string = make_shared_string(std::to_string(i).c_str())}};
        mapping_insert(m, &k, &v);
        // The mapping holds its own reference to the string, so the one from its creation is
        // released here.
        free_string(v.u.string);
    }
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    expect_round_trip("mapping");

    multiset *ms = real_allocate_multiset(0, 0, nullptr);
    // Inserted out of order and with "a" twice. The multiset sorts its elements and keeps one of
    // each, hence "abc" below.
    for (const char *e : {"b", "a", "c", "a"}) {
        svalue v = {T_STRING, 0, {.string = make_shared_string(e)}};
        multiset_insert(ms, &v);
        free_string(v.u.string);
    }
    *Vesk_sp()++ = {T_MULTISET, 0, {.multiset = ms}};
    // Multisets have no deep equality: the elements are compared in order.
    std::string data = encode_top();
    std::string message;
    ASSERT_TRUE(push_decoded(data, &message)) << message;
    multiset *back = Vesk_sp()[-1].u.multiset;
    std::string elements;
    for (int32_t i = multiset_first(back); i >= 0; i = multiset_next(back, i))
        elements += text_of(msnode_element(&multiset_nodes(back->msd)[i]).u.string);
    // Walking from multiset_first holds a reference on the nodes, which is given back here. An
    // empty multiset has none to return.
    if (multiset_sizeof(back)) do_sub_msnode_ref(back);
    EXPECT_EQ(elements, "abc");
    pop_stack();

    const char *types[] = {
        "int", "int(0..10)", "float", "string", "string(65..90)", "array(mapping(string:int))",
        "multiset(float)", "function(int,string:void)", "function(int...:mixed)",
        "int|string", "program", "mixed", "zero", "void", "object",
    };
    for (const char *text : types) {
        *Vesk_sp()++ = {T_TYPE, 0, {.type = parse_type(text)}};
        expect_round_trip(text);
    }
}

TEST_F(DecodeValueTest, BigIntegersRoundTrip) {
    for (const char *digits : {"123456789012345678901234567890", "-98765432109876543210987654321"}) {
        push_value(std::string("b:") + digits);
        std::string data = encode_top();
        ASSERT_EQ(data.rfind("error", 0), std::string::npos) << data;
        // TAG_OBJECT coding 2, then the digits in base 36.
        EXPECT_EQ(hex_of(data.substr(4, 1)), "a3");
        std::string message;
        ASSERT_TRUE(push_decoded(data, &message, 0)) << message;
        EXPECT_EQ(pop_described(), std::string("b:") + digits);
    }
}

TEST_F(DecodeValueTest, CyclesAndSharingSurvive) {
    // ({ inner, inner, self }) with inner = ({ 5 }).
    array *inner = allocate_array(1);
    inner->item[0] = {T_INT, 0, {.integer = 5}};
    array *outer = allocate_array(3);
    outer->item[0] = {T_ARRAY, 0, {.array = inner}};
    outer->item[1] = {T_ARRAY, 0, {.array = inner}};
    // inner sits in two slots and needs a reference for each. outer gets a second one in the same
    // way below, for the stack and for its own last slot.
    inner->refs++;
    outer->item[2] = {T_ARRAY, 0, {.array = outer}};
    outer->refs++;
    outer->type_field = BIT_ARRAY;
    push_array(outer);
    std::string data = encode_top();
    // Encoding used up the stack's reference, so the one counted for the self slot remains.
    // Overwriting the slot breaks the cycle without lowering the count, and free_array then drops
    // that last reference.
    outer->item[2] = {T_INT, 0, {.integer = 0}};
    outer->type_field = BIT_ARRAY | BIT_INT;
    free_array(outer);

    std::string message;
    ASSERT_TRUE(push_decoded(data, &message)) << message;
    array *a = Vesk_sp()[-1].u.array;
    ASSERT_EQ(a->size, 3);
    ASSERT_EQ(a->item[0].type, T_ARRAY);
    // Comparing pointers, not contents: both slots must hold one array, not two equal copies.
    EXPECT_EQ(a->item[0].u.array, a->item[1].u.array);
    EXPECT_EQ(a->item[2].u.array, a);
    a->item[2] = {T_INT, 0, {.integer = 0}};
    a->type_field = BIT_ARRAY | BIT_INT;
    // The self slot was overwritten without being freed, so its reference is taken off by hand and
    // the pop can release the array.
    a->refs--;
    pop_stack();

    // A mapping whose value is the mapping itself.
    mapping *m = allocate_mapping(1);
    svalue key = {T_STRING, 0, {.string = make_shared_string("self")}};
    svalue self = {T_MAPPING, 0, {.mapping = m}};
    mapping_insert(m, &key, &self);
    *Vesk_sp()++ = self;
    data = encode_top();
    // 61 opens a mapping of one entry. 06 00 is a string of 0 + 4 = 4 characters, the key "self",
    // and ff refers back to entry -4, the mapping itself.
    EXPECT_EQ(hex_of(data), header + "61 06 00 73 65 6c 66 ff");
    // The cycle is broken under a reference of our own.
    m->refs++;
    map_delete(m, &key);
    free_mapping(m);
    ASSERT_TRUE(push_decoded(data, &message)) << message;
    mapping *back = Vesk_sp()[-1].u.mapping;
    svalue *inside = low_mapping_lookup(back, &key);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(inside->u.mapping, back);
    // Removes the entry that points at the mapping, since the pop alone could not free a mapping
    // that refers to itself.
    map_delete(back, &key);
    pop_stack();
    free_string(key.u.string);
}

// A program entry up to its byte-code method: byte order, flags, the
// version triplet given, parent 0, ten sizes 0.
std::string program_start(const std::string &version) {
    // 05 00 is a program of encoding type 4. 02 49 is the byte order: the second byte gives 0x49 +
    // 4 = 77, and 77 * 16 plus the low four bits, 2, makes 1234. Callers append the byte-code
    // method and whatever should follow it.
    return header + "05 00 02 49 20 " + version + " 28 20 20 20 20 20 20 20 20 20 20 ";
}

std::string version_bytes() {
    push_version_triplet();
    // The opening bytes are cut off because the triplet goes into the middle of a program entry.
    return hex_of(encode_top().substr(4));
}

TEST_F(DecodeValueTest, ProgramsWithMachineCodeOrAnotherVersionAreRefused) {
    // 23 is byte-code method 3, and the 20 after it is a checksum of 0.
    EXPECT_EQ(decode_error_of(bytes(program_start(version_bytes()) + "23 20"), 0),
              "Decode error: Bad instruction checksum: 0 (expected " + std::to_string(instruction_checksum) +
                  ")\n");
    // The checksum of this very build is refused all the same: a plain
    // number is the entry of its upper bits, tagged with its low four.
    push_int(instruction_checksum >> 4);
    // Worked with 1234: the upper part is 77, encoded as 08 49. Replacing the low four bits of the
    // first byte by 2 gives 02 49, the form used for the byte order above.
    std::string own = encode_top().substr(4);
    own[0] = char((own[0] & 0xf0) | (instruction_checksum & 15));
    EXPECT_EQ(decode_error_of(bytes(program_start(version_bytes()) + "23 " + hex_of(own)), 0),
              "Decode error: Bad instruction checksum: " + std::to_string(instruction_checksum) + " (expected " +
                  std::to_string(instruction_checksum) + ")\n");
    // e6 61 62 63 is the string "abc" in place of the version triplet. The version is rejected
    // before the method byte that follows matters.
    EXPECT_EQ(decode_error_of(bytes(program_start("e6 61 62 63") + "2f"), 0),
              "Decode error: Cannot decode programs encoded with other vesk version \"abc\".\n");
    EXPECT_EQ(decode_error_of(bytes(program_start(version_bytes()) + "21"), 0),
              "Decode error: Unsupported byte-code method: 1\n");
    // 0x48 is one less than the native byte, so the number is 76 * 16 + 2 = 1218. The data ends
    // right there, which shows that the byte order is checked before anything later is read.
    EXPECT_EQ(decode_error_of(bytes(header + "05 00 02 48"), 0),
              "Decode error: Unsupported byte-order. Native:1234 Encoded:1218\n");
}

TEST_F(DecodeValueTest, MalformedInputGivesErrors) {
    struct {
        // Many rows promise more than they deliver. 00 ff claims 255 + 4 = 259 array elements and
        // a1 a mapping of two entries, and the data then ends too early. 30 is an array of size
        // -1. In e5 48 fe fb the number takes two bytes: 0xfefb is 65275, and adding 260 gives the
        // id 65535.
        const char *hex;
        // With -1 anything that needs a codec is refused at once, while 0 lets the decoder go on
        // to the default one. The last two rows decode the same bytes both ways and get different
        // errors.
        int codec;
        // The full text is compared, so a row also fixes which check reports first when several
        // things are wrong with the input.
        const char *message;
    } cases[] = {
        {"b6 6b 65 30", -1, "Decode error: Invalid integer.\n"},
        {"b6 6b 65 30 08", -1, "Not enough data in string.\n"},
        {"b6 6b 65 30 c8 00", -1, "Not enough data in string.\n"},
        {"b6 6b 65 30 30", -1, "Decode error: Failed to decode array (array size is negative).\n"},
        {"b6 6b 65 30 00 ff", -1, "Decode error: Failed to decode array (not enough data).\n"},
        {"b6 6b 65 30 a1 68", -1, "Decode error: Failed to decode mapping (not enough data).\n"},
        {"b6 6b 65 30 31", -1, "Decode error: Failed to decode mapping (mapping size is negative).\n"},
        {"b6 6b 65 30 32", -1, "Decode error: Failed to decode multiset (multiset size is negative).\n"},
        {"b6 6b 65 30 a2 28", -1, "Decode error: Failed to decode multiset (not enough data).\n"},
        {"b6 6b 65 30 2a", -1, "Decode error: Failed to restore string (illegal type 10).\n"},
        {"b6 6b 65 30 2d", -1, "Decode error: Failed to restore string (illegal type 13).\n"},
        {"b6 6b 65 30 2f", -1, "Decode error: Failed to decode TAG_AGAIN entry <0>.\n"},
        {"b6 6b 65 30 2e", -1, "Decode error: Failed to find previous record of delay encoded entry <0>.\n"},
        {"b6 6b 65 30 60 fe", -1,
         "Decode error: Didn't get program embryo for delay encoded program <-4>: ({ /* 1 element */\n"
         "    0\n})\n"},
        {"b6 6b 65 30 36 63", -1, "Decode error: Illegal size shift 3.\n"},
        {"b6 6b 65 30 e6 61", -1, "Decode error: Too large size 3 (max is 1).\n"},
        {"b6 6b 65 30 36 61 00", -1, "Decode error: Too large size 2 (max is 1).\n"},
        {"b6 6b 65 30 36 71", -1, "Decode error: Illegal negative size -4.\n"},
        {"b6 6b 65 30 29", -1, "Attempt to decode value requiring codec.\n"},
        {"b6 6b 65 30 23 28", -1, "Attempt to decode value requiring codec.\n"},
        {"b6 6b 65 30 24 28", -1, "Attempt to decode value requiring codec.\n"},
        {"b6 6b 65 30 25", -1, "Attempt to decode value requiring codec.\n"},
        {"b6 6b 65 30 65", 0,
         "Decode error: Failed to decode program. Old-style program encoding is not supported, anymore.\n"},
        {"b6 6b 65 30 05 02", 0, "Decode error: Cannot decode program encoding type 6\n"},
        {"b6 6b 65 30 e5 28", 0, "Decode error: Failed to decode program by ID. Expected integer, got: 0\n"},
        {"b6 6b 65 30 e5 48 fe fb", 0, "Decode error: Failed to get program from ID 65535.\n"},
        {"b6 6b 65 30 a3 e6 31 2d 32", 0, "Decode error: Failed to decode bignum. Got: \"1-2\"\n"},
        {"b6 6b 65 30 03 01 28", 0, "Decode error: Object coding not compatible: 5\n"},
        {"b6 6b 65 30 03 00 20 28", 0, "Decode error: Expected plain object. Got: 0\n"},
        {"b6 6b 65 30 a4 28", 0, "Decode error: Function coding not compatible: 2\n"},
        // Types.
        {"b6 6b 65 30 29 08 00 00 00 05 00 00 00 01", 0, "Decode error: Error in int type (min (5) > max (1)).\n"},
        {"b6 6b 65 30 29 08 00 00", 0, "Decode error: Not enough data.\n"},
        {"b6 6b 65 30 29 13", 0, "Decode error: Error in type string (19).\n"},
        {"b6 6b 65 30 29 11", 0, "Decode error: Error in type string (17).\n"},
        {"b6 6b 65 30 29 f5 41 09", 0, "Decode error: Bad marker in type string (65).\n"},
        {"b6 6b 65 30 29 f1 28 09", 0, "Decode error: Type name is not a string: 0\n"},
        {"b6 6b 65 30 29 ee 28 09", 0, "Decode error: Type attribute is not a string: 0\n"},
        {"b6 6b 65 30 29 03 00 e6 61 62 63", 0,
         "Decode error: Failed to decode type (object(string), expected object(zero|program)).\n"},
        {"b6 6b 65 30 29 04 09 09", 0, "Not enough data in string.\n"},
        {"b6 6b 65 30 29 ef 09", 0, "Decode error: Error in type string (239).\n"},
        {"b6 6b 65 30 29 00", 0, "Not enough data in string.\n"},
        // The older format.
        {"08", -1, "Decode error: Not enough place for char.\n"},
        {"10", -1, "Decode error: Invalid integer.\n"},
        {"05", -1, "Decode error: Invalid integer.\n"},
        {"80 09 05", -1, "Decode error: length of array is negative.\n"},
        {"86 84 61", -1, "Decode error: string too short\n"},
        {"89 80", -1, "Decode error: TAG_TYPE not supported yet.\n"},
        {"8a 81", -1, "Decode error: Unknown type tag 10:1\n"},
        {"83 81 61", -1, "Attempt to decode value requiring codec.\n"},
        {"83 81 61", 0, "Cannot call undefined function \"objectof\" in master.\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(decode_error_of(bytes(c.hex), c.codec), c.message) << c.hex;
}

// Before a master exists the codec has no methods: names are found among
// the built-in constants, so that programs calling built-in functions can be
// rebuilt at start-up.
TEST_F(DecodeValueTest, NamesResolveAmongBuiltInConstantsWithoutAMaster) {
    std::string message;
    // TAG_PROGRAM 0 with the name "__null_program".
    ASSERT_TRUE(push_decoded(bytes("b6 6b 65 30 25 06 0a") + "__null_program", &message, 0)) << message;
    // 06 0a announces 10 + 4 = 14 characters, the length of the name that follows.
    ASSERT_EQ(Vesk_sp()[-1].type, T_PROGRAM);
    EXPECT_EQ(Vesk_sp()[-1].u.program, null_program);
    pop_stack();
    // TAG_OBJECT 0 with a name that is no constant, and with the integer 0.
    for (const std::string &name : {bytes("e6") + "abc", bytes("28")}) {
        ASSERT_TRUE(push_decoded(bytes("b6 6b 65 30 23") + name, &message, 0)) << message;
        // An object that cannot be found decodes to the integer 0 and is not an error.
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, 0);
        pop_stack();
    }
}

// Without the four opening bytes the data is read in the older format. 80 84 begins an array of
// four elements there, and 86 82 61 62 is the two-character string "ab".
TEST_F(DecodeValueTest, OldFormatValues) {
    std::string message;
    // ({ 1, "ab", -300, ([ 2: 3 ]) })
    ASSERT_TRUE(push_decoded(bytes("80 84 88 81 86 82 61 62 88 0a 01 2c 81 81 88 82 88 83"), &message)) << message;
    array *a = Vesk_sp()[-1].u.array;
    ASSERT_EQ(a->size, 4);
    EXPECT_EQ(a->item[0].u.integer, 1);
    EXPECT_EQ(text_of(a->item[1].u.string), "ab");
    EXPECT_EQ(a->item[2].u.integer, -300);
    ASSERT_EQ(a->item[3].type, T_MAPPING);
    svalue two = {T_INT, 0, {.integer = 2}};
    EXPECT_EQ(low_mapping_lookup(a->item[3].u.mapping, &two)->u.integer, 3);
    pop_stack();
}

// Decoding descends one level for each nested value, so input that is cheap to write could use up
// the C stack. Both the value reader and the type reader must stop with an error instead.
TEST_F(DecodeValueTest, DeepNestingIsRefused) {
    std::string data = bytes("b6 6b 65 30");
    // The integer 0 appended next is the innermost element, so the data is complete and well
    // formed. Depth is the only reason to refuse it.
    data.append(100000, char(0x60)); // arrays of one element, each inside the last
    data.push_back(char(0x28));
    EXPECT_EQ(decode_error_of(data), "Decode error: Values nest too deeply.\n");
    std::string type = bytes("b6 6b 65 30 29");
    type.append(100000, char(0x00)); // array(array(...
    type.push_back(char(0x09));
    EXPECT_EQ(decode_error_of(type, 0), "Decode error: Values nest too deeply.\n");
}

// In each round two array types are opened before the bad byte 13 ends the decoding. Anything left
// behind by a failure would add up over the 7000 rounds.
TEST_F(DecodeValueTest, MalformedTypesLeaveTheTypeStackAsItWas) {
    // More failures than the type stack has marks.
    for (int i = 0; i < 7000; i++)
        ASSERT_EQ(decode_error_of(bytes("b6 6b 65 30 29 00 00 13"), 0), "Decode error: Error in type string (19).\n");
    // Null means that the type stack is empty again.
    EXPECT_EQ(peek_type_stack(), nullptr);
}

TEST_F(DecodeValueTest, ArgumentsAreChecked) {
    std::string message = error_of([] {
        // "x" never gets to be decoded: the second argument is checked first, and 5 lies outside
        // the integers allowed there, -1 and 0.
        push_string(make_shared_string("x"));
        push_int(5);
        f_decode_value(2);
    });
    EXPECT_EQ(message, "Bad argument 2 to decode_value(). Expected int(-1..0) | object.\n");
}

} // namespace
