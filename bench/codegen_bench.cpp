// A generated loop of local-variable increments and pushes against the same
// loop written in C++ with the same memory traffic: per iteration 16
// increments of an int local and 16 pushes of another local, one pop of the
// 16 values, the loop test and the backward branch with its check. Items are
// instructions (35 per iteration).
#include <benchmark/benchmark.h>

#include "runtime/apply.h"
#include "codegen/code_amd64.h"
#include "runtime/code_runner.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "program/program.h"
#include "runtime/stack_instructions.h"
#include "strings/stralloc.h"

namespace {
constexpr int unrolled = 16;
constexpr int iterations = 100000;
constexpr int instructions_per_iteration = 2 * unrolled + 3;

compiler_state compilation;
program *loop_program;
uint32_t loop_start;
int iterations_left;

// The loop test: code goes on (return address + 2) until the count runs out.
uint8_t *count_down() {
    if (--iterations_left > 0) return static_cast<uint8_t *>(__builtin_return_address(0)) + 2;
    return eval_exit_address;
}

void start() {
    static bool started = false;
    if (started) return;
    started = true;
    init_shared_string_table();
    init_interpreter();
    init_opcode_table();
    loop_program = allocate_program_record();
    start_program_areas(&compilation, loop_program);
    reset_register_cache();
    loop_start = loop_program->num_program;
    for (int i = 0; i < unrolled; i++) {
        emit_opcode_with_arg(F_INC_LOCAL_AND_POP, 0);
        emit_opcode_with_arg(F_LOCAL, 1);
    }
    emit_opcode_with_arg(F_POP_N_ELEMS, unrolled);
    emit_native_call(reinterpret_cast<const void *>(count_down));
    add_program_byte(0xFF); // jmp rax
    add_program_byte(0xE0);
    write_jump_target(emit_jump_opcode(F_BRANCH, 1), int32_t(loop_start));
}

// A frame with an int local and a string local at the stack top.
vesk_frame *enter_frame() {
    vesk_frame *f = alloc_vesk_frame();
    f->context = &loop_program->inherits[0];
    f->current_object = nullptr;
    f->current_program = nullptr;
    f->locals = f->save_sp = Vesk_sp();
    f->save_mark_sp = f->mark_sp_base = Vesk_interpreter_pointer->mark_stack_pointer;
    Vesk_interpreter_pointer->frame_pointer = f;
    push_int(0);
    push_text("local");
    f->expendible = Vesk_sp();
    return f;
}

void leave_frame() {
    pop_vesk_frame();
    pop_n_elems(2);
}

void BM_GeneratedLoop(benchmark::State &state) {
    start();
    vesk_frame *f = enter_frame();
    for (auto _ : state) {
        iterations_left = iterations;
        f->pc = loop_program->program + loop_start;
        eval_instruction(loop_program->program + loop_start);
    }
    benchmark::DoNotOptimize(f->locals[0].u.integer);
    state.SetItemsProcessed(state.iterations() * int64_t(iterations) * instructions_per_iteration);
    leave_frame();
}
BENCHMARK(BM_GeneratedLoop)->Unit(benchmark::kMillisecond);

void BM_SameLoopInCpp(benchmark::State &state) {
    start();
    vesk_frame *f = enter_frame();
    for (auto _ : state) {
        iterations_left = iterations;
        for (;;) {
            for (int i = 0; i < unrolled; i++) {
                svalue *counter = f->locals;
                INT_TYPE r;
                if (counter->type == T_INT && !__builtin_add_overflow(counter->u.integer, 1, &r))
                    counter->u.integer = r;
                push_svalue(f->locals + 1);
                benchmark::ClobberMemory();
            }
            pop_n_elems(unrolled);
            if (--iterations_left <= 0) break;
            check_threads_on_branch();
        }
    }
    benchmark::DoNotOptimize(f->locals[0].u.integer);
    state.SetItemsProcessed(state.iterations() * int64_t(iterations) * instructions_per_iteration);
    leave_frame();
}
BENCHMARK(BM_SameLoopInCpp)->Unit(benchmark::kMillisecond);
} // namespace
