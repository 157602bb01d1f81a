#include "runtime/opcodes.h"

#include <array>
#include <cstring>

#include "runtime/operators.h"
#include "library/sscanf.h"
#include "runtime/arith_instructions.h"
#include "runtime/branch_instructions.h"
#include "runtime/call_instructions.h"
#include "runtime/cast.h"
#include "runtime/catch_instructions.h"
#include "runtime/error.h"
#include "runtime/external_instructions.h"
#include "runtime/global_instructions.h"
#include "runtime/index_instructions.h"
#include "runtime/index_value.h"
#include "runtime/operator_instructions.h"
#include "runtime/stack_instructions.h"
#include "program/magic_index.h"

opcode_entry opcode_table[OPCODE_TABLE_SIZE];

namespace {
// A routine's address, or null for a row without one.
template <class F> const void *routine_address(F *routine) { return reinterpret_cast<const void *>(routine); }
const void *routine_address(std::nullptr_t) { return nullptr; }

struct routine_row {
    int32_t code;
    const void *routine;
};

const routine_row routine_rows[] = {
#define VESK_INSTRUCTION_ROUTINE(code, id, name, flags, a1, a2, a3, routine) \
    {code, routine_address(routine)},
    VESK_INSTRUCTION_ROWS(VESK_INSTRUCTION_ROUTINE)
#undef VESK_INSTRUCTION_ROUTINE
};
static_assert(sizeof routine_rows / sizeof routine_rows[0] == NUM_INSTRUCTION_ROWS);

// The index in instruction_table of each code's row (-1 for a code without
// one), made by the compiler.
constexpr auto row_of_code = [] {
    std::array<int16_t, OPCODE_TABLE_SIZE> rows{};
    rows.fill(-1);
    for (size_t i = 0; i < NUM_INSTRUCTION_ROWS; i++)
        rows[size_t(instruction_table[i].code - FIRST_OPCODE_TABLE_CODE)] = int16_t(i);
    return rows;
}();

// 64-bit FNV-1a, folded to 32 bits: simple enough for the compiler to
// work out the build's checksum, so that start-up does not hash the rows.
struct checksum_hash {
    uint64_t h = 0xcbf29ce484222325u;

    constexpr void byte(uint8_t b) { h = (h ^ b) * 0x100000001b3u; }
    constexpr void word(uint32_t w) {
        for (int shift = 0; shift < 32; shift += 8) byte(uint8_t(w >> shift));
    }
    // The text with its terminator, so that texts cannot run together.
    constexpr void text(const char *s) {
        do byte(uint8_t(*s));
        while (*s++);
    }
    constexpr uint32_t value() const { return uint32_t(h ^ (h >> 32)); }
};

// Every row's code, name, flags and argument kinds, then the code
// generator's identity.
constexpr uint32_t checksum_of(const instruction_info *rows, size_t n) {
    checksum_hash hash;
    for (const instruction_info *row = rows; row < rows + n; row++) {
        hash.word(uint32_t(row->code));
        hash.text(row->name);
        hash.word(row->flags);
        for (instruction_arg_kind arg : row->args) hash.word(uint32_t(arg));
    }
    hash.text(code_generator_method);
    for (uint32_t word : code_generator_layout()) hash.word(word);
    return hash.value();
}
} // namespace

constinit int32_t instruction_checksum =
    int32_t(checksum_of(instruction_table, NUM_INSTRUCTION_ROWS));

extern "C" {

uint32_t instruction_set_checksum(const instruction_info *rows, size_t n) {
    return checksum_of(rows, n);
}

void init_opcode_table(void) {
    memset(opcode_table, 0, sizeof opcode_table);
    for (size_t i = 0; i < NUM_INSTRUCTION_ROWS; i++) {
        const instruction_info &row = instruction_table[i];
        opcode_entry &entry = opcode_table[row.code - FIRST_OPCODE_TABLE_CODE];
        entry.flags = row.flags;
        entry.routine = routine_rows[i].routine;
    }
}

void check_instruction_checksum(int32_t stored) {
    if (stored != instruction_checksum)
        Vesk_error("Bad instruction checksum: %d (expected %d)\n", int(stored), int(instruction_checksum));
}

const instruction_info *instruction_info_of(int32_t code) {
    uint32_t at = uint32_t(code - FIRST_OPCODE_TABLE_CODE);
    if (at >= OPCODE_TABLE_SIZE || row_of_code[at] < 0) return nullptr;
    return &instruction_table[row_of_code[at]];
}

const char *get_instruction_name(int32_t code) {
    const instruction_info *row = instruction_info_of(code);
    return row ? row->name : nullptr;
}
}
