// Branch, loop, foreach and switch instructions in generated code: which
// branches are taken and what they pop, counted loops with their fallbacks,
// loops over arrays, and switches through their jump tables.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "runtime/bignum.h"
#include "runtime/branch_instructions.h"
#include "support/code_support.h"
#include "runtime/evaluator_callbacks.h"
#include "program/object.h"
#include "values/mapping.h"

namespace {
constexpr char any_function[] = "\x04\x11\xfb\xfb";

// Undefined is kept apart from a plain 0, since both are ints that differ just in the subtype.
// Floats print with six decimals, so 3.5 becomes "float 3.500000".
std::string describe(const svalue &s) {
    switch (s.type) {
    case T_INT: return (s.subtype == UNDEFINED ? "undefined " : "int ") + std::to_string(s.u.integer);
    case T_FLOAT: return "float " + std::to_string(double(s.u.float_number));
    case T_STRING: return "string " + text_of(s.u.string);
    case T_OBJECT: return "object";
    default: return "kind " + std::to_string(s.type);
    }
}

std::vector<std::string> describe_from(const svalue *from) {
    std::vector<std::string> out;
    for (const svalue *s = from; s < Vesk_sp(); s++) out.push_back(describe(*s));
    return out;
}

// The name _is_type was asked about; it answers true for "string" only.
std::string asked_type;
// The name is copied before the pop can release the string.
void is_type_string(int args) {
    asked_type = text_of(Vesk_sp()[-1].u.string);
    pop_n_elems(args);
    push_int(asked_type == "string");
}

class BranchInstructions : public CodeTest {
protected:
    static void SetUpTestSuite() {
        CodeTest::SetUpTestSuite();
        // The suite for switches inherits this setup, so it runs more than once in a process; the
        // flag limits init_literal_types to the first time.
        static bool started = false;
        if (started) return;
        started = true;
        init_literal_types();
    }

    // The offset of the next byte to be emitted, which is the address a label placed now will
    // have.
    int32_t here() const { return int32_t(p->num_program); }
    // Places a label here, to which the given forward jumps go.
    void place(std::initializer_list<int32_t> jumps) {
        // Storing the stack tops can itself emit code, so it has to come before here() is read.
        // The paths that meet at a label may have left different things in the registers, so the
        // code after it must start with an empty register cache.
        store_stack_tops();
        for (int32_t j : jumps) write_jump_target(j, here());
        reset_register_cache();
    }
    // The number of arguments chooses the emitter. The result is the position of the jump's
    // target, to be filled in by write_jump_target, and backward is 1 for a jump to earlier code.
    int32_t jump(const emitted_instruction &i, int backward) {
        switch (i.args.size()) {
        case 0: return emit_jump_opcode(i.code, backward);
        case 1: return emit_jump_opcode_with_arg(i.code, i.args[0], backward);
        default: return emit_jump_opcode_with_2_args(i.code, i.args[0], i.args[1], backward);
        }
    }
    void backward(const emitted_instruction &i, int32_t label) { write_jump_target(jump(i, 1), label); }
    // Marks a place for later jumps to return to. Like place, it stores the stack tops first, so
    // the returned address lies after that code.
    int32_t label() {
        store_stack_tops();
        reset_register_cache();
        return here();
    }

    // The constant table gets a reference of its own, so the caller still has to release its
    // value. The result is the index that instructions use to name the constant.
    int32_t add_constant(const svalue &value) {
        add_ref_svalue(&value);
        add_constant_entry(&value, -1);
        return p->num_constants - 1;
    }

    // Runs the branch on what the stack holds: the code pushes 200 when the
    // branch is taken and 100 when it falls through.
    int run_branch(const emitted_instruction &branch) {
        // The new code is appended to the program, so the run begins at its current end. The
        // layout is the branch, push 100, a jump over the rest, push 200, end; exactly one of the
        // two numbers is pushed.
        uint32_t start = p->num_program;
        reset_register_cache();
        // The target is not known yet. place fills it in once the code that pushes 200 is about to
        // be emitted.
        int32_t taken = jump(branch, 0);
        emit_opcode_with_arg(F_NUMBER, 100);
        int32_t over = emit_jump_opcode(F_BRANCH, 0);
        place({taken});
        emit_opcode_with_arg(F_NUMBER, 200);
        place({over});
        emit_end();
        return run_from(start);
    }
};

object *clone_class(bool with_is_type) {
    debug_start_new_program(__LINE__, "branch_instructions_test.cpp");
    if (with_is_type) quick_add_function("_is_type", 8, is_type_string, any_function, 4, 0, 0);
    program *prog = debug_end_program();
    object *o = debug_clone_object(prog, 0);
    do_free_program(prog);
    return o;
}

// No reference is added, so a caller that puts the value where it will be popped must add one.
svalue object_value(object *o) { return {T_OBJECT, 0, {.object = o}}; }

TEST_F(BranchInstructions, ConditionalBranchesTestAndPopAsEachInstructionSays) {
    object *dead = clone_class(false);
    destruct_object(dead, DESTRUCT_EXPLICIT);
    vesk_string *s = make_shared_string("s");
    const svalue zero = int_value(0), one = int_value(1), two = int_value(2), undefined = svalue_undefined;
    const svalue str = string_value(s), half = float_value(0.5f), nothing = float_value(0.0f);
    const svalue destructed = object_value(dead);
    // The rows differ mainly in what stays on the stack. F_LAND and F_LOR keep their operand when
    // they jump and pop it when they fall through, while the F_BRANCH_AND_POP instructions do the
    // opposite. F_EQ_OR and F_EQ_AND replace both operands by the comparison's answer when they
    // jump: 1 for the first, 0 for the second. A destructed object tests as zero yet still has the
    // object type.
    struct {
        emitted_instruction branch;
        std::vector<svalue> operands;
        std::vector<std::string> after; // what stays, then 200 for a taken branch or 100
    } cases[] = {
        {{F_BRANCH_WHEN_ZERO, {}}, {zero}, {"int 200"}},
        {{F_BRANCH_WHEN_ZERO, {}}, {one}, {"int 100"}},
        {{F_BRANCH_WHEN_ZERO, {}}, {nothing}, {"int 100"}}, // floats are true
        {{F_BRANCH_WHEN_ZERO, {}}, {destructed}, {"int 200"}},
        {{F_BRANCH_WHEN_NON_ZERO, {}}, {str}, {"int 200"}},
        {{F_BRANCH_WHEN_NON_ZERO, {}}, {undefined}, {"int 100"}},
        {{F_QUICK_BRANCH_WHEN_ZERO, {}}, {undefined}, {"int 200"}},
        {{F_QUICK_BRANCH_WHEN_ZERO, {}}, {str}, {"int 100"}},
        {{F_QUICK_BRANCH_WHEN_NON_ZERO, {}}, {two}, {"int 200"}},
        {{F_QUICK_BRANCH_WHEN_NON_ZERO, {}}, {zero}, {"int 100"}},
        {{F_BRANCH_IF_LOCAL, {0}}, {}, {"int 200"}},
        {{F_BRANCH_IF_LOCAL, {1}}, {}, {"int 100"}},
        {{F_BRANCH_IF_NOT_LOCAL, {1}}, {}, {"int 200"}},
        {{F_BRANCH_IF_TYPE_IS_NOT, {T_STRING}}, {str}, {"int 100"}},
        {{F_BRANCH_IF_TYPE_IS_NOT, {T_INT}}, {str}, {"int 200"}},
        {{F_BRANCH_IF_TYPE_IS_NOT, {T_OBJECT}}, {destructed}, {"int 100"}},
        {{F_BRANCH_WHEN_EQ, {}}, {one, one}, {"int 200"}},
        {{F_BRANCH_WHEN_EQ, {}}, {one, half}, {"int 100"}},
        {{F_BRANCH_WHEN_NE, {}}, {one, two}, {"int 200"}},
        {{F_BRANCH_WHEN_LT, {}}, {one, two}, {"int 200"}},
        {{F_BRANCH_WHEN_LT, {}}, {two, two}, {"int 100"}},
        {{F_BRANCH_WHEN_LE, {}}, {two, two}, {"int 200"}},
        {{F_BRANCH_WHEN_GT, {}}, {two, one}, {"int 200"}},
        {{F_BRANCH_WHEN_GT, {}}, {one, two}, {"int 100"}},
        {{F_BRANCH_WHEN_GE, {}}, {half, zero}, {"int 200"}},
        {{F_BRANCH_WHEN_GE, {}}, {zero, half}, {"int 100"}},
        {{F_BRANCH_AND_POP_WHEN_ZERO, {}}, {zero}, {"int 200"}},
        {{F_BRANCH_AND_POP_WHEN_ZERO, {}}, {two}, {"int 2", "int 100"}},
        {{F_BRANCH_AND_POP_WHEN_NON_ZERO, {}}, {two}, {"int 200"}},
        {{F_BRANCH_AND_POP_WHEN_NON_ZERO, {}}, {zero}, {"int 0", "int 100"}},
        {{F_LAND, {}}, {zero}, {"int 0", "int 200"}},
        {{F_LAND, {}}, {two}, {"int 100"}},
        {{F_LOR, {}}, {two}, {"int 2", "int 200"}},
        {{F_LOR, {}}, {zero}, {"int 100"}},
        {{F_EQ_OR, {}}, {two, two}, {"int 1", "int 200"}},
        {{F_EQ_OR, {}}, {one, two}, {"int 100"}},
        {{F_EQ_AND, {}}, {one, two}, {"int 0", "int 200"}},
        {{F_EQ_AND, {}}, {two, two}, {"int 100"}},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(std::string(get_instruction_name(row.branch.code)) + " on " +
                     (row.operands.empty() ? "a local" : describe(row.operands[0])));
        // Local 0 is true and local 1 is false, which the branches on locals rely on.
        enter_frame({int_value(3), int_value(0)});
        for (const svalue &v : row.operands) push_svalue(&v);
        EXPECT_EQ(run_branch(row.branch), -1);
        EXPECT_EQ(describe_from(frame->expendible), row.after);
        // Testing a local must not change or consume it.
        EXPECT_EQ(describe(local(0)), "int 3");
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
    // Just our own reference is left, so each branch released the string exactly as often as it
    // was pushed.
    EXPECT_EQ(s->refs, 1);
    free_string(s);
    do_free_object(dead);
}

TEST_F(BranchInstructions, BranchIfNotLocalArrowTestsTheLocalIndexedByName) {
    // ([ "alpha": 0, "beta": 1 ]) with the program's strings as keys.
    mapping *m = allocate_mapping(2);
    // The program's string i maps to the value i, so indexing by string 0 finds a zero and by
    // string 1 a one.
    for (int i = 0; i < 2; i++) {
        svalue key = string_value(p->strings[i]), value = int_value(i);
        mapping_insert(m, &key, &value);
    }
    struct {
        int32_t string;
        std::string after;
    } cases[] = {{0, "int 200"}, {1, "int 100"}};
    for (auto &row : cases) {
        SCOPED_TRACE(row.string);
        // The first instruction argument names the string and the second the local. The mapping is
        // local 1 here, with an unrelated float as local 0, so swapped arguments would not go
        // unnoticed.
        enter_frame({float_value(1.0f), {T_MAPPING, 0, {.mapping = m}}});
        EXPECT_EQ(run_branch({F_BRANCH_IF_NOT_LOCAL_ARROW, {row.string, 1}}), -1);
        EXPECT_EQ(describe_from(frame->expendible), std::vector<std::string>{row.after});
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
    enter_frame({float_value(1.0f)});
    // Made outside the throwing call, which skips destructors.
    const emitted_instruction by_beta = {F_BRANCH_IF_NOT_LOCAL_ARROW, {1, 0}};
    EXPECT_EQ(error_of([&] { run_branch(by_beta); }),
              "Cannot index float with \"beta\".\n");
    // Just the local is left, so the error unwound what the instruction had pushed.
    EXPECT_EQ(values_above_base(), 1);
    pop_vesk_frame();
    pop_n_elems(values_above_base());
    free_mapping(m);
}

// A page whose address has zero low 32 bits, or null when none could be
// mapped.
void *map_page_at_4gib_boundary() {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Tries the multiples of 4 GiB below 2^47 in turn. MAP_FIXED_NOREPLACE makes the call fail
    // where something is already mapped instead of replacing it.
    for (uintptr_t hint = uintptr_t(1) << 32; hint < uintptr_t(1) << 47; hint += uintptr_t(1) << 32) {
        void *at = reinterpret_cast<void *>(hint);
        void *p = mmap(at, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == at) return p;
        if (p != MAP_FAILED) munmap(p, page); // a kernel that took the address as a hint only
    }
    return nullptr;
}

TEST_F(BranchInstructions, QuickBranchesTestTheWholePointerOfACountedValue) {
    void *page = map_page_at_4gib_boundary();
    ASSERT_NE(page, nullptr);
    // The page plays a counted value whose reference count is its first 32-bit word. As the low
    // half of its address is zero, a test of 32 bits alone would take the pointer for a zero.
    int32_t *refs = static_cast<int32_t *>(page);
    const svalue counted = {T_ARRAY, 0, {.ptr = page}};
    struct {
        emitted_instruction branch;
        const char *after;
    } cases[] = {
        {{F_QUICK_BRANCH_WHEN_ZERO, {}}, "int 100"},
        {{F_QUICK_BRANCH_WHEN_NON_ZERO, {}}, "int 200"},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(get_instruction_name(row.branch.code));
        *refs = 2; // the pop releases one reference and frees nothing
        enter_frame();
        *Vesk_sp()++ = counted;
        EXPECT_EQ(run_branch(row.branch), -1);
        EXPECT_EQ(describe_from(frame->expendible), std::vector<std::string>{row.after});
        // The branch released its operand once. The count must not reach zero, because the page is
        // no real array that could be freed.
        EXPECT_EQ(*refs, 1);
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
    munmap(page, size_t(sysconf(_SC_PAGESIZE)));
}

TEST_F(BranchInstructions, TypeBranchesAskAnObjectsIsTypeForTheNameOfTheKind) {
    object *asking = clone_class(true), *plain = clone_class(false);
    struct {
        object *o;
        int32_t tag;
        const char *after;
        const char *asked;
    } cases[] = {
        {asking, T_STRING, "int 100", "string"}, // a true answer counts as the tag
        {asking, T_OBJECT, "int 200", "object"}, // a false one as another tag
        {plain, T_OBJECT, "int 100", ""},
        {plain, T_INT, "int 200", ""},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(get_name_of_type(row.tag));
        // Cleared for each row, so that an empty name afterwards proves _is_type was not called.
        asked_type = "";
        enter_frame();
        // The value is put on the stack directly, without push_svalue, so the reference that the
        // pop will release is added here.
        row.o->refs++;
        *Vesk_sp()++ = object_value(row.o);
        EXPECT_EQ(run_branch({F_BRANCH_IF_TYPE_IS_NOT, {row.tag}}), -1);
        EXPECT_EQ(describe_from(frame->expendible), std::vector<std::string>{row.after});
        EXPECT_EQ(asked_type, row.asked);
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
    // The calls of _is_type and the pops left the reference count balanced.
    EXPECT_EQ(asking->refs, 1);
    do_free_object(asking);
    do_free_object(plain);
}

TEST_F(BranchInstructions, ComparisonErrorsPropagate) {
    enter_frame();
    vesk_string *s = make_shared_string("s");
    push_int(1);
    push_string(s);
    EXPECT_EQ(error_of([&] { run_branch({F_BRANCH_WHEN_LT, {}}); }), "Cannot compare different types.\n");
    EXPECT_EQ(values_above_base(), 2); // the operands were pushed before the recovery point
}

TEST_F(BranchInstructions, LoopCountsDownAndRunsTheBranchCheckOnEachTurn) {
    for (INT_TYPE n : {0, 1, 3}) {
        SCOPED_TRACE(n);
        enter_frame({int_value(0)});
        uint32_t start = p->num_program;
        // The code from here jumps first to the test and enters the body from there, so a count of
        // 0 runs no body at all.
        reset_register_cache();
        emit_opcode_with_arg(F_NUMBER, n);
        int32_t to_test = emit_jump_opcode(F_BRANCH, 0);
        int32_t body = label();
        emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 0);
        place({to_test});
        backward({F_LOOP, {}}, body);
        emit_end();
        fast_check_threads_counter = 0;
        EXPECT_EQ(run_from(start), -1);
        EXPECT_EQ(local(0).u.integer, n);
        // F_LOOP jumps back once per turn, and each backward jump makes one check. With n = 3 the
        // counter goes 3, 2, 1 with a jump each time and then falls through at 0; the forward jump
        // to the test does not count.
        EXPECT_EQ(fast_check_threads_counter, n);
        EXPECT_EQ(values_above_base(), 1); // the counter is gone
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
}

// The hook stands in for the big-number module: it records the value and
// pushes it as a float.
INT64 promoted;
void promote_to_float(INT64 i) {
    promoted = i;
    push_float(FLOAT_TYPE(i));
}

TEST_F(BranchInstructions, CountedLoopsStepTheirVariableInPlaceOrThroughAddition) {
    // Without this hook, stepping past the largest int would end in the fallback's fatal error. It
    // is global, so it is removed again at the end of the test.
    hook_in_gmp_funcs(promote_to_float, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // The body comes before the test, so it runs at least once. From 0.5 with limit 3 the variable
    // becomes 1.5, 2.5 and 3.5, which makes three bodies. From INT32_MAX the step overflows to
    // 2147483648 and goes through the hook; that is not below the limit 0, so the loop ends after
    // one body. The NEQ loops stop when variable and limit are equal.
    struct {
        int32_t loop;
        svalue start, limit;
        INT_TYPE bodies;
        std::string after;
        INT64 promotion;
    } cases[] = {
        {F_INC_LOOP, int_value(0), int_value(3), 3, "int 3", 0},
        {F_DEC_LOOP, int_value(5), int_value(2), 3, "int 2", 0},
        {F_INC_NEQ_LOOP, int_value(0), int_value(3), 3, "int 3", 0},
        {F_DEC_NEQ_LOOP, int_value(3), int_value(0), 3, "int 0", 0},
        {F_INC_LOOP, float_value(0.5f), int_value(3), 3, "float 3.500000", 0},
        {F_INC_LOOP, int_value(0), float_value(2.5f), 3, "int 3", 0},
        {F_INC_NEQ_LOOP, float_value(0.0f), float_value(2.0f), 2, "float 2.000000", 0},
        {F_INC_LOOP, int_value(INT32_MAX), int_value(0), 1, "float 2147483648.000000", 2147483648},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(std::string(get_instruction_name(row.loop)) + " from " + describe(row.start));
        promoted = 0;
        enter_frame({row.start, int_value(0)});
        // The loop expects the limit below the two halves of the lvalue. These three entries are
        // still there when the loop ends, hence the F_POP_N_ELEMS of 3.
        push_svalue(&row.limit);
        uint32_t start = p->num_program;
        reset_register_cache();
        emit_opcode_with_arg(F_LOCAL_LVALUE, 0);
        int32_t body = label();
        // Local 1 counts the bodies, separately from the loop variable in local 0.
        emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 1);
        backward({row.loop, {}}, body);
        emit_opcode_with_arg(F_POP_N_ELEMS, 3);
        emit_end();
        EXPECT_EQ(run_from(start), -1);
        EXPECT_EQ(local(1).u.integer, row.bodies);
        EXPECT_EQ(describe(local(0)), row.after);
        EXPECT_EQ(promoted, row.promotion);
        // Just the two locals remain.
        EXPECT_EQ(values_above_base(), 2);
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(BranchInstructions, ACountedLoopStepsAnArrayElementInPlace) {
    array *a = allocate_array(1);
    a->item[0] = int_value(0);
    a->type_field = BIT_INT;
    enter_frame({int_value(0)});
    push_int(4);
    // An array followed by an index forms an lvalue just as a local does, so the loop steps item 0
    // inside the array, from 0 up to the limit 4.
    push_array(a);
    push_int(0);
    uint32_t start = p->num_program;
    reset_register_cache();
    int32_t body = label();
    emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 0);
    backward({F_INC_LOOP, {}}, body);
    emit_end();
    EXPECT_EQ(run_from(start), -1);
    EXPECT_EQ(local(0).u.integer, 4);
    EXPECT_EQ(describe(a->item[0]), "int 4");
}

TEST_F(BranchInstructions, ForeachAssignsEachElementInOrderAndEndsAfterTheLast) {
    for (std::vector<const char *> items : {std::vector<const char *>{}, {"a"}, {"a", "b", "c"}}) {
        SCOPED_TRACE(items.size());
        array *a = allocate_array(ptrdiff_t(items.size()));
        // The new string's reference moves into the array, which releases it later.
        for (size_t i = 0; i < items.size(); i++) a->item[i] = string_value(make_shared_string(items[i]));
        if (!items.empty()) a->type_field = BIT_STRING;
        vesk_string *empty = make_shared_string("");
        enter_frame({int_value(0), string_value(empty)});
        free_string(empty);
        push_array(a);
        uint32_t start = p->num_program;
        reset_register_cache();
        // Above the array come the two halves of the lvalue that receives each element, then the
        // index of the next one, starting at 0.
        emit_opcode_with_arg(F_LOCAL_LVALUE, 0);
        emit_opcode(F_CONST0);
        // Entering at the test keeps the body from running for an empty array.
        int32_t to_test = emit_jump_opcode(F_BRANCH, 0);
        int32_t body = label();
        // Appends the current element to local 1, so the joined text shows both the elements and
        // their order: "a", "b", "c" give "abc".
        emit_opcode_with_2_args(F_ADD_LOCALS_AND_POP, 1, 0);
        place({to_test});
        backward({F_FOREACH, {}}, body);
        emit_end();
        EXPECT_EQ(run_from(start), -1);
        std::string all;
        for (const char *item : items) all += item;
        EXPECT_EQ(describe(local(1)), "string " + all);
        // Skips the array itself. F_FOREACH leaves its slots on the stack: the two lvalue halves
        // and the index, which has reached the array's size.
        EXPECT_EQ(describe_from(frame->expendible + 1),
                  (std::vector<std::string>{"kind 20", "kind 16", "int " + std::to_string(items.size())}));
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
}

TEST_F(BranchInstructions, ForeachOverAValueThatIsNotAnArrayRaises) {
    enter_frame({int_value(0)});
    push_int(7);
    EXPECT_EQ(run({{F_LOCAL_LVALUE, {0}}, {F_CONST0, {}}}), -1);
    EXPECT_EQ(error_of([&] { run_branch({F_FOREACH, {}}); }), "Bad argument 1.\n");
    // The five entries are the local, the 7 in the array's place, the two lvalue halves and the
    // index.
    EXPECT_EQ(values_above_base(), 5); // the loop's slots were pushed before the recovery point
}

// Switches whose every table word leads to code that pushes the word's number.
class Switches : public BranchInstructions {
protected:
    // Emits the switch with a target per word, then runs it: the word taken.
    int run_switch(int32_t code, std::vector<int32_t> args, ptrdiff_t cases) {
        uint32_t start = p->num_program;
        reset_register_cache();
        int32_t table = args.size() == 1 ? emit_switch_opcode_with_arg(code, args[0])
                                         : emit_switch_opcode_with_2_args(code, args[0], args[1]);
        EXPECT_GE(table, 0);
        // The words are read as aligned 32-bit values, so the table has to start at a multiple of
        // 4.
        EXPECT_EQ(table % 4, 0);
        std::vector<int32_t> ends;
        // There is one word for a hit on each case, one for each gap between neighbours and one
        // for either end: 6 cases need 2 * 6 + 1 = 13 words.
        for (ptrdiff_t w = 0; w < 2 * cases + 1; w++) {
            // Each word gets its own small block that pushes the word's number and jumps to the
            // common end.
            write_label_word(int32_t(table + 4 * w), label());
            emit_opcode_with_arg(F_NUMBER, int32_t(w));
            ends.push_back(emit_jump_opcode(F_BRANCH, 0));
        }
        // Called without jumps just to store the stack tops and clear the register cache. The
        // jumps are in a vector, which place does not take, so the next loop fills them in.
        place({});
        for (int32_t e : ends) write_jump_target(e, here());
        emit_end();
        EXPECT_EQ(run_from(start), -1);
        INT_TYPE word = Vesk_sp()[-1].u.integer;
        pop_stack();
        return word;
    }

    // The sorted case array ({ 1, 4, 10, "apple", "kiwi", "mango" }): a
    // range 1..4 takes words 1 to 3, "kiwi".."mango" words 9 to 11.
    int32_t cases_constant() {
        array *a = allocate_array(6);
        // The order matters for the word numbers: a hit on the case at position i is word 2 * i +
        // 1 and the gap before it is word 2 * i. So 10, at position 2, is word 5, and "apple", at
        // position 3, is word 7.
        INT_TYPE ints[] = {1, 4, 10};
        const char *strings[] = {"apple", "kiwi", "mango"};
        for (int i = 0; i < 3; i++) a->item[i] = int_value(ints[i]);
        for (int i = 0; i < 3; i++) a->item[3 + i] = string_value(make_shared_string(strings[i]));
        a->type_field = BIT_INT | BIT_STRING;
        svalue v = {T_ARRAY, 0, {.array = a}};
        int32_t k = add_constant(v);
        free_svalue(&v);
        return k;
    }
};

TEST_F(Switches, TheCaseLookupSelectsTheWordOfAHitOrOfTheGapBetweenCases) {
    int32_t k = cases_constant();
    // 3 lies between the cases 1 and 4 and takes word 2, while 11 lies between 10 and "apple" and
    // takes word 6. Float 2.0 also takes word 6: it matches by kind first and so falls between the
    // ints and the strings, not between 1 and 4. Undefined sorts as 0, below the first case.
    struct {
        svalue key;
        int word;
    } cases[] = {
        {int_value(-5), 0}, {int_value(1), 1},      {int_value(3), 2},     {int_value(4), 3},
        {int_value(7), 4},  {int_value(10), 5},     {int_value(11), 6},    {float_value(2.0f), 6},
        {svalue_undefined, 0},
    };
    const char *texts[] = {"", "apple", "banana", "kiwi", "lemon", "mango", "zebra"};
    int text_words[] = {6, 7, 8, 9, 10, 11, 12};
    for (auto &row : cases) {
        SCOPED_TRACE(describe(row.key));
        enter_frame();
        push_svalue(&row.key);
        EXPECT_EQ(run_switch(F_SWITCH, {k}, 6), row.word);
        EXPECT_EQ(values_above_base(), 0); // the value is popped
        pop_vesk_frame();
    }
    // On the value below the top indexed by the top: both are popped.
    array *keys = allocate_array(3);
    keys->item[0] = int_value(4);
    keys->item[1] = int_value(10);
    keys->item[2] = string_value(make_shared_string("kiwi"));
    // The keys 4, 10 and "kiwi" sit at positions 1, 2 and 4 of the case array, so their words are
    // 3, 5 and 9.
    const int words[] = {3, 5, 9};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        enter_frame();
        // Each run pops the array and releases a reference, so one is added per turn to keep keys
        // alive for the next.
        keys->refs++;
        push_array(keys);
        push_int(i);
        EXPECT_EQ(run_switch(F_SWITCH_ON_INDEX, {k}, 6), words[i]);
        EXPECT_EQ(values_above_base(), 0);
        pop_vesk_frame();
    }
    free_array(keys);
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(texts[i]);
        enter_frame({string_value(make_shared_string(texts[i]))});
        // Releases the reference from make_shared_string; the frame has its own for the local.
        free_string(local(0).u.string);
        EXPECT_EQ(run_switch(F_SWITCH_ON_LOCAL, {0, k}, 6), text_words[i]);
        EXPECT_EQ(values_above_base(), 1); // the local stays
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }
}

TEST_F(Switches, ABackwardTargetRunsTheBranchCheck) {
    int32_t k = cases_constant();
    enter_frame({int_value(4)});
    reset_register_cache();
    // This block precedes the start of the run, so it is reached just through the switch. It
    // pushes 77 and leaves by a forward jump to the end.
    int32_t before = label();
    emit_opcode_with_arg(F_NUMBER, 77);
    int32_t out = emit_jump_opcode(F_BRANCH, 0);
    uint32_t start = p->num_program;
    reset_register_cache();
    int32_t table = emit_switch_opcode_with_2_args(F_SWITCH_ON_LOCAL, 0, k);
    // Whatever word the lookup picks, the jump goes back to the earlier block.
    for (int w = 0; w < 13; w++) write_label_word(table + 4 * w, before);
    place({out});
    emit_end();
    fast_check_threads_counter = 0;
    EXPECT_EQ(run_from(start), -1);
    // Just the switch jumps backward. The forward jump out of the block makes no check.
    EXPECT_EQ(fast_check_threads_counter, 1);
    EXPECT_EQ(describe_from(frame->expendible), std::vector<std::string>{"int 77"});
}

TEST_F(Switches, TheGeneratorLaysOutTheTableAndRefusesWhatIsNoSwitch) {
    int32_t k = cases_constant();
    int32_t not_cases = add_constant(int_value(3));
    enter_frame();
    push_int(10);
    uint32_t start = p->num_program;
    reset_register_cache();
    int32_t table = emit_switch_opcode_with_arg(F_SWITCH, k);
    // 13 words; unset words go to the code after the table.
    EXPECT_EQ(here(), table + 13 * 4);
    emit_opcode_with_arg(F_NUMBER, 5);
    emit_end();
    // The value 10 is a hit on word 5, but no word was set, so control arrives at the code after
    // the table and pushes 5.
    EXPECT_EQ(run_from(start), -1);
    EXPECT_EQ(describe_from(frame->expendible), std::vector<std::string>{"int 5"});
    // An instruction that is no switch gives -1, while a constant that is not an array of cases
    // raises an error naming the constant's index.
    EXPECT_EQ(emit_switch_opcode_with_arg(F_LOCAL, 0), -1);
    EXPECT_EQ(error_of([&] { emit_switch_opcode_with_arg(F_SWITCH, not_cases); }),
              "Bad argument " + std::to_string(not_cases) + " to instruction \"switch\".\n");
}

using SwitchesDeath = Switches;

TEST_F(SwitchesDeath, ASwitchEmittedWithoutItsTableIsAnInternalError) {
    int32_t k = cases_constant();
    // The plain emitter has no way to hand back the position of a table, so it refuses a switch
    // with a fatal error.
    EXPECT_EXIT(emit_opcode_with_arg(F_SWITCH, k), testing::ExitedWithCode(250),
                "Instruction \"switch\" takes a jump table");
}
} // namespace
