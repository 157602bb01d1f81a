// The native code generator for x86-64: writes the machine code of each
// instruction into the code area of the program being compiled
// (Vesk_compiler), records a relocation for every address-dependent word,
// converts code to and from its position-independent stored form, and
// detects the processor's features.
#pragma once

#include <cstddef>
#include <cstdint>

struct dynamic_buffer;
struct program;

// Processor vendors.
constexpr int CPU_VENDOR_UNKNOWN = 0;
constexpr int CPU_VENDOR_INTEL = 1;
constexpr int CPU_VENDOR_AMD = 2;

extern "C" {
extern int cpu_vendor;
// Bytes per cache line for flushing, 0 when the processor cannot flush lines.
extern int cache_line_size;

// Forgets every cached register and the program-counter position, and
// drops the stack tops kept in registers; done before each function's code
// and, after store_stack_tops, at every label.
void reset_register_cache(void);
// Code that stores the stack tops the generated code keeps out of memory,
// then the slow paths waiting out of line behind a jump over them; needed
// before a label and any bytes not emitted as instructions.
void store_stack_tops(void);
// While on, slow paths of inline forms wait out of line (until the next
// unconditional jump or store_stack_tops); turning it off places the ones
// left. Turning it on forgets any left from code that was given up.
void set_out_of_line_slow_paths(int on);

// The code of an instruction with no, one or two arguments. An instruction
// that has no routine and no inline form, a branch, one with a label word
// or a jump table, or a wrong argument count is an internal error.
void emit_opcode(int32_t code);
void emit_opcode_with_arg(int32_t code, int32_t arg);
void emit_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2);

// The code of a branch instruction, backward when the label is already
// placed: the code offset of its 32-bit displacement, to be filled in with
// write_jump_target; -1 when the instruction is not a branch.
int32_t emit_jump_opcode(int32_t code, int backward);
int32_t emit_jump_opcode_with_arg(int32_t code, int32_t arg, int backward);
int32_t emit_jump_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2, int backward);
// The code of a label instruction that is not a branch: the routine call,
// the jump to where it returns and the label word, whose code offset is
// returned for write_label_word; -1 when the instruction is not one.
int32_t emit_label_opcode(int32_t code);
int32_t emit_label_opcode_with_arg(int32_t code, int32_t arg);
int32_t emit_label_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2);
// Stores target - offset in the label word at offset.
void write_label_word(int32_t offset, int32_t target);
// The code of a switch: the routine call, the jump to where it returns,
// padding to a multiple of 4 and the jump table of 2n + 1 self-relative
// words for the n values of its case array. Returns the code offset of word
// 0; word i is set with write_label_word(offset + 4 * i, target), and a word
// left unset goes to the code after the table. -1 when the instruction is
// not a switch; a case argument that is not an array constant raises.
int32_t emit_switch_opcode_with_arg(int32_t code, int32_t arg);
int32_t emit_switch_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2);

// Stores target - offset - 4 at the displacement's offset, and reads the
// target back.
void write_jump_target(int32_t offset, int32_t target);
int32_t read_jump_target(int32_t offset);

// Code that sets the frame's program counter to the current position.
void emit_update_pc(void);
// A call of a native function; forgets the register cache.
void emit_native_call(const void *function);

// Appends p's code to buf with every relocated word made relative to the
// executable's image; raises when the code calls outside the executable.
void encode_relocated_code(program *p, dynamic_buffer *buf);
// Turns the stored words of code just copied into p's code area back into
// displacements from where it now lies; raises for a relocation that does
// not fit the code or the executable's image.
void decode_relocated_code(program *p);

// Flushes the data cache lines over the range; nothing when
// cache_line_size is 0.
void flush_code_cache(void *start, size_t length);
// Fills cpu_vendor and cache_line_size.
void detect_cpu_features(void);
}
