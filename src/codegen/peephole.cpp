/*
 * Replaces short runs of instruction records by others as the rule tables direct. peephole_pass
 * detaches the buffer's array and feeds its records one by one into a fresh buffer, calling
 * match_peephole_rules after each. That tries the rules grouped under the second-newest opcode,
 * then the single rules, and stops at the first that fires. try_rule compares opcodes, has run
 * evaluate the condition and the new arguments, and hands the result to
 * replace_newest_instructions, which queues it for the next feeds. The rule tables are constant,
 * so the index of single rules is built once and kept.
 */
#include "codegen/peephole.h"

#include "base/fatal.h"
#include "base/heap.h"
#include "compiler/compiler_messages.h"
#include "codegen/instruction_buffer.h"
#include "codegen/peephole_table_internal.h"

const peephole_conditions *peephole_hooks;

namespace {
// Keeps the low 32 bits: 2147483647 + 1 becomes -2147483648, and negating -2147483648 gives the
// same value back.
int32_t wrap(int64_t v) { return int32_t(uint32_t(uint64_t(v))); }

int locals_hold_no_objects_now() {
    return peephole_hooks && peephole_hooks->locals_hold_no_objects && peephole_hooks->locals_hold_no_objects();
}

// With bits 6, a scope value of 1 gives 1 and a scope value of 2 gives 0.
int lexical_bits_clear(int32_t bits) {
    if (!peephole_hooks || !peephole_hooks->lexical_scope) return 0;
    return (peephole_hooks->lexical_scope() & bits) == 0;
}

int constant_is_builtin(int32_t constant, const char *name) {
    if (!peephole_hooks || !peephole_hooks->constant_is_builtin) return 0;
    return peephole_hooks->constant_is_builtin(constant, name);
}

// Runs the program at offset pc: for a condition, 1 when every test holds;
// for an argument, its value.
int32_t run(int32_t pc) {
    // Pushes do not check the depth, so the table must keep to the bound. The 64-bit slots let a
    // sum or a negation be exact before wrap cuts it.
    int64_t stack[PEEPHOLE_MAX_DEPTH];
    int depth = 0;
    for (;;) {
        const int32_t *code = &peephole_code[pc];
        int64_t a = depth >= 2 ? stack[depth - 2] : 0;
        int64_t b = depth >= 1 ? stack[depth - 1] : 0;
        switch (peephole_op(code[0])) {
        // PEEPHOLE_REQUIRE pops each test that holds, so a condition gets here with an empty stack
        // and yields 1, while an argument program has its value on top.
        case PEEPHOLE_END: return depth ? int32_t(stack[depth - 1]) : 1;
        case PEEPHOLE_CONST: stack[depth++] = code[1]; pc += 2; continue;
        // A kept record that is missing reads as -1 here.
        case PEEPHOLE_ARG: stack[depth++] = newest_arg(code[1]); pc += 2; continue;
        case PEEPHOLE_ARG_2: stack[depth++] = newest_arg_2(code[1]); pc += 2; continue;
        case PEEPHOLE_NEGATE: stack[depth - 1] = wrap(-b); pc++; continue;
        case PEEPHOLE_LOCALS_HOLD_NO_OBJECTS: stack[depth++] = locals_hold_no_objects_now(); pc++; continue;
        case PEEPHOLE_LEXICAL_BITS_CLEAR: stack[depth++] = lexical_bits_clear(code[1]); pc += 2; continue;
        case PEEPHOLE_CONSTANT_IS_BUILTIN:
            stack[depth - 1] = constant_is_builtin(int32_t(b), peephole_builtin_names[code[1]]);
            pc += 2;
            continue;
        case PEEPHOLE_REQUIRE:
            // The first test that fails ends the program, so the later ones are not evaluated.
            if (!b) return 0;
            depth--;
            pc++;
            continue;
        default: break;
        }
        // The operations of two values.
        int64_t r = 0;
        // Here a lies below b: CONST 5, CONST 3, SUBTRACT gives 2, which then takes the place of
        // both.
        switch (peephole_op(code[0])) {
        case PEEPHOLE_ADD: r = wrap(a + b); break;
        case PEEPHOLE_SUBTRACT: r = wrap(a - b); break;
        case PEEPHOLE_EQUAL: r = a == b; break;
        case PEEPHOLE_NOT_EQUAL: r = a != b; break;
        case PEEPHOLE_LESS: r = a < b; break;
        case PEEPHOLE_LESS_EQUAL: r = a <= b; break;
        case PEEPHOLE_GREATER: r = a > b; break;
        case PEEPHOLE_GREATER_EQUAL: r = a >= b; break;
        case PEEPHOLE_SUM_FITS: r = !add_overflows(int32_t(a), int32_t(b)); break;
        case PEEPHOLE_DIFFERENCE_FITS: r = !subtract_overflows(int32_t(a), int32_t(b)); break;
        default: Vesk_fatal("Bad peephole operation %d.\n", code[0]);
        }
        stack[depth - 2] = r;
        depth--;
        pc++;
    }
}

// Whether the record admits an instruction of the opcode.
bool admits(const peephole_record &r, int32_t opcode) {
    if (r.kind == PEEPHOLE_ANY) return true;
    bool listed = false;
    for (int i = 0; i < r.opcode_count; i++) listed |= peephole_opcodes[r.first_opcode + i] == opcode;
    // For PEEPHOLE_ONE_OF the opcode must be listed; for PEEPHOLE_NONE_OF the comparison turns
    // round and it must not be.
    return listed == (r.kind == PEEPHOLE_ONE_OF);
}

bool record_matches(const peephole_record &r, int32_t distance) {
    int32_t opcode = newest_opcode(distance);
    // No record lies this far back. Only a kept record may be absent, as one to be removed has to
    // exist, and a list of wanted opcodes cannot be met by nothing.
    if (opcode < 0) return r.kept && r.kind != PEEPHOLE_ONE_OF;
    return admits(r, opcode);
}

// Tests the rule against the newest records; 1 when it fired.
bool try_rule(const peephole_rule &rule) {
    // Only the records to be removed must exist: a rule of 3 records with 1 kept needs 2.
    // record_matches decides about the kept ones.
    if (instruction_count < rule.record_count - rule.kept_count) return false;
    // The newest record first: it tells most rules of a group apart.
    for (int distance = 0; distance < rule.record_count; distance++)
        if (!record_matches(peephole_records[rule.first_record + rule.record_count - 1 - distance], distance))
            return false;
    if (rule.condition >= 0 && !run(rule.condition)) return false;
    instruction_fields inserts[PEEPHOLE_MAX_INSERTS];
    // The arguments are all worked out before the replacement, because their programs read records
    // that it drops.
    for (int i = 0; i < rule.insert_count; i++) {
        const peephole_insert &ins = peephole_inserts[rule.first_insert + i];
        inserts[i] = {ins.opcode, ins.arity >= 1 ? run(ins.arg) : 0, ins.arity >= 2 ? run(ins.arg_2) : 0};
    }
    if (rule.error) yyerror(rule.error);
    // The kept records are the oldest tested, so removing from the newest end leaves them in
    // place. When the queue has no room this gives 0 and the caller goes on to its next rule.
    return replace_newest_instructions(rule.record_count - rule.kept_count, rule.insert_count, inserts);
}

bool try_rules(const int32_t *indices, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        const peephole_rule &rule = peephole_rules[indices[i]];
        if (try_rule(rule)) return true;
    }
    return false;
}

// For each opcode of the table, the single rules (those tried whatever
// instruction precedes the newest) whose newest record admits it, as bit
// sets over their order: a new instruction is tested only against the
// rules that may fire for it, in the same order. Built at the first match.
constexpr int32_t MOST_SINGLE_RULES = 256;
constexpr size_t SINGLE_RULE_WORDS = MOST_SINGLE_RULES / 64;
uint64_t single_rules_for[OPCODE_TABLE_SIZE][SINGLE_RULE_WORDS];
bool single_rules_indexed;

void index_single_rules() {
    // A higher count would make i / 64 run past the words of a slot.
    if (peephole_single_rule_count > MOST_SINGLE_RULES) Vesk_fatal("Too many single peephole rules.\n");
    for (int32_t i = 0; i < peephole_single_rule_count; i++) {
        const peephole_rule &rule = peephole_rules[peephole_single_rules[i]];
        const peephole_record *newest =
            rule.record_count ? &peephole_records[rule.first_record + rule.record_count - 1] : nullptr;
        // Rule 70 of the list sets bit 6 of word 1. A rule without records is entered for every
        // opcode.
        for (size_t slot = 0; slot < OPCODE_TABLE_SIZE; slot++)
            if (!newest || admits(*newest, int32_t(slot) + FIRST_OPCODE_TABLE_CODE))
                single_rules_for[slot][i / 64] |= uint64_t{1} << (i % 64);
    }
    single_rules_indexed = true;
}

bool try_single_rules() {
    int32_t slot = newest_opcode(0) - FIRST_OPCODE_TABLE_CODE;
    // An opcode outside the table has no bit set, so the whole list is tried in order.
    if (slot < 0 || slot >= int32_t(OPCODE_TABLE_SIZE))
        return try_rules(peephole_single_rules, peephole_single_rule_count);
    if (!single_rules_indexed) index_single_rules();
    // The lowest set bit is taken first and then cleared by bits &= bits - 1, which keeps the
    // order of the list.
    for (size_t w = 0; w < SINGLE_RULE_WORDS; w++)
        for (uint64_t bits = single_rules_for[slot][w]; bits; bits &= bits - 1) {
            int32_t i = int32_t(w * 64) + __builtin_ctzll(bits);
            if (try_rule(peephole_rules[peephole_single_rules[i]])) return true;
        }
    return false;
}
} // namespace

extern "C" {

// The sum is formed in 64 bits, where it is exact: 2147483647 + 1 gives 2147483648, above
// INT32_MAX, so the result is 1.
int add_overflows(int32_t a, int32_t b) {
    int64_t r = int64_t(a) + b;
    return r < INT32_MIN || r > INT32_MAX;
}

int subtract_overflows(int32_t a, int32_t b) {
    int64_t r = int64_t(a) - b;
    return r < INT32_MIN || r > INT32_MAX;
}

int match_peephole_rules(void) {
    if (instruction_count >= 2) {
        int32_t slot = newest_opcode(1) - FIRST_OPCODE_TABLE_CODE;
        if (slot >= 0 && slot < int32_t(OPCODE_TABLE_SIZE)) {
            // The start table has one entry more than there are opcodes, so slot + 1 is valid for
            // the last one too; two equal starts mean an empty group.
            int32_t first = peephole_group_start[slot];
            if (try_rules(&peephole_group_rules[first], peephole_group_start[slot + 1] - first)) return 1;
        }
    }
    return try_single_rules();
}

int peephole_pass(void) {
    // Count and array are read before the reset, which clears both fields but leaves the memory to
    // this function.
    int32_t count = int32_t(instruction_buffer.length / sizeof(code_instruction));
    code_instruction *records = reinterpret_cast<code_instruction *>(instruction_buffer.data);
    reset_instruction_buffer();
    pass_input = {records, count, 0};
    // Each round appends one record and fires at most one rule, whose replacement comes back in
    // later rounds. The loop ends once the queue and the input are both used up.
    int changed = 0;
    while (feed_next_instruction()) changed |= match_peephole_rules();
    // The records' file references now belong to the new buffer.
    if (records) dlfree(records);
    // Leaves no pointer to the freed array behind for a later feed_next_instruction.
    pass_input = {};
    return changed;
}
}
