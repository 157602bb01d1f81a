// The serialised value format shared by the value encoder and decoder: the
// header, the entry tags, the codings of objects, functions and programs,
// and the bounds the decoder keeps on what it reads.
//
// An entry is a 4-bit tag and a signed number in one to five bytes: a
// negative number n is stored as -n-1 with bit 0x10 set; 0 to 3 fit in one
// byte (bit 0x20 set, the number in bits 6-7); larger numbers, less 4 and
// less 256, 65536 and 16777216 while they reach those, follow in k+1 bytes
// (k in bits 6-7), most significant first, each byte read as v*256 + b + 1,
// 3 added at the end.
#pragma once

#include <cstdint>

namespace serial {

constexpr unsigned char HEADER[4] = {0xb6, 0x6b, 0x65, 0x30};
constexpr int HEADER_SIZE = 4;

enum tag : int {
    TAG_ARRAY = 0,
    TAG_MAPPING = 1,
    TAG_MULTISET = 2,
    TAG_OBJECT = 3,
    TAG_FUNCTION = 4,
    TAG_PROGRAM = 5,
    TAG_STRING = 6,
    TAG_FLOAT = 7,
    TAG_INT = 8,
    TAG_TYPE = 9,
    TAG_DELAYED = 14,
    TAG_AGAIN = 15,
};

constexpr unsigned ENTRY_NEGATIVE = 0x10;
constexpr unsigned ENTRY_SHORT = 0x20;

// The number of the first value of a string; the next ones count up.
constexpr int64_t FIRST_VALUE_NUMBER = -4;

enum object_coding : int {
    OBJECT_BY_NAME = 0,
    OBJECT_BY_STATE = 1,
    OBJECT_BIGNUM = 2,
    OBJECT_AFTER_PROGRAM = 3,
    OBJECT_THROUGH_INHERIT = 4,
};
// Written over the first byte of an OBJECT_AFTER_PROGRAM entry to make it
// OBJECT_BY_STATE once the codec is to supply the state.
constexpr unsigned char OBJECT_BY_STATE_BYTE = 0x63;

enum function_coding : int {
    FUNCTION_BY_NAME = 0,
    FUNCTION_IDENTIFIER = 1,
};

enum program_coding : int {
    PROGRAM_BY_NAME = 0,
    PROGRAM_OLD_STYLE = 1,
    PROGRAM_IN_PARENT = 2,
    PROGRAM_BY_ID = 3,
    PROGRAM_FULL = 4,
    PROGRAM_FORWARD = 5,
};

// A full program: the byte-order marker (the swapped one is accepted), the
// count of area sizes, and the byte-code methods: portable byte code, the
// one encode_value writes; portable byte code where each function with code
// also carries, after its byte-code string number, its records as the
// assembler optimised them, in the byte-code layout (the number of
// triplets, then three numbers each), so that a decode of the compiled
// master need not optimise again; and native code, which is read only to be
// refused.
constexpr int64_t PROGRAM_BYTE_ORDER = 1234;
constexpr int64_t PROGRAM_BYTE_ORDER_SWAPPED = 4321;
constexpr int PROGRAM_AREAS = 10;
constexpr int64_t METHOD_PORTABLE = -1;
constexpr int64_t METHOD_PORTABLE_OPTIMISED = -2;
constexpr int64_t METHOD_NATIVE = 3;

// The kinds of a program's constant and identifier entries.
enum program_entry : int {
    ENTRY_TYPE_CONSTANT = -4,
    ENTRY_EFUN_CONSTANT = -3,
    ENTRY_RAW_REFERENCE = -2,
    ENTRY_END = -1,
    ENTRY_VARIABLE = 0,
    ENTRY_FUNCTION = 1,
    ENTRY_CONSTANT = 2,
    ENTRY_INHERIT = 3,
    ENTRY_ALIAS = 4,
};

// Program ids below this are fixed and sent as numbers.
constexpr int32_t FIXED_PROGRAM_IDS = 65536;

// Floats: the classes a zero mantissa stands for.
constexpr int FLOAT_CLASS_NAN = -3;
constexpr int FLOAT_CLASS_NEGATIVE_INFINITY = -2;
constexpr int FLOAT_CLASS_POSITIVE_INFINITY = -1;

// Type encodings: the argument end of a function type and the code of a
// string with a character range.
constexpr unsigned char TYPE_ARGUMENTS_END = 0x11;
constexpr unsigned char TYPE_RANGED_STRING = 0xef;

// How deep values (and types, counted with them) may nest in decoded input.
constexpr int MAX_NESTING = 2000;

} // namespace serial
