// The instruction set: one row per instruction code, from which the code
// enum, the constant instruction table, the run-time opcode table, name
// lookup and the instruction checksum are all made. Instruction numbers are
// fixed: serialised byte code carries them.
//
// Routine protocol: a routine is an ordinary function taking the
// instruction's first and then second argument as 32-bit integers (as many
// as the flags declare). Its result matters only under two flags: with
// INSTR_RETURNS_ADDRESS it returns the code address at which generated code
// continues; with INSTR_BRANCH it returns an int, nonzero to take the branch.
//
// The native code generator's protocol is declared here too, beside the
// rows, because the instruction checksum covers both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"

// Instruction flags: what the arguments are and what the routine returns.
constexpr uint32_t INSTR_HAS_ARG = 0x1;
// Set where the label is the instruction's first argument, as in F_BRANCH and F_RECUR. Rows whose
// label comes after other arguments use INSTR_POINTER_LABEL instead, and no row has both. Each row
// with this flag also has INSTR_HAS_ARG, since the label takes the place of that argument.
constexpr uint32_t INSTR_HAS_LABEL = 0x2;
// Every row with INSTR_BRANCH has this flag as well, so it does not settle the result type alone:
// test INSTR_BRANCH first. F_SWITCH has this flag without INSTR_BRANCH and yields an address;
// F_BRANCH_WHEN_EQ has both and yields an int. Treating that int as an address would send
// generated code to address 0 or 1.
constexpr uint32_t INSTR_RETURNS_ADDRESS = 0x4;
// Carried by F_DATA and F_BYTE, neither of which has a routine. The bit lies outside
// INSTR_CLASS_MASK, so after masking these two look like any instruction with one argument and
// must be told apart by this flag or by their code.
constexpr uint32_t INSTR_DATA = 0x8;
// Never set without INSTR_HAS_ARG, so the two flags together mean a routine with two integer
// parameters. A third argument has no flag of its own: where a row lists three kinds, the third is
// a label and is covered by INSTR_POINTER_LABEL.
constexpr uint32_t INSTR_HAS_ARG2 = 0x10;
// The label is not counted among the routine's parameters. F_BRANCH_IF_LOCAL lists LOCAL and LABEL
// but has only INSTR_HAS_ARG, so its routine gets the local alone; F_COND_RECUR_N lists three
// kinds and its routine gets two.
constexpr uint32_t INSTR_POINTER_LABEL = 0x20; // the label is the "pointer" entry that follows
// Not part of INSTR_CLASS_MASK, so the mask cannot tell a conditional jump from another
// instruction with a label. F_BRANCH has flags 0x87 and F_RECUR 0x707, and both give 0x07 when
// masked, although one routine returns an int and the other an address.
constexpr uint32_t INSTR_BRANCH = 0x80;
// Grouping flags: what the instruction changes (the stack top, the frame as
// calls do, the mark stack) and whether it returns from the function;
// nothing reads them.
constexpr uint32_t INSTR_MOVES_STACK = 0x100;
// The return instructions have this flag without INSTR_MOVES_MARKS, while most call instructions
// have it through INSTR_MOVES_ALL. Like the other grouping flags it is part of the flags word that
// the checksum hashes, so changing it on a row makes stored native programs fail
// check_instruction_checksum.
constexpr uint32_t INSTR_MOVES_FRAME = 0x200;
// Covers both directions: F_MARK pushes a mark, F_POP_MARK takes one away. Instructions that merge
// a mark with a push, such as F_MARK_AND_LOCAL, combine it with INSTR_MOVES_STACK.
constexpr uint32_t INSTR_MOVES_MARKS = 0x400;
// Found on the plain returns, on the calls that end in a return, and also on F_CATCH. Each of
// these rows has INSTR_RETURNS_ADDRESS too, so generated code continues at the address the routine
// gives. F_TAIL_RECUR and F_TAIL_RECUR_N do not have it.
constexpr uint32_t INSTR_RETURN = 0x800;
// Equals 0x700. INSTR_RETURN is left out on purpose of the row, not implied: F_CALL_LFUN uses this
// value alone, and F_CALL_LFUN_AND_RETURN adds INSTR_RETURN to it.
constexpr uint32_t INSTR_MOVES_ALL = INSTR_MOVES_STACK | INSTR_MOVES_FRAME | INSTR_MOVES_MARKS;
// The mask by which the generator and the assembler classify instructions.
constexpr uint32_t INSTR_CLASS_MASK =
    INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_HAS_ARG2 | INSTR_POINTER_LABEL;

// What an argument of an instruction means.
enum instruction_arg_kind : uint8_t {
    // Fills the unused positions of a row. It does not prove that an instruction has no argument:
    // F_POINTER, F_LABEL and F_DATA have INSTR_HAS_ARG and still list NONE, so count arguments by
    // the flags. The checksum hashes these kinds as numbers, so inserting a kind in the middle
    // renumbers those after it and changes the checksum.
    ARG_NONE,
    // The integer that F_NUMBER or F_NEG_NUMBER pushes. The two differ in sign by instruction, so
    // the argument alone does not give the pushed value. Integers that serve as operands of
    // another operation use ARG_NUMBER.
    ARG_VALUE,
    // One of the two 32-bit pieces of F_NUMBER64's integer. Arguments are 32 bits wide, so a
    // 64-bit value needs both, and neither piece means anything alone.
    ARG_WORDS,
    // Stands first in F_CONSTANT and in the apply and builtin calls, where it picks what is
    // called. In F_TYPED_MEMBER_UPDATE and its popping form it stands second, after the member.
    ARG_CONSTANT,
    // Comes first in each row that uses it, even where the display name suggests otherwise:
    // F_LOCAL_ARROW is shown as "local->x" but takes the string and then the local. Swapping the
    // two would still compile, since both are plain integers.
    ARG_STRING,
    // Used by F_LOOKUP_LFUN alone. F_LFUN and the F_CALL_LFUN instructions take an ARG_IDENTIFIER
    // in spite of their names, so the two numberings must not be mixed.
    ARG_LFUN,
    // Usually the first argument, but second after a storage offset in the "private if direct"
    // rows and after the count in F_COND_RECUR_N. F_LOCAL_2_GLOBAL and F_GLOBAL_2_LOCAL both put
    // it before the local, so the instruction and not the argument order tells which side is
    // written.
    ARG_IDENTIFIER,
    // An identifier that may also be absent, as F_EXTERNAL and F_MARK_AND_EXTERNAL allow.
    // F_EXTERNAL_LVALUE takes a plain ARG_IDENTIFIER, so code that shares handling among the three
    // has to keep the absent case to the first two.
    ARG_IDENTIFIER_OR_NONE,
    // Its position varies: second after an identifier or a local, as in F_EXTERNAL and
    // F_LEXICAL_LOCAL, but first in F_THIS and the magic index instructions, before the inherit.
    // F_ASSIGN_INDICES and F_ASSIGN_ALL_INDICES have it as their one argument.
    ARG_DEPTH,
    // Locates a global by its place in storage, where F_GLOBAL and its kin use an identifier. It
    // stands first in its rows. The "private if direct" forms carry an identifier next to it, so
    // their routines have both ways to name the variable.
    ARG_STORAGE_OFFSET,
    // Follows the storage offset in the typed private global instructions. In
    // F_BRANCH_IF_TYPE_IS_NOT it comes first and is the routine's one argument, with the label in
    // the entry that follows.
    ARG_TYPE_TAG,
    // A local variable. Two-local instructions such as F_ADD_LOCALS_AND_POP take one in each
    // position, and their order matters because only one of the two is changed. After a string,
    // identifier, constant or member it comes second; F_SWITCH_ON_LOCAL has it before the cases.
    ARG_LOCAL,
    // A number of things, with what is counted set by the instruction. Watch the order in the
    // calls with a fixed argument count: F_CALL_LFUN_N takes the identifier and then the count,
    // F_COND_RECUR_N the count and then the identifier.
    ARG_COUNT,
    // An integer operand held in the instruction, so that it need not be pushed first: F_ADD_INT
    // needs one value on the stack where F_ADD needs two. F_ADD_NEG_INT and F_NEG_INT_INDEX have
    // the minus sign in the instruction, so the same argument means the opposite sign there.
    ARG_NUMBER,
    // The target of a jump, and the last kind listed in a row that has one. In first position it
    // goes with INSTR_HAS_LABEL, in second or third with INSTR_POINTER_LABEL. A new row has to
    // keep kinds and flags in step, because no check here compares them.
    ARG_LABEL,
    // The case table of a switch. The switch rows have INSTR_RETURNS_ADDRESS without INSTR_BRANCH:
    // with many possible targets a yes or no is not enough, so the routine returns the chosen
    // address.
    ARG_CASES,
    // Belongs to F_RANGE, one instruction for the different forms of a range. The flags reach
    // o_range2 as its integer argument, while the operands are on the value stack.
    ARG_RANGE_FLAGS,
    // The second argument of F_SSCANF, after the count. Both are passed to sscanf_construct in
    // that order.
    ARG_SCAN_FLAGS,
    // The argument of F_THIS_OBJECT. F_THIS looks similar but uses ARG_DEPTH together with an
    // inherit, so the two kinds are kept apart.
    ARG_LEVELS,
    // Used by the five magic instructions, from F_MAGIC_INDEX to F_MAGIC_TYPES, as the second
    // argument after the depth. An inherit is required here; the form that may lack one has its
    // own kind.
    ARG_INHERIT,
    // Used by F_THIS alone, after the depth. Code that prints or checks arguments must accept the
    // absent value here, but not for ARG_INHERIT.
    ARG_INHERIT_OR_NONE,
    // The second argument of F_FILL_STACK, after the count. It has a kind of its own so that it is
    // not taken for another count, as the second argument of F_INIT_FRAME is.
    ARG_FILL_FLAG,
    // Comes first in each of its rows; a local, constant or step number may follow. As the last
    // kind it has the value 22, and a new kind added after it leaves the earlier numbers, and so
    // the hash of the existing rows, unchanged.
    ARG_MEMBER, // typed_member_arg: a program constant and a reference of it
};

// The rows: X(code, enum name, display name, flags, argument kinds (three),
// routine or nullptr). Rows without a routine are argument prefixes, pseudo
// codes, and instructions whose routines are not part of the system yet.
#define VESK_INSTRUCTION_ROWS(X) \
    X(258, F_PREFIX_256, "arg+=256", 0, NONE, NONE, NONE, nullptr) \
    X(259, F_PREFIX_512, "arg+=512", 0, NONE, NONE, NONE, nullptr) \
    X(260, F_PREFIX_768, "arg+=768", 0, NONE, NONE, NONE, nullptr) \
    X(261, F_PREFIX_1024, "arg+=1024", 0, NONE, NONE, NONE, nullptr) \
    X(262, F_PREFIX_CHARX256, "arg+=256*X", 0, NONE, NONE, NONE, nullptr) \
    X(263, F_PREFIX_WORDX256, "arg+=256*XX", 0, NONE, NONE, NONE, nullptr) \
    X(264, F_PREFIX_24BITX256, "arg+=256*XXX", 0, NONE, NONE, NONE, nullptr) \
    X(265, F_PREFIX2_256, "arg+=256", 0, NONE, NONE, NONE, nullptr) \
    X(266, F_PREFIX2_512, "arg+=512", 0, NONE, NONE, NONE, nullptr) \
    X(267, F_PREFIX2_768, "arg+=768", 0, NONE, NONE, NONE, nullptr) \
    X(268, F_PREFIX2_1024, "arg+=1024", 0, NONE, NONE, NONE, nullptr) \
    X(269, F_PREFIX2_CHARX256, "arg+=256*X", 0, NONE, NONE, NONE, nullptr) \
    X(270, F_PREFIX2_WORDX256, "arg+=256*XX", 0, NONE, NONE, NONE, nullptr) \
    X(271, F_PREFIX2_24BITX256, "arg+=256*XXX", 0, NONE, NONE, NONE, nullptr) \
    X(272, F_UNDEFINED, "push UNDEFINED", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_undefined) \
    X(273, F_CONST0, "push 0", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_const0) \
    X(274, F_CONST1, "push 1", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_const1) \
    X(275, F_MARK_AND_CONST0, "mark & 0", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_mark_and_const0) \
    X(276, F_MARK_AND_CONST1, "mark & 1", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_mark_and_const1) \
    X(277, F_CONST_1, "push -1", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_const_1) \
    X(278, F_BIGNUM, "push 0x7fffffff", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_bignum) \
    X(279, F_NUMBER, "push int", INSTR_HAS_ARG | INSTR_MOVES_STACK, VALUE, NONE, NONE, instr_number) \
    X(280, F_NUMBER64, "push 64-bit int", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, WORDS, WORDS, NONE, instr_number64) \
    X(281, F_NEG_NUMBER, "push -int", INSTR_HAS_ARG | INSTR_MOVES_STACK, VALUE, NONE, NONE, instr_neg_number) \
    X(282, F_CONSTANT, "constant", INSTR_HAS_ARG | INSTR_MOVES_STACK, CONSTANT, NONE, NONE, instr_constant) \
    X(283, F_REARRANGE, "rearrange", INSTR_HAS_ARG | INSTR_HAS_ARG2, COUNT, COUNT, NONE, instr_rearrange) \
    X(284, F_MARK_AND_STRING, "mark & string", INSTR_HAS_ARG | INSTR_MOVES_STACK | INSTR_MOVES_MARKS, STRING, NONE, NONE, instr_mark_and_string) \
    X(285, F_STRING, "string", INSTR_HAS_ARG | INSTR_MOVES_STACK, STRING, NONE, NONE, instr_string) \
    X(286, F_ARROW_STRING, "->string", INSTR_HAS_ARG | INSTR_MOVES_STACK, STRING, NONE, NONE, instr_arrow_string) \
    X(287, F_LOOKUP_LFUN, "->lfun", INSTR_HAS_ARG, LFUN, NONE, NONE, instr_lookup_lfun) \
    X(288, F_LFUN, "local function", INSTR_HAS_ARG | INSTR_MOVES_STACK, IDENTIFIER, NONE, NONE, instr_lfun) \
    X(289, F_TRAMPOLINE, "trampoline", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, IDENTIFIER, DEPTH, NONE, instr_trampoline) \
    X(290, F_MARK_AND_GLOBAL, "mark & global", INSTR_HAS_ARG | INSTR_MOVES_STACK | INSTR_MOVES_MARKS, IDENTIFIER, NONE, NONE, instr_mark_and_global) \
    X(291, F_GLOBAL, "global", INSTR_HAS_ARG | INSTR_MOVES_STACK, IDENTIFIER, NONE, NONE, instr_global) \
    X(292, F_PRIVATE_GLOBAL, "global <private>", INSTR_HAS_ARG | INSTR_MOVES_STACK, STORAGE_OFFSET, NONE, NONE, instr_private_global) \
    X(293, F_PRIVATE_IF_DIRECT_GLOBAL, "global <private if direct>", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, STORAGE_OFFSET, IDENTIFIER, NONE, instr_private_if_direct_global) \
    X(294, F_ASSIGN_PRIVATE_IF_DIRECT_GLOBAL, "assign global <private if direct>", INSTR_HAS_ARG | INSTR_HAS_ARG2, STORAGE_OFFSET, IDENTIFIER, NONE, instr_assign_private_if_direct_global) \
    X(295, F_ASSIGN_PRIVATE_TYPED_GLOBAL_AND_POP, "assign global <private,typed> and pop", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, STORAGE_OFFSET, TYPE_TAG, NONE, instr_assign_private_typed_global_and_pop) \
    X(296, F_ASSIGN_PRIVATE_TYPED_GLOBAL, "assign global <private,typed>", INSTR_HAS_ARG | INSTR_HAS_ARG2, STORAGE_OFFSET, TYPE_TAG, NONE, instr_assign_private_typed_global) \
    X(297, F_PRIVATE_TYPED_GLOBAL, "global <private,typed>", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, STORAGE_OFFSET, TYPE_TAG, NONE, instr_private_typed_global) \
    X(298, F_MARK_AND_EXTERNAL, "mark & external", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK | INSTR_MOVES_MARKS, IDENTIFIER_OR_NONE, DEPTH, NONE, instr_mark_and_external) \
    X(299, F_EXTERNAL, "external", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, IDENTIFIER_OR_NONE, DEPTH, NONE, instr_external) \
    X(300, F_EXTERNAL_LVALUE, "& external", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, IDENTIFIER, DEPTH, NONE, instr_external_lvalue) \
    X(301, F_MARK_AND_LOCAL, "mark & local", INSTR_HAS_ARG | INSTR_MOVES_STACK | INSTR_MOVES_MARKS, LOCAL, NONE, NONE, instr_mark_and_local) \
    X(302, F_LOCAL, "local", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_local) \
    X(303, F_2_LOCALS, "2 locals", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, LOCAL, LOCAL, NONE, instr_2_locals) \
    X(304, F_LOCAL_2_LOCAL, "local = local", INSTR_HAS_ARG | INSTR_HAS_ARG2, LOCAL, LOCAL, NONE, instr_local_2_local) \
    X(305, F_LOCAL_2_GLOBAL, "global = local", INSTR_HAS_ARG | INSTR_HAS_ARG2, IDENTIFIER, LOCAL, NONE, instr_local_2_global) \
    X(306, F_GLOBAL_2_LOCAL, "local = global", INSTR_HAS_ARG | INSTR_HAS_ARG2, IDENTIFIER, LOCAL, NONE, instr_global_2_local) \
    X(307, F_LOCAL_LVALUE, "& local", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_local_lvalue) \
    X(308, F_LEXICAL_LOCAL, "lexical local", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, LOCAL, DEPTH, NONE, instr_lexical_local) \
    X(309, F_LEXICAL_LOCAL_LVALUE, "&lexical local", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, LOCAL, DEPTH, NONE, instr_lexical_local_lvalue) \
    X(310, F_ARRAY_LVALUE, "[ lvalues ]", INSTR_HAS_ARG | INSTR_MOVES_STACK, COUNT, NONE, NONE, instr_array_lvalue) \
    X(311, F_CLEAR_N_LOCAL, "clear n local", INSTR_HAS_ARG | INSTR_HAS_ARG2, LOCAL, COUNT, NONE, instr_clear_n_local) \
    X(312, F_CLEAR_LOCAL, "clear local", INSTR_HAS_ARG, LOCAL, NONE, NONE, instr_clear_local) \
    X(313, F_ADD_LOCALS_AND_POP, "local += local", INSTR_HAS_ARG | INSTR_HAS_ARG2, LOCAL, LOCAL, NONE, instr_add_locals_and_pop) \
    X(314, F_ADD_LOCAL_INT_AND_POP, "local += number", INSTR_HAS_ARG | INSTR_HAS_ARG2, LOCAL, NUMBER, NONE, instr_add_local_int_and_pop) \
    X(315, F_ADD_LOCAL_INT, "local += number local", INSTR_HAS_ARG | INSTR_HAS_ARG2, LOCAL, NUMBER, NONE, instr_add_local_int) \
    X(316, F_INC_LOCAL, "++local", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_inc_local) \
    X(317, F_POST_INC_LOCAL, "local++", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_post_inc_local) \
    X(318, F_INC_LOCAL_AND_POP, "++local and pop", INSTR_HAS_ARG, LOCAL, NONE, NONE, instr_inc_local_and_pop) \
    X(319, F_DEC_LOCAL, "--local", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_dec_local) \
    X(320, F_POST_DEC_LOCAL, "local--", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_post_dec_local) \
    X(321, F_DEC_LOCAL_AND_POP, "--local and pop", INSTR_HAS_ARG, LOCAL, NONE, NONE, instr_dec_local_and_pop) \
    X(322, F_LTOSVAL, "lvalue to svalue", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_ltosval) \
    X(323, F_LTOSVAL2_AND_FREE, "ltosval2 and free", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_ltosval2_and_free) \
    X(324, F_LTOSVAL3_AND_FREE, "ltosval3 and free", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_ltosval3_and_free) \
    X(325, F_LTOSVAL_AND_FREE, "ltosval and free", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_ltosval_and_free) \
    X(326, F_ADD_TO, "+=", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_add_to) \
    X(327, F_ADD_TO_AND_POP, "+= and pop", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_add_to_and_pop) \
    X(328, F_GLOBAL_LVALUE, "& global", INSTR_HAS_ARG | INSTR_MOVES_STACK, IDENTIFIER, NONE, NONE, instr_global_lvalue) \
    X(329, F_INC, "++x", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_inc) \
    X(330, F_DEC, "--x", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_dec) \
    X(331, F_POST_DEC_AND_POP, "x-- and pop", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_post_dec_and_pop) \
    X(332, F_POST_INC_AND_POP, "x++ and pop", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_post_inc_and_pop) \
    X(333, F_POST_INC, "x++", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_post_inc) \
    X(334, F_POST_DEC, "x--", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_post_dec) \
    X(335, F_ASSIGN_LOCAL, "assign local", INSTR_HAS_ARG, LOCAL, NONE, NONE, instr_assign_local) \
    X(336, F_ASSIGN, "assign", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_assign) \
    X(337, F_ASSIGN_INDICES, "assign[]", INSTR_HAS_ARG | INSTR_MOVES_STACK, DEPTH, NONE, NONE, instr_assign_indices) \
    X(338, F_ASSIGN_ALL_INDICES, "assign[*]", INSTR_HAS_ARG | INSTR_MOVES_STACK, DEPTH, NONE, NONE, instr_assign_all_indices) \
    X(339, F_APPLY_ASSIGN_LOCAL_AND_POP, "apply, assign local and pop", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK | INSTR_MOVES_MARKS, CONSTANT, LOCAL, NONE, instr_apply_assign_local_and_pop) \
    X(340, F_APPLY_ASSIGN_LOCAL, "apply, assign local", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, CONSTANT, LOCAL, NONE, instr_apply_assign_local) \
    X(341, F_ASSIGN_AND_POP, "assign and pop", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_assign_and_pop) \
    X(342, F_ASSIGN_LOCAL_AND_POP, "assign local and pop", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_assign_local_and_pop) \
    X(343, F_ASSIGN_LOCAL_NUMBER_AND_POP, "assign local number and pop", INSTR_HAS_ARG | INSTR_HAS_ARG2, LOCAL, NUMBER, NONE, instr_assign_local_number_and_pop) \
    X(344, F_ASSIGN_GLOBAL, "assign global", INSTR_HAS_ARG, IDENTIFIER, NONE, NONE, instr_assign_global) \
    X(345, F_ASSIGN_GLOBAL_AND_POP, "assign global and pop", INSTR_HAS_ARG | INSTR_MOVES_STACK, IDENTIFIER, NONE, NONE, instr_assign_global_and_pop) \
    X(346, F_ASSIGN_PRIVATE_GLOBAL_AND_POP, "assign private global and pop", INSTR_HAS_ARG | INSTR_MOVES_STACK, STORAGE_OFFSET, NONE, NONE, instr_assign_private_global_and_pop) \
    X(347, F_ASSIGN_PRIVATE_GLOBAL, "assign private global", INSTR_HAS_ARG | INSTR_MOVES_STACK, STORAGE_OFFSET, NONE, NONE, instr_assign_private_global) \
    X(348, F_ASSIGN_GLOBAL_NUMBER_AND_POP, "assign global number and pop", INSTR_HAS_ARG | INSTR_HAS_ARG2, IDENTIFIER, NUMBER, NONE, instr_assign_global_number_and_pop) \
    X(349, F_POP_VALUE, "pop", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_pop_value) \
    X(350, F_POP_N_ELEMS, "pop_n_elems", INSTR_HAS_ARG | INSTR_MOVES_STACK, COUNT, NONE, NONE, instr_pop_n_elems) \
    X(351, F_MARK2, "mark mark", INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_mark2) \
    X(352, F_SYNCH_MARK, "synch mark", INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_synch_mark) \
    X(353, F_MARK, "mark", INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_mark) \
    X(354, F_MARK_X, "mark Vesk_sp-X", INSTR_HAS_ARG | INSTR_MOVES_MARKS, COUNT, NONE, NONE, instr_mark_x) \
    X(355, F_POP_MARK, "pop mark", INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_pop_mark) \
    X(356, F_POP_TO_MARK, "pop to mark", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_pop_to_mark) \
    X(357, F_CLEANUP_SYNCH_MARK, "cleanup synch mark", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_cleanup_synch_mark) \
    X(358, F_POP_SYNCH_MARK, "pop synch mark", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_pop_synch_mark) \
    X(359, F_CLEAR_STRING_SUBTYPE, "clear string subtype", 0, NONE, NONE, NONE, instr_clear_string_subtype) \
    X(360, F_BRANCH, "branch", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_branch) \
    X(361, F_BRANCH_IF_NOT_LOCAL_ARROW, "branch if !local->x", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_HAS_ARG2 | INSTR_POINTER_LABEL | INSTR_BRANCH, STRING, LOCAL, LABEL, instr_branch_if_not_local_arrow) \
    X(362, F_BRANCH_WHEN_ZERO, "branch if zero", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_zero) \
    X(363, F_QUICK_BRANCH_WHEN_ZERO, "(Q) branch if zero", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_quick_branch_when_zero) \
    X(364, F_QUICK_BRANCH_WHEN_NON_ZERO, "(Q) branch if not zero", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_quick_branch_when_non_zero) \
    X(365, F_BRANCH_WHEN_NON_ZERO, "branch if not zero", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_non_zero) \
    X(366, F_BRANCH_IF_TYPE_IS_NOT, "branch if type is !=", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_BRANCH | INSTR_MOVES_STACK, TYPE_TAG, LABEL, NONE, instr_branch_if_type_is_not) \
    X(367, F_BRANCH_IF_LOCAL, "branch if local", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_BRANCH, LOCAL, LABEL, NONE, instr_branch_if_local) \
    X(368, F_BRANCH_IF_NOT_LOCAL, "branch if !local", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_BRANCH, LOCAL, LABEL, NONE, instr_branch_if_not_local) \
    X(369, F_BRANCH_WHEN_EQ, "branch if ==", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_eq) \
    X(370, F_BRANCH_WHEN_NE, "branch if !=", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_ne) \
    X(371, F_BRANCH_WHEN_LT, "branch if <", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_lt) \
    X(372, F_BRANCH_WHEN_LE, "branch if <=", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_le) \
    X(373, F_BRANCH_WHEN_GT, "branch if >", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_gt) \
    X(374, F_BRANCH_WHEN_GE, "branch if >=", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_branch_when_ge) \
    X(375, F_BRANCH_AND_POP_WHEN_ZERO, "branch & pop if zero", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_branch_and_pop_when_zero) \
    X(376, F_BRANCH_AND_POP_WHEN_NON_ZERO, "branch & pop if !zero", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_branch_and_pop_when_non_zero) \
    X(377, F_LAND, "&&", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_land) \
    X(378, F_LOR, "||", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_lor) \
    X(379, F_EQ_OR, "==||", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_eq_or) \
    X(380, F_EQ_AND, "==&&", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_eq_and) \
    X(381, F_CATCH, "catch", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, LABEL, NONE, NONE, instr_catch) \
    X(382, F_ESCAPE_CATCH, "escape catch", 0, NONE, NONE, NONE, instr_escape_catch) \
    X(383, F_EXIT_CATCH, "exit catch", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_exit_catch) \
    X(384, F_SWITCH, "switch", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, CASES, NONE, NONE, instr_switch) \
    X(385, F_SWITCH_ON_INDEX, "switch on index", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, CASES, NONE, NONE, instr_switch_on_index) \
    X(386, F_SWITCH_ON_LOCAL, "switch on local", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_HAS_ARG2, LOCAL, CASES, NONE, instr_switch_on_local) \
    X(387, F_INC_LOOP, "++Loop", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_inc_loop) \
    X(388, F_DEC_LOOP, "--Loop", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_dec_loop) \
    X(389, F_INC_NEQ_LOOP, "++Loop!=", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_inc_neq_loop) \
    X(390, F_DEC_NEQ_LOOP, "--Loop!=", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_dec_neq_loop) \
    X(391, F_LOOP, "loop", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH | INSTR_MOVES_STACK, LABEL, NONE, NONE, instr_loop) \
    X(392, F_FOREACH, "foreach", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_foreach) \
    X(393, F_GET_ITERATOR, "get_iterator", 0, NONE, NONE, NONE, instr_get_iterator) \
    X(394, F_FOREACH_START, "foreach start", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_foreach_start) \
    X(395, F_FOREACH_LOOP, "foreach loop", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_BRANCH, LABEL, NONE, NONE, instr_foreach_loop) \
    X(396, F_RETURN_LOCAL, "return local", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_STACK | INSTR_MOVES_FRAME | INSTR_RETURN, LOCAL, NONE, NONE, instr_return_local) \
    X(397, F_RETURN_IF_TRUE, "return if true", INSTR_RETURNS_ADDRESS | INSTR_MOVES_STACK | INSTR_MOVES_FRAME | INSTR_RETURN, NONE, NONE, NONE, instr_return_if_true) \
    X(398, F_RETURN_1, "return 1", INSTR_RETURNS_ADDRESS | INSTR_MOVES_STACK | INSTR_MOVES_FRAME | INSTR_RETURN, NONE, NONE, NONE, instr_return_1) \
    X(399, F_RETURN_0, "return 0", INSTR_RETURNS_ADDRESS | INSTR_MOVES_STACK | INSTR_MOVES_FRAME | INSTR_RETURN, NONE, NONE, NONE, instr_return_0) \
    X(400, F_RETURN, "return", INSTR_RETURNS_ADDRESS | INSTR_MOVES_FRAME | INSTR_RETURN, NONE, NONE, NONE, instr_return) \
    X(401, F_DUMB_RETURN, "dumb return", INSTR_RETURNS_ADDRESS | INSTR_MOVES_FRAME | INSTR_RETURN, NONE, NONE, NONE, instr_dumb_return) \
    X(402, F_NEGATE, "unary minus", 0, NONE, NONE, NONE, instr_negate) \
    X(403, F_COMPL, "~", 0, NONE, NONE, NONE, o_compl) \
    X(404, F_NOT, "!", 0, NONE, NONE, NONE, instr_not) \
    X(405, F_LSH, "<<", INSTR_MOVES_STACK, NONE, NONE, NONE, o_lsh) \
    X(406, F_RSH, ">>", INSTR_MOVES_STACK, NONE, NONE, NONE, o_rsh) \
    X(407, F_EQ, "==", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_eq) \
    X(408, F_NE, "!=", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_ne) \
    X(409, F_GT, ">", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_gt) \
    X(410, F_GE, ">=", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_ge) \
    X(411, F_LT, "<", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_lt) \
    X(412, F_LE, "<=", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_le) \
    X(413, F_ADD, "+", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_add) \
    X(414, F_ADD_INTS, "int+int", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_add_ints) \
    X(415, F_ADD_FLOATS, "float+float", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_add_floats) \
    X(416, F_SUBTRACT, "-", INSTR_MOVES_STACK, NONE, NONE, NONE, o_subtract) \
    X(417, F_AND, "&", INSTR_MOVES_STACK, NONE, NONE, NONE, o_and) \
    X(418, F_OR, "|", INSTR_MOVES_STACK, NONE, NONE, NONE, o_or) \
    X(419, F_XOR, "^", INSTR_MOVES_STACK, NONE, NONE, NONE, o_xor) \
    X(420, F_MULTIPLY, "*", INSTR_MOVES_STACK, NONE, NONE, NONE, o_multiply) \
    X(421, F_DIVIDE, "/", INSTR_MOVES_STACK, NONE, NONE, NONE, o_divide) \
    X(422, F_MOD, "%", INSTR_MOVES_STACK, NONE, NONE, NONE, o_mod) \
    X(423, F_SUBTRACT_INT, "- int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_subtract_int) \
    X(424, F_AND_INT, "& int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_and_int) \
    X(425, F_OR_INT, "| int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_or_int) \
    X(426, F_XOR_INT, "^ int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_xor_int) \
    X(427, F_MULTIPLY_INT, "* int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_multiply_int) \
    X(428, F_DIVIDE_INT, "/ int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_divide_int) \
    X(429, F_MOD_INT, "% int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_mod_int) \
    X(430, F_RSH_INT, ">> int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_rsh_int) \
    X(431, F_LSH_INT, "<< int", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_lsh_int) \
    X(432, F_ADD_INT, "add integer", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_add_int) \
    X(433, F_ADD_NEG_INT, "add -integer", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_add_neg_int) \
    X(434, F_PUSH_ARRAY, "@", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_push_array) \
    X(435, F_APPEND_ARRAY, "append array", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_append_array) \
    X(436, F_APPEND_MAPPING, "append mapping", INSTR_MOVES_STACK | INSTR_MOVES_MARKS, NONE, NONE, NONE, instr_append_mapping) \
    X(437, F_LOCAL_LOCAL_INDEX, "local[local]", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, LOCAL, LOCAL, NONE, instr_local_local_index) \
    X(438, F_LOCAL_INDEX, "local index", INSTR_HAS_ARG, LOCAL, NONE, NONE, instr_local_index) \
    X(439, F_GLOBAL_LOCAL_INDEX, "global[local]", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, IDENTIFIER, LOCAL, NONE, instr_global_local_index) \
    X(440, F_LOCAL_ARROW, "local->x", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, STRING, LOCAL, NONE, instr_local_arrow) \
    X(441, F_ARROW, "->x", INSTR_HAS_ARG, STRING, NONE, NONE, instr_arrow) \
    X(442, F_STRING_INDEX, "string index", INSTR_HAS_ARG, STRING, NONE, NONE, instr_string_index) \
    X(443, F_POS_INT_INDEX, "int index", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_pos_int_index) \
    X(444, F_NEG_INT_INDEX, "-int index", INSTR_HAS_ARG, NUMBER, NONE, NONE, instr_neg_int_index) \
    X(445, F_INDEX, "index", INSTR_MOVES_STACK, NONE, NONE, NONE, o_index) \
    X(446, F_MAGIC_INDEX, "::`[]", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, DEPTH, INHERIT, NONE, instr_magic_index) \
    X(447, F_MAGIC_SET_INDEX, "::`[]=", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, DEPTH, INHERIT, NONE, instr_magic_set_index) \
    X(448, F_MAGIC_INDICES, "::_indices", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, DEPTH, INHERIT, NONE, instr_magic_indices) \
    X(449, F_MAGIC_VALUES, "::_values", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, DEPTH, INHERIT, NONE, instr_magic_values) \
    X(450, F_CAST, "cast", INSTR_MOVES_STACK, NONE, NONE, NONE, f_cast) \
    X(451, F_CAST_TO_INT, "cast_to_int", 0, NONE, NONE, NONE, o_cast_to_int) \
    X(452, F_CAST_TO_STRING, "cast_to_string", 0, NONE, NONE, NONE, o_cast_to_string) \
    X(453, F_SOFT_CAST, "soft cast", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_soft_cast) \
    X(454, F_RANGE, "range", INSTR_HAS_ARG | INSTR_MOVES_STACK, RANGE_FLAGS, NONE, NONE, o_range2) \
    X(455, F_COPY_VALUE, "copy_value", 0, NONE, NONE, NONE, instr_copy_value) \
    X(456, F_INDIRECT, "indirect", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_indirect) \
    X(457, F_SIZEOF, "sizeof", 0, NONE, NONE, NONE, instr_sizeof) \
    X(458, F_SIZEOF_STRING, "sizeof(string)", 0, NONE, NONE, NONE, instr_sizeof) \
    X(459, F_SIZEOF_LOCAL, "sizeof local", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_sizeof_local) \
    X(460, F_SIZEOF_LOCAL_STRING, "sizeof local string", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_sizeof_local) \
    X(461, F_SSCANF, "sscanf", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, COUNT, SCAN_FLAGS, NONE, sscanf_construct) \
    X(462, F_CALL_LFUN, "call lfun", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, IDENTIFIER, NONE, NONE, instr_call_lfun) \
    X(463, F_CALL_LFUN_N, "call lfun <n>", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, IDENTIFIER, COUNT, NONE, instr_call_lfun_n) \
    X(464, F_CALL_LFUN_AND_POP, "call lfun & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, IDENTIFIER, NONE, NONE, instr_call_lfun_and_pop) \
    X(465, F_CALL_LFUN_AND_RETURN, "call lfun & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, IDENTIFIER, NONE, NONE, instr_call_lfun_and_return) \
    X(466, F_MARK_CALL_LFUN, "mark, call lfun", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, IDENTIFIER, NONE, NONE, instr_mark_call_lfun) \
    X(467, F_MARK_CALL_LFUN_AND_POP, "mark, call lfun & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, IDENTIFIER, NONE, NONE, instr_mark_call_lfun_and_pop) \
    X(468, F_MARK_CALL_LFUN_AND_RETURN, "mark, call lfun & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, IDENTIFIER, NONE, NONE, instr_mark_call_lfun_and_return) \
    X(469, F_APPLY, "apply", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_apply) \
    X(470, F_APPLY_AND_POP, "apply & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_apply_and_pop) \
    X(471, F_APPLY_AND_RETURN, "apply & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, CONSTANT, NONE, NONE, instr_apply_and_return) \
    X(472, F_MARK_APPLY, "mark, apply", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_mark_apply) \
    X(473, F_MARK_APPLY_AND_POP, "mark, apply & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_mark_apply_and_pop) \
    X(474, F_MARK_APPLY_AND_RETURN, "mark, apply & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, CONSTANT, NONE, NONE, instr_mark_apply_and_return) \
    X(475, F_CALL_FUNCTION, "call function", INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, NONE, NONE, NONE, instr_call_function) \
    X(476, F_CALL_FUNCTION_AND_POP, "call function & pop", INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, NONE, NONE, NONE, instr_call_function_and_pop) \
    X(477, F_CALL_FUNCTION_AND_RETURN, "call function & return", INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, NONE, NONE, NONE, instr_call_function_and_return) \
    X(478, F_CALL_OTHER, "call other", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, STRING, NONE, NONE, instr_call_other) \
    X(479, F_CALL_OTHER_AND_POP, "call other & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, STRING, NONE, NONE, instr_call_other_and_pop) \
    X(480, F_CALL_OTHER_AND_RETURN, "call other & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, STRING, NONE, NONE, instr_call_other_and_return) \
    X(481, F_CALL_BUILTIN, "call builtin", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_call_builtin) \
    X(482, F_CALL_BUILTIN_AND_POP, "call builtin & pop", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_call_builtin_and_pop) \
    X(483, F_CALL_BUILTIN_AND_RETURN, "call builtin & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, CONSTANT, NONE, NONE, instr_call_builtin_and_return) \
    X(484, F_MARK_CALL_BUILTIN, "mark, call builtin", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_mark_call_builtin) \
    X(485, F_MARK_CALL_BUILTIN_AND_POP, "mark, call builtin & pop", INSTR_HAS_ARG, CONSTANT, NONE, NONE, instr_mark_call_builtin_and_pop) \
    X(486, F_MARK_CALL_BUILTIN_AND_RETURN, "mark, call builtin & return", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL | INSTR_RETURN, CONSTANT, NONE, NONE, instr_mark_call_builtin_and_return) \
    X(487, F_CALL_BUILTIN1, "call builtin 1", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_call_builtin1) \
    X(488, F_CALL_BUILTIN_N, "call builtin N", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, CONSTANT, COUNT, NONE, instr_call_builtin_n) \
    X(489, F_APPLY_N, "apply N", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, CONSTANT, COUNT, NONE, instr_apply_n) \
    X(490, F_CALL_BUILTIN1_AND_POP, "call builtin1 & pop", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_call_builtin1_and_pop) \
    X(491, F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, "ltosval, call builtin & assign", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_ltosval_call_builtin_and_assign) \
    X(492, F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN_POP, "ltosval, call builtin, assign & pop", INSTR_HAS_ARG | INSTR_MOVES_ALL, CONSTANT, NONE, NONE, instr_ltosval_call_builtin_and_assign_pop) \
    X(493, F_COND_RECUR, "recur if not overloaded", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_MOVES_ALL, IDENTIFIER, LABEL, NONE, instr_cond_recur) \
    X(494, F_RECUR, "recur", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, LABEL, NONE, NONE, instr_recur) \
    X(495, F_RECUR_AND_POP, "recur & pop", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, LABEL, NONE, NONE, instr_recur_and_pop) \
    X(496, F_TAIL_RECUR, "tail recursion", INSTR_HAS_ARG | INSTR_HAS_LABEL | INSTR_RETURNS_ADDRESS | INSTR_MOVES_ALL, LABEL, NONE, NONE, instr_tail_recur) \
    X(497, F_THIS_OBJECT, "this_object", INSTR_HAS_ARG | INSTR_MOVES_STACK, LEVELS, NONE, NONE, instr_this_object) \
    X(498, F_UNDEFINEDP, "undefinedp", 0, NONE, NONE, NONE, instr_undefinedp) \
    X(499, F_DESTRUCTEDP, "destructedp", 0, NONE, NONE, NONE, instr_destructedp) \
    X(500, F_ZERO_TYPE, "zero_type", 0, NONE, NONE, NONE, instr_zero_type) \
    X(501, F_SWAP, "swap", 0, NONE, NONE, NONE, instr_swap) \
    X(502, F_DUP, "dup", INSTR_MOVES_STACK, NONE, NONE, NONE, instr_dup) \
    X(503, F_THIS, "this", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, DEPTH, INHERIT_OR_NONE, NONE, instr_this) \
    X(504, F_MAGIC_TYPES, "::_types", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, DEPTH, INHERIT, NONE, instr_magic_types) \
    X(505, F_INIT_FRAME, "init_frame", INSTR_HAS_ARG | INSTR_HAS_ARG2, COUNT, COUNT, NONE, instr_init_frame) \
    X(506, F_PROTECT_STACK, "protect_stack", INSTR_HAS_ARG, COUNT, NONE, NONE, instr_protect_stack) \
    X(507, F_FILL_STACK, "fill_stack", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, COUNT, FILL_FLAG, NONE, instr_fill_stack) \
    X(508, F_MARK_AT, "mark_at", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_mark_at) \
    X(509, F_ENTRY, "entry", 0, NONE, NONE, NONE, nullptr) \
    X(510, F_FILENAME, "filename", 0, NONE, NONE, NONE, nullptr) \
    X(511, F_LINE, "line", 0, NONE, NONE, NONE, nullptr) \
    X(512, F_GET_SET, "get/set", 0, NONE, NONE, NONE, nullptr) \
    X(514, F_ADD_EQ, "+=", 0, NONE, NONE, NONE, nullptr) \
    X(515, F_AND_EQ, "&=", 0, NONE, NONE, NONE, nullptr) \
    X(518, F_BREAK, "break", 0, NONE, NONE, NONE, nullptr) \
    X(519, F_CASE, "case", 0, NONE, NONE, NONE, nullptr) \
    X(521, F_CONTINUE, "continue", 0, NONE, NONE, NONE, nullptr) \
    X(522, F_DEFAULT, "default", 0, NONE, NONE, NONE, nullptr) \
    X(523, F_DIV_EQ, "/=", 0, NONE, NONE, NONE, nullptr) \
    X(524, F_DO, "do-while", 0, NONE, NONE, NONE, nullptr) \
    X(526, F_FOR, "for", 0, NONE, NONE, NONE, nullptr) \
    X(527, F_LSH_EQ, "<<=", 0, NONE, NONE, NONE, nullptr) \
    X(528, F_LVALUE_LIST, "lvalue_list", 0, NONE, NONE, NONE, nullptr) \
    X(529, F_MOD_EQ, "%=", 0, NONE, NONE, NONE, nullptr) \
    X(530, F_MULT_EQ, "*=", 0, NONE, NONE, NONE, nullptr) \
    X(531, F_OR_EQ, "|=", 0, NONE, NONE, NONE, nullptr) \
    X(532, F_RSH_EQ, ">>=", 0, NONE, NONE, NONE, nullptr) \
    X(533, F_SUB_EQ, "-=", 0, NONE, NONE, NONE, nullptr) \
    X(535, F_XOR_EQ, "^=", 0, NONE, NONE, NONE, nullptr) \
    X(537, F_NOP, "nop", 0, NONE, NONE, NONE, nullptr) \
    X(542, F_ALIGN, "align", INSTR_HAS_ARG, NONE, NONE, NONE, nullptr) \
    X(543, F_POINTER, "pointer", INSTR_HAS_ARG | INSTR_HAS_LABEL, NONE, NONE, NONE, nullptr) \
    X(544, F_LABEL, "label", INSTR_HAS_ARG, NONE, NONE, NONE, nullptr) \
    X(547, F_DATA, "data", INSTR_HAS_ARG | INSTR_DATA, NONE, NONE, NONE, nullptr) \
    X(548, F_START_FUNCTION, "function start", 0, NONE, NONE, NONE, nullptr) \
    X(549, F_BYTE, "byte", INSTR_HAS_ARG | INSTR_DATA, NONE, NONE, NONE, nullptr) \
    X(550, F_NOTREACHED, "notreached!", 0, NONE, NONE, NONE, nullptr) \
    X(555, F_TYPED_ARROW, "typed ->x", INSTR_HAS_ARG, MEMBER, NONE, NONE, instr_typed_arrow) \
    X(556, F_LOCAL_TYPED_ARROW, "local typed->x", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, MEMBER, LOCAL, NONE, instr_local_typed_arrow) \
    X(557, F_TYPED_MEMBER_UPDATE, "typed member op=", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, MEMBER, CONSTANT, NONE, instr_typed_member_update) \
    X(558, F_TYPED_MEMBER_UPDATE_AND_POP, "typed member op= & pop", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, MEMBER, CONSTANT, NONE, instr_typed_member_update_and_pop) \
    X(559, F_TYPED_MEMBER_ASSIGN, "typed member =", INSTR_HAS_ARG | INSTR_MOVES_STACK, MEMBER, NONE, NONE, instr_typed_member_assign) \
    X(560, F_TYPED_MEMBER_ASSIGN_AND_POP, "typed member = & pop", INSTR_HAS_ARG | INSTR_MOVES_STACK, MEMBER, NONE, NONE, instr_typed_member_assign_and_pop) \
    X(561, F_TYPED_MEMBER_STEP, "typed member ++", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, MEMBER, NUMBER, NONE, instr_typed_member_step) \
    X(562, F_TYPED_MEMBER_POST_STEP, "typed member post ++", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, MEMBER, NUMBER, NONE, instr_typed_member_post_step) \
    X(563, F_TYPED_MEMBER_STEP_AND_POP, "typed member ++ & pop", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_MOVES_STACK, MEMBER, NUMBER, NONE, instr_typed_member_step_and_pop) \
    X(564, F_RECUR_N, "recur <n>", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_MOVES_ALL, COUNT, LABEL, NONE, instr_recur_n) \
    X(565, F_TAIL_RECUR_N, "tail recursion <n>", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_MOVES_ALL, COUNT, LABEL, NONE, instr_tail_recur_n) \
    X(566, F_ADD_ASSIGN_LOCAL_AND_POP, "+, assign local and pop", INSTR_HAS_ARG | INSTR_MOVES_STACK, LOCAL, NONE, NONE, instr_add_assign_local_and_pop) \
    X(567, F_COND_RECUR_N, "recur <n> if not overloaded", INSTR_HAS_ARG | INSTR_HAS_ARG2 | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_MOVES_ALL, COUNT, IDENTIFIER, LABEL, instr_cond_recur_n) \
    X(568, F_RECUR_N_AND_POP, "recur <n> & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_POINTER_LABEL | INSTR_MOVES_ALL, COUNT, LABEL, NONE, instr_recur_n_and_pop) \
    X(569, F_CALL_LFUN_N_AND_POP, "call lfun <n> & pop", INSTR_HAS_ARG | INSTR_RETURNS_ADDRESS | INSTR_HAS_ARG2 | INSTR_MOVES_ALL, IDENTIFIER, COUNT, NONE, instr_call_lfun_n_and_pop)

// Gives each row's identifier the value of its code. Codes are written out in the rows and not
// counted up, so moving a row renumbers nothing, though it does change the checksum, which hashes
// the rows in order. Unused numbers such as 513 have no enumerator. Two rows with the same code
// would compile here, and the later one would win in the lookup tables.
enum instruction_code : int32_t {
// Takes just the identifier and the code and drops the rest. The routine names vanish in the
// expansion, so including this header does not require their declarations; opcodes.cpp, which uses
// them, includes the headers that declare them.
#define VESK_INSTRUCTION_ENUM(code, id, name, flags, a1, a2, a3, routine) id = code,
    // Expands to entries such as F_UNDEFINED = 272 and F_CONST0 = 273, each with its own comma.
    // Display names may contain commas, as in "mark, apply", because a string literal is a single
    // macro argument.
    VESK_INSTRUCTION_ROWS(VESK_INSTRUCTION_ENUM)
#undef VESK_INSTRUCTION_ENUM
};

// The return that leaves a catch. It has no row: the assembler emits it as
// F_RETURN.
constexpr int32_t catch_return = 553;

// A row as constant data, without its routine, so that the compiler can build the lookup index and
// the checksum from it. It is filled by position, so the order of the fields must match the
// initialiser in VESK_INSTRUCTION_INFO, which puts the name before the code, unlike the rows.
struct instruction_info {
    // Not unique: 258 and 265 are both "arg+=256", and 326 and 514 are both "+=". A name therefore
    // cannot be turned back into a code. It is hashed with its terminator, so even rewording a
    // display name changes the checksum.
    const char *name;
    // The instruction number, not the row's position: F_UNDEFINED has code 272 and sits at index
    // 14. Use instruction_info_of to get from one to the other.
    int32_t code;
    // The INSTR_ bits in one word. init_opcode_table copies it to the run-time table, and the
    // checksum includes all of it, grouping flags too.
    uint32_t flags;
    // The kinds in argument order, with ARG_NONE after the last one. The third is used by
    // F_BRANCH_IF_NOT_LOCAL_ARROW and F_COND_RECUR_N, for their label. All three are hashed for
    // every row, used or not.
    instruction_arg_kind args[3];
};

// The same row list also makes routine_rows in opcodes.cpp, so index i means the same instruction
// in both, and init_opcode_table relies on that to pair flags with routines. Because of the gaps
// in the codes the index is not simply code minus 258: 512 is at 254, 514 at 255 and 569 at 294.
// The ## pastes ARG_ onto each kind, so the rows can write just LOCAL or LABEL.
inline constexpr instruction_info instruction_table[] = {
#define VESK_INSTRUCTION_INFO(code, id, name, flags, a1, a2, a3, routine) \
    {name, code, flags, {ARG_##a1, ARG_##a2, ARG_##a3}},
    VESK_INSTRUCTION_ROWS(VESK_INSTRUCTION_INFO)
#undef VESK_INSTRUCTION_INFO
};

// Counted from the table itself, so loops over the rows follow any change. opcodes.cpp also checks
// its list of routines against it.
constexpr size_t NUM_INSTRUCTION_ROWS = sizeof instruction_table / sizeof instruction_table[0];
// Stops the build when a row is added or lost by accident. The codes 258 to 569 are 312 numbers,
// of which 17 have no row, which leaves 295. A deliberate new row must raise this number too.
static_assert(NUM_INSTRUCTION_ROWS == 295);

// The codes the opcode table covers: 257 to 569.
constexpr int32_t FIRST_OPCODE_TABLE_CODE = 257;
// 569 - 257 + 1 = 313 slots. Code 257 has no row, so slot 0 stays empty. A row with code 570 would
// need slot 313, past the end, so this size must grow first; the constant evaluation of
// row_of_code would otherwise fail to compile. instruction_info_of rejects codes outside the
// range, and for one below 257 the unsigned subtraction wraps to a large number that fails the
// same test.
constexpr size_t OPCODE_TABLE_SIZE = 313;
// Codes of instructions with a routine: a range before the pseudo codes and
// one after them.
constexpr int32_t FIRST_ROUTINE_CODE = 272;
// F_MARK_AT, the last before F_ENTRY, whose row has no routine. From 272 to 508 there are no gaps
// and each row names a routine, 237 in all, so testing the bounds is enough.
constexpr int32_t LAST_ROUTINE_CODE = 508;
// F_TYPED_ARROW. The numbers between the two ranges are pseudo codes without a routine or have no
// row, 553 among them, which is catch_return.
constexpr int32_t FIRST_LATER_ROUTINE_CODE = 555;
// F_CALL_LFUN_N_AND_POP, which is also the last slot of the opcode table. An instruction added
// after it has to move this bound together with OPCODE_TABLE_SIZE and the asserted row count.
constexpr int32_t LAST_LATER_ROUTINE_CODE = 569;

// The run-time method name of the native code generator.
inline constexpr char code_generator_method[] = "amd64";

// The version of the protocol between generated code and routines.
constexpr uint32_t CODE_GENERATOR_PROTOCOL = 2;

// The record layout that generated code depends on.
constexpr std::array<uint32_t, 12> code_generator_layout() {
    // These words are hashed after the rows, so moving one of these fields or resizing svalue
    // changes instruction_checksum, and check_instruction_checksum then refuses native code built
    // for the old layout. A change to the protocol that shows in none of the sizes and offsets has
    // to be marked by raising CODE_GENERATOR_PROTOCOL. The order counts in the hash. With more
    // than 12 values the list would not compile, but with fewer the rest would silently be 0.
    return {CODE_GENERATOR_PROTOCOL,
            uint32_t(sizeof(svalue)),
            uint32_t(offsetof(svalue, u)),
            uint32_t(offsetof(Vesk_interpreter, stack_pointer)),
            uint32_t(offsetof(Vesk_interpreter, mark_stack_pointer)),
            uint32_t(offsetof(Vesk_interpreter, frame_pointer)),
            uint32_t(offsetof(vesk_frame, pc)),
            uint32_t(offsetof(vesk_frame, locals)),
            uint32_t(offsetof(vesk_frame, context)),
            uint32_t(offsetof(inherit, prog)),
            uint32_t(offsetof(program, strings)),
            uint32_t(sizeof(void *))};
}

// One entry of the run-time table: the row's flags and routine.
struct opcode_entry {
    // Zero does not mean that the code has no row: F_NOT and F_SWAP are real instructions with no
    // flags. Ask instruction_info_of whether a row exists.
    uint32_t flags;
    // Null for a code without a row and for a row listed with nullptr, such as F_ENTRY. The
    // function's type is lost in the conversion, so a caller has to work out the parameters and
    // the result from flags before it calls through this address.
    const void *routine;
};

extern "C" {
// Indexed by code - FIRST_OPCODE_TABLE_CODE; codes without a row hold zeros.
extern opcode_entry opcode_table[OPCODE_TABLE_SIZE];
// The checksum of the instruction set and of the code generator that
// serialised programs made for native code carry.
extern int32_t instruction_checksum;

// The checksum of n rows and of this code generator's protocol and layout;
// instruction_checksum is that of instruction_table, worked out at build time.
uint32_t instruction_set_checksum(const instruction_info *rows, size_t n);
// Fills opcode_table from the rows.
void init_opcode_table(void);
// Raises "Bad instruction checksum: %d (expected %d)\n" unless the stored
// checksum is this build's.
void check_instruction_checksum(int32_t stored);
// The row of a code, or null when the code has none.
const instruction_info *instruction_info_of(int32_t code);
// The display name of a code, or null when the code has none.
const char *get_instruction_name(int32_t code);
}
