// The instruction table: the run-time opcode table made from the rows, and
// the checksum over the whole instruction set.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "runtime/operators.h"
#include "runtime/arith_instructions.h"
#include "runtime/branch_instructions.h"
#include "runtime/catch_instructions.h"
#include "runtime/index_value.h"
#include "support/interpreter_support.h"
#include "runtime/opcodes.h"
#include "runtime/operator_instructions.h"
#include "runtime/stack_instructions.h"
#include "base/vesk_memory.h"

namespace {
// Holds the run-time opcode table against the rows of instruction_table, and the instruction-set
// checksum against changes in those rows. The suite builds the table once, after the interpreter's
// own set-up, so the tests share one opcode_table and one instruction_checksum. Some tests look up
// entries by code and compare them with the rows or with literals written out here. The checksum
// tests build the table a second time and hash altered copies of the rows, which leaves
// instruction_table itself as it was.
class Opcodes : public InterpreterTest {
protected:
    // This hides the base class's static function of the same name, and GoogleTest calls just the
    // one it finds on the derived fixture, so the base set-up has to be called by hand.
    static void SetUpTestSuite() {
        InterpreterTest::SetUpTestSuite();
        init_opcode_table();
    }
};

// The table starts at FIRST_OPCODE_TABLE_CODE, which maps to index 0. The index is not checked, so
// the code must lie within the table.
const opcode_entry &entry_of(int32_t code) { return opcode_table[code - FIRST_OPCODE_TABLE_CODE]; }

TEST_F(Opcodes, EveryRowFillsItsEntryAndCodesWithoutARowStayZero) {
    std::set<int32_t> codes;
    for (const instruction_info &row : instruction_table) {
        // The second member of insert's result is false for a code already seen; two rows with one
        // code would share a single entry.
        EXPECT_TRUE(codes.insert(row.code).second) << row.code;
        EXPECT_EQ(entry_of(row.code).flags, row.flags) << row.name;
        // Routine codes lie in two separate ranges. A row outside both is a prefix or pseudo code,
        // and its entry must hold a null routine.
        bool routine_code = (row.code >= FIRST_ROUTINE_CODE && row.code <= LAST_ROUTINE_CODE) ||
                            (row.code >= FIRST_LATER_ROUTINE_CODE && row.code <= LAST_LATER_ROUTINE_CODE);
        if (!routine_code) {
            EXPECT_EQ(entry_of(row.code).routine, nullptr) << row.name;
        }
    }
    // The rows: 237 instructions in order, then the pseudo codes and
    // prefixes, then 12 more instructions.
    for (int32_t code = FIRST_ROUTINE_CODE; code <= LAST_ROUTINE_CODE; code++) EXPECT_TRUE(codes.count(code));
    for (int32_t code = FIRST_LATER_ROUTINE_CODE; code <= LAST_LATER_ROUTINE_CODE; code++)
        EXPECT_TRUE(codes.count(code));
    // These codes are gaps between the rows, so a new row that takes one of them has to leave this
    // list.
    for (int32_t code : {257, 513, 516, 517, 520, 525, 534, 536, 538, 539, 540, 541, 545, 546, 551, 554}) {
        EXPECT_FALSE(codes.count(code));
        EXPECT_EQ(entry_of(code).flags, 0u);
        EXPECT_EQ(entry_of(code).routine, nullptr);
        EXPECT_EQ(get_instruction_name(code), nullptr);
    }
}

TEST_F(Opcodes, RowsCarryTheirNamesFlagsAndRoutines) {
    // The expected values are literals rather than reads of instruction_table, so an unintended
    // edit of a row shows up here. The last three rows are not run by a routine and expect null.
    struct {
        int32_t code;
        const char *name;
        uint32_t flags;
        const void *routine;
    } rows[] = {
        {F_UNDEFINED, "push UNDEFINED", 0x100, reinterpret_cast<const void *>(instr_undefined)},
        {F_NUMBER64, "push 64-bit int", 0x111, reinterpret_cast<const void *>(instr_number64)},
        {F_LOCAL_LVALUE, "& local", 0x101, reinterpret_cast<const void *>(instr_local_lvalue)},
        {F_ADD_LOCAL_INT, "local += number local", 0x11, reinterpret_cast<const void *>(instr_add_local_int)},
        {F_FILL_STACK, "fill_stack", 0x111, reinterpret_cast<const void *>(instr_fill_stack)},
        {F_LOR, "||", 0x187, reinterpret_cast<const void *>(instr_lor)},
        {F_APPEND_MAPPING, "append mapping", 0x500, reinterpret_cast<const void *>(instr_append_mapping)},
        {F_ADD, "+", 0x100, reinterpret_cast<const void *>(instr_add)},
        {F_OR, "|", 0x100, reinterpret_cast<const void *>(o_or)},
        {F_INDEX, "index", 0x100, reinterpret_cast<const void *>(o_index)},
        {F_ADD_INT, "add integer", 0x1, reinterpret_cast<const void *>(instr_add_int)},
        {F_SIZEOF_STRING, "sizeof(string)", 0x0, reinterpret_cast<const void *>(instr_sizeof)},
        {F_CATCH, "catch", 0xf07, reinterpret_cast<const void *>(instr_catch)},
        {F_POINTER, "pointer", 0x3, nullptr},
        {F_PREFIX2_24BITX256, "arg+=256*XXX", 0x0, nullptr},
        {F_NOTREACHED, "notreached!", 0x0, nullptr},
    };
    for (auto &row : rows) {
        // The lookup gives null for a code without a row, and a std::string must not be built from
        // null, so each code listed above needs a row.
        EXPECT_EQ(std::string(get_instruction_name(row.code)), row.name);
        EXPECT_EQ(entry_of(row.code).flags, row.flags) << row.name;
        EXPECT_EQ(entry_of(row.code).routine, row.routine) << row.name;
    }
}

TEST_F(Opcodes, ChecksumCoversTheInstructionSetAndRefusesOthers) {
    // Not the hash of the zero entry of code 257 alone, which every
    // instruction set would share.
    uint8_t zeros[8] = {};
    EXPECT_NE(uint32_t(instruction_checksum), hashmem(zeros, sizeof zeros, sizeof zeros));
    // Building the table again must give the same checksum, so the computation may not carry
    // anything over from the earlier run.
    int32_t computed = instruction_checksum;
    init_opcode_table();
    EXPECT_EQ(instruction_checksum, computed);
    EXPECT_EQ(error_of([] { check_instruction_checksum(instruction_checksum); }), "");
    // Flipping the lowest bit gives a value sure to differ, for example 6 becomes 7.
    int32_t other = instruction_checksum ^ 1;
    EXPECT_EQ(error_of([&] { check_instruction_checksum(other); }),
              "Bad instruction checksum: " + std::to_string(other) + " (expected " +
                  std::to_string(instruction_checksum) + ")\n");
}

TEST_F(Opcodes, ChecksumChangesWithTheNameFlagsOrArgumentKindsOfAnyRow) {
    const std::vector<instruction_info> rows(std::begin(instruction_table), std::end(instruction_table));
    uint32_t unchanged = instruction_set_checksum(rows.data(), rows.size());
    // Ties the baseline to the stored checksum; without this the comparisons below could pass for
    // a hash that the table builder does not use.
    EXPECT_EQ(int32_t(unchanged), instruction_checksum);
    // Each change touches one field of one row. The flags are flipped with XOR so they differ
    // whatever they were, while the argument kinds rely on the chosen rows not already holding
    // ARG_CASES in that place.
    struct {
        const char *change;
        std::function<void(instruction_info &)> alter;
    } changes[] = {
        {"name", [](instruction_info &row) { row.name = "renamed"; }},
        {"flags", [](instruction_info &row) { row.flags ^= INSTR_MOVES_STACK; }},
        {"first argument kind", [](instruction_info &row) { row.args[0] = ARG_CASES; }},
        {"second argument kind", [](instruction_info &row) { row.args[1] = ARG_CASES; }},
        {"third argument kind", [](instruction_info &row) { row.args[2] = ARG_CASES; }},
    };
    // The first, middle and last rows, for 10 rows the indices 0, 5 and 9, catch a hash that
    // leaves out either end.
    for (size_t at : {size_t(0), rows.size() / 2, rows.size() - 1}) {
        for (auto &change : changes) {
            SCOPED_TRACE(std::string(change.change) + " of \"" + rows[at].name + "\"");
            // A fresh copy for each change keeps an earlier change from hiding a later one that
            // has no effect.
            std::vector<instruction_info> altered = rows;
            change.alter(altered[at]);
            EXPECT_NE(instruction_set_checksum(altered.data(), altered.size()), unchanged);
        }
    }
}
} // namespace
