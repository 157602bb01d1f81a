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
#include "base/vesk_memory.h"
#include "program/magic_index.h"

opcode_entry opcode_table[OPCODE_TABLE_SIZE];
int32_t instruction_checksum;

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

uint32_t hash_bytes(uint32_t key, const void *data, size_t n) { return low_hashmem(data, n, n, key); }

uint32_t hash_word(uint32_t key, uint32_t word) { return hash_bytes(key, &word, sizeof word); }
} // namespace

extern "C" {

// Every row's code, name (with its terminator, so that names cannot run
// together), flags and argument kinds, then the code generator's identity.
uint32_t instruction_set_checksum(const instruction_info *rows, size_t n) {
    uint32_t h = 0;
    for (const instruction_info *row = rows; row < rows + n; row++) {
        h = hash_word(h, uint32_t(row->code));
        h = hash_bytes(h, row->name, strlen(row->name) + 1);
        h = hash_word(h, row->flags);
        h = hash_bytes(h, row->args, sizeof row->args);
    }
    h = hash_bytes(h, code_generator_method, strlen(code_generator_method) + 1);
    for (uint32_t word : code_generator_layout()) h = hash_word(h, word);
    return h;
}

void init_opcode_table(void) {
    memset(opcode_table, 0, sizeof opcode_table);
    for (size_t i = 0; i < NUM_INSTRUCTION_ROWS; i++) {
        const instruction_info &row = instruction_table[i];
        opcode_entry &entry = opcode_table[row.code - FIRST_OPCODE_TABLE_CODE];
        entry.flags = row.flags;
        entry.routine = routine_rows[i].routine;
    }
    instruction_checksum = int32_t(instruction_set_checksum(instruction_table, NUM_INSTRUCTION_ROWS));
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
