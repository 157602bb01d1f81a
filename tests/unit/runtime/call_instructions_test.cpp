// Call and return instructions in generated code: returns to native callers
// and to calling code, recursion in new frames and in the same frame, tail
// calls, calls of native functions, constants, function values and methods
// of other objects, and the assignment around a native call.
#include <gtest/gtest.h>

#include "runtime/call_instructions.h"
#include "program/callable.h"
#include "support/code_support.h"
#include "values/mapping.h"
#include "program/program_lookup.h"

namespace {
// Emits short instruction sequences by hand, runs them in the interpreter and checks the value
// stack, the marks, the current frame and the reference counts afterwards. Some sequences run
// directly in a frame the test has entered; others become functions of a class built between
// start_class and end_class and are called on a clone from native code. Such a function begins at
// function_start, gets its instructions and is named by define_compiled_function before the class
// ends. Small native functions serve as callees and as probes that record what they see in static
// variables, which must be reset before the run they measure.
class CallInstructions : public CodeTest {
protected:
    static void SetUpTestSuite() {
        CodeTest::SetUpTestSuite();
        // Keeps the set-up below to one run per process, even if the suite is set up again; the
        // base class's set-up is repeated each time.
        static bool started = false;
        if (started) return;
        started = true;
        init_literal_types();
    }

    // Starts a class; its code goes to its own code area until end_class.
    void start_class() { debug_start_new_program(__LINE__, "call_instructions_test.cpp"); }
    // A failed build is reported here but does not stop the test, so the caller can still receive
    // null. The caller releases the program with do_free_program when its objects are gone.
    program *end_class() {
        program *prog = debug_end_program();
        EXPECT_NE(prog, nullptr);
        return prog;
    }
    // After end_class this is the test's own program p again, so a constant or string added then
    // gets an index that is valid for code passed to run, not for code of the finished class.
    program *building() const { return Vesk_compiler->new_program; }

    // Begins a function's code at the current position of the program being
    // built: its offset.
    int32_t function_start() {
        // The new function is entered by a call, not by falling out of the code before it, so
        // nothing that code left in registers may be assumed here.
        reset_register_cache();
        return int32_t(building()->num_program);
    }
    void emit_all(const std::vector<emitted_instruction> &code) {
        for (const emitted_instruction &i : code) emit(i);
    }
    // A recursion whose label is the given function start.
    void emit_recursion(int32_t code, int32_t start, int nargs = 0, int32_t arg = 0) {
        // The emitter returns the position of the label word, which is then filled in with the
        // target. With nargs 0 the value of arg is ignored; otherwise arg is emitted along with
        // the opcode.
        int32_t word = nargs ? emit_label_opcode_with_arg(code, arg) : emit_label_opcode(code);
        ASSERT_GE(word, 0);
        write_label_word(word, start);
    }

    // A constant of the program being built: its index.
    int32_t add_constant(const svalue &value) {
        // The constant table gets a reference of its own, so the caller keeps the one it had and
        // must still release it if it owns it.
        add_ref_svalue(&value);
        add_constant_entry(&value, -1);
        return building()->num_constants - 1;
    }
    int32_t add_builtin(vesk_native_function *function) {
        svalue f = {T_FUNCTION, SUBTYPE_CALLABLE,
                    {.efun = make_callable(function, "builtin", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
        int32_t k = add_constant(f);
        // add_constant took its own reference, so the one that came with the new callable is
        // dropped here and the constant alone keeps the function alive.
        free_svalue(&f);
        return k;
    }
    int32_t add_string(const char *text) {
        add_string_entry(make_shared_string(text));
        return building()->num_strings - 1;
    }

    // Runs the code emitted into p from start in the test's frame.
    int run_caller(int32_t start) {
        emit_end();
        return run_from(uint32_t(start));
    }

    // Reads the integer without looking at the type, so it is only meaningful when the top value
    // is known to be an int.
    INT_TYPE top_int() const { return Vesk_sp()[-1].u.integer; }
};

// Passed to quick_add_function with a length of 4, which leaves out the terminating zero of the
// literal.
constexpr char any_function[] = "\x04\x11\xfb\xfb";

// Native functions for the code to call.
void sum(int args) {
    // The arguments are read in place and popped only after the loop, since popping releases them.
    // Without arguments the result is 0, which the "mark, ..." cases below rely on.
    INT_TYPE total = 0;
    for (int i = 1; i <= args; i++) total += Vesk_sp()[-i].u.integer;
    pop_n_elems(args);
    push_int(total);
}
// Leaves no result at all, unlike the other functions here, to show what the calling instruction
// does when nothing was pushed.
void nothing(int args) { pop_n_elems(args); }
// Needs at least one argument and looks at the last. Its 1 doubles as the result of the recursive
// functions' base case: F_RETURN_IF_TRUE returns it as it is, while a 0 is dropped and the
// function goes on.
void at_most_two(int args) {
    INT_TYPE n = Vesk_sp()[-1].u.integer;
    pop_n_elems(args);
    push_int(n <= 2);
}
void hundred(int args) {
    pop_n_elems(args);
    push_int(100);
}

// Where the native stack stood in the native functions called by the code.
uintptr_t lowest_stack, highest_stack;
// Records the address of its own native frame. If two calls come from the same native depth the
// addresses agree, so equal lowest and highest values mean that calls in generated code did not
// nest native calls.
void note_stack() {
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    // 0 stands for "nothing recorded yet", which is why the tests set both variables to 0 before a
    // measured run.
    if (!lowest_stack || here < lowest_stack) lowest_stack = here;
    if (here > highest_stack) highest_stack = here;
}
// Counts the current frame and those below it. A native function called by an instruction adds
// none of its own, so a probe sees the depth of the code that called it.
int frame_depth() {
    int depth = 0;
    for (vesk_frame *f = Vesk_interpreter_pointer->frame_pointer; f; f = f->next) depth++;
    return depth;
}

// Each row runs in a frame with the single local 5. Where a number 8 follows a return, a result of
// 8 would mean the return did not end the run. The value count includes the local: 5 and 9 stay
// and the copy of 5 goes on top, which makes 3 in the last row.
TEST_F(CallInstructions, ReturnsFromAFunctionEnteredFromNativeCodeEndTheRunWithTheirResult) {
    vesk_string *kept = make_shared_string("kept");
    struct {
        const char *what;
        std::vector<emitted_instruction> code;
        INT_TYPE result;
        ptrdiff_t values;
    } cases[] = {
        {"return", {{F_NUMBER, {7}}, {F_RETURN, {}}, {F_NUMBER, {8}}}, 7, 2},
        {"dumb return", {{F_NUMBER, {7}}, {F_DUMB_RETURN, {}}}, 7, 2},
        {"return 1", {{F_RETURN_1, {}}, {F_NUMBER, {8}}}, 1, 2},
        {"return 0", {{F_RETURN_0, {}}}, 0, 2},
        {"a true value", {{F_NUMBER, {3}}, {F_RETURN_IF_TRUE, {}}, {F_NUMBER, {8}}}, 3, 2},
        {"a false value goes on", {{F_CONST0, {}}, {F_RETURN_IF_TRUE, {}}, {F_NUMBER, {8}}}, 8, 2},
        {"a copy of a protected local", {{F_NUMBER, {9}}, {F_RETURN_LOCAL, {0}}}, 5, 3},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        enter_frame({int_value(5)});
        EXPECT_EQ(run(row.code), -1);
        // The frame stays for the native caller, the result on top.
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, frame);
        EXPECT_EQ(values_above_base(), row.values);
        EXPECT_EQ(top_int(), row.result);
        // The return left the frame in place, so the test has to pop it before the next row enters
        // a new one.
        pop_vesk_frame();
        pop_n_elems(values_above_base());
    }

    // A local at or above expendible is the result itself, not a copy.
    enter_frame({int_value(5)});
    // With the local 5 the stack is now 5, 1, "kept", 2, 3, so local 2 is the string. Returning it
    // drops the 2 and 3 above and leaves three values with the string on top.
    push_int(1);
    push_string(kept);
    push_int(2);
    push_int(3);
    EXPECT_EQ(run({{F_RETURN_LOCAL, {2}}}), -1);
    ASSERT_EQ(values_above_base(), 3);
    EXPECT_EQ(Vesk_sp()[-1].u.string, kept);
    // The count is still 1 because the slot itself became the result; a copy would have added a
    // reference.
    EXPECT_EQ(kept->refs, 1);
}

// The same function is called by reference number and as a function value. The 99 pushed first
// must survive both times, which shows that the callee's own leftovers 1 and 2 were removed
// together with its arguments.
TEST_F(CallInstructions, CompiledFunctionsReturnExactlyOneValueWhereTheCallStarted) {
    start_class();
    int32_t start = function_start();
    // Leaves two values of its own below the sum of its arguments.
    emit_all({{F_NUMBER, {1}}, {F_NUMBER, {2}}, {F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_ADD, {}}, {F_RETURN, {}}});
    int add = define_compiled_function("add", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);
    int32_t object_refs = o->refs, program_refs = prog->refs;

    push_int(99);
    push_int(40);
    push_int(2);
    mega_apply(APPLY_LOW, 2, o, add);
    ASSERT_EQ(vesk_stack_depth(), 2);
    EXPECT_EQ(top_int(), 42);
    pop_stack();

    // The value borrows the object without adding a reference, so it is not freed afterwards; the
    // copy on the stack is the one the call releases.
    svalue method = {T_FUNCTION, uint16_t(add), {.object = o}};
    push_svalue(&method);
    push_int(20);
    push_int(3);
    // The count covers the function value as well as its two arguments. They are replaced by 20 +
    // 3 = 23 above the 99.
    call_function(3);
    ASSERT_EQ(vesk_stack_depth(), 2);
    EXPECT_EQ(top_int(), 23);
    pop_n_elems(2);
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    EXPECT_EQ(o->refs, object_refs);
    EXPECT_EQ(prog->refs, program_refs);
    do_free_object(o);
    do_free_program(prog);
}

// Checks the result, the native stack depth and the reference counts after many nested and
// repeated calls, once for each way of emitting the recursive call.
TEST_F(CallInstructions, RecursiveFibonacciRunsInFramesWithoutNestingTheNativeStack) {
    // fib(n): 1 for n <= 2, else fib(n - 1) + fib(n - 2); the recursive calls
    // as "recur" and as "call lfun".
    for (bool recur : {true, false}) {
        SCOPED_TRACE(recur ? "recur" : "call lfun");
        start_class();
        // Declares the function without code, because "call lfun" needs its reference number while
        // the body is still being emitted. The definition below supplies the start under the same
        // name.
        int fib = define_compiled_function("fib", -1);
        // A lambda has to be captureless to become a native function pointer, so it reports
        // through the variables at namespace scope.
        int32_t base_case = add_builtin([](int args) {
            note_stack();
            at_most_two(args);
        });
        int32_t start = function_start();
        emit_all({{F_LOCAL, {0}}, {F_CALL_BUILTIN1, {base_case}}, {F_RETURN_IF_TRUE, {}}});
        for (int32_t step : {1, 2}) {
            // Adds -1 in the first round and -2 in the second, so the argument is n - 1 and then n
            // - 2. The first result stays on the stack below the second call's mark until the
            // final add.
            emit_all({{F_MARK, {}}, {F_LOCAL, {0}}, {F_NEG_NUMBER, {step}}, {F_ADD, {}}});
            if (recur)
                emit_recursion(F_RECUR, start);
            else
                emit_opcode_with_arg(F_CALL_LFUN, fib);
        }
        emit_all({{F_ADD, {}}, {F_RETURN, {}}});
        define_compiled_function("fib", start);
        program *prog = end_class();
        object *o = debug_clone_object(prog, 0);
        int32_t object_refs = o->refs, program_refs = prog->refs;

        lowest_stack = highest_stack = 0;
        push_int(25);
        mega_apply(APPLY_LOW, 1, o, fib);
        ASSERT_EQ(vesk_stack_depth(), 1);
        EXPECT_EQ(top_int(), 75025);
        pop_stack();
        // Any call that ran the interpreter again natively would have put deeper probes at lower
        // or higher addresses.
        EXPECT_EQ(lowest_stack, highest_stack);
        // Every frame was released: none holds the object or the program.
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
        EXPECT_EQ(o->refs, object_refs);
        EXPECT_EQ(prog->refs, program_refs);
        do_free_object(o);
        do_free_program(prog);
    }
}

// The inner call of g(3) yields 1 and the outer ones yield 5, and each is dropped. The 5 on top at
// the end shows that execution resumed behind the label word and not on it.
TEST_F(CallInstructions, RecurAndPopDropsTheInnerResultAndGoesOnAfterTheLabelWord) {
    // g(n): 1 for n <= 2, else g(n - 1) dropped and 5.
    static int tests;
    // Set here and not in the declaration, since a static keeps its count when the test is
    // repeated in one process.
    tests = 0;
    start_class();
    int32_t base_case = add_builtin([](int args) {
        tests++;
        at_most_two(args);
    });
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_CALL_BUILTIN1, {base_case}}, {F_RETURN_IF_TRUE, {}}, {F_MARK, {}},
              {F_LOCAL, {0}}, {F_CONST_1, {}}, {F_ADD, {}}});
    emit_recursion(F_RECUR_AND_POP, start);
    emit_all({{F_NUMBER, {5}}, {F_RETURN, {}}});
    int g = define_compiled_function("g", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);
    push_int(6);
    mega_apply(APPLY_LOW, 1, o, g);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(top_int(), 5);
    EXPECT_EQ(tests, 5); // g(6) down to g(2)
    pop_stack();
    do_free_object(o);
    do_free_program(prog);
}

// Covers calls with a mark, with a fixed argument count and with the mark built in, each returning
// to the caller, dropping the result or returning it.
TEST_F(CallInstructions, CallLfunFormsCallTheCurrentObjectsFunctions) {
    start_class();
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_LOCAL, {0}}, {F_ADD, {}}, {F_RETURN, {}}});
    int twice = define_compiled_function("twice", start);
    start = function_start();
    emit_all({{F_NUMBER, {7}}, {F_RETURN, {}}});
    int seven = define_compiled_function("seven", start);
    struct {
        const char *what;
        std::vector<emitted_instruction> code;
        INT_TYPE result;
        // Filled in by the loop that defines the callers, because the reference numbers exist only
        // once the functions are defined.
        int ref = 0;
    } cases[] = {
        {"call lfun", {{F_MARK, {}}, {F_NUMBER, {4}}, {F_CALL_LFUN, {twice}}, {F_RETURN, {}}}, 8},
        {"call lfun <n>", {{F_NUMBER, {9}}, {F_NUMBER, {4}}, {F_CALL_LFUN_N, {twice, 1}}, {F_ADD, {}}, {F_RETURN, {}}}, 17},
        {"call lfun & pop", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_NUMBER, {4}}, {F_CALL_LFUN_AND_POP, {twice}}, {F_RETURN, {}}}, 9},
        {"call lfun & return", {{F_MARK, {}}, {F_NUMBER, {4}}, {F_CALL_LFUN_AND_RETURN, {twice}}, {F_RETURN_1, {}}}, 8},
        {"mark, call lfun", {{F_MARK_CALL_LFUN, {seven}}, {F_RETURN, {}}}, 7},
        {"mark, call lfun & pop", {{F_NUMBER, {9}}, {F_MARK_CALL_LFUN_AND_POP, {seven}}, {F_RETURN, {}}}, 9},
        {"mark, call lfun & return", {{F_MARK_CALL_LFUN_AND_RETURN, {seven}}, {F_RETURN_1, {}}}, 7},
    };
    int n = 0;
    for (auto &row : cases) {
        // The callers belong to the same class as twice and seven, so they have to be emitted
        // before end_class. Where F_RETURN_1 follows an "& return" form, falling through would
        // give 1 instead of 8 or 7.
        start = function_start();
        emit_all(row.code);
        row.ref = define_compiled_function(("caller" + std::to_string(n++)).c_str(), start);
    }
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);
    int32_t object_refs = o->refs;
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        // A value below the call that must still be there afterwards. In the "<n>" row the callee
        // takes only the 4, giving 8, and the untouched 9 makes 17.
        push_int(100);
        mega_apply(APPLY_LOW, 0, o, row.ref);
        ASSERT_EQ(vesk_stack_depth(), 2);
        EXPECT_EQ(top_int(), row.result);
        pop_n_elems(2);
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
        EXPECT_EQ(o->refs, object_refs);
    }
    do_free_object(o);
    do_free_program(prog);
}

// Besides the result, this checks that the frame address and the native stack position are the
// same at all of the million and one tests of n.
TEST_F(CallInstructions, TailRecursionRunsAMillionTimesInOneFrame) {
    // count(n, acc): acc when n is 0, else count(n - 1, acc + 1) in place.
    static vesk_frame *first_frame;
    static bool same_frame;
    first_frame = nullptr;
    same_frame = true;
    start_class();
    int32_t finished = add_builtin([](int args) {
        note_stack();
        vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
        if (!first_frame) first_frame = f;
        same_frame = same_frame && f == first_frame;
        // The code pushed copies of n and acc in that order, so n is the lower one. Both are read
        // before the pop.
        INT_TYPE n = Vesk_sp()[-2].u.integer, acc = Vesk_sp()[-1].u.integer;
        pop_n_elems(args);
        // One native call both tests for the end and supplies the result: 0 lets F_RETURN_IF_TRUE
        // go on, and acc is returned once n is 0. That needs acc to be non-zero at the end.
        push_int(n == 0 ? acc : 0);
    });
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_CALL_BUILTIN_N, {finished, 2}}, {F_RETURN_IF_TRUE, {}},
              {F_MARK, {}}, {F_LOCAL, {0}}, {F_CONST_1, {}}, {F_ADD, {}}, {F_LOCAL, {1}}, {F_CONST1, {}},
              {F_ADD, {}}});
    // The new n and acc lie above the mark and become the locals of the next round, so the stack
    // does not grow either.
    emit_recursion(F_TAIL_RECUR, start);
    int count = define_compiled_function("count", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);

    lowest_stack = highest_stack = 0;
    push_int(1000000);
    // Starting at 1 makes the expected result 1000000 + 1.
    push_int(1);
    mega_apply(APPLY_LOW, 2, o, count);
    ASSERT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(top_int(), 1000001);
    pop_stack();
    EXPECT_TRUE(same_frame);
    EXPECT_EQ(lowest_stack, highest_stack);
    do_free_object(o);
    do_free_program(prog);
}

// Unlike the in-place recursion above, this goes through an ordinary function reference, so what
// matters is the number of frames and not whether one frame is reused.
TEST_F(CallInstructions, TailCallsTakeTheirCallersFrame) {
    // down(n): 42 when n is 0, else down(n - 1) through "call lfun & return".
    static int deepest, shallowest;
    deepest = 0;
    // Larger than any depth the run can reach, so the first probe replaces it.
    shallowest = 1 << 30;
    start_class();
    int down = define_compiled_function("down", -1);
    int32_t done = add_builtin([](int args) {
        note_stack();
        deepest = std::max(deepest, frame_depth());
        shallowest = std::min(shallowest, frame_depth());
        INT_TYPE n = Vesk_sp()[-1].u.integer;
        pop_n_elems(args);
        push_int(n == 0 ? 42 : 0);
    });
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_CALL_BUILTIN1, {done}}, {F_RETURN_IF_TRUE, {}}, {F_MARK, {}}, {F_LOCAL, {0}},
              {F_CONST_1, {}}, {F_ADD, {}}, {F_CALL_LFUN_AND_RETURN, {down}}});
    define_compiled_function("down", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);

    lowest_stack = highest_stack = 0;
    // This frame belongs to the test and must be current again at the end. It counts as one in the
    // depths below.
    enter_frame();
    push_int(10000);
    mega_apply(APPLY_LOW, 1, o, down);
    ASSERT_EQ(values_above_base(), 1);
    EXPECT_EQ(top_int(), 42);
    // One frame is the test's and one is that of the running down. If the callers' frames were
    // kept, the last probe would see about ten thousand.
    EXPECT_EQ(deepest, 2);
    EXPECT_EQ(shallowest, 2);
    EXPECT_EQ(lowest_stack, highest_stack);
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, frame);
    do_free_object(o);
    do_free_program(prog);
}

// The instruction carries the reference number of f as well as a label. The label is taken while f
// is not overridden; otherwise the call goes through the reference to the overriding function.
TEST_F(CallInstructions, RecurIfNotOverloadedCallsTheOverridingFunctionInASubclass) {
    // f(n): 1 for n <= 2, else n + f(n - 1).
    start_class();
    int f = define_compiled_function("f", -1);
    int32_t base_case = add_builtin(at_most_two);
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_CALL_BUILTIN1, {base_case}}, {F_RETURN_IF_TRUE, {}}, {F_MARK, {}},
              {F_LOCAL, {0}}, {F_CONST_1, {}}, {F_ADD, {}}});
    emit_recursion(F_COND_RECUR, start, 1, f);
    emit_all({{F_LOCAL, {0}}, {F_ADD, {}}, {F_RETURN, {}}});
    define_compiled_function("f", start);
    program *base = end_class();

    // The subclass overrides f with a native function; a local reference
    // keeps the inherited definition callable.
    start_class();
    low_inherit(base, nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    vesk_string *name = make_shared_string("f");
    // Taken before the subclass defines its own f, while the name still finds the inherited one.
    int inherited_f = make_local_reference(find_identifier_in_compilation(name));
    free_string(name);
    // Ignores its argument and returns 100, so a call that reached it is easy to tell from the
    // recursion, which would give 4 for f(3).
    quick_add_function("f", 1, hundred, any_function, 4, 0, 0);
    program *sub = end_class();

    object *in_base = debug_clone_object(base, 0);
    object *in_sub = debug_clone_object(sub, 0);
    push_int(4);
    mega_apply(APPLY_LOW, 1, in_base, f);
    EXPECT_EQ(top_int(), 4 + 3 + 1);
    pop_stack();
    push_int(4);
    mega_apply(APPLY_LOW, 1, in_sub, inherited_f);
    // The inherited body starts with n = 4, and its inner call reaches the native f: 4 + 100.
    // Plain recursion would have given 8 as in the base class.
    EXPECT_EQ(top_int(), 4 + 100);
    pop_stack();
    do_free_object(in_base);
    do_free_object(in_sub);
    do_free_program(sub);
    do_free_program(base);
}

// The stack column lists everything above the frame's base from the bottom up, so it also shows
// that values below the mark or below a fixed argument count stay. For example, "call builtin N"
// with count 2 turns 5, 6, 7 into 5, 13.
TEST_F(CallInstructions, BuiltinCallsReplaceTheirArgumentsByTheResult) {
    int32_t k = add_builtin(sum);
    struct {
        const char *what;
        std::vector<emitted_instruction> code;
        std::vector<INT_TYPE> stack;
    } cases[] = {
        {"call builtin", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_NUMBER, {1}}, {F_NUMBER, {2}}, {F_CALL_BUILTIN, {k}}}, {9, 3}},
        {"& pop", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_NUMBER, {1}}, {F_CALL_BUILTIN_AND_POP, {k}}}, {9}},
        {"mark, call builtin", {{F_MARK_CALL_BUILTIN, {k}}}, {0}},
        {"mark, call builtin & pop", {{F_NUMBER, {9}}, {F_MARK_CALL_BUILTIN_AND_POP, {k}}}, {9}},
        {"call builtin 1", {{F_NUMBER, {9}}, {F_NUMBER, {4}}, {F_CALL_BUILTIN1, {k}}}, {9, 4}},
        {"call builtin N", {{F_NUMBER, {5}}, {F_NUMBER, {6}}, {F_NUMBER, {7}}, {F_CALL_BUILTIN_N, {k, 2}}}, {5, 13}},
        {"call builtin1 & pop", {{F_NUMBER, {9}}, {F_NUMBER, {4}}, {F_CALL_BUILTIN1_AND_POP, {k}}}, {9}},
        {"& return", {{F_MARK, {}}, {F_NUMBER, {4}}, {F_CALL_BUILTIN_AND_RETURN, {k}}, {F_NUMBER, {8}}}, {4}},
        {"mark, & return", {{F_MARK_CALL_BUILTIN_AND_RETURN, {k}}, {F_NUMBER, {8}}}, {0}},
        {"apply N", {{F_NUMBER, {5}}, {F_NUMBER, {6}}, {F_APPLY_N, {k, 2}}}, {11}},
    };
    // One frame serves all rows, since even the "& return" forms leave it in place for the native
    // caller.
    enter_frame();
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(run(row.code), -1);
        std::vector<INT_TYPE> stack;
        for (svalue *s = base; s < Vesk_sp(); s++) stack.push_back(s->u.integer);
        EXPECT_EQ(stack, row.stack);
        // The mark was consumed by the call. One left behind would give the next row's call the
        // wrong argument count.
        EXPECT_EQ(marks(), 0);
        pop_n_elems(values_above_base());
    }
    // sum is constant 0, so this int becomes constant 1, the number in the expected message. The
    // call ends the process, hence the exit test, which runs it in a child process.
    int32_t number = add_constant(int_value(3));
    EXPECT_EXIT(run({{F_MARK_CALL_BUILTIN, {number}}}), testing::ExitedWithCode(250),
                "Constant 1 is not a native function");
}

// A compiled callee runs in a frame of its own, so a number pushed after the call shows that the
// caller went on after it returned.
TEST_F(CallInstructions, ApplyingAConstantEntersCompiledCalleesAndDropsResultsOnRequest) {
    start_class();
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_LOCAL, {0}}, {F_ADD, {}}, {F_RETURN, {}}});
    int twice = define_compiled_function("twice", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);
    svalue method = {T_FUNCTION, uint16_t(twice), {.object = o}};
    // Added after end_class, so these constants belong to the test's program, and the first one
    // holds a reference to the object.
    int32_t compiled_callee = add_constant(method);
    int32_t native_callee = add_builtin(sum);
    int32_t leaves_nothing = add_builtin(nothing);

    enter_frame({int_value(0)});
    struct {
        const char *what;
        std::vector<emitted_instruction> code;
        std::vector<INT_TYPE> stack;
    } cases[] = {
        {"apply", {{F_MARK, {}}, {F_NUMBER, {21}}, {F_APPLY, {compiled_callee}}, {F_NUMBER, {1}}}, {42, 1}},
        {"apply & pop", {{F_NUMBER, {7}}, {F_MARK, {}}, {F_NUMBER, {21}}, {F_APPLY_AND_POP, {compiled_callee}}, {F_NUMBER, {1}}}, {7, 1}},
        {"mark, apply", {{F_MARK_APPLY, {native_callee}}}, {0}},
        {"native & pop", {{F_NUMBER, {7}}, {F_MARK, {}}, {F_NUMBER, {2}}, {F_APPLY_AND_POP, {native_callee}}}, {7}},
        // A strict call of a function that leaves nothing: "& pop" takes
        // nothing of the caller's and "& return" returns 0.
        {"nothing & pop", {{F_NUMBER, {7}}, {F_MARK, {}}, {F_APPLY_AND_POP, {leaves_nothing}}}, {7}},
        {"nothing & return", {{F_NUMBER, {7}}, {F_MARK_APPLY_AND_RETURN, {leaves_nothing}}}, {7, 0}},
        {"apply, assign local", {{F_MARK, {}}, {F_NUMBER, {4}}, {F_APPLY_ASSIGN_LOCAL, {compiled_callee, 0}}, {F_LOCAL, {0}}}, {8, 8}},
        {"apply, assign local and pop", {{F_MARK, {}}, {F_NUMBER, {3}}, {F_APPLY_ASSIGN_LOCAL_AND_POP, {compiled_callee, 0}}, {F_LOCAL, {0}}}, {6}},
    };
    // Read after the constant took its reference, so the checks below detect only what a call
    // gained or lost.
    int32_t object_refs = o->refs;
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(run(row.code), -1);
        std::vector<INT_TYPE> stack;
        // Starts above local 0. The assigning rows change that local: 4 doubled is 8, left on the
        // stack and then read again from the local, while the "and pop" form leaves only the value
        // read.
        for (svalue *s = base + 1; s < Vesk_sp(); s++) stack.push_back(s->u.integer);
        EXPECT_EQ(stack, row.stack);
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, frame);
        EXPECT_EQ(marks(), 0);
        EXPECT_EQ(o->refs, object_refs);
        pop_n_elems(values_above_base() - 1);
    }
    pop_vesk_frame();
    pop_n_elems(values_above_base());
    do_free_object(o);
    do_free_program(prog);
}

// A native callee would be finished when run returns, but here the run stops with the compiled
// callee's frame in place and its code already done, so the test plays the native caller and
// completes the return itself.
TEST_F(CallInstructions, ACallAndReturnOfACompiledFunctionPutsTheCalleeInTheCallersPlace) {
    start_class();
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_LOCAL, {0}}, {F_ADD, {}}, {F_RETURN, {}}});
    int twice = define_compiled_function("twice", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);
    svalue method = {T_FUNCTION, uint16_t(twice), {.object = o}};
    int32_t callee = add_constant(method);
    int32_t name = add_string("twice");
    struct {
        const char *what;
        std::vector<emitted_instruction> code;
    } cases[] = {
        {"apply & return", {{F_MARK, {}}, {F_NUMBER, {5}}, {F_APPLY_AND_RETURN, {callee}}, {F_NUMBER, {1}}}},
        {"call other & return",
         {{F_MARK, {}}, {F_LOCAL, {0}}, {F_NUMBER, {5}}, {F_CALL_OTHER_AND_RETURN, {name}}, {F_NUMBER, {1}}}},
    };
    int32_t object_refs = o->refs;
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        // Local 0 is the object for the call by name. The 8 is an extra value that must be gone
        // after the return.
        enter_frame({{T_OBJECT, 0, {.object = o}}, int_value(8)});
        // Kept only for comparing addresses, since the frame may have been released by the time of
        // the check.
        vesk_frame *caller = frame;
        EXPECT_EQ(run(row.code), -1);
        // The callee's frame has replaced the caller's and returns to the
        // caller's native caller, which pops it.
        vesk_frame *callee_frame = Vesk_interpreter_pointer->frame_pointer;
        ASSERT_NE(callee_frame, caller);
        EXPECT_EQ(callee_frame->next, nullptr);
        // The callee's result will be stored where the caller's locals began, so the object, the 8
        // and the argument disappear in one return.
        EXPECT_EQ(callee_frame->save_sp, base);
        // Pops the callee's frame and moves its result down to save_sp, leaving 5 + 5 = 10 as the
        // only value.
        low_return();
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
        ASSERT_EQ(values_above_base(), 1);
        EXPECT_EQ(top_int(), 10);
        pop_stack();
        EXPECT_EQ(o->refs, object_refs);
    }
    do_free_object(o);
    do_free_program(prog);
}

// The function is the first value above the mark and the arguments follow it, so the mark has to
// be set before the function is pushed.
TEST_F(CallInstructions, CallFunctionCallsTheValueBelowItsArguments) {
    int32_t k = add_builtin(sum);
    // A plain copy that borrows the constant's reference, so it is not freed here.
    svalue f = p->constants[k].sval;
    enter_frame({f});
    EXPECT_EQ(run({{F_NUMBER, {3}}, {F_MARK, {}}, {F_LOCAL, {0}}, {F_NUMBER, {4}}, {F_NUMBER, {5}}, {F_CALL_FUNCTION, {}}}), -1);
    // The local, the 3 from below the mark and the sum 4 + 5. The function value and its arguments
    // are gone.
    EXPECT_EQ(values_above_base(), 3);
    EXPECT_EQ(top_int(), 9);
    EXPECT_EQ(Vesk_sp()[-2].u.integer, 3);
    pop_n_elems(2);
    EXPECT_EQ(run({{F_MARK, {}}, {F_LOCAL, {0}}, {F_CALL_FUNCTION_AND_POP, {}}}), -1);
    EXPECT_EQ(values_above_base(), 1);

    // With nothing above the mark there is not even a function to call, which raises an error
    // instead of taking a value from below the mark.
    std::vector<emitted_instruction> empty = {{F_MARK, {}}, {F_CALL_FUNCTION, {}}};
    EXPECT_EQ(error_of([&] { run(empty); }), "Too few arguments (apply stack).\n");
}

// The same instruction is used on objects with compiled and native methods, on an object that
// answers the lookup itself, and on a mapping that holds a function under the name.
TEST_F(CallInstructions, CallOtherCallsMethodsFoundByNameOrThroughTheArrowMethod) {
    start_class();
    int32_t start = function_start();
    emit_all({{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_ADD, {}}, {F_RETURN, {}}});
    define_compiled_function("plus", start);
    quick_add_function("hundred", 7, hundred, any_function, 4, 0, 0);
    program *direct = end_class();
    // A class whose `-> gives the native sum for every name.
    start_class();
    quick_add_function("`->", 3, [](int args) {
        pop_n_elems(args);
        // The new callable is moved to the stack together with its only reference, so it is not
        // freed here as it is in add_builtin.
        svalue f = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = make_callable(sum, "sum", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
        *Vesk_sp()++ = f;
    }, any_function, 4, 0, 0);
    program *arrow = end_class();

    object *a = debug_clone_object(direct, 0);
    object *b = debug_clone_object(arrow, 0);
    mapping *m = allocate_mapping(1);
    int32_t k = add_builtin(sum);
    vesk_string *plus = make_shared_string("plus");
    svalue key = string_value(plus);
    mapping_insert(m, &key, &p->constants[k].sval);
    int32_t name = add_string("plus");
    int32_t native_name = add_string("hundred");
    // Locals 0 to 2 are the receivers of the rows. Each local holds its own reference, so the
    // counts read next include them.
    enter_frame({{T_OBJECT, 0, {.object = a}}, {T_OBJECT, 0, {.object = b}}, {T_MAPPING, 0, {.mapping = m}}});
    int32_t a_refs = a->refs, b_refs = b->refs;
    struct {
        const char *what;
        std::vector<emitted_instruction> code;
        std::vector<INT_TYPE> stack;
    } cases[] = {
        {"a compiled method", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_LOCAL, {0}}, {F_NUMBER, {40}}, {F_NUMBER, {2}}, {F_CALL_OTHER, {name}}}, {9, 42}},
        {"& pop", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_LOCAL, {0}}, {F_NUMBER, {40}}, {F_NUMBER, {2}}, {F_CALL_OTHER_AND_POP, {name}}, {F_NUMBER, {1}}}, {9, 1}},
        {"a native method", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_LOCAL, {0}}, {F_NUMBER, {1}}, {F_CALL_OTHER, {native_name}}}, {9, 100}},
        {"a native method & pop", {{F_NUMBER, {9}}, {F_MARK, {}}, {F_LOCAL, {0}}, {F_CALL_OTHER_AND_POP, {native_name}}}, {9}},
        {"through `->", {{F_MARK, {}}, {F_LOCAL, {1}}, {F_NUMBER, {5}}, {F_NUMBER, {6}}, {F_NUMBER, {7}}, {F_CALL_OTHER, {name}}}, {18}},
        {"a mapping", {{F_MARK, {}}, {F_LOCAL, {2}}, {F_NUMBER, {5}}, {F_CALL_OTHER, {name}}}, {5}},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(run(row.code), -1);
        std::vector<INT_TYPE> stack;
        // Skips the three locals. In the `-> row the object and the method's name are not passed
        // on, so sum gets just 5, 6 and 7 and gives 18.
        for (svalue *s = base + 3; s < Vesk_sp(); s++) stack.push_back(s->u.integer);
        EXPECT_EQ(stack, row.stack);
        EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, frame);
        EXPECT_EQ(a->refs, a_refs);
        EXPECT_EQ(b->refs, b_refs);
        pop_n_elems(values_above_base() - 3);
    }
    // UNDEFINED has no methods (an int of value 0 has those of its big integer).
    std::vector<emitted_instruction> on_zero = {{F_MARK, {}}, {F_UNDEFINED, {}}, {F_CALL_OTHER, {name}}};
    EXPECT_EQ(error_of([&] { run(on_zero); }), "Cannot index the NULL value with \"plus\".\n");
    // Only the locals remain: the unwinding removed the receiver that could not be indexed.
    EXPECT_EQ(values_above_base(), 3);
    free_string(plus);
    do_free_object(a);
    do_free_object(b);
    free_mapping(m);
    do_free_program(direct);
    do_free_program(arrow);
}

// The instruction finds a variable reference below the mark and a placeholder 0 as the first
// argument. It moves the variable's value into that slot, calls the function and assigns the
// result, so the function can work on a value that nobody else holds.
TEST_F(CallInstructions, BuiltinAssignmentReadsTheVariableAndPutsItBackWhenTheFunctionThrows) {
    static int32_t refs_seen;
    int32_t appends = add_builtin([](int args) {
        // The first argument is the array read from the variable. It has to be looked at before
        // the pop, which may release it.
        refs_seen = Vesk_sp()[-args].u.array->refs;
        pop_n_elems(args);
        push_int(42);
    });
    // Throws with its arguments still on the stack, so the moved value is there to be put back.
    int32_t refuses = add_builtin([](int) { Vesk_error("Refused.\n"); });
    array *a = allocate_array(1);
    enter_frame({{T_ARRAY, 0, {.array = a}}});
    free_array(a); // the local holds it now

    // Only the stack holds the array while the function runs.
    std::vector<emitted_instruction> call = {{F_LOCAL_LVALUE, {0}}, {F_MARK, {}}, {F_CONST0, {}}, {F_NUMBER, {5}},
                                             {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, {appends}}};
    refs_seen = 0;
    EXPECT_EQ(run(call), -1);
    EXPECT_EQ(refs_seen, 1);
    // The local and the result. The variable reference below the mark is gone too.
    ASSERT_EQ(values_above_base(), 2);
    EXPECT_EQ(top_int(), 42);
    EXPECT_EQ(local(0).type, T_INT);
    EXPECT_EQ(local(0).u.integer, 42);
    pop_stack();

    a = allocate_array(1);
    // The old value is released first, since the plain assignment that follows does not do it.
    // That assignment also hands over the array's only reference, so no free_array comes after it
    // here.
    free_svalue(&frame->locals[0]);
    frame->locals[0] = {T_ARRAY, 0, {.array = a}};
    std::vector<emitted_instruction> refused = {{F_LOCAL_LVALUE, {0}}, {F_MARK, {}}, {F_CONST0, {}},
                                                {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN_POP, {refuses}}};
    EXPECT_EQ(error_of([&] { run(refused); }), "Refused.\n");
    ASSERT_EQ(local(0).type, T_ARRAY);
    EXPECT_EQ(local(0).u.array, a);
    // The same array with the same count as before: it was moved back, neither copied nor leaked.
    EXPECT_EQ(a->refs, 1);

    std::vector<emitted_instruction> popped = {{F_LOCAL_LVALUE, {0}}, {F_MARK, {}}, {F_CONST0, {}},
                                               {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN_POP, {appends}}};
    EXPECT_EQ(run(popped), -1);
    // Only the local is left, as the "pop" form does not keep the assigned 42 on the stack as
    // well.
    EXPECT_EQ(values_above_base(), 1);
    EXPECT_EQ(local(0).u.integer, 42);

    // A function that drops its arguments before it throws leaves the
    // variable holding 0 rather than a released value.
    int32_t drops_and_refuses = add_builtin([](int args) {
        // Popping releases the array, whose only reference was in the argument slot, so nothing is
        // left to put back after the error.
        pop_n_elems(args);
        Vesk_error("Refused.\n");
    });
    a = allocate_array(1);
    free_svalue(&frame->locals[0]);
    frame->locals[0] = {T_ARRAY, 0, {.array = a}};
    std::vector<emitted_instruction> dropped = {{F_LOCAL_LVALUE, {0}}, {F_MARK, {}}, {F_CONST0, {}},
                                                {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, {drops_and_refuses}}};
    EXPECT_EQ(error_of([&] { run(dropped); }), "Refused.\n");
    EXPECT_EQ(local(0).type, T_INT);
    EXPECT_EQ(local(0).u.integer, 0);

    // A place that cannot be read raises before the function runs, and the
    // unwinding releases the argument slots once.
    array *b = allocate_array(1);
    // The array and the index 5 form the reference to the element. With a single element, index 5
    // cannot be read.
    push_array(b);
    push_int(5);
    std::vector<emitted_instruction> unreadable = {{F_MARK, {}}, {F_CONST0, {}},
                                                   {F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, {appends}}};
    refs_seen = 0;
    std::string message = error_of([&] { run(unreadable); });
    EXPECT_NE(message.find("out of array range"), std::string::npos) << message;
    // Still 0, so the native function did not run.
    EXPECT_EQ(refs_seen, 0);
    // The local, the array and the index were pushed before the run and stay; the placeholder
    // above the mark was removed.
    EXPECT_EQ(values_above_base(), 3);
}

// The recursion has no base case and each level pushes its argument again, so the value stack runs
// out. The return after the call is not reached.
TEST_F(CallInstructions, EndlessRecursionRaisesTheStackOverflowAndReleasesItsFrames) {
    start_class();
    int32_t start = function_start();
    emit_all({{F_MARK, {}}, {F_LOCAL, {0}}});
    emit_recursion(F_RECUR, start);
    emit_opcode(F_RETURN);
    int endless = define_compiled_function("endless", start);
    program *prog = end_class();
    object *o = debug_clone_object(prog, 0);
    int32_t object_refs = o->refs;
    std::string message = error_of([&] {
        push_int(1);
        mega_apply(APPLY_LOW, 1, o, endless);
    });
    // Finding the text at position 0 makes this a test of the beginning. The numbers in the middle
    // of the message are left out of the comparison.
    EXPECT_EQ(message.rfind("Svalue stack overflow. (", 0), 0u) << message;
    EXPECT_NE(message.find("needed 256 more entries)\n"), std::string::npos) << message;
    // The unwinding passed through all the nested frames, and each gave back its reference to the
    // object.
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    EXPECT_EQ(o->refs, object_refs);
    do_free_object(o);
    do_free_program(prog);
}
} // namespace
