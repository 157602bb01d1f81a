// Shared by the tests of the code generator and the instructions: a program
// being compiled whose code area receives generated code, a frame running
// in it, and helpers that emit instruction sequences and run them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codegen/code_amd64.h"
#include "runtime/code_runner.h"
#include "support/interpreter_support.h"
#include "types/literal_types.h"
#include "runtime/opcodes.h"
#include "program/program_registration.h"
#include "types/vesk_types.h"

// One instruction of a sequence to emit.
struct emitted_instruction {
    int32_t code;
    std::vector<int32_t> args;
};

// A routine that ends the run of generated code.
inline uint8_t *end_of_test_code() { return eval_exit_address; }

class CodeTest : public InterpreterTest {
protected:
    compiler_state c;
    program *p = nullptr;
    vesk_frame *frame = nullptr;
    svalue *base = nullptr;

    static void SetUpTestSuite() {
        InterpreterTest::SetUpTestSuite();
        init_opcode_table();
    }

    void SetUp() override {
        p = allocate_program_record();
        start_program_areas(&c, p);
        add_string_entry(make_shared_string("alpha"));
        add_string_entry(make_shared_string("beta"));
        reset_register_cache();
        base = Vesk_sp();
    }

    void TearDown() override {
        if (Vesk_interpreter_pointer->frame_pointer) pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
        Vesk_interpreter_pointer->mark_stack_pointer = Vesk_interpreter_pointer->mark_stack;
        end_program_areas(&c);
        do_free_program(p);
        InterpreterTest::TearDown();
    }

    // A frame of the program (no object) whose locals start at the stack
    // top, with the given values as its first locals.
    void enter_frame(std::initializer_list<svalue> locals = {}) {
        frame = alloc_vesk_frame();
        frame->context = &p->inherits[0];
        frame->current_object = nullptr;
        frame->current_program = nullptr;
        frame->locals = frame->save_sp = frame->expendible = Vesk_sp();
        frame->save_mark_sp = frame->mark_sp_base = Vesk_interpreter_pointer->mark_stack_pointer;
        frame->args = 0;
        frame->next = Vesk_interpreter_pointer->frame_pointer;
        Vesk_interpreter_pointer->frame_pointer = frame;
        for (const svalue &v : locals) push_svalue(&v);
        frame->num_locals = uint16_t(locals.size());
        frame->expendible = Vesk_sp();
    }

    void emit(const emitted_instruction &i) {
        switch (i.args.size()) {
        case 0: emit_opcode(i.code); break;
        case 1: emit_opcode_with_arg(i.code, i.args[0]); break;
        default: emit_opcode_with_2_args(i.code, i.args[0], i.args[1]); break;
        }
    }

    // Ends the code with a call of end_of_test_code and the jump to where it
    // returns.
    void emit_end() {
        emit_native_call(reinterpret_cast<const void *>(end_of_test_code));
        add_program_byte(0xFF); // jmp rax
        add_program_byte(0xE0);
    }

    // Emits the sequence as a function starting at the current code offset,
    // ends it and runs it in the current frame.
    int run(const std::vector<emitted_instruction> &code) {
        uint32_t start = p->num_program;
        reset_register_cache();
        for (const emitted_instruction &i : code) emit(i);
        emit_end();
        return run_from(start);
    }

    int run_from(uint32_t start) {
        flush_code_cache(p->program + start, p->num_program - start);
        Vesk_interpreter_pointer->frame_pointer->pc = p->program + start;
        return eval_instruction(p->program + start);
    }

    svalue local(int i) const { return frame->locals[i]; }
    ptrdiff_t values_above_base() const { return Vesk_sp() - base; }
    ptrdiff_t marks() const {
        return Vesk_interpreter_pointer->mark_stack_pointer - Vesk_interpreter_pointer->mark_stack;
    }
};

inline svalue float_value(FLOAT_TYPE f) { return {T_FLOAT, 0, {.float_number = f}}; }

// Defines name as a compiled function of the program being built whose code
// begins at the code offset, or declares it when the offset is -1: its
// reference number. The literal types must exist.
inline int define_compiled_function(const char *name, int32_t offset, int flags = 0) {
    vesk_string *n = make_shared_string(name);
    add_type_ref(function_type_string);
    identifier_func func;
    func.offset = offset;
    int ref = define_function_identifier(n, function_type_string, flags, IDENTIFIER_VESK_FUNCTION, &func, 0);
    free_string(n);
    return ref;
}
