// The peephole pass: instruction sequences in and out, rules firing in file
// order and on their own output, folding that leaves an overflow unfolded,
// jumps and labels, the conditions that ask the compiler, and the rules that
// are disabled because they delete instructions whose effect is needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compiler_messages.h"
#include "codegen/instruction_buffer.h"
#include "compiler/local_scopes.h"
#include "codegen/peephole.h"
#include "runtime/opcodes.h"
#include "support/interpreter_support.h"

namespace {
// An instruction without its line and file, so that sequences can be written as short literals.
// Arguments left out are 0, and they are compared as well: an expected {F_MARK} fails if a rule
// leaves an old argument in the record.
struct ins {
    int32_t opcode;
    int32_t arg = 0;
    int32_t arg_2 = 0;
    bool operator==(const ins &) const = default;
};

// Turns a sequence into text, so that a failed comparison prints both sequences in readable form.
// Both arguments are written even when they are 0, and an empty sequence gives an empty string,
// which is what a case with the result {} expects.
std::string describe(const std::vector<ins> &code) {
    std::string s;
    for (const ins &i : code) {
        // catch_return gets its text here and is not looked up in the name function.
        const char *name = i.opcode == catch_return ? "catch_return" : get_instruction_name(i.opcode);
        // Building a std::string from a null pointer is undefined, so an opcode without a name
        // becomes "?".
        s += std::string(name ? name : "?") + " " + std::to_string(i.arg) + "," + std::to_string(i.arg_2) + "; ";
    }
    return s;
}

// What the compiler answers for the function being compiled.
struct function_state {
    // Nonzero allows a call followed by a return to become a single call-and-return instruction.
    int no_objects = 0;
    // A set of SCOPE_ bits. It decides whether an assignment to a local just before F_RETURN may
    // be dropped.
    int32_t lexical_scope = 0;
    int32_t string_predicate_constant = -1; // the constant that holds `stringp`
};
// The hooks below capture nothing, so they read their answers from this variable. A test may
// change a field between two runs and the next pass sees the new value.
function_state current;

// The lambdas are matched to the members by position, so their order must follow the declaration
// of peephole_conditions. The object has static lifetime because peephole_hooks keeps only its
// address.
const peephole_conditions test_hooks = {
    [] { return current.no_objects; },
    [] { return current.lexical_scope; },
    [](int32_t constant, const char *name) {
        // Both parts must hold: the argument of the built-in call is the chosen constant, and the
        // rule is asking about this one name. The name is compared by content, since the pointers
        // may differ. A question about another predicate is answered with 0.
        return int(constant == current.string_predicate_constant && std::string(name) == "stringp");
    },
};

// Negating this value does not fit in 32 bits (2147483648 is one more than MAX), so a rule that
// would flip the sign of its argument has to leave it alone.
constexpr int32_t MIN = INT32_MIN;
// Pushing this value has an opcode of its own, F_BIGNUM, so cases that start from F_NUMBER with
// MAX do not keep that opcode.
constexpr int32_t MAX = INT32_MAX;

// One row of a test table. The result is the state after the passes have settled, not after the
// first rewrite, so a row may depend on several rules in turn.
struct rewrite_case {
    const char *what;
    std::vector<ins> in, out;
};

// Runs sequences through the real pass. load emits them into the global instruction buffer,
// optimise repeats peephole_pass until it reports no change, buffer reads the records back, and
// check compares the texts and empties the buffer for the next row. The hooks and their answers
// are globals too, so SetUp and TearDown have to put them back for each test.
class Peephole : public InterpreterTest {
protected:
    vesk_string *file = nullptr;
    void SetUp() override {
        file = make_shared_string("file.vesk");
        reset_instruction_buffer();
        // Restores the defaults, including the -1 that stands for no string predicate, so that no
        // answer set by an earlier test remains.
        current = {};
        // The rules that depend on the function being compiled ask through this pointer. With null
        // they do not fire.
        peephole_hooks = &test_hooks;
    }
    void TearDown() override {
        // The records have to go before the count is checked, since each one still in the buffer
        // holds a reference to the file.
        free_instruction_buffer();
        EXPECT_EQ(file->refs, 1); // every record gave its reference back
        free_string(file);
        // Keeps the hooks of this fixture from answering for tests of other fixtures that run
        // later in the same process.
        peephole_hooks = nullptr;
        InterpreterTest::TearDown();
    }
    // Emits the sequence behind whatever the buffer already holds, so the buffer has to be empty
    // for a fresh case. Lines are numbered 1, 2, 3 and so on, which lets a test tell which of the
    // replaced records gave its line to the replacement.
    void load(const std::vector<ins> &code) {
        int32_t line = 1;
        for (const ins &i : code) emit_instruction2(i.opcode, i.arg, i.arg_2, line++, file);
    }
    // Copies the buffer back into the short form, leaving out line and file, which the tables do
    // not compare.
    std::vector<ins> buffer() const {
        std::vector<ins> out;
        // The buffer stores plain bytes, so the records are reached through a cast.
        auto *r = reinterpret_cast<const code_instruction *>(instruction_buffer.data);
        // The length is in bytes and has to be divided by the record size to get the number of
        // records.
        for (size_t n = 0; n < instruction_buffer.length / sizeof(code_instruction); n++)
            out.push_back({r[n].opcode, r[n].arg, r[n].arg_2});
        return out;
    }
    // Passes until nothing changes, as the assembler runs them.
    std::vector<ins> optimise(const std::vector<ins> &code) {
        load(code);
        // A nonzero result means that the pass changed something, and its output may match further
        // rules. The loop ends with a pass that returns 0, so what is read back is a state on
        // which no rule fires any more.
        for (int passes = 0; peephole_pass(); passes++)
            if (passes > 10) ADD_FAILURE() << "passes do not end";
        return buffer();
    }
    void check(const std::vector<rewrite_case> &cases) {
        for (const rewrite_case &c : cases) {
            // A failed row is reported with its description and the remaining rows still run.
            EXPECT_EQ(describe(optimise(c.in)), describe(c.out)) << c.what;
            // load appends, so without this the next row would begin behind the output of this
            // one, and rules could match across the two.
            free_instruction_buffer();
        }
    }
};

// Rules that need to see only the newest record. Where a row has a record in front, it is there to
// supply the operand, or to show how the output of the rule combines with it afterwards.
TEST_F(Peephole, RulesOfOneRecord) {
    // F_NEG_NUMBER holds the value with its sign turned, so -5 is stored as 5, and MIN has to stay
    // as it is. A value that is no longer needed must still be computed: `& 0` becomes a pop and a
    // push of 0, and the pop then joins the call in front as F_CALL_FUNCTION_AND_POP. For the nop
    // row, its removal brings F_LOCAL next to F_POP_VALUE, and those two cancel. F_BRANCH_WHEN_NE
    // turns into F_EQ with the branch sense reversed, not into F_NE.
    check({
        {"push int 0", {{F_NUMBER, 0}}, {{F_CONST0}}},
        {"push int 1", {{F_NUMBER, 1}}, {{F_CONST1}}},
        {"push int -1", {{F_NUMBER, -1}}, {{F_CONST_1}}},
        {"push int of a negative", {{F_NUMBER, -5}}, {{F_NEG_NUMBER, 5}}},
        {"the most negative stays", {{F_NUMBER, MIN}}, {{F_NUMBER, MIN}}},
        {"push int of the largest", {{F_NUMBER, MAX}}, {{F_BIGNUM}}},
        {"push -int 1", {{F_NEG_NUMBER, 1}}, {{F_CONST_1}}},
        {"push -int 0, then push int 0", {{F_NEG_NUMBER, 0}}, {{F_CONST0}}},
        {"push -int of a negative", {{F_NEG_NUMBER, -7}}, {{F_NUMBER, 7}}},
        {"external of this level", {{F_EXTERNAL, 4, 0}}, {{F_GLOBAL, 4}}},
        {"external further out stays", {{F_EXTERNAL, 4, 1}}, {{F_EXTERNAL, 4, 1}}},
        {"& external of this level", {{F_EXTERNAL_LVALUE, 4, 0}}, {{F_GLOBAL_LVALUE, 4}}},
        {"2 locals of one local", {{F_2_LOCALS, 3, 3}}, {{F_LOCAL, 3}, {F_DUP}}},
        {"lexical local of this level", {{F_LEXICAL_LOCAL, 4, 0}}, {{F_LOCAL, 4}}},
        {"pop_n_elems 1", {{F_POP_N_ELEMS, 1}}, {{F_POP_VALUE}}},
        {"pop_n_elems 0", {{F_POP_N_ELEMS, 0}}, {}},
        {"mark at 0", {{F_MARK_X, 0}}, {{F_MARK}}},
        {"branch if <", {{F_BRANCH_WHEN_LT, 6}}, {{F_LT}, {F_QUICK_BRANCH_WHEN_NON_ZERO, 6}}},
        {"branch if !=", {{F_BRANCH_WHEN_NE, 6}}, {{F_EQ}, {F_QUICK_BRANCH_WHEN_ZERO, 6}}},
        {"- int 0", {{F_LOCAL, 1}, {F_SUBTRACT_INT, 0}}, {{F_LOCAL, 1}}},
        {">> int 0", {{F_LOCAL, 1}, {F_RSH_INT, 0}}, {{F_LOCAL, 1}}},
        {"& int 0", {{F_CALL_FUNCTION}, {F_AND_INT, 0}}, {{F_CALL_FUNCTION_AND_POP}, {F_CONST0}}},
        {"& int -1", {{F_LOCAL, 1}, {F_AND_INT, -1}}, {{F_LOCAL, 1}}},
        {"^ int -1", {{F_LOCAL, 1}, {F_XOR_INT, -1}}, {{F_LOCAL, 1}, {F_COMPL}}},
        {"* int -1", {{F_LOCAL, 1}, {F_MULTIPLY_INT, -1}}, {{F_LOCAL, 1}, {F_NEGATE}}},
        {"* int 1", {{F_LOCAL, 1}, {F_MULTIPLY_INT, 1}}, {{F_LOCAL, 1}}},
        {"add integer of the most negative stays", {{F_LOCAL, 1}, {F_ADD_INT, MIN}}, {{F_LOCAL, 1}, {F_ADD_INT, MIN}}},
        {"int index of a negative", {{F_LOCAL, 1}, {F_POS_INT_INDEX, -2}}, {{F_LOCAL, 1}, {F_NEG_INT_INDEX, 2}}},
        {"-int index 0", {{F_LOCAL, 1}, {F_NEG_INT_INDEX, 0}}, {{F_LOCAL, 1}, {F_POS_INT_INDEX, 0}}},
        {"call lfun of no arguments", {{F_CALL_LFUN_N, 5, 0}}, {{F_MARK_CALL_LFUN, 5}}},
        {"call builtin of no arguments", {{F_CALL_BUILTIN_N, 5, 0}}, {{F_MARK_CALL_BUILTIN, 5}}},
        {"nop", {{F_LOCAL, 1}, {F_NOP}, {F_POP_VALUE}}, {}},
    });
}

// Folding works in 32 bits. When the exact result would not fit, both instructions have to remain,
// because a wrapped constant would change the value of the program.
TEST_F(Peephole, ConstantsFoldUnlessTheResultOverflows) {
    // 2147483000 + 1000 is 2147484000, which is 353 more than MAX, so that pair stays, and so does
    // its negative counterpart. MAX with F_ADD_INT 1 also stays unfolded, though the push itself
    // changes to F_BIGNUM. Negative results are written as F_NEG_NUMBER with a positive argument:
    // ~4 is -5 and gives 5, and -5 + 3 gives 2. ~MAX is the exception: it is MIN, whose positive
    // form does not exist, so it is an F_NUMBER. For the same reason F_NEG_NUMBER with MIN cannot
    // be merged into the addition after it.
    check({
        {"push int and add integer", {{F_NUMBER, 7}, {F_ADD_INT, 5}}, {{F_NUMBER, 12}}},
        {"push int and add -integer", {{F_NUMBER, 7}, {F_ADD_NEG_INT, 5}}, {{F_NUMBER, 2}}},
        {"push int and +", {{F_LOCAL, 0}, {F_NUMBER, 5}, {F_ADD}}, {{F_LOCAL, 0}, {F_ADD_INT, 5}}},
        {"a sum past the largest", {{F_NUMBER, 2147483000}, {F_ADD_INT, 1000}},
         {{F_NUMBER, 2147483000}, {F_ADD_INT, 1000}}},
        {"a difference past the most negative", {{F_NUMBER, MIN}, {F_ADD_NEG_INT, 1}},
         {{F_NUMBER, MIN}, {F_ADD_NEG_INT, 1}}},
        {"the largest and add integer 1", {{F_NUMBER, MAX}, {F_ADD_INT, 1}}, {{F_BIGNUM}, {F_ADD_INT, 1}}},
        {"push 1 and add integer", {{F_CONST1}, {F_ADD_INT, 5}}, {{F_NUMBER, 6}}},
        {"push 1 and add integer of the largest", {{F_CONST1}, {F_ADD_INT, MAX}}, {{F_CONST1}, {F_ADD_INT, MAX}}},
        {"push -1 and add integer", {{F_CONST_1}, {F_ADD_INT, 5}}, {{F_NUMBER, 4}}},
        {"push -1 and add integer of the most negative", {{F_CONST_1}, {F_ADD_INT, MIN}},
         {{F_CONST_1}, {F_ADD_INT, MIN}}},
        {"push -1 and add -integer", {{F_CONST_1}, {F_ADD_NEG_INT, 4}}, {{F_NEG_NUMBER, 5}}},
        {"push -int and add -integer", {{F_NEG_NUMBER, 5}, {F_ADD_NEG_INT, 3}}, {{F_NEG_NUMBER, 8}}},
        {"push -int and add -integer past the most negative", {{F_NEG_NUMBER, 2147483000}, {F_ADD_NEG_INT, 1000}},
         {{F_NEG_NUMBER, 2147483000}, {F_ADD_NEG_INT, 1000}}},
        {"push -int and add integer", {{F_NEG_NUMBER, 5}, {F_ADD_INT, 3}}, {{F_NEG_NUMBER, 2}}},
        {"push 0 and add integer", {{F_CONST0}, {F_ADD_INT, 9}}, {{F_NUMBER, 9}}},
        {"push int and ~", {{F_NUMBER, 4}, {F_COMPL}}, {{F_NEG_NUMBER, 5}}},
        {"push -int and ~", {{F_NEG_NUMBER, 4}, {F_COMPL}}, {{F_NUMBER, 3}}},
        {"push 1 and ~", {{F_CONST1}, {F_COMPL}}, {{F_NEG_NUMBER, 2}}},
        {"push 0x7fffffff and ~", {{F_BIGNUM}, {F_COMPL}}, {{F_NUMBER, MIN}}},
        {"push -int of the most negative and + stays", {{F_LOCAL, 0}, {F_NEG_NUMBER, MIN}, {F_ADD}},
         {{F_LOCAL, 0}, {F_NEG_NUMBER, MIN}, {F_ADD}}},
        {"push 1 and unary minus", {{F_CONST1}, {F_NEGATE}}, {{F_CONST_1}}},
        {"push -1 and unary minus", {{F_CONST_1}, {F_NEGATE}}, {{F_CONST1}}},
    });
}

// Records are taken in one at a time and rewritten as soon as a rule matches, so the result
// depends on which match comes first and on what later rules make of its output.
TEST_F(Peephole, RulesFireInFileOrderAndOnTheirOwnOutput) {
    // `local += 1` popped takes two steps: F_ADD_TO with the pop becomes F_ADD_TO_AND_POP, and
    // that with F_LOCAL 2 and F_CONST1 becomes F_INC_LOCAL_AND_POP 2. The arguments of
    // F_CLEAR_N_LOCAL are the first local and a count: 2,2 covers locals 2 and 3, and 3,4 covers 3
    // to 6, so together they are 2,5. With 2,2 and 6,1 the locals 4 and 5 lie between and must
    // keep their values. F_LOCAL_LOCAL_INDEX names the index first and the indexed local second.
    check({
        {"one local twice", {{F_LOCAL, 3}, {F_LOCAL, 3}}, {{F_LOCAL, 3}, {F_DUP}}},
        {"two locals", {{F_LOCAL, 3}, {F_LOCAL, 4}}, {{F_2_LOCALS, 3, 4}}},
        {"a local after its increment", {{F_INC_LOCAL_AND_POP, 3}, {F_LOCAL, 4}, {F_LOCAL, 3}},
         {{F_LOCAL, 4}, {F_INC_LOCAL, 3}}},
        {"local += 1, popped", {{F_LOCAL, 2}, {F_CONST1}, {F_ADD_TO}, {F_POP_VALUE}}, {{F_INC_LOCAL_AND_POP, 2}}},
        {"== and ! and branch if zero", {{F_EQ}, {F_NOT}, {F_BRANCH_WHEN_ZERO, 4}},
         {{F_NE}, {F_QUICK_BRANCH_WHEN_ZERO, 4}}},
        {"push 0 and return", {{F_CONST0}, {F_RETURN}}, {{F_RETURN_0}}},
        {"push 1 and the return of a catch", {{F_CONST1}, {catch_return}}, {{F_RETURN_1}}},
        {"local and return", {{F_LOCAL, 2}, {F_RETURN}}, {{F_RETURN_LOCAL, 2}}},
        {"mark and push 0", {{F_MARK}, {F_CONST0}}, {{F_MARK_AND_CONST0}}},
        {"mark and a call", {{F_MARK}, {F_CALL_LFUN, 5}, {F_POP_VALUE}}, {{F_MARK_CALL_LFUN_AND_POP, 5}}},
        {"a mark below a call's argument", {{F_LOCAL, 0}, {F_MARK_X, 1}, {F_CALL_LFUN, 5}},
         {{F_MARK_AND_LOCAL, 0}, {F_CALL_LFUN, 5}}},
        {"three pops", {{F_POP_VALUE}, {F_POP_VALUE}, {F_POP_VALUE}}, {{F_POP_N_ELEMS, 3}}},
        {"pops joined", {{F_POP_N_ELEMS, 2}, {F_POP_VALUE}, {F_POP_N_ELEMS, 4}}, {{F_POP_N_ELEMS, 7}}},
        {"a pushed value popped", {{F_STRING, 2}, {F_POP_VALUE}}, {}},
        {"clear local twice in a row", {{F_CLEAR_LOCAL, 4}, {F_CLEAR_LOCAL, 5}}, {{F_CLEAR_N_LOCAL, 4, 2}}},
        {"clear local downwards", {{F_CLEAR_LOCAL, 3}, {F_CLEAR_LOCAL, 2}}, {{F_CLEAR_N_LOCAL, 2, 2}}},
        {"clear n local and the next local", {{F_CLEAR_N_LOCAL, 2, 3}, {F_CLEAR_LOCAL, 5}}, {{F_CLEAR_N_LOCAL, 2, 4}}},
        {"clear n local and one inside", {{F_CLEAR_N_LOCAL, 2, 3}, {F_CLEAR_LOCAL, 3}}, {{F_CLEAR_N_LOCAL, 2, 3}}},
        {"overlapping clear n locals", {{F_CLEAR_N_LOCAL, 2, 2}, {F_CLEAR_N_LOCAL, 3, 4}}, {{F_CLEAR_N_LOCAL, 2, 5}}},
        {"apart clear n locals stay", {{F_CLEAR_N_LOCAL, 2, 2}, {F_CLEAR_N_LOCAL, 6, 1}},
         {{F_CLEAR_N_LOCAL, 2, 2}, {F_CLEAR_N_LOCAL, 6, 1}}},
        {"an empty prologue before a constant return",
         {{F_MARK_AT, 0}, {F_POP_TO_MARK}, {F_INIT_FRAME, 0, 0}, {F_NUMBER, 5}, {F_RETURN}},
         {{F_NUMBER, 5}, {F_RETURN}}},
        {"a prologue with arguments stays", {{F_MARK_AT, 2}, {F_POP_TO_MARK}, {F_INIT_FRAME, 2, 2}, {F_RETURN_1}},
         {{F_MARK_AT, 2}, {F_POP_TO_MARK}, {F_INIT_FRAME, 2, 2}, {F_RETURN_1}}},
        {"a value assigned and read back", {{F_LOCAL, 1}, {F_ASSIGN_LOCAL_AND_POP, 2}, {F_LOCAL, 2}},
         {{F_LOCAL_2_LOCAL, 2, 1}, {F_LOCAL, 2}}},
        {"a global read twice", {{F_GLOBAL, 7}, {F_GLOBAL, 7}}, {{F_GLOBAL, 7}, {F_DUP}}},
        {"a local indexed", {{F_LOCAL, 1}, {F_LOCAL, 2}, {F_INDEX}}, {{F_LOCAL_LOCAL_INDEX, 2, 1}}},
        {"string index", {{F_LOCAL, 1}, {F_STRING, 3}, {F_INDEX}}, {{F_LOCAL, 1}, {F_STRING_INDEX, 3}}},
    });
}

// The first rule of a group whose conditions hold fires; a rule stated with
// any except leaves alone what an earlier rule's opcodes matched; the rules
// of the newest record alone come when no rule of the group fired.
TEST_F(Peephole, TheFirstRuleThatHoldsFires) {
    // Clearing local 4 twice must not be taken for two neighbours, which would give a count of 2
    // and wipe local 5 as well. After an increment of local 3, the reads of 4 and 5 have the
    // opcodes of the increment rule but not its arguments, and F_2_LOCALS is then not tried
    // either. A mark of depth 1 belongs below the pushed 0 and merges with it. A mark of depth 0
    // belongs above it, so there only the mark itself is shortened.
    check({
        {"the same local cleared twice", {{F_CLEAR_LOCAL, 4}, {F_CLEAR_LOCAL, 4}}, {{F_CLEAR_LOCAL, 4}}},
        {"locals cleared apart stay", {{F_CLEAR_LOCAL, 4}, {F_CLEAR_LOCAL, 6}}, {{F_CLEAR_LOCAL, 4}, {F_CLEAR_LOCAL, 6}}},
        {"clear n local and the one below", {{F_CLEAR_N_LOCAL, 3, 2}, {F_CLEAR_LOCAL, 2}}, {{F_CLEAR_N_LOCAL, 2, 3}}},
        {"an increment of another local hides 2 locals",
         {{F_INC_LOCAL_AND_POP, 3}, {F_LOCAL, 4}, {F_LOCAL, 5}},
         {{F_INC_LOCAL_AND_POP, 3}, {F_LOCAL, 4}, {F_LOCAL, 5}}},
        {"a decrement before the local read twice",
         {{F_DEC_LOCAL_AND_POP, 3}, {F_LOCAL, 4}, {F_LOCAL, 3}}, {{F_LOCAL, 4}, {F_DEC_LOCAL, 3}}},
        {"push 0 under a mark of 1: the group's rule", {{F_CONST0}, {F_MARK_X, 1}}, {{F_MARK_AND_CONST0}}},
        {"push 0 and a mark of 0: the rule of the newest alone", {{F_CONST0}, {F_MARK_X, 0}},
         {{F_CONST0}, {F_MARK}}},
    });
}

// Two things must survive here: labels, since other jumps may lead to them, and the effect on the
// stack, since a conditional branch also removes the value it tests.
TEST_F(Peephole, JumpsAndLabelsStayCorrect) {
    // The test around a branch reverses its sense: "if zero go to 1, else go to 2, 1:" becomes "if
    // not zero go to 2, 1:", and label 1 stays. A test whose target comes next still has to pop,
    // hence F_CALL_FUNCTION_AND_POP. F_BRANCH_WHEN_EQ has already been split into F_EQ and a quick
    // branch when its label arrives, so nothing is removed there. Code after a branch or return is
    // dropped up to a label, a synch mark or an entry. Tests of a local take a second record,
    // F_POINTER with the target, and both have to go together.
    check({
        {"a branch to the next label", {{F_LOCAL, 0}, {F_BRANCH, 3}, {F_LABEL, 3}}, {{F_LOCAL, 0}, {F_LABEL, 3}}},
        {"a branch to another label stays", {{F_BRANCH, 3}, {F_LABEL, 4}}, {{F_BRANCH, 3}, {F_LABEL, 4}}},
        {"a test around a branch", {{F_CALL_FUNCTION}, {F_BRANCH_WHEN_ZERO, 1}, {F_BRANCH, 2}, {F_LABEL, 1}},
         {{F_CALL_FUNCTION}, {F_BRANCH_WHEN_NON_ZERO, 2}, {F_LABEL, 1}}},
        {"a test that jumps to the next label pops",
         {{F_CALL_FUNCTION}, {F_BRANCH_WHEN_ZERO, 4}, {F_LABEL, 4}},
         {{F_CALL_FUNCTION_AND_POP}, {F_LABEL, 4}}},
        {"a comparing branch to the next label pops both",
         {{F_CALL_FUNCTION}, {F_CALL_FUNCTION}, {F_BRANCH_WHEN_EQ, 4}, {F_LABEL, 4}},
         {{F_CALL_FUNCTION}, {F_CALL_FUNCTION}, {F_EQ}, {F_QUICK_BRANCH_WHEN_NON_ZERO, 4}, {F_LABEL, 4}}},
        {"code after a branch up to a label", {{F_BRANCH, 2}, {F_LOCAL, 1}, {F_POP_VALUE}, {F_LABEL, 3}},
         {{F_BRANCH, 2}, {F_LABEL, 3}}},
        {"code after a return up to a label",
         {{F_CALL_FUNCTION}, {F_RETURN}, {F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_LABEL, 2}, {F_CONST1}},
         {{F_CALL_FUNCTION}, {F_RETURN}, {F_LABEL, 2}, {F_CONST1}}},
        {"code after a return up to a synch mark", {{F_RETURN_0}, {F_LOCAL, 1}, {F_SYNCH_MARK}},
         {{F_RETURN_0}, {F_SYNCH_MARK}}},
        {"code after a return up to an entry", {{F_RETURN_LOCAL, 3}, {F_LOCAL, 1}, {F_ENTRY}},
         {{F_RETURN_LOCAL, 3}, {F_ENTRY}}},
        {"a local test to the next label", {{F_BRANCH_IF_LOCAL, 2}, {F_POINTER, 5}, {F_LABEL, 5}}, {{F_LABEL, 5}}},
        {"a local member test to the next label", {{F_BRANCH_IF_NOT_LOCAL_ARROW, 2, 1}, {F_POINTER, 5}, {F_LABEL, 5}},
         {{F_LABEL, 5}}},
        {"a local test to another label stays", {{F_BRANCH_IF_NOT_LOCAL, 2}, {F_POINTER, 5}, {F_LABEL, 6}},
         {{F_BRANCH_IF_NOT_LOCAL, 2}, {F_POINTER, 5}, {F_LABEL, 6}}},
        {"a local member test", {{F_LOCAL_ARROW, 3, 1}, {F_BRANCH_WHEN_ZERO, 7}},
         {{F_BRANCH_IF_NOT_LOCAL_ARROW, 3, 1}, {F_POINTER, 7}}},
    });
}

// Rows about stack depth. F_MARK_X n places a mark below the top n values, so moving it across an
// instruction means correcting n by what that instruction pushes or pops.
TEST_F(Peephole, PushedValuesThatArePoppedOrMarked) {
    // A global pushes one value, so a mark of 2 behind it becomes a mark of 1 in front. A local
    // lvalue takes two places, so a mark of 2 becomes a plain F_MARK. With a mark of 3 followed by
    // two pops, the pops go first and 1 is left. Pop counts work alike: F_CONSTANT with a pop of 2
    // leaves a pop of 1, written F_POP_VALUE. F_ADD_INT takes one value and gives one back, so
    // dropping it leaves the count at 2. F_MULTIPLY_INT goes first and then its operand F_LOCAL,
    // which leaves nothing at all.
    check({
        {"push 1 popped", {{F_CONST1}, {F_POP_VALUE}}, {}},
        {"push 0x7fffffff popped", {{F_BIGNUM}, {F_POP_VALUE}}, {}},
        {"a constant under pop_n_elems", {{F_CONSTANT, 3}, {F_POP_N_ELEMS, 2}}, {{F_POP_VALUE}}},
        {"a private global popped", {{F_PRIVATE_GLOBAL, 2}, {F_POP_VALUE}}, {}},
        {"a typed private global under pop_n_elems", {{F_PRIVATE_TYPED_GLOBAL, 2, 1}, {F_POP_N_ELEMS, 2}},
         {{F_POP_VALUE}}},
        {"dup popped", {{F_CALL_FUNCTION}, {F_DUP}, {F_POP_VALUE}}, {{F_CALL_FUNCTION}}},
        {"dup under pop_n_elems", {{F_CALL_FUNCTION}, {F_DUP}, {F_POP_N_ELEMS, 3}},
         {{F_CALL_FUNCTION}, {F_POP_N_ELEMS, 2}}},
        {"2 locals popped", {{F_2_LOCALS, 1, 2}, {F_POP_VALUE}}, {{F_LOCAL, 1}}},
        {"an operation popped with its operand", {{F_LOCAL, 0}, {F_MULTIPLY_INT, 3}, {F_POP_VALUE}}, {}},
        {"an addition under pop_n_elems", {{F_CALL_FUNCTION}, {F_ADD_INT, 4}, {F_POP_N_ELEMS, 2}},
         {{F_CALL_FUNCTION}, {F_POP_N_ELEMS, 2}}},
        {"a global under a mark", {{F_GLOBAL, 3}, {F_MARK_X, 2}}, {{F_MARK_X, 1}, {F_GLOBAL, 3}}},
        {"a local function under a mark", {{F_LFUN, 4}, {F_MARK_X, 1}}, {{F_MARK}, {F_LFUN, 4}}},
        {"a string under a mark", {{F_STRING, 2}, {F_MARK_X, 1}}, {{F_MARK_AND_STRING, 2}}},
        {"push 0 under a mark", {{F_CONST0}, {F_MARK_X, 1}}, {{F_MARK_AND_CONST0}}},
        {"push 1 under a mark", {{F_CONST1}, {F_MARK_X, 1}}, {{F_MARK_AND_CONST1}}},
        {"2 locals under a mark", {{F_2_LOCALS, 1, 2}, {F_MARK_X, 1}}, {{F_LOCAL, 1}, {F_MARK_AND_LOCAL, 2}}},
        {"an lvalue under a mark", {{F_LOCAL_LVALUE, 3}, {F_MARK_X, 2}}, {{F_MARK}, {F_LOCAL_LVALUE, 3}}},
        {"an lvalue's value under a mark", {{F_LTOSVAL}, {F_MARK_X, 1}}, {{F_MARK}, {F_LTOSVAL}}},
        {"a swap under a mark", {{F_SWAP}, {F_MARK_X, 2}}, {{F_MARK_X, 2}, {F_SWAP}}},
        {"two swaps", {{F_CALL_FUNCTION}, {F_SWAP}, {F_SWAP}}, {{F_CALL_FUNCTION}}},
        {"a mark and a pop", {{F_MARK_X, 3}, {F_POP_VALUE}}, {{F_POP_VALUE}, {F_MARK_X, 2}}},
        {"a mark and pop_n_elems", {{F_MARK_X, 3}, {F_POP_N_ELEMS, 2}}, {{F_POP_N_ELEMS, 2}, {F_MARK_X, 1}}},
        {"a mark popped at once", {{F_CALL_FUNCTION}, {F_MARK}, {F_POP_TO_MARK}}, {{F_CALL_FUNCTION}}},
        {"a mark and an external", {{F_MARK}, {F_EXTERNAL, 2, 1}}, {{F_MARK_AND_EXTERNAL, 2, 1}}},
        {"a mark and a global", {{F_MARK}, {F_GLOBAL, 5}}, {{F_MARK_AND_GLOBAL, 5}}},
        {"a marked local indexed", {{F_MARK_AND_LOCAL, 3}, {F_INDEX}}, {{F_MARK}, {F_LOCAL_INDEX, 3}}},
        {"a marked local's size", {{F_MARK_AND_LOCAL, 3}, {F_SIZEOF}}, {{F_MARK}, {F_SIZEOF_LOCAL, 3}}},
        {"a mark and 1 assigned", {{F_MARK_AND_CONST1}, {F_ASSIGN_LOCAL_AND_POP, 2}},
         {{F_ASSIGN_LOCAL_NUMBER_AND_POP, 2, 1}, {F_MARK}}},
        {"a mark before clearing a local", {{F_MARK}, {F_CLEAR_LOCAL, 3}}, {{F_CLEAR_LOCAL, 3}, {F_MARK}}},
    });
}

// Assignments come in two forms: the plain one leaves the value on the stack, and the one ending
// in AND_POP removes it. Many rows turn one into the other, depending on whether the value is
// popped or read again right afterwards.
TEST_F(Peephole, AssignmentsAndIncrements) {
    // The argument order differs between the copying instructions: F_LOCAL_2_GLOBAL names the
    // target first (4,1), while F_GLOBAL_2_LOCAL names the source first (2,3). Float sums stay
    // apart from F_ADD_ASSIGN_LOCAL_AND_POP, which replaces only F_ADD and F_ADD_INTS here.
    // Subtracting 3 is stored as adding -3, which cannot be done with MIN. A known global number
    // is computed ahead: 5 incremented gives 6, which is also pushed because F_INC leaves a value,
    // while the popped decrement gives only 4. At MAX and MIN the step would overflow, so the code
    // stays.
    check({
        {"0 assigned to a local", {{F_CONST0}, {F_ASSIGN_LOCAL_AND_POP, 3}}, {{F_CLEAR_LOCAL, 3}}},
        {"1 assigned to a local", {{F_CONST1}, {F_ASSIGN_LOCAL_AND_POP, 3}}, {{F_ASSIGN_LOCAL_NUMBER_AND_POP, 3, 1}}},
        {"a number assigned to a local", {{F_NUMBER, 9}, {F_ASSIGN_LOCAL_AND_POP, 3}},
         {{F_ASSIGN_LOCAL_NUMBER_AND_POP, 3, 9}}},
        {"a number assigned to a global", {{F_NUMBER, 9}, {F_ASSIGN_GLOBAL_AND_POP, 4}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 4, 9}}},
        {"0 assigned to a global", {{F_CONST0}, {F_ASSIGN_GLOBAL_AND_POP, 4}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 4, 0}}},
        {"a local assigned to a global", {{F_LOCAL, 1}, {F_ASSIGN_GLOBAL_AND_POP, 4}}, {{F_LOCAL_2_GLOBAL, 4, 1}}},
        {"a global assigned to a local", {{F_GLOBAL, 2}, {F_ASSIGN_LOCAL_AND_POP, 3}}, {{F_GLOBAL_2_LOCAL, 2, 3}}},
        {"assign local popped", {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}, {F_POP_VALUE}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL_AND_POP, 2}}},
        {"assign global popped", {{F_CALL_FUNCTION}, {F_ASSIGN_GLOBAL, 2}, {F_POP_VALUE}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_GLOBAL_AND_POP, 2}}},
        {"assign popped", {{F_CALL_FUNCTION}, {F_ASSIGN}, {F_POP_VALUE}}, {{F_CALL_FUNCTION}, {F_ASSIGN_AND_POP}}},
        {"a local assigned and read", {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL_AND_POP, 2}, {F_LOCAL, 2}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}}},
        {"a global assigned and read", {{F_CALL_FUNCTION}, {F_ASSIGN_GLOBAL_AND_POP, 2}, {F_GLOBAL, 2}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_GLOBAL, 2}}},
        {"a local assigned twice", {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}, {F_ASSIGN_LOCAL, 2}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}}},
        {"0 assigned and complemented", {{F_CONST0}, {F_ASSIGN_LOCAL, 3}, {F_COMPL}},
         {{F_CLEAR_LOCAL, 3}, {F_CONST_1}}},
        {"a number assigned and negated", {{F_NUMBER, 5}, {F_ASSIGN_LOCAL, 3}, {F_NEGATE}},
         {{F_ASSIGN_LOCAL_NUMBER_AND_POP, 3, 5}, {F_NEG_NUMBER, 5}}},
        {"a cleared local read", {{F_CLEAR_LOCAL, 2}, {F_LOCAL, 2}}, {{F_CLEAR_LOCAL, 2}, {F_CONST0}}},
        {"a cleared local incremented", {{F_CLEAR_LOCAL, 2}, {F_INC_LOCAL_AND_POP, 2}},
         {{F_ASSIGN_LOCAL_NUMBER_AND_POP, 2, 1}}},
        {"a sum assigned to a local", {{F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_ADD}, {F_ASSIGN_LOCAL_AND_POP, 1}},
         {{F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_ADD_ASSIGN_LOCAL_AND_POP, 1}}},
        {"an int sum assigned to a local", {{F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_ADD_INTS}, {F_ASSIGN_LOCAL_AND_POP, 2}},
         {{F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_ADD_ASSIGN_LOCAL_AND_POP, 2}}},
        {"a float sum assigned to a local stays",
         {{F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_ADD_FLOATS}, {F_ASSIGN_LOCAL_AND_POP, 1}},
         {{F_LOCAL, 1}, {F_CALL_FUNCTION}, {F_ADD_FLOATS}, {F_ASSIGN_LOCAL_AND_POP, 1}}},
        {"local += 1", {{F_LOCAL, 4}, {F_CONST1}, {F_ADD_TO_AND_POP}}, {{F_INC_LOCAL_AND_POP, 4}}},
        {"local += number", {{F_LOCAL_LVALUE, 4}, {F_NUMBER, 7}, {F_ADD_TO_AND_POP}}, {{F_ADD_LOCAL_INT_AND_POP, 4, 7}}},
        {"local += local", {{F_LOCAL_LVALUE, 4}, {F_LOCAL, 5}, {F_ADD_TO_AND_POP}}, {{F_ADD_LOCALS_AND_POP, 4, 5}}},
        {"local += 0", {{F_LOCAL_LVALUE, 4}, {F_CONST0}, {F_ADD_TO_AND_POP}}, {}},
        {"++ of a local lvalue", {{F_LOCAL_LVALUE, 4}, {F_INC}}, {{F_INC_LOCAL, 4}}},
        {"x++ and pop of a local lvalue", {{F_LOCAL_LVALUE, 4}, {F_POST_INC_AND_POP}}, {{F_INC_LOCAL_AND_POP, 4}}},
        {"+= popped", {{F_CALL_FUNCTION}, {F_ADD_TO}, {F_POP_VALUE}}, {{F_CALL_FUNCTION}, {F_ADD_TO_AND_POP}}},
        {"++x popped", {{F_CALL_FUNCTION}, {F_INC}, {F_POP_VALUE}}, {{F_CALL_FUNCTION}, {F_POST_INC_AND_POP}}},
        {"an lvalue's value plus a number assigned",
         {{F_LOCAL_LVALUE, 2}, {F_LTOSVAL}, {F_ADD_INT, 3}, {F_ASSIGN}}, {{F_ADD_LOCAL_INT, 2, 3}}},
        {"an lvalue's value minus a number assigned",
         {{F_LOCAL_LVALUE, 2}, {F_LTOSVAL}, {F_ADD_NEG_INT, 3}, {F_ASSIGN}}, {{F_ADD_LOCAL_INT, 2, -3}}},
        {"minus the most negative stays",
         {{F_LOCAL_LVALUE, 2}, {F_LTOSVAL}, {F_ADD_NEG_INT, MIN}, {F_ASSIGN}},
         {{F_LOCAL_LVALUE, 2}, {F_LTOSVAL}, {F_ADD_NEG_INT, MIN}, {F_ASSIGN}}},
        {"local++ popped", {{F_POST_INC_LOCAL, 3}, {F_POP_VALUE}}, {{F_INC_LOCAL_AND_POP, 3}}},
        {"--local popped", {{F_DEC_LOCAL, 3}, {F_POP_VALUE}}, {{F_DEC_LOCAL_AND_POP, 3}}},
        {"an incremented local read", {{F_INC_LOCAL_AND_POP, 3}, {F_LOCAL, 3}}, {{F_INC_LOCAL, 3}}},
        {"a global number incremented",
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, 5}, {F_GLOBAL_LVALUE, 2}, {F_INC}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, 6}, {F_NUMBER, 6}}},
        {"the largest global number incremented stays",
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, MAX}, {F_GLOBAL_LVALUE, 2}, {F_INC}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, MAX}, {F_GLOBAL_LVALUE, 2}, {F_INC}}},
        {"a global number decremented and popped",
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, 5}, {F_GLOBAL_LVALUE, 2}, {F_POST_DEC_AND_POP}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, 4}}},
        {"the most negative global number decremented stays",
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, MIN}, {F_GLOBAL_LVALUE, 2}, {F_POST_DEC_AND_POP}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, MIN}, {F_GLOBAL_LVALUE, 2}, {F_POST_DEC_AND_POP}}},
        {"another global's number stays",
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, 5}, {F_GLOBAL_LVALUE, 3}, {F_POST_DEC_AND_POP}},
         {{F_ASSIGN_GLOBAL_NUMBER_AND_POP, 2, 5}, {F_GLOBAL_LVALUE, 3}, {F_POST_DEC_AND_POP}}},
    });
}

// F_CALL_FUNCTION stands in front as an operand whose value is unknown and whose call must not
// disappear, so each row shows what happens to the operator alone.
TEST_F(Peephole, OperationsWithAConstantOperand) {
    // The sign rules rest on -x being ~x + 1. With x = 5, ~5 is -6 and -6 + 1 is -5; the other
    // way, -5 - 1 is -6, which is ~5. `| -1` has a known result, but the call is still made and
    // its value popped. `* 0` keeps its operator, unlike `& 0`. In the last row the stack goes
    // from g to g, g, then to g, g+1, and the swap puts g+1 below g, the order that the two
    // separate reads would have given.
    check({
        {"& the largest", {{F_CALL_FUNCTION}, {F_BIGNUM}, {F_AND}}, {{F_CALL_FUNCTION}, {F_AND_INT, MAX}}},
        {"^ -1", {{F_CALL_FUNCTION}, {F_CONST_1}, {F_XOR}}, {{F_CALL_FUNCTION}, {F_COMPL}}},
        {"% 1", {{F_CALL_FUNCTION}, {F_CONST1}, {F_MOD}}, {{F_CALL_FUNCTION}, {F_MOD_INT, 1}}},
        {"<< a number", {{F_CALL_FUNCTION}, {F_NUMBER, 6}, {F_LSH}}, {{F_CALL_FUNCTION}, {F_LSH_INT, 6}}},
        {">> a negative number", {{F_CALL_FUNCTION}, {F_NEG_NUMBER, 6}, {F_RSH}}, {{F_CALL_FUNCTION}, {F_RSH_INT, -6}}},
        {"* 0", {{F_CALL_FUNCTION}, {F_CONST0}, {F_MULTIPLY}}, {{F_CALL_FUNCTION}, {F_MULTIPLY_INT, 0}}},
        {"| 0", {{F_CALL_FUNCTION}, {F_CONST0}, {F_OR}}, {{F_CALL_FUNCTION}}},
        {"| -1", {{F_CALL_FUNCTION}, {F_CONST_1}, {F_OR}}, {{F_CALL_FUNCTION_AND_POP}, {F_CONST_1}}},
        {"- 0", {{F_CALL_FUNCTION}, {F_CONST0}, {F_SUBTRACT}}, {{F_CALL_FUNCTION}}},
        {"- 1", {{F_CALL_FUNCTION}, {F_CONST1}, {F_SUBTRACT}}, {{F_CALL_FUNCTION}, {F_SUBTRACT_INT, 1}}},
        {"int+int -1", {{F_CALL_FUNCTION}, {F_CONST_1}, {F_ADD_INTS}}, {{F_CALL_FUNCTION}, {F_ADD_NEG_INT, 1}}},
        {"index 1", {{F_CALL_FUNCTION}, {F_CONST1}, {F_INDEX}}, {{F_CALL_FUNCTION}, {F_POS_INT_INDEX, 1}}},
        {"index -1", {{F_CALL_FUNCTION}, {F_CONST_1}, {F_INDEX}}, {{F_CALL_FUNCTION}, {F_NEG_INT_INDEX, 1}}},
        {"index a number", {{F_CALL_FUNCTION}, {F_NUMBER, 4}, {F_INDEX}}, {{F_CALL_FUNCTION}, {F_POS_INT_INDEX, 4}}},
        {"index a negative number", {{F_CALL_FUNCTION}, {F_NEG_NUMBER, 4}, {F_INDEX}},
         {{F_CALL_FUNCTION}, {F_NEG_INT_INDEX, 4}}},
        {"index 0", {{F_CALL_FUNCTION}, {F_CONST0}, {F_INDEX}}, {{F_CALL_FUNCTION}, {F_POS_INT_INDEX, 0}}},
        {"two negations", {{F_CALL_FUNCTION}, {F_NEGATE}, {F_NEGATE}}, {{F_CALL_FUNCTION}}},
        {"two complements", {{F_CALL_FUNCTION}, {F_COMPL}, {F_COMPL}}, {{F_CALL_FUNCTION}}},
        {"~x + 1", {{F_CALL_FUNCTION}, {F_COMPL}, {F_CONST1}, {F_ADD_INTS}}, {{F_CALL_FUNCTION}, {F_NEGATE}}},
        {"-x - 1", {{F_CALL_FUNCTION}, {F_NEGATE}, {F_CONST1}, {F_SUBTRACT}}, {{F_CALL_FUNCTION}, {F_COMPL}}},
        {"~x - -1", {{F_CALL_FUNCTION}, {F_COMPL}, {F_CONST_1}, {F_SUBTRACT}}, {{F_CALL_FUNCTION}, {F_NEGATE}}},
        {"-x + -1", {{F_CALL_FUNCTION}, {F_NEGATE}, {F_CONST_1}, {F_ADD_INTS}}, {{F_CALL_FUNCTION}, {F_COMPL}}},
        {"-(x + 1)", {{F_CALL_FUNCTION}, {F_ADD_INT, 1}, {F_NEGATE}}, {{F_CALL_FUNCTION}, {F_COMPL}}},
        {"~(x - 1)", {{F_CALL_FUNCTION}, {F_ADD_NEG_INT, 1}, {F_COMPL}}, {{F_CALL_FUNCTION}, {F_NEGATE}}},
        {"~x plus 1", {{F_CALL_FUNCTION}, {F_COMPL}, {F_ADD_INT, 1}}, {{F_CALL_FUNCTION}, {F_NEGATE}}},
        {"-x minus 1", {{F_CALL_FUNCTION}, {F_NEGATE}, {F_ADD_NEG_INT, 1}}, {{F_CALL_FUNCTION}, {F_COMPL}}},
        {"-(x int+int 1)", {{F_CALL_FUNCTION}, {F_CONST1}, {F_ADD_INTS}, {F_NEGATE}}, {{F_CALL_FUNCTION}, {F_COMPL}}},
        {"0 + a global", {{F_CONST0}, {F_GLOBAL, 3}, {F_ADD_INTS}}, {{F_GLOBAL, 3}}},
        {"a global indexed by a local", {{F_GLOBAL, 2}, {F_LOCAL_INDEX, 3}}, {{F_GLOBAL_LOCAL_INDEX, 2, 3}}},
        {"a global plus a number, then the global",
         {{F_GLOBAL, 2}, {F_ADD_INT, 1}, {F_GLOBAL, 2}}, {{F_GLOBAL, 2}, {F_DUP}, {F_ADD_INT, 1}, {F_SWAP}}},
    });
}

// Conditions, calls and returns merged with their neighbours. A quick branch is used where the
// value tested comes from a comparison, a predicate or a size.
TEST_F(Peephole, TestsBranchesCallsAndReturns) {
    // A size is never negative, so `size <= 0` is the same as size being zero, and the constant is
    // not needed. A constant with a branch that cannot be taken vanishes altogether, as the branch
    // would have popped it; if the branch must be taken, only F_BRANCH remains. A mark of 2 before
    // a call of a built-in tells the number of arguments, which becomes the second argument of
    // F_CALL_BUILTIN_N. The quick test for label 3 is kept because label 5 follows: only the code
    // after the plain branch is dead.
    check({
        {"a local tested", {{F_LOCAL, 1}, {F_BRANCH_WHEN_NON_ZERO, 5}}, {{F_BRANCH_IF_LOCAL, 1}, {F_POINTER, 5}}},
        {"! and branch if not zero", {{F_CALL_FUNCTION}, {F_NOT}, {F_BRANCH_WHEN_NON_ZERO, 5}},
         {{F_CALL_FUNCTION}, {F_BRANCH_WHEN_ZERO, 5}}},
        {"== and &&", {{F_CALL_FUNCTION}, {F_EQ}, {F_LAND, 3}}, {{F_CALL_FUNCTION}, {F_EQ_AND, 3}}},
        {"!= and !", {{F_CALL_FUNCTION}, {F_NE}, {F_NOT}}, {{F_CALL_FUNCTION}, {F_EQ}}},
        {"a size compared with 0", {{F_SIZEOF_LOCAL, 2}, {F_CONST0}, {F_BRANCH_WHEN_LE, 5}},
         {{F_SIZEOF_LOCAL, 2}, {F_QUICK_BRANCH_WHEN_ZERO, 5}}},
        {"undefinedp tested", {{F_UNDEFINEDP}, {F_BRANCH_WHEN_ZERO, 4}}, {{F_UNDEFINEDP}, {F_QUICK_BRANCH_WHEN_ZERO, 4}}},
        {"push 1 and branch if zero", {{F_CONST1}, {F_BRANCH_WHEN_ZERO, 4}}, {}},
        {"push 1 and branch if not zero", {{F_CONST1}, {F_BRANCH_WHEN_NON_ZERO, 4}}, {{F_BRANCH, 4}}},
        {"a number and branch if zero", {{F_NUMBER, 5}, {F_BRANCH_WHEN_ZERO, 4}}, {}},
        {"a number and branch if not zero", {{F_NUMBER, 5}, {F_BRANCH_WHEN_NON_ZERO, 4}}, {{F_BRANCH, 4}}},
        {"push 0 and branch if zero", {{F_CONST0}, {F_BRANCH_WHEN_ZERO, 4}}, {{F_BRANCH, 4}}},
        {"an index switched on", {{F_CALL_FUNCTION}, {F_INDEX}, {F_SWITCH, 3}}, {{F_CALL_FUNCTION}, {F_SWITCH_ON_INDEX, 3}}},
        {"a mark and an apply popped", {{F_MARK}, {F_APPLY, 3}, {F_POP_VALUE}}, {{F_MARK_APPLY_AND_POP, 3}}},
        {"a mark of 2 and a call of a built-in", {{F_MARK_X, 2}, {F_CALL_BUILTIN, 5}}, {{F_CALL_BUILTIN_N, 5, 2}}},
        {"a mark of 0 and a call of a built-in", {{F_MARK_X, 0}, {F_CALL_BUILTIN, 5}}, {{F_MARK_CALL_BUILTIN, 5}}},
        {"a call of a built-in of 1 popped", {{F_CALL_BUILTIN1, 6}, {F_POP_VALUE}}, {{F_CALL_BUILTIN1_AND_POP, 6}}},
        {"a recursion popped", {{F_RECUR, 2}, {F_POP_VALUE}}, {{F_RECUR_AND_POP, 2}}},
        {"a call of another popped", {{F_CALL_OTHER, 4}, {F_POP_VALUE}}, {{F_CALL_OTHER_AND_POP, 4}}},
        {"an apply under a mark", {{F_MARK_APPLY, 3}, {F_MARK_X, 2}}, {{F_MARK_X, 1}, {F_MARK_APPLY, 3}}},
        {"a built-in that assigns, popped", {{F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, 4}, {F_POP_VALUE}},
         {{F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN_POP, 4}}},
        {"code after return 1", {{F_RETURN_1}, {F_LOCAL, 2}, {F_LABEL, 3}}, {{F_RETURN_1}, {F_LABEL, 3}}},
        {"values popped before return 0", {{F_POP_N_ELEMS, 2}, {F_RETURN_0}}, {{F_RETURN_0}}},
        {"an empty prologue before return 0", {{F_MARK_AT, 0}, {F_POP_TO_MARK}, {F_INIT_FRAME, 0, 0}, {F_RETURN_0}},
         {{F_RETURN_0}}},
        {"an empty prologue before returning UNDEFINED",
         {{F_MARK_AT, 0}, {F_POP_TO_MARK}, {F_INIT_FRAME, 0, 0}, {F_UNDEFINED}, {F_RETURN}},
         {{F_UNDEFINED}, {F_RETURN}}},
        {"an empty prologue before returning a string",
         {{F_MARK_AT, 0}, {F_POP_TO_MARK}, {F_INIT_FRAME, 0, 0}, {F_STRING, 3}, {F_RETURN}},
         {{F_STRING, 3}, {F_RETURN}}},
        {"a quick test before a branch and dead code",
         {{F_CALL_FUNCTION}, {F_QUICK_BRANCH_WHEN_ZERO, 3}, {F_BRANCH, 4}, {F_LOCAL, 1}, {F_LABEL, 5}},
         {{F_CALL_FUNCTION}, {F_QUICK_BRANCH_WHEN_ZERO, 3}, {F_BRANCH, 4}, {F_LABEL, 5}}},
        {"an empty catch", {{F_CATCH, 2}, {F_ESCAPE_CATCH}}, {}},
        {"code after the return of a catch", {{F_CALL_FUNCTION}, {catch_return}, {F_LOCAL, 1}, {F_LABEL, 2}},
         {{F_CALL_FUNCTION}, {catch_return}, {F_LABEL, 2}}},
        {"a local assigned before the return of a catch", {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}, {catch_return}},
         {{F_CALL_FUNCTION}, {catch_return}}},
        {"a local returned from a catch", {{F_LOCAL, 3}, {catch_return}}, {{F_RETURN_LOCAL, 3}}},
    });
}

// Values that are already on the stack or known from the instruction before are not fetched a
// second time. The arguments have to agree, and each kind of reuse after a test has a row with a
// different one that must stay.
TEST_F(Peephole, LocalsGlobalsAndMembersReadAgain) {
    // F_BRANCH_AND_POP_WHEN_ZERO pops only when it jumps. On the other path the tested value
    // remains and serves as the second read. A member chain is the same only if both of its
    // records agree: member 4 against 6 in the last one is enough to keep everything. When the
    // second read was marked, the value is already there, so the mark goes below it as F_MARK_X 1.
    // F_LOCAL_ARROW names the member first and the local second, so local 2 with member 4 is 4,2.
    // A size below 1 is tested as zero, like one that is at most 0.
    check({
        {"an incremented local marked", {{F_INC_LOCAL_AND_POP, 3}, {F_MARK_AND_LOCAL, 3}},
         {{F_INC_LOCAL, 3}, {F_MARK_X, 1}}},
        {"an assigned local marked", {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL_AND_POP, 2}, {F_MARK_AND_LOCAL, 2}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}, {F_MARK_X, 1}}},
        {"an assigned local incremented", {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL_AND_POP, 2}, {F_INC_LOCAL, 2}},
         {{F_CALL_FUNCTION}, {F_ADD_INT, 1}, {F_ASSIGN_LOCAL, 2}}},
        {"a local cleared before its lvalue", {{F_CLEAR_LOCAL, 2}, {F_LOCAL_LVALUE, 3}},
         {{F_LOCAL_LVALUE, 3}, {F_CLEAR_LOCAL, 2}}},
        {"a local cleared before a global lvalue", {{F_CLEAR_LOCAL, 2}, {F_GLOBAL_LVALUE, 3}},
         {{F_GLOBAL_LVALUE, 3}, {F_CLEAR_LOCAL, 2}}},
        {"a cleared local marked and read", {{F_CLEAR_LOCAL, 2}, {F_MARK}, {F_LOCAL, 2}},
         {{F_CLEAR_LOCAL, 2}, {F_MARK_AND_CONST0}}},
        {"a local cleared before another is marked", {{F_CLEAR_LOCAL, 2}, {F_MARK}, {F_LOCAL, 3}},
         {{F_MARK_AND_LOCAL, 3}, {F_CLEAR_LOCAL, 2}}},
        {"a global tested and read again", {{F_GLOBAL, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_GLOBAL, 2}},
         {{F_GLOBAL, 2}, {F_BRANCH_AND_POP_WHEN_ZERO, 5}}},
        {"a global tested and read again when not zero", {{F_GLOBAL, 2}, {F_BRANCH_WHEN_NON_ZERO, 5}, {F_GLOBAL, 2}},
         {{F_GLOBAL, 2}, {F_BRANCH_AND_POP_WHEN_NON_ZERO, 5}}},
        {"another global after a test stays", {{F_GLOBAL, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_GLOBAL, 3}},
         {{F_GLOBAL, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_GLOBAL, 3}}},
        {"a global tested and marked again", {{F_GLOBAL, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_MARK}, {F_GLOBAL, 2}},
         {{F_GLOBAL, 2}, {F_BRANCH_AND_POP_WHEN_ZERO, 5}, {F_MARK_X, 1}}},
        {"an assigned global marked and read", {{F_CALL_FUNCTION}, {F_ASSIGN_GLOBAL_AND_POP, 2}, {F_MARK}, {F_GLOBAL, 2}},
         {{F_CALL_FUNCTION}, {F_ASSIGN_GLOBAL, 2}, {F_MARK_X, 1}}},
        {"an indexed local tested and read again",
         {{F_LOCAL_LOCAL_INDEX, 1, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_LOCAL_LOCAL_INDEX, 1, 2}},
         {{F_LOCAL_LOCAL_INDEX, 1, 2}, {F_BRANCH_AND_POP_WHEN_ZERO, 5}}},
        {"another indexed local stays",
         {{F_LOCAL_LOCAL_INDEX, 1, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_LOCAL_LOCAL_INDEX, 1, 3}},
         {{F_LOCAL_LOCAL_INDEX, 1, 2}, {F_BRANCH_WHEN_ZERO, 5}, {F_LOCAL_LOCAL_INDEX, 1, 3}}},
        {"a member chain tested and read again",
         {{F_LOCAL_ARROW, 3, 1}, {F_ARROW, 4}, {F_BRANCH_WHEN_ZERO, 5}, {F_LOCAL_ARROW, 3, 1}, {F_ARROW, 4}},
         {{F_LOCAL_ARROW, 3, 1}, {F_ARROW, 4}, {F_BRANCH_AND_POP_WHEN_ZERO, 5}}},
        {"another member after a test stays",
         {{F_LOCAL_ARROW, 3, 1}, {F_ARROW, 4}, {F_BRANCH_WHEN_ZERO, 5}, {F_LOCAL_ARROW, 3, 1}, {F_ARROW, 6}},
         {{F_LOCAL_ARROW, 3, 1}, {F_ARROW, 4}, {F_BRANCH_WHEN_ZERO, 5}, {F_LOCAL_ARROW, 3, 1}, {F_ARROW, 6}}},
        {"2 locals switched on", {{F_2_LOCALS, 1, 2}, {F_SWITCH, 3}}, {{F_LOCAL, 1}, {F_SWITCH_ON_LOCAL, 2, 3}}},
        {"the size of the second of 2 locals", {{F_2_LOCALS, 1, 2}, {F_SIZEOF}}, {{F_LOCAL, 1}, {F_SIZEOF_LOCAL, 2}}},
        {"the size of a local string", {{F_LOCAL, 2}, {F_SIZEOF_STRING}}, {{F_SIZEOF_LOCAL_STRING, 2}}},
        {"a member of a local", {{F_LOCAL, 2}, {F_ARROW, 4}}, {{F_LOCAL_ARROW, 4, 2}}},
        {"a typed member of a local", {{F_LOCAL, 2}, {F_TYPED_ARROW, 0x30004}}, {{F_LOCAL_TYPED_ARROW, 0x30004, 2}}},
        {"a local index of a string", {{F_LOCAL, 2}, {F_CLEAR_STRING_SUBTYPE}, {F_INDEX}}, {{F_LOCAL_INDEX, 2}}},
        {"push 0 as a string", {{F_CONST0}, {F_CLEAR_STRING_SUBTYPE}}, {{F_CONST0}}},
        {"a string as a string", {{F_STRING, 2}, {F_CLEAR_STRING_SUBTYPE}}, {{F_STRING, 2}}},
        {"a trampoline popped", {{F_TRAMPOLINE, 2, 1}, {F_POP_VALUE}}, {}},
        {"a size compared with 1", {{F_SIZEOF}, {F_CONST1}, {F_BRANCH_WHEN_LT, 5}},
         {{F_SIZEOF}, {F_QUICK_BRANCH_WHEN_ZERO, 5}}},
        {"== and ||", {{F_CALL_FUNCTION}, {F_EQ}, {F_LOR, 3}}, {{F_CALL_FUNCTION}, {F_EQ_OR, 3}}},
        {"> and branch if not zero", {{F_GT}, {F_BRANCH_WHEN_NON_ZERO, 3}}, {{F_GT}, {F_QUICK_BRANCH_WHEN_NON_ZERO, 3}}},
        {"destructedp tested", {{F_DESTRUCTEDP}, {F_BRANCH_WHEN_NON_ZERO, 3}},
         {{F_DESTRUCTEDP}, {F_QUICK_BRANCH_WHEN_NON_ZERO, 3}}},
    });
}

TEST_F(Peephole, CallsBeforeAReturnWhenLocalsHoldNoObjects) {
    // Without this answer a call and the return after it stay separate.
    current.no_objects = 1;
    // The marked call merges twice: first the mark with the call, then the result with the return.
    // F_RECUR before a return becomes F_TAIL_RECUR. The last two rows start from merged
    // instructions to show that they end the reachable code just as a plain return does, up to a
    // label or to F_POP_SYNCH_MARK.
    check({
        {"a marked call", {{F_MARK}, {F_CALL_LFUN, 3}, {F_RETURN}}, {{F_MARK_CALL_LFUN_AND_RETURN, 3}}},
        {"an apply", {{F_APPLY, 2}, {F_RETURN}}, {{F_APPLY_AND_RETURN, 2}}},
        {"a call of a built-in", {{F_CALL_BUILTIN, 2}, {F_RETURN}}, {{F_CALL_BUILTIN_AND_RETURN, 2}}},
        {"a recursion", {{F_RECUR, 2}, {F_RETURN}}, {{F_TAIL_RECUR, 2}}},
        {"a call of a function", {{F_CALL_FUNCTION}, {F_RETURN}}, {{F_CALL_FUNCTION_AND_RETURN}}},
        {"a call of another", {{F_CALL_OTHER, 3}, {F_RETURN}}, {{F_CALL_OTHER_AND_RETURN, 3}}},
        {"code after a call and return", {{F_CALL_LFUN_AND_RETURN, 3}, {F_LOCAL, 1}, {F_LABEL, 2}},
         {{F_CALL_LFUN_AND_RETURN, 3}, {F_LABEL, 2}}},
        {"code after a marked apply and return", {{F_MARK_APPLY_AND_RETURN, 3}, {F_LOCAL, 1}, {F_POP_SYNCH_MARK}},
         {{F_MARK_APPLY_AND_RETURN, 3}, {F_POP_SYNCH_MARK}}},
    });
}

// Runs the same three sequences under different answers. Each is first shown to stay as it is and
// then to be rewritten once the answer changes, so the difference can come only from the hook. The
// buffer is emptied by hand between the runs because optimise appends to it.
TEST_F(Peephole, ConditionsAskTheCompiler) {
    std::vector<ins> call_return = {{F_CALL_LFUN, 3}, {F_RETURN}};
    std::vector<ins> assign_return = {{F_CALL_FUNCTION}, {F_ASSIGN_LOCAL, 2}, {F_RETURN}};
    std::vector<ins> type_test = {{F_LOCAL, 0}, {F_CALL_BUILTIN1, 9}, {F_BRANCH_WHEN_ZERO, 4}};

    EXPECT_EQ(describe(optimise(call_return)), describe(call_return)) << "locals may hold objects";
    free_instruction_buffer();
    current.no_objects = 1;
    EXPECT_EQ(describe(optimise(call_return)), describe({{F_CALL_LFUN_AND_RETURN, 3}}));
    free_instruction_buffer();

    current.no_objects = 0;
    // The value assigned to local 2 is also the one returned, so the assignment matters only if
    // something can still read the local after the return.
    current.lexical_scope = SCOPE_LOCAL_USED_INSIDE;
    EXPECT_EQ(describe(optimise(assign_return)), describe(assign_return)) << "a closure reads the local";
    free_instruction_buffer();
    // These bits speak of locals of outer functions. They do not say that a local of this function
    // is used from inside, so the assignment may go.
    current.lexical_scope = SCOPE_LOOKS_OUTWARD | SCOPE_USES_OUTER_LOCAL;
    EXPECT_EQ(describe(optimise(assign_return)), describe({{F_CALL_FUNCTION}, {F_RETURN}}));
    free_instruction_buffer();

    // The constant is still -1 here, so argument 9 of the call is not recognised as the predicate.
    EXPECT_EQ(describe(optimise(type_test)), describe(type_test)) << "another built-in";
    free_instruction_buffer();
    current.string_predicate_constant = 9;
    // The call and the branch become a type test with its target in a separate F_POINTER record.
    // Branching when the predicate gives zero means branching when the type does not match, hence
    // the negative form.
    EXPECT_EQ(describe(optimise(type_test)),
              describe({{F_LOCAL, 0}, {F_BRANCH_IF_TYPE_IS_NOT, 14}, {F_POINTER, 4}}));
    free_instruction_buffer();

    // Without hooks no such rule fires.
    peephole_hooks = nullptr;
    EXPECT_EQ(describe(optimise(call_return)), describe(call_return));
    free_instruction_buffer();
    // The answers in `current` would still permit this rewrite, so it is the null pointer alone
    // that prevents it.
    EXPECT_EQ(describe(optimise(assign_return)), describe(assign_return));
    free_instruction_buffer();
    // Constant 9 is still set as the predicate, so this too depends only on the missing hooks.
    EXPECT_EQ(describe(optimise(type_test)), describe(type_test));
}

// The pass reports the error itself and still has to leave code with a balanced stack: the
// constant and the operator are dropped, and the left operand takes the place of the result.
TEST_F(Peephole, DivisionByTheConstantZeroIsACompileError) {
    for (int32_t op : {F_DIVIDE, F_MOD}) {
        // The error counter is global and keeps growing over the two rounds, so only the
        // difference is checked.
        int before = num_parse_error_outside;
        testing::internal::CaptureStderr();
        EXPECT_EQ(describe(optimise({{F_LOCAL, 1}, {F_CONST0}, {op}})), describe({{F_LOCAL, 1}}));
        // The exact text also shows that the message appears once, although optimise runs another
        // pass after the rewrite: the operator is gone by then.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Divide by constant 0\n");
        EXPECT_EQ(num_parse_error_outside, before + 1);
        free_instruction_buffer();
    }
}

// The result 0 is what ends the loop in optimise, so a pass without a match must return it as well
// as leave the records alone.
TEST_F(Peephole, APassThatMatchesNothingChangesNothing) {
    // Neighbours that no rule joins: the call has no mark directly before it, and the value
    // assigned comes from the call.
    std::vector<ins> code = {{F_LOCAL, 1}, {F_CALL_LFUN, 2}, {F_ASSIGN_LOCAL_AND_POP, 3}, {F_LABEL, 4}};
    load(code);
    EXPECT_EQ(peephole_pass(), 0);
    EXPECT_EQ(describe(buffer()), describe(code));
}

TEST_F(Peephole, AReplacementTakesTheLineOfTheNewestRecordItReplaces) {
    load({{F_LOCAL, 0}, {F_NUMBER, 5}, {F_ADD}});
    EXPECT_EQ(peephole_pass(), 1);
    // An assertion that stops the test, because newest_instruction returns null for a record that
    // does not exist and the lines below dereference it.
    ASSERT_EQ(instruction_count, 2);
    EXPECT_EQ(newest_instruction(1)->line, 1);
    EXPECT_EQ(newest_instruction(0)->line, 3);
    EXPECT_EQ(newest_instruction(0)->file, file);
}

// Checks the two overflow tests directly at the edges, without going through a rule.
TEST_F(Peephole, OverflowTests) {
    // Subtraction needs a test of its own, as it cannot be written as adding -b when b is MIN. The
    // rows show the edges on both sides: 0 - MIN would be 2147483648 and overflows, while -1 - MIN
    // is exactly MAX and fits. Likewise -1 + MIN overflows, but -1 - MAX is exactly MIN and fits.
    struct {
        int32_t a, b;
        int add, subtract;
    } cases[] = {
        {1, 2, 0, 0},         {MAX, 1, 1, 0},   {MIN, -1, 1, 0}, {MIN, 1, 0, 1},
        {-1, MAX, 0, 0},      {0, MIN, 0, 1},   {-1, MIN, 1, 0}, {MAX, MIN, 0, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add_overflows(c.a, c.b), c.add) << c.a << " + " << c.b;
        EXPECT_EQ(subtract_overflows(c.a, c.b), c.subtract) << c.a << " - " << c.b;
    }
}

// Rules of the table that would delete or add a value the code still needs,
// or change the operator a value sees, stay in the rules file disabled;
// these sequences show what each broke.
TEST_F(Peephole, DisabledRulesKeepTheCodeTheyWouldBreak) {
    // Several rows still change, but only through rules that keep the meaning: two marks become
    // F_MARK2, and two reads become F_2_LOCALS with both operands intact. The popped trampoline
    // accounts for one of the two pops and the local for the other, so nothing remains. The type
    // test takes its value from the stack, so removing it would leave F_LOCAL 0 behind, unlike the
    // tests that name a local. In the jump table F_POINTER 5 stands right before label 5, but it
    // is an entry of the switch and not the target of a test.
    check({
        {"a nested call f(g(x)) keeps its argument and both marks",
         {{F_MARK}, {F_MARK}, {F_LOCAL, 0}, {F_CALL_LFUN, 1}, {F_CALL_LFUN, 2}},
         {{F_MARK2}, {F_LOCAL, 0}, {F_CALL_LFUN, 1}, {F_CALL_LFUN, 2}}},
        {"a[i] = y + z keeps its right operand",
         {{F_GLOBAL_LVALUE, 0}, {F_LOCAL, 1}, {F_LOCAL, 2}, {F_ADD}, {F_ASSIGN}},
         {{F_GLOBAL_LVALUE, 0}, {F_2_LOCALS, 1, 2}, {F_ADD}, {F_ASSIGN}}},
        {"a[i] = y + z of floats keeps its right operand",
         {{F_GLOBAL_LVALUE, 0}, {F_LOCAL, 1}, {F_LOCAL, 2}, {F_ADD_FLOATS}, {F_ASSIGN}},
         {{F_GLOBAL_LVALUE, 0}, {F_2_LOCALS, 1, 2}, {F_ADD_FLOATS}, {F_ASSIGN}}},
        {"x + (-3) stays an addition", {{F_LOCAL, 1}, {F_ADD_INT, -3}}, {{F_LOCAL, 1}, {F_ADD_INT, -3}}},
        {"x - (-3) stays a subtraction", {{F_LOCAL, 1}, {F_ADD_NEG_INT, -3}}, {{F_LOCAL, 1}, {F_ADD_NEG_INT, -3}}},
        {"a popped trampoline leaves nothing", {{F_LOCAL, 0}, {F_TRAMPOLINE, 3, 0}, {F_POP_N_ELEMS, 2}}, {}},
        {"a type test to the next label keeps the test that pops its value",
         {{F_LOCAL, 0}, {F_BRANCH_IF_TYPE_IS_NOT, 14}, {F_POINTER, 5}, {F_LABEL, 5}},
         {{F_LOCAL, 0}, {F_BRANCH_IF_TYPE_IS_NOT, 14}, {F_POINTER, 5}, {F_LABEL, 5}}},
        {"a jump table keeps its entries",
         {{F_CALL_FUNCTION}, {F_SWITCH, 1}, {F_POINTER, 4}, {F_POINTER, 5}, {F_LABEL, 5}},
         {{F_CALL_FUNCTION}, {F_SWITCH, 1}, {F_POINTER, 4}, {F_POINTER, 5}, {F_LABEL, 5}}},
        {"the first instruction of a body stays",
         {{F_BYTE, 1}, {F_ENTRY}, {F_START_FUNCTION}, {F_NUMBER, 5}, {F_RETURN}},
         {{F_BYTE, 1}, {F_ENTRY}, {F_START_FUNCTION}, {F_NUMBER, 5}, {F_RETURN}}},
        {"the first instruction after the start label stays",
         {{F_BYTE, 1}, {F_ENTRY}, {F_START_FUNCTION}, {F_LABEL, 0}, {F_NUMBER, 5}, {F_RETURN}},
         {{F_BYTE, 1}, {F_ENTRY}, {F_START_FUNCTION}, {F_LABEL, 0}, {F_NUMBER, 5}, {F_RETURN}}},
    });
}
} // namespace

namespace {
// Every pair of instructions, with arguments at the edges of their range:
// repeated passes end and every file reference comes back.
TEST_F(Peephole, EveryPairOfInstructionsSettles) {
    // Opens the rules that depend on the hooks, so that they take part as well.
    current.no_objects = 1;
    // 0 is among the values below, so a call of the built-in with that argument is recognised as
    // the predicate.
    current.string_predicate_constant = 0;
    // Small numbers have instructions of their own, and the two extremes are where folding or
    // changing a sign could overflow.
    const int32_t values[] = {0, 1, -1, 2, MAX, MIN};
    testing::internal::CaptureStderr(); // the divisions by the constant 0
    for (const instruction_info &first : instruction_table) {
        for (const instruction_info &second : instruction_table) {
            for (int32_t v : values) {
                // One value fills both arguments of both records, so rules that require the same
                // local, global or label on each side can match.
                load({{first.code, v, v}, {second.code, v, v}});
                int passes = 0;
                while (peephole_pass() && passes < 10) passes++;
                // The counter reaches 10 only if the code is still changing after ten passes, as
                // it would if two rules kept undoing each other. The names and the value identify
                // the pair.
                EXPECT_LT(passes, 10) << first.name << " ; " << second.name << " " << v;
                // Gives back the references of this pair and leaves an empty buffer for the next.
                // A reference lost in any combination shows up in the count that TearDown checks.
                free_instruction_buffer();
            }
        }
    }
    // Ends the capture and discards the text, since only the settling matters here.
    testing::internal::GetCapturedStderr();
}
} // namespace
