#include "runtime/code_runner.h"

#include <csetjmp>

#include "runtime/error.h"
#include "runtime/interpret.h"

// The entry stub. It saves the callee-saved registers and keeps rbp as the
// frame base (so that native-stack walks pass generated code), loads the
// interpreter state pointer into rbx, where generated code keeps it, leaves
// the stack 16-byte aligned and jumps to the code. Generated code never pushes,
// so its calls stay aligned and the exit point finds the stack as the entry
// left it.
asm(R"(
    .text
    .p2align 4
    .globl vesk_enter_generated_code
    .hidden vesk_enter_generated_code
    .type vesk_enter_generated_code, @function
vesk_enter_generated_code:
    .cfi_startproc
    push %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    mov %rsp, %rbp
    .cfi_def_cfa_register %rbp
    push %rbx
    push %r12
    push %r13
    push %r14
    push %r15
    sub $8, %rsp
    mov Vesk_interpreter_pointer(%rip), %rbx
    jmp *%rdi
    .globl vesk_generated_code_exit
    .hidden vesk_generated_code_exit
vesk_generated_code_exit:
    lea -40(%rbp), %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbx
    pop %rbp
    .cfi_def_cfa %rsp, 8
    mov $-1, %eax
    ret
    .cfi_endproc
    .size vesk_enter_generated_code, .-vesk_enter_generated_code
)");

extern "C" {
int vesk_enter_generated_code(uint8_t *code);
extern uint8_t vesk_generated_code_exit[];

uint8_t *eval_exit_address;

int eval_instruction(uint8_t *code) {
    if (!code) {
        if (eval_exit_address) Vesk_fatal("eval_instruction called with NULL (twice).\n");
        eval_exit_address = vesk_generated_code_exit;
        return 0;
    }
    if (!eval_exit_address) Vesk_fatal("eval_instruction called before its exit point was recorded.\n");
    return vesk_enter_generated_code(code);
}

int catching_eval_instruction(uint8_t *code) {
    jmp_buf landing;
    if (_setjmp(landing)) {
        Vesk_interpreter_pointer->catching_eval_jmpbuf = nullptr;
        return -3;
    }
    Vesk_interpreter_pointer->catching_eval_jmpbuf = &landing;
    check_c_stack(8192);
    int result = eval_instruction(code);
    Vesk_interpreter_pointer->catching_eval_jmpbuf = nullptr;
    return result;
}
}
