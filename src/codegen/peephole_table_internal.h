// The peephole rules as data. The rules are written in
// src/codegen/peephole_rules.txt and turned into these arrays at build time
// by tools/peephole_rules/gen_peephole_rules; the matcher (codegen/peephole)
// reads them.
//
// A rule tests the newest records of the instruction buffer, numbered from
// the oldest it tests; a record is given by its position counted back from
// the newest (0 the newest), its "distance". Conditions and replacement
// arguments are small postfix programs over 32-bit signed values.
#pragma once

#include <cstdint>

#include "runtime/opcodes.h"

// Bounds the tool holds every rule to: records inserted, and values a
// program holds at once.
constexpr int PEEPHOLE_MAX_INSERTS = 16;
constexpr int PEEPHOLE_MAX_DEPTH = 16;

// What a tested record may be.
enum peephole_record_kind : uint8_t {
    PEEPHOLE_ONE_OF,  // one of the listed instructions
    PEEPHOLE_ANY,     // anything; a kept one may also be missing
    PEEPHOLE_NONE_OF, // anything but the listed instructions; likewise
};

struct peephole_record {
    peephole_record_kind kind;
    uint8_t kept;           // tested but left in the buffer
    uint16_t first_opcode;  // the listed instructions: peephole_opcodes[first_opcode ...]
    uint16_t opcode_count;
};

// Operations of the postfix programs in peephole_code. A condition program
// is a series of tests, each ended by PEEPHOLE_REQUIRE, then PEEPHOLE_END; an
// argument program leaves its value and ends with PEEPHOLE_END.
enum peephole_op : int32_t {
    PEEPHOLE_END,
    PEEPHOLE_CONST,      // word: the value
    PEEPHOLE_ARG,        // word: distance; the record's arg
    PEEPHOLE_ARG_2,      // word: distance; the record's arg_2
    PEEPHOLE_NEGATE,     // wrapping 32-bit arithmetic
    PEEPHOLE_ADD,
    PEEPHOLE_SUBTRACT,
    PEEPHOLE_EQUAL,      // comparisons give 1 or 0
    PEEPHOLE_NOT_EQUAL,
    PEEPHOLE_LESS,
    PEEPHOLE_LESS_EQUAL,
    PEEPHOLE_GREATER,
    PEEPHOLE_GREATER_EQUAL,
    PEEPHOLE_SUM_FITS,        // the exact sum of the two values fits in 32 bits
    PEEPHOLE_DIFFERENCE_FITS, // likewise the difference
    PEEPHOLE_LOCALS_HOLD_NO_OBJECTS,
    PEEPHOLE_LEXICAL_BITS_CLEAR, // word: bits of the current lexical_scope that must be clear
    PEEPHOLE_CONSTANT_IS_BUILTIN, // word: index in peephole_builtin_names; tests the value
    PEEPHOLE_REQUIRE,         // the rule fails unless the value is nonzero
};

// One replacement record, in program order.
struct peephole_insert {
    int32_t opcode;
    int32_t arity;   // the arguments it is given: 0, 1 or 2
    int32_t arg;     // offsets of the argument programs in peephole_code, or -1
    int32_t arg_2;
};

struct peephole_rule {
    int32_t line;            // in the rules file
    int32_t record_count;    // records tested; the kept ones are the oldest
    int32_t kept_count;
    int32_t first_record;    // in peephole_records
    int32_t condition;       // offset in peephole_code, or -1 when none
    int32_t insert_count;
    int32_t first_insert;    // in peephole_inserts
    const char *error;       // a compile error the rule reports, or null
};

// Rules are tried in the order of the rules file: those of the code of the
// second-newest record (peephole_group_rules from peephole_group_start[code
// - FIRST_OPCODE_TABLE_CODE] to the next start), then those that test the
// newest record alone.
extern const int32_t peephole_opcodes[];
extern const peephole_record peephole_records[];
extern const int32_t peephole_code[];
extern const peephole_insert peephole_inserts[];
extern const char *const peephole_builtin_names[];
extern const peephole_rule peephole_rules[];
extern const int32_t peephole_rule_count;
extern const int32_t peephole_single_rules[];
extern const int32_t peephole_single_rule_count;
extern const int32_t peephole_group_start[OPCODE_TABLE_SIZE + 1];
extern const int32_t peephole_group_rules[];
