// Native code for x86-64 under the System V calling convention.
//
// The protocol between generated code and instruction routines:
// - Code is call threaded: each instruction is a call of its routine, with
//   the first argument in edi and the second in esi (mov r32, imm32), except
//   for the inline forms, which do exactly what their routines do. The
//   number forms (+, -, *, /, the orderings, ==, !=, the constant operands of +, -,
//   *, &, | and ^, ++ and -- of locals, the tests of truth that branch)
//   handle two ints or two floats inline, in general registers and
//   xmm0/xmm1 (kept across nothing), and call their routine otherwise.
//   The typed member forms read, and update by +, - and *, the int and float
//   slots (and mixed slots holding an int or a float) of an object of the
//   expected program inline and call their routine otherwise.
// - Backward branches count the branch counter inline and call its check
//   only when it reaches the interval.
// - A routine with INSTR_RETURNS_ADDRESS returns in rax the address at which
//   code goes on; the call is followed by jmp rax (2 bytes), so a routine that
//   lets code continue returns its return address + 2. A branch routine
//   returns an int in eax, nonzero to take the branch.
// - A label instruction that is not a branch ("catch", the recursions) has a
//   32-bit label word after the jmp rax: the label's offset from the word
//   itself. Its routine reads the word at its return address + 2 and lets
//   code continue after the word at return address + 6.
// - A switch routine reads a jump table after its jmp rax: padding (int3) to
//   the next multiple of 4, then 32-bit words, each the target's offset from
//   the word itself. Code areas begin at least 4-byte aligned, so alignment
//   by code offset is alignment in memory; the routine finds the table at
//   (return address + 5) rounded down to a multiple of 4.
// - Routines within +-2 GiB of the code are called with call rel32 (a
//   relocated word); others with mov rax, imm64; call rax.
// - rbx holds the interpreter state pointer for the whole of generated
//   code: the entry stub loads it from Vesk_interpreter_pointer, which
//   equals it while the thread's code runs, and routines preserve it.
// - The register cache holds the value stack, frame, mark-stack and
//   locals pointers, in rax, rcx, rdx and r8-r15 (not the argument
//   registers edi/esi; r12-r15 are saved by the entry stub). It is
//   forgotten at every call and at labels; inline forms store the stack
//   and mark pointers back into the state as they change them, and their
//   slow paths load the registers of their fast path's cache again after
//   the call.
// - The cache also keeps up to three stack tops out of memory, above the
//   state's stack pointer: in registers, as the local they copy, or as a
//   constant. Pushes of locals and constants, the number forms, typed
//   member reads and local stores read and leave them there; every other
//   instruction, every call and branch, and every label stores them first,
//   and a slow path stores them before its call and takes the fast path's
//   results off the stack after it. While the assembler emits a function,
//   these slow paths lie out of line, after the next unconditional jump or
//   behind a jump at the next label.
// - Generated code pushes nothing across a call: the entry stub leaves rsp
//   16-byte aligned, so every call is aligned, and the exit point finds rsp
//   as it was left. The one push is a slow path's pushfq/popfq pair around
//   reloading the kept class program, which calls nothing.
// - A value push writes the 32-bit type-and-subtype word at offset 0 and the
//   8-byte payload at offset 8 and advances the stack by sizeof(svalue);
//   marks are 8-byte pointers; local i is at locals + i * sizeof(svalue); the
//   counted-kind test reads the 16-bit type.
// - The frame's pc is set with a RIP-relative lea (position-independent) and
//   then advanced incrementally with add/inc/dec in straight-line code.
// - Relocated words are 32-bit displacements to an absolute target,
//   measured from the end of the word, and the 8-byte addresses of calls out
//   of reach; stored code holds both as offsets into the executable's image,
//   which are the same in every process of one build while absolute
//   addresses are not. Code that calls outside the image cannot be stored.
#include "codegen/code_amd64.h"

#include <cpuid.h>
#include <cstring>

#include "values/array.h"
#include "base/dynamic_buffer.h"
#include "compiler/compiler_messages.h"
#include "program/callable.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/opcodes.h"
#include "runtime/operators.h"

// The bounds of the executable's image, from the linker.
extern "C" char __executable_start[];
extern "C" char _end[];

int cpu_vendor;
int cache_line_size;

namespace {
enum : uint8_t { RAX = 0, RCX = 1, RDX = 2, RBX = 3, RSI = 6, RDI = 7, R8 = 8, R9 = 9, R10 = 10, R11 = 11,
                 R12 = 12, R13 = 13, R14 = 14, R15 = 15 };
constexpr uint8_t NO_REGISTER = 0xff;
constexpr uint8_t register_pool[] = {RAX, RCX, RDX, R8, R9, R10, R11, R12, R13, R14, R15};
constexpr int POOL_SIZE = sizeof register_pool;

// PROGRAM_SLOT: the program a program constant of the frame's program
// names (register_cache::program_constant), for the member guards.
enum cache_slot { STACK_SLOT, FRAME_SLOT, MARK_SLOT, LOCALS_SLOT, PROGRAM_SLOT, NUM_SLOTS };

// A value on top of the stack that the code keeps out of memory: in
// registers (type word and payload, holding its reference), as the local
// whose copy it is (read where it lies, copied only when stored), or as a
// constant of a kind without references.
enum pending_kind : uint8_t { PENDING_REGISTERS, PENDING_LOCAL, PENDING_CONSTANT };
struct pending_value {
    pending_kind kind;
    uint8_t type, payload; // PENDING_REGISTERS
    int32_t local;         // PENDING_LOCAL
    uint32_t type_word;    // PENDING_CONSTANT
    uint64_t bits;
};
// The most stack tops kept out of memory.
constexpr int MAX_PENDING = 3;

struct register_cache {
    uint8_t slot[NUM_SLOTS];
    int next_register; // index into register_pool where the search starts
    int pending;       // the values above the stack pointer, oldest first
    pending_value top[MAX_PENDING];
    uint32_t program_constant; // the constant whose program PROGRAM_SLOT holds
};

register_cache cache = {{NO_REGISTER, NO_REGISTER, NO_REGISTER, NO_REGISTER, NO_REGISTER}, 0, 0, {}, 0};
// The code offset the frame's pc was last set to in straight-line code, -1
// when unknown; with the program and the size of its line-number table then.
int32_t last_pc_position = -1;
int32_t last_pc_program_id;
uint32_t last_pc_linenumbers;

constexpr uint32_t SVALUE_SIZE = sizeof(svalue);
constexpr int32_t PAYLOAD_OFFSET = offsetof(svalue, u);
constexpr uint32_t type_word(unsigned type, unsigned subtype) { return type | (subtype << 16); }
// Displacements from the stack pointer.
constexpr int32_t TOP = -int32_t(SVALUE_SIZE);    // the top value
constexpr int32_t BELOW = -2 * int32_t(SVALUE_SIZE); // the value below it

program *compiled() { return Vesk_compiler->new_program; }
int32_t position() { return int32_t(compiled()->num_program); }
uintptr_t address_at(int32_t offset) { return reinterpret_cast<uintptr_t>(compiled()->program) + uint32_t(offset); }

bool fits_int8(int64_t v) { return v >= -128 && v <= 127; }
bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// The bytes of one machine instruction (or a few) before they are appended.
struct code_bytes {
    uint8_t bytes[32];
    int n = 0;
    void byte(unsigned b) {
        if (n == int(sizeof bytes)) Vesk_fatal("Machine instruction buffer overflow.\n");
        bytes[n++] = uint8_t(b);
    }
    void word32(uint32_t w) {
        for (int i = 0; i < 4; i++) byte(w >> (8 * i));
    }
    void word64(uint64_t w) {
        for (int i = 0; i < 8; i++) byte(unsigned(w >> (8 * i)));
    }
};

void put(const code_bytes &c) { append_program_bytes(Vesk_compiler, c.bytes, size_t(c.n)); }

void put_word_at(int32_t offset, uint32_t word) { memcpy(compiled()->program + offset, &word, 4); }
uint32_t word_at(int32_t offset) {
    uint32_t word;
    memcpy(&word, compiled()->program + offset, 4);
    return word;
}

// Whether a 32-bit displacement that ends at code offset `end` reaches the target.
bool reaches(const void *target, int32_t end) {
    return fits_int32(int64_t(reinterpret_cast<uintptr_t>(target) - address_at(end)));
}

// Appends c and then a relocated 32-bit displacement to the target; the
// displacement is the last field of the instruction.
void put_relocated(code_bytes &c, const void *target) {
    c.word32(0);
    put(c);
    int32_t word = position() - 4;
    int64_t displacement = int64_t(reinterpret_cast<uintptr_t>(target) - address_at(word + 4));
    // Out of reach fails the program (it is never run); the word is kept
    // modulo 2^32 so that moves of the code area keep it consistent.
    if (!fits_int32(displacement) && !Vesk_compiler->num_parse_error)
        my_yyerror("%s", "Generated code moved out of reach of its routines.");
    put_word_at(word, uint32_t(int32_t(displacement)));
    add_relocation(uint32_t(word));
}

void rex(code_bytes &c, bool wide, int reg, int base) {
    unsigned prefix = 0x40 | (wide ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((base & 8) ? 1 : 0);
    if (prefix != 0x40) c.byte(prefix);
}

// ModRM (and displacement) of [base + disp]: r12 as a base takes a SIB
// byte, and r13 a displacement even when it is zero.
void modrm_memory(code_bytes &c, int reg, int base, int32_t disp) {
    unsigned mod = disp == 0 && (base & 7) != 5 ? 0x00 : fits_int8(disp) ? 0x40 : 0x80;
    c.byte(mod | ((reg & 7) << 3) | (base & 7));
    if ((base & 7) == 4) c.byte(0x24);
    if (mod == 0x40) c.byte(unsigned(disp) & 0xff);
    if (mod == 0x80) c.word32(uint32_t(disp));
}

void op_memory(code_bytes &c, bool wide, unsigned opcode, int reg, int base, int32_t disp) {
    rex(c, wide, reg, base);
    c.byte(opcode);
    modrm_memory(c, reg, base, disp);
}

void load64(int dst, int base, int32_t disp) {
    code_bytes c;
    op_memory(c, true, 0x8B, dst, base, disp);
    put(c);
}

void store64(int base, int32_t disp, int src) {
    code_bytes c;
    op_memory(c, true, 0x89, src, base, disp);
    put(c);
}

void load32(int dst, int base, int32_t disp) {
    code_bytes c;
    op_memory(c, false, 0x8B, dst, base, disp);
    put(c);
}

void store32(int base, int32_t disp, int src) {
    code_bytes c;
    op_memory(c, false, 0x89, src, base, disp);
    put(c);
}

void store32_immediate(int base, int32_t disp, uint32_t imm) {
    code_bytes c;
    op_memory(c, false, 0xC7, 0, base, disp);
    c.word32(imm);
    put(c);
}

// mov qword [base + disp], imm32 (sign-extended).
void store64_immediate(int base, int32_t disp, int32_t imm) {
    code_bytes c;
    op_memory(c, true, 0xC7, 0, base, disp);
    c.word32(uint32_t(imm));
    put(c);
}

void add_immediate(int reg, int32_t imm) {
    if (imm == 0) return;
    code_bytes c;
    rex(c, true, 0, reg);
    if (fits_int8(imm)) {
        c.byte(0x83);
        c.byte(0xC0 | (reg & 7));
        c.byte(unsigned(imm) & 0xff);
    } else {
        c.byte(0x81);
        c.byte(0xC0 | (reg & 7));
        c.word32(uint32_t(imm));
    }
    put(c);
}

void move_immediate64(int reg, uint64_t imm) {
    code_bytes c;
    rex(c, true, 0, reg);
    c.byte(0xB8 | (reg & 7));
    c.word64(imm);
    put(c);
}

// inc dword [base]: the reference count at the start of a counted thing.
code_bytes increment_count(int base) {
    code_bytes c;
    op_memory(c, false, 0xFF, 0, base, 0);
    return c;
}

// Register allocation. keep: a mask of registers the caller still uses.
void note_loaded(cache_slot slot, int reg) {
    cache.slot[slot] = uint8_t(reg);
    for (int i = 0; i < POOL_SIZE; i++)
        if (register_pool[i] == reg) cache.next_register = (i + 1) % POOL_SIZE;
}

// The registers of the stack tops kept in registers, which nothing else may take.
uint32_t pending_registers(const register_cache &c) {
    uint32_t mask = 0;
    for (int i = 0; i < c.pending; i++)
        if (c.top[i].kind == PENDING_REGISTERS) mask |= (1u << c.top[i].type) | (1u << c.top[i].payload);
    return mask;
}

int allocate_register(uint32_t keep) {
    keep |= pending_registers(cache);
    uint32_t busy = keep;
    for (uint8_t r : cache.slot)
        if (r != NO_REGISTER) busy |= 1u << r;
    for (int i = 0; i < POOL_SIZE; i++) {
        int r = register_pool[(cache.next_register + i) % POOL_SIZE];
        if (!(busy & (1u << r))) return r;
    }
    for (int i = 0; i < POOL_SIZE; i++) {
        int r = register_pool[(cache.next_register + i) % POOL_SIZE];
        if (keep & (1u << r)) continue;
        for (uint8_t &s : cache.slot)
            if (s == r) s = NO_REGISTER;
        return r;
    }
    Vesk_fatal("No register left for generated code.\n");
}

uint32_t bit(int reg) { return 1u << reg; }

// The interpreter state pointer, kept in rbx (a register outside the pool).
constexpr int STATE_REGISTER = RBX;

int state_field_register(cache_slot slot, int32_t offset, uint32_t keep) {
    if (cache.slot[slot] != NO_REGISTER) return cache.slot[slot];
    int r = allocate_register(keep);
    load64(r, STATE_REGISTER, offset);
    note_loaded(slot, r);
    return r;
}

int stack_register(uint32_t keep = 0) {
    return state_field_register(STACK_SLOT, offsetof(Vesk_interpreter, stack_pointer), keep);
}
int frame_register(uint32_t keep = 0) {
    return state_field_register(FRAME_SLOT, offsetof(Vesk_interpreter, frame_pointer), keep);
}
int mark_register(uint32_t keep = 0) {
    return state_field_register(MARK_SLOT, offsetof(Vesk_interpreter, mark_stack_pointer), keep);
}
// The frame's locals, which only calls change.
int locals_register(uint32_t keep = 0) {
    if (cache.slot[LOCALS_SLOT] != NO_REGISTER) return cache.slot[LOCALS_SLOT];
    int frame = frame_register(keep);
    int r = allocate_register(keep | bit(frame));
    load64(r, frame, offsetof(vesk_frame, locals));
    note_loaded(LOCALS_SLOT, r);
    return r;
}

void forget_slots(register_cache &c) {
    for (uint8_t &s : c.slot) s = NO_REGISTER;
    c.next_register = 0;
}

// Forgets everything, the stack tops too: they are stored or dropped.
void forget_registers() {
    forget_slots(cache);
    cache.pending = 0;
}

// The stack register advanced by n values, stored back into the state.
void advance_stack(int stack, int n) {
    add_immediate(stack, int32_t(n * SVALUE_SIZE));
    store64(STATE_REGISTER, offsetof(Vesk_interpreter, stack_pointer), stack);
}

// Inline forms.
void inline_push_words(uint32_t type_and_subtype, uint64_t payload) {
    int stack = stack_register();
    store32_immediate(stack, 0, type_and_subtype);
    if (fits_int32(int64_t(payload))) {
        store64_immediate(stack, PAYLOAD_OFFSET, int32_t(int64_t(payload)));
    } else {
        int t = allocate_register(bit(stack));
        move_immediate64(t, payload);
        store64(stack, PAYLOAD_OFFSET, t);
    }
    advance_stack(stack, 1);
}

void inline_push_int(INT_TYPE n) { inline_push_words(type_word(T_INT, 0), uint64_t(int64_t(n))); }

void inline_mark() {
    int mark = mark_register();
    int stack = stack_register(bit(mark));
    store64(mark, 0, stack);
    add_immediate(mark, int32_t(sizeof(svalue *)));
    store64(STATE_REGISTER, offsetof(Vesk_interpreter, mark_stack_pointer), mark);
}

// A register holding the address of local i.
int local_address(int32_t local, uint32_t keep = 0) {
    int locals = locals_register(keep);
    int a = allocate_register(keep | bit(locals));
    code_bytes c; // lea a, [locals + 16 i]
    op_memory(c, true, 0x8D, a, locals, int32_t(local * int32_t(SVALUE_SIZE)));
    put(c);
    return a;
}

// and t32, 0xfff8; cmp t32, 8: ZF set when the type word in t is of a
// counted kind (8 to 15).
void test_counted(code_bytes &c, int t) {
    rex(c, false, 0, t);
    c.byte(0x81);
    c.byte(0xE0 | (t & 7));
    c.word32(0xfff8);
    rex(c, false, 0, t);
    c.byte(0x83);
    c.byte(0xF8 | (t & 7));
    c.byte(8);
}

// A copy of the value at [a + disp] put at [to + to_disp], with one more
// reference for a counted kind.
void copy_value(int a, int32_t disp, int to, int32_t to_disp) {
    int t = allocate_register(bit(a) | bit(to));
    int p = allocate_register(bit(a) | bit(to) | bit(t));
    load64(t, a, disp);
    load64(p, a, disp + PAYLOAD_OFFSET);
    store64(to, to_disp, t);
    store64(to, to_disp + PAYLOAD_OFFSET, p);
    // Counted kinds (8 to 15) get one more reference.
    code_bytes test;
    test_counted(test, t);
    code_bytes increment = increment_count(p);
    test.byte(0x75); // jne over the increment
    test.byte(unsigned(increment.n));
    put(test);
    put(increment);
}

// Pushes a copy of the value at [a + disp].
void push_copy(int a, int32_t disp) {
    int stack = stack_register(bit(a));
    copy_value(a, disp, stack, 0);
    advance_stack(stack, 1);
}

void inline_push_local(int32_t local) { push_copy(local_address(local), 0); }

void inline_dup() {
    int stack = stack_register();
    push_copy(stack, TOP);
}

void inline_push_local_lvalue(int32_t local) {
    int a = local_address(local);
    int stack = stack_register(bit(a));
    store32_immediate(stack, 0, type_word(T_SVALUE_PTR, 0));
    store64(stack, PAYLOAD_OFFSET, a);
    store32_immediate(stack, int32_t(SVALUE_SIZE), type_word(T_VOID, 0));
    store64_immediate(stack, int32_t(SVALUE_SIZE) + PAYLOAD_OFFSET, 0);
    advance_stack(stack, 2);
}

void inline_push_string(int32_t string, unsigned subtype) {
    int frame = frame_register();
    int e = allocate_register(bit(frame));
    load64(e, frame, offsetof(vesk_frame, context));
    load64(e, e, offsetof(inherit, prog));
    load64(e, e, offsetof(program, strings));
    load64(e, e, int32_t(string * int32_t(sizeof(vesk_string *))));
    int stack = stack_register(bit(e));
    store32_immediate(stack, 0, type_word(T_STRING, subtype));
    store64(stack, PAYLOAD_OFFSET, e);
    put(increment_count(e));
    advance_stack(stack, 1);
}

void store_arguments(int nargs, int32_t arg, int32_t arg2);
int32_t put_jump(code_bytes &c);
const void *routine_of(const instruction_info *row);
const instruction_info *row_of(int32_t code);

// The inline forms just emitted, oldest first, that a branch on the truth
// of a comparison may fold into one test: pushes of locals (one or two) and
// of ints, then the comparison; or that an arithmetic form reads in place:
// pushes of locals, and a dup of a pushed local. Each holds its code's bounds and the register cache at
// its start; labels and all other code clear them.
struct recent_form {
    int32_t code, arg, arg2;
    int32_t start;
    uint32_t relocations;
    int32_t end;
    register_cache cache_at_start;
};
constexpr int MAX_RECENT = 3;
recent_form recent[MAX_RECENT];
int recent_count = 0;

bool is_int_push(int32_t code) {
    return code == F_NUMBER || code == F_NEG_NUMBER || code == F_CONST0 || code == F_CONST1 || code == F_CONST_1;
}
// The comparisons with inline int and float cases.
bool is_comparison(int32_t code) {
    return code == F_LT || code == F_LE || code == F_GT || code == F_GE || code == F_EQ || code == F_NE;
}

void note_recent(recent_form form) {
    if (!is_int_push(form.code) && form.code != F_LOCAL && form.code != F_2_LOCALS && form.code != F_DUP &&
        !is_comparison(form.code)) {
        recent_count = 0;
        return;
    }
    form.end = position();
    if (recent_count && recent[recent_count - 1].end != form.start) recent_count = 0;
    if (recent_count == MAX_RECENT) {
        for (int i = 1; i < MAX_RECENT; i++) recent[i - 1] = recent[i];
        recent_count--;
    }
    recent[recent_count++] = form;
}

// Int forms with a slow path: the fast path tests the tags of its operands
// and the overflow of its result, and jumps to a call of the instruction's
// own routine when a test fails. Both paths meet after the call with the
// register cache of the fast path's end (the slow path reloads it).

// A forward rel8 jump (opcode, 0) whose displacement patch_short_jump sets.
int32_t put_short_jump(unsigned opcode) {
    code_bytes c;
    c.byte(opcode);
    c.byte(0);
    put(c);
    return position() - 1;
}

void patch_short_jump(int32_t at) {
    int32_t d = position() - (at + 1);
    if (!fits_int8(d)) Vesk_fatal("Inline form too long for a short jump.\n");
    compiled()->program[at] = uint8_t(d);
}

constexpr unsigned JE8 = 0x74, JNE8 = 0x75, JO8 = 0x70, JMP8 = 0xEB, JBE8 = 0x76, JA8 = 0x77, JLE8 = 0x7E;

// cmp word [base + disp], kind; jne (the jump's patch offset).
int32_t jump_unless_kind(int base, int32_t disp, unsigned kind) {
    code_bytes c;
    c.byte(0x66);
    op_memory(c, false, 0x83, 7, base, disp);
    c.byte(kind);
    put(c);
    return put_short_jump(JNE8);
}

// Ints are 32 bits: the forms compute in 32-bit registers, whose writes
// clear the upper half, and store the payload's 8 bytes from them.

// The value at [stack + disp] made int r (payload register) with subtype 0.
void store_int(int stack, int32_t disp, int r) {
    store64(stack, disp + PAYLOAD_OFFSET, r);
    store32_immediate(stack, disp, type_word(T_INT, 0));
}

// Where the state keeps what each cache slot but the locals holds.
constexpr int32_t slot_offset[LOCALS_SLOT] = {offsetof(Vesk_interpreter, stack_pointer),
                                              offsetof(Vesk_interpreter, frame_pointer),
                                              offsetof(Vesk_interpreter, mark_stack_pointer)};

void load_constant_program(int r, int frame_reg, uint32_t constant, int32_t bad[2], bool near = false);
// What PROGRAM_SLOT holds after a slow path when its constant names no
// program: no object's program is at this address.
constexpr uint64_t NO_PROGRAM = 1;

// After a call on a slow path, the cache as the fast path left it made
// true again, so that code after the meeting point goes on with it: the
// registers of the slots loaded again from the state (which the call kept
// up to date), and the stack tops the fast path keeps in registers taken
// off the stack, where the slow path left them. Leaves the flags.
void reload_registers(const register_cache &fast) {
    for (int s = 0; s < LOCALS_SLOT; s++)
        if (fast.slot[s] != NO_REGISTER) load64(fast.slot[s], STATE_REGISTER, slot_offset[s]);
    if (int locals = fast.slot[LOCALS_SLOT]; locals != NO_REGISTER) {
        load64(locals, STATE_REGISTER, offsetof(Vesk_interpreter, frame_pointer));
        load64(locals, locals, offsetof(vesk_frame, locals));
    }
    if (int r = fast.slot[PROGRAM_SLOT]; r != NO_REGISTER) {
        code_bytes c;
        c.byte(0x9C); // pushfq
        put(c);
        load64(r, STATE_REGISTER, offsetof(Vesk_interpreter, frame_pointer));
        int32_t bad[2];
        load_constant_program(r, r, fast.program_constant, bad);
        int32_t done = put_short_jump(JMP8);
        for (int32_t b : bad) patch_short_jump(b);
        move_immediate64(r, NO_PROGRAM);
        patch_short_jump(done);
        c = code_bytes();
        c.byte(0x9D); // popfq
        put(c);
    }
    if (fast.pending) {
        int stack = fast.slot[STACK_SLOT];
        if (stack == NO_REGISTER) {
            uint32_t busy = pending_registers(fast);
            for (uint8_t r : fast.slot)
                if (r != NO_REGISTER) busy |= bit(r);
            for (int i = POOL_SIZE; i-- > 0;)
                if (!(busy & bit(register_pool[i]))) stack = register_pool[i];
            if (stack == NO_REGISTER) Vesk_fatal("No register left for generated code.\n");
            load64(stack, STATE_REGISTER, offsetof(Vesk_interpreter, stack_pointer));
        }
        for (int i = 0; i < fast.pending; i++) {
            const pending_value &v = fast.top[i];
            if (v.kind != PENDING_REGISTERS) Vesk_fatal("A kept stack top meets a slow path out of registers.\n");
            int32_t disp = (i - fast.pending) * int32_t(SVALUE_SIZE);
            load32(v.type, stack, disp);
            load64(v.payload, stack, disp + PAYLOAD_OFFSET);
        }
        code_bytes pop; // lea stack, [stack - values]: leaves the flags
        op_memory(pop, true, 0x8D, stack, stack, -fast.pending * int32_t(SVALUE_SIZE));
        put(pop);
        store64(STATE_REGISTER, offsetof(Vesk_interpreter, stack_pointer), stack);
    }
    cache = fast;
}

// The slow path: a call of the routine; then the meeting point.
void finish_with_slow_path(const void *routine, int nargs, int32_t arg, int32_t slow[], int nslow,
                           int32_t arg2 = 0) {
    register_cache fast = cache;
    int32_t done = put_short_jump(JMP8);
    for (int i = 0; i < nslow; i++) patch_short_jump(slow[i]);
    store_arguments(nargs, arg, arg2);
    emit_native_call(routine);
    reload_registers(fast);
    patch_short_jump(done);
}

// setcc r8; movzx r32, r8: the truth of a condition as an int.
void put_truth(code_bytes &c, unsigned setcc, int r) {
    rex(c, false, 0, r);
    c.byte(0x0F);
    c.byte(setcc);
    c.byte(0xC0 | (r & 7));
    rex(c, false, r, r);
    c.byte(0x0F);
    c.byte(0xB6);
    c.byte(0xC0 | ((r & 7) << 3) | (r & 7));
}

// An SSE instruction (prefix, 0x0F, opcode) with xmm register x and [base + disp].
void sse_memory(code_bytes &c, unsigned prefix, unsigned opcode, int x, int base, int32_t disp) {
    if (prefix) c.byte(prefix);
    rex(c, false, x, base);
    c.byte(0x0F);
    c.byte(opcode);
    modrm_memory(c, x, base, disp);
}

constexpr unsigned MOVSS = 0x10, UCOMISS = 0x2E, XORPS = 0x57, ADDSS = 0x58, MULSS = 0x59, SUBSS = 0x5C,
                   DIVSS = 0x5E;
constexpr unsigned SETAE = 0x93, SETE = 0x94, SETNE = 0x95, SETA = 0x97, SETP = 0x9A, SETNP = 0x9B, SETL = 0x9C,
                   SETGE = 0x9D, SETLE = 0x9E, SETG = 0x9F;

// How an instruction of two number operands works on two ints and on two
// floats. An arithmetic opcode of zero means the form has no such case; a
// comparison has a setcc opcode instead.
struct pair_form {
    unsigned int_arith;  // 0x03 add, 0x2B sub, 0x0FAF imul
    unsigned int_setcc;
    unsigned float_arith; // addss, subss, mulss or divss
    unsigned float_setcc; // after ucomiss of the operands
    bool float_swapped;   // ucomiss top with below, rather than below with top
};

// Stack tops kept out of memory. The kept values are the top values of the
// stack, above the stack pointer of the state (and of the stack register).
// Forms that know them read them where they are and leave their result in
// registers; every other form, call, branch and label stores them first,
// so that routines and slow paths see the stack as if every value had been
// pushed. A kept local is read where it lies until it is stored, so a form
// that writes a local stores the kept values first (every form that does
// not know them does).

int32_t put_near_jump(unsigned short_opcode);
void patch_near_jump(int32_t at);

pending_value in_registers(int type, int payload) {
    return {PENDING_REGISTERS, uint8_t(type), uint8_t(payload), 0, 0, 0};
}

// mov r32, imm32 (which clears the upper half).
void move_immediate32(code_bytes &c, int r, uint32_t imm) {
    rex(c, false, 0, r);
    c.byte(0xB8 | (r & 7));
    c.word32(imm);
}

// One more reference for the value in registers type and payload when it
// is of a counted kind, tested on a copy of the type word.
void put_reference_for(int type, int payload, uint32_t keep) {
    int s = allocate_register(keep | bit(type) | bit(payload));
    code_bytes test;
    rex(test, false, type, s); // mov s32, type32
    test.byte(0x89);
    test.byte(0xC0 | ((type & 7) << 3) | (s & 7));
    test_counted(test, s);
    code_bytes increment = increment_count(payload);
    test.byte(0x75); // jne over the increment
    test.byte(unsigned(increment.n));
    put(test);
    put(increment);
}

// The kept value stored at [stack + disp], with its reference (a local's
// copy takes one more).
void store_pending(const pending_value &v, int stack, int32_t disp) {
    switch (v.kind) {
    case PENDING_REGISTERS:
        store32(stack, disp, v.type);
        store64(stack, disp + PAYLOAD_OFFSET, v.payload);
        return;
    case PENDING_CONSTANT:
        store32_immediate(stack, disp, v.type_word);
        if (fits_int32(int64_t(v.bits))) {
            store64_immediate(stack, disp + PAYLOAD_OFFSET, int32_t(int64_t(v.bits)));
        } else {
            int t = allocate_register(bit(stack));
            move_immediate64(t, v.bits);
            store64(stack, disp + PAYLOAD_OFFSET, t);
        }
        return;
    case PENDING_LOCAL:
        copy_value(locals_register(bit(stack)), v.local * int32_t(SVALUE_SIZE), stack, disp);
        return;
    }
}

// Stores the oldest kept values, all but the newest keep_top.
void store_pending_below(int keep_top) {
    int n = cache.pending - keep_top;
    if (n <= 0) return;
    int stack = stack_register();
    for (int i = 0; i < n; i++) store_pending(cache.top[i], stack, i * int32_t(SVALUE_SIZE));
    advance_stack(stack, n);
    for (int i = 0; i < keep_top; i++) cache.top[i] = cache.top[n + i];
    cache.pending = keep_top;
}

// A value pushed as a kept one; the oldest is stored when all are taken.
void keep_pending(pending_value v) {
    if (cache.pending == MAX_PENDING) store_pending_below(MAX_PENDING - 1);
    cache.top[cache.pending++] = v;
}

// Kept value i moved into registers (a local's copy with one more
// reference).
void load_pending(int i) {
    pending_value v = cache.top[i];
    if (v.kind == PENDING_REGISTERS) return;
    int t = allocate_register(0);
    int p = allocate_register(bit(t));
    if (v.kind == PENDING_CONSTANT) {
        code_bytes c;
        move_immediate32(c, t, v.type_word);
        put(c);
        move_immediate64(p, v.bits);
    } else {
        int locals = locals_register(bit(t) | bit(p));
        int32_t disp = v.local * int32_t(SVALUE_SIZE);
        load32(t, locals, disp);
        load64(p, locals, disp + PAYLOAD_OFFSET);
        put_reference_for(t, p, bit(locals));
    }
    cache.top[i] = in_registers(t, p);
}

// The top k values made kept ones: those below stored (or, for a form
// that keeps them, moved into registers, which its slow path's call leaves
// them in), and those the stack holds taken off it into registers.
void pull_pending(int k, bool keep_below = false) {
    if (keep_below)
        for (int i = 0; i < cache.pending - k; i++) load_pending(i);
    else
        store_pending_below(k);
    int missing = k - cache.pending;
    if (missing <= 0) return;
    pending_value kept[MAX_PENDING];
    int n = cache.pending;
    for (int i = 0; i < n; i++) kept[i] = cache.top[i];
    uint32_t keep = pending_registers(cache);
    int stack = stack_register();
    keep |= bit(stack);
    cache.pending = 0;
    for (int j = 0; j < missing; j++) {
        int t = allocate_register(keep);
        int p = allocate_register(keep | bit(t));
        int32_t disp = (j - missing) * int32_t(SVALUE_SIZE);
        load32(t, stack, disp);
        load64(p, stack, disp + PAYLOAD_OFFSET);
        cache.top[cache.pending++] = in_registers(t, p);
    }
    for (int i = 0; i < n; i++) cache.top[cache.pending++] = kept[i];
    advance_stack(stack, -missing);
}

// A kept value as an operand: its registers, its local's place, or its
// constant words.
struct operand {
    pending_kind kind;
    int type, payload;
    int base;
    int32_t disp;
    uint64_t bits;
    uint32_t type_word;
};

operand operand_of(const pending_value &v, uint32_t keep) {
    operand o = {v.kind, v.type, v.payload, 0, 0, v.bits, v.type_word};
    if (v.kind == PENDING_LOCAL) {
        o.base = locals_register(keep);
        o.disp = v.local * int32_t(SVALUE_SIZE);
    }
    return o;
}

uint32_t operand_registers(const operand &o) {
    return o.kind == PENDING_REGISTERS ? bit(o.type) | bit(o.payload) : o.kind == PENDING_LOCAL ? bit(o.base) : 0;
}

// A near jump to the slow path (its patch offset) unless the operand's
// type is the kind; -1 when it always is.
int32_t jump_unless_operand_kind(const operand &o, unsigned kind) {
    code_bytes c;
    if (o.kind == PENDING_CONSTANT) {
        if ((o.type_word & 0xffff) == kind) return -1;
        c.byte(0xE9);
        return put_jump(c);
    }
    c.byte(0x66); // cmp word type, kind
    if (o.kind == PENDING_REGISTERS) {
        rex(c, false, 0, o.type);
        c.byte(0x83);
        c.byte(0xF8 | (o.type & 7));
    } else {
        op_memory(c, false, 0x83, 7, o.base, o.disp);
    }
    c.byte(kind);
    put(c);
    return put_near_jump(JNE8);
}

// mov r32, the operand's int.
void load_int(code_bytes &c, int r, const operand &o) {
    if (o.kind == PENDING_REGISTERS) {
        rex(c, false, o.payload, r);
        c.byte(0x89);
        c.byte(0xC0 | ((o.payload & 7) << 3) | (r & 7));
    } else if (o.kind == PENDING_LOCAL) {
        op_memory(c, false, 0x8B, r, o.base, o.disp + PAYLOAD_OFFSET);
    } else {
        move_immediate32(c, r, uint32_t(o.bits));
    }
}

// op r32, the operand's int: 0x03 add, 0x2B sub, 0x3B cmp, 0x0FAF imul.
void int_op_operand(code_bytes &c, unsigned opcode, int r, const operand &o) {
    if (o.kind == PENDING_CONSTANT) {
        if (opcode == 0x0FAF) { // imul r32, r32, imm32
            rex(c, false, r, r);
            c.byte(0x69);
            c.byte(0xC0 | ((r & 7) << 3) | (r & 7));
        } else { // add, sub or cmp r32, imm32
            unsigned extension = opcode == 0x03 ? 0 : opcode == 0x2B ? 5 : 7;
            rex(c, false, 0, r);
            c.byte(0x81);
            c.byte(0xC0 | (extension << 3) | (r & 7));
        }
        c.word32(uint32_t(o.bits));
        return;
    }
    int rm = o.kind == PENDING_REGISTERS ? o.payload : o.base;
    rex(c, false, r, rm);
    if (opcode > 0xff) c.byte(opcode >> 8);
    c.byte(opcode & 0xff);
    if (o.kind == PENDING_REGISTERS) c.byte(0xC0 | ((r & 7) << 3) | (rm & 7));
    else modrm_memory(c, r, rm, o.disp + PAYLOAD_OFFSET);
}

// movd xmm x, r32.
void move_to_xmm(code_bytes &c, int x, int r) {
    c.byte(0x66);
    rex(c, false, x, r);
    c.byte(0x0F);
    c.byte(0x6E);
    c.byte(0xC0 | ((x & 7) << 3) | (r & 7));
}

// movd r32, xmm0.
void move_from_xmm0(code_bytes &c, int r) {
    c.byte(0x66);
    rex(c, false, 0, r);
    c.byte(0x0F);
    c.byte(0x7E);
    c.byte(0xC0 | (r & 7));
}

// xmm x = the operand's float, through register s for a constant.
void load_float(code_bytes &c, int x, const operand &o, int s) {
    if (o.kind == PENDING_REGISTERS) {
        move_to_xmm(c, x, o.payload);
    } else if (o.kind == PENDING_LOCAL) {
        sse_memory(c, 0xF3, MOVSS, x, o.base, o.disp + PAYLOAD_OFFSET);
    } else {
        move_immediate32(c, s, uint32_t(o.bits));
        move_to_xmm(c, x, s);
    }
}

// A slow path of a form that keeps stack tops: its routine and arguments,
// the cache at the form's entry and at its fast path's end, its jumps and
// the meeting point (-1 when it follows the slow path).
struct slow_path {
    const void *routine;
    int nargs;
    int32_t arg, arg2;
    register_cache entry, fast;
    int32_t slow[12];
    int nslow;
    int32_t back;
};

// While the assembler emits a function, slow paths are placed out of line:
// after the next unconditional jump, or behind a jump over them at the
// next label, data or the function's end; the fast path falls through to
// its meeting point.
bool slow_paths_out_of_line = false;
constexpr int MAX_DEFERRED = 32;
slow_path deferred[MAX_DEFERRED];
int deferred_count = 0;

bool deferring() { return slow_paths_out_of_line && deferred_count < MAX_DEFERRED; }

int32_t put_jump_past() {
    code_bytes jump;
    jump.byte(0xE9);
    return put_jump(jump);
}

// The slow path's code: its jumps land here, it stores the kept values,
// calls the routine and makes the cache of the fast path's end true.
void put_slow_path(const slow_path &path) {
    for (int i = 0; i < path.nslow; i++) patch_near_jump(path.slow[i]);
    cache = path.entry;
    forget_slots(cache);
    store_pending_below(0);
    store_arguments(path.nargs, path.arg, path.arg2);
    emit_native_call(path.routine);
    reload_registers(path.fast);
    if (path.back >= 0) {
        code_bytes jump; // back to the meeting point
        jump.byte(0xE9);
        write_jump_target(put_jump(jump), path.back);
    }
}

// The slow paths waiting, behind a jump over them when code can fall
// through to here.
void put_deferred_slow_paths(bool jump_over) {
    if (!deferred_count) return;
    register_cache saved = cache;
    int32_t over = jump_over ? put_jump_past() : -1;
    for (int i = 0; i < deferred_count; i++) put_slow_path(deferred[i]);
    deferred_count = 0;
    if (over >= 0) patch_near_jump(over);
    cache = saved;
}

// The slow path after the fast path's jumps past it (done): out of line,
// or here.
void emit_kept_slow_path(const void *routine, int nargs, int32_t arg, int32_t arg2, const register_cache &entry,
                         int32_t slow[], int nslow, int32_t done[], int ndone) {
    slow_path path = {routine, nargs, arg, arg2, entry, cache, {}, nslow, -1};
    if (nslow > 12) Vesk_fatal("Too many jumps to a slow path.\n");
    for (int i = 0; i < nslow; i++) path.slow[i] = slow[i];
    if (deferring()) {
        for (int i = 0; i < ndone; i++) patch_near_jump(done[i]);
        path.back = position();
        deferred[deferred_count++] = path;
        return;
    }
    put_slow_path(path);
    for (int i = 0; i < ndone; i++) patch_near_jump(done[i]);
}

// The end of a form that keeps stack tops, whose slow jumps leave the
// cache as it was at entry (the form's kept values untouched): the jump
// past the slow path, which stores the kept values, calls the routine and
// makes the cache of the fast path's end true; then the meeting point.
void finish_kept_form(const void *routine, int nargs, int32_t arg, int32_t arg2, const register_cache &entry,
                      int32_t slow[], int nslow, int32_t done[], int ndone) {
    if (!deferring()) done[ndone++] = put_jump_past();
    emit_kept_slow_path(routine, nargs, arg, arg2, entry, slow, nslow, done, ndone);
}

// The two top values replaced by their sum, difference, product or
// quotient, or by the truth of their relation, when both are ints or both
// are floats and the form has that case; the result is kept in registers.
void inline_pair(const void *routine, const pair_form &form) {
    pull_pending(2, true);
    register_cache entry = cache;
    int base = cache.pending - 2;
    pending_value lv = cache.top[base], rv = cache.top[base + 1];
    uint32_t keep = pending_registers(cache);
    operand left = operand_of(lv, keep);
    keep |= operand_registers(left);
    operand right = operand_of(rv, keep);
    keep |= operand_registers(right);
    int t = lv.kind == PENDING_REGISTERS ? lv.type : allocate_register(keep);
    keep |= bit(t);
    int r = allocate_register(keep);
    register_cache arms = cache;
    bool ints = form.int_arith || form.int_setcc, floats = form.float_arith || form.float_setcc;
    int32_t slow[8], done[3], not_int = -1, int_divisor = -1, divisor_loaded = -1;
    int nslow = 0, ndone = 0;
    auto to_slow = [&](int32_t jump) {
        if (jump >= 0) slow[nslow++] = jump;
    };
    if (ints) {
        not_int = jump_unless_operand_kind(left, T_INT);
        to_slow(jump_unless_operand_kind(right, T_INT));
        code_bytes c;
        load_int(c, r, left);
        int_op_operand(c, form.int_arith ? form.int_arith : 0x3B, r, right);
        if (!form.int_arith) put_truth(c, form.int_setcc, r);
        put(c);
        if (form.int_arith) slow[nslow++] = put_near_jump(JO8);
        code_bytes k;
        move_immediate32(k, t, type_word(T_INT, 0));
        put(k);
        if (floats && not_int >= 0) {
            code_bytes jump; // past the float case
            jump.byte(0xE9);
            done[ndone++] = put_jump(jump);
        }
        if (!floats) to_slow(not_int);
    }
    if (floats && (!ints || not_int >= 0)) {
        if (not_int >= 0) patch_near_jump(not_int);
        cache = arms;
        to_slow(jump_unless_operand_kind(left, T_FLOAT));
        int32_t right_not_float = jump_unless_operand_kind(right, T_FLOAT);
        // A float divided by an int makes the int a float out of line.
        if (form.float_arith == DIVSS) int_divisor = right_not_float;
        else to_slow(right_not_float);
        code_bytes c;
        load_float(c, 1, right, r);
        put(c);
        c = code_bytes();
        divisor_loaded = position();
        if (form.float_arith == DIVSS) { // a divisor of zero or NaN takes the slow path
            c.byte(0x0F); // xorps xmm0, xmm0; ucomiss xmm1, xmm0
            c.byte(XORPS);
            c.byte(0xC0);
            c.byte(0x0F);
            c.byte(UCOMISS);
            c.byte(0xC8);
            put(c);
            slow[nslow++] = put_near_jump(JE8);
            c = code_bytes();
        }
        load_float(c, 0, left, r);
        put(c);
        c = code_bytes();
        if (form.float_arith) {
            c.byte(0xF3); // op xmm0, xmm1
            c.byte(0x0F);
            c.byte(form.float_arith);
            c.byte(0xC1);
            move_from_xmm0(c, r);
            move_immediate32(c, t, type_word(T_FLOAT, 0));
            put(c);
        } else {
            c.byte(0x0F); // ucomiss xmm0, xmm1, or xmm1, xmm0 when swapped
            c.byte(UCOMISS);
            c.byte(form.float_swapped ? 0xC8 : 0xC1);
            put(c);
            c = code_bytes();
            if (form.float_setcc == SETE || form.float_setcc == SETNE) {
                // Unordered operands (a NaN) set ZF and PF: equal is ZF
                // without PF, not equal is either clear ZF or PF.
                bool equal = form.float_setcc == SETE;
                rex(c, false, 0, t); // setnp or setp t8
                c.byte(0x0F);
                c.byte(equal ? SETNP : SETP);
                c.byte(0xC0 | (t & 7));
                rex(c, false, 0, r); // sete or setne r8
                c.byte(0x0F);
                c.byte(form.float_setcc);
                c.byte(0xC0 | (r & 7));
                rex(c, false, t, r); // and or or r8, t8
                c.byte(equal ? 0x20 : 0x08);
                c.byte(0xC0 | ((t & 7) << 3) | (r & 7));
                rex(c, false, r, r); // movzx r32, r8
                c.byte(0x0F);
                c.byte(0xB6);
                c.byte(0xC0 | ((r & 7) << 3) | (r & 7));
            } else {
                put_truth(c, form.float_setcc, r);
            }
            move_immediate32(c, t, type_word(T_INT, 0));
            put(c);
        }
    }
    cache = arms;
    cache.pending = base;
    cache.top[cache.pending++] = in_registers(t, r);
    if (int_divisor < 0) {
        finish_kept_form(routine, 0, 0, 0, entry, slow, nslow, done, ndone);
        return;
    }
    // The int divisor made a float as promotion makes it (cvtsi2ss rounds
    // to nearest, as the conversion does), and the division goes on.
    done[ndone++] = put_jump_past();
    patch_near_jump(int_divisor);
    to_slow(jump_unless_operand_kind(right, T_INT));
    code_bytes c;
    if (right.kind == PENDING_CONSTANT) {
        move_immediate32(c, r, uint32_t(right.bits));
        c.byte(0xF3); // cvtsi2ss xmm1, r32
        rex(c, false, 1, r);
        c.byte(0x0F);
        c.byte(0x2A);
        c.byte(0xC8 | (r & 7));
    } else if (right.kind == PENDING_REGISTERS) {
        c.byte(0xF3); // cvtsi2ss xmm1, payload32
        rex(c, false, 1, right.payload);
        c.byte(0x0F);
        c.byte(0x2A);
        c.byte(0xC8 | (right.payload & 7));
    } else {
        sse_memory(c, 0xF3, 0x2A, 1, right.base, right.disp + PAYLOAD_OFFSET);
    }
    c.byte(0xE9); // back to the division
    write_jump_target(put_jump(c), divisor_loaded);
    emit_kept_slow_path(routine, 0, 0, 0, entry, slow, nslow, done, ndone);
}

// The opcode extension of the group-1 instruction (op r32, imm32) of each
// operation but the product.
enum constant_operation : unsigned { ADD_CONSTANT = 0, OR_CONSTANT = 1, AND_CONSTANT = 4, SUBTRACT_CONSTANT = 5,
                                     XOR_CONSTANT = 6, MULTIPLY_CONSTANT = 8 };

// The top int plus, minus, times, and, or or xor a constant, kept in
// registers; the bitwise operations cannot overflow.
void inline_int_constant(const void *routine, int32_t n, constant_operation operation, int32_t arg) {
    pull_pending(1, true);
    register_cache entry = cache;
    int base = cache.pending - 1;
    pending_value v = cache.top[base];
    uint32_t keep = pending_registers(cache);
    operand o = operand_of(v, keep);
    keep |= operand_registers(o);
    int t = v.kind == PENDING_REGISTERS ? v.type : allocate_register(keep);
    int r = allocate_register(keep | bit(t));
    int32_t slow[2], done[1];
    int nslow = 0;
    if (int32_t jump = jump_unless_operand_kind(o, T_INT); jump >= 0) slow[nslow++] = jump;
    code_bytes c;
    load_int(c, r, o);
    if (operation == MULTIPLY_CONSTANT) {
        rex(c, false, r, r); // imul r32, r32, imm32
        c.byte(0x69);
        c.byte(0xC0 | ((r & 7) << 3) | (r & 7));
    } else {
        rex(c, false, 0, r); // add, or, and, sub or xor r32, imm32
        c.byte(0x81);
        c.byte(0xC0 | (operation << 3) | (r & 7));
    }
    c.word32(uint32_t(n));
    put(c);
    if (operation == ADD_CONSTANT || operation == SUBTRACT_CONSTANT || operation == MULTIPLY_CONSTANT)
        slow[nslow++] = put_near_jump(JO8);
    code_bytes k;
    move_immediate32(k, t, type_word(T_INT, 0));
    put(k);
    cache.top[base] = in_registers(t, r);
    finish_kept_form(routine, 1, arg, 0, entry, slow, nslow, done, 0);
}

// The multiplier and shift that divide by n (neither 0 nor -1) through a
// product: with l the bits of |n| rounded up, m = 1 + 2^(31+l) / |n| is
// below 2^32, and x * m >> (31 + l) in 64 bits, plus one when negative, is
// the quotient of x by |n| truncated for every int x.
struct division_magic {
    uint32_t multiplier;
    unsigned shift;
};

division_magic division_magic_of(int32_t n) {
    uint64_t divisor = n < 0 ? uint64_t(-int64_t(n)) : uint64_t(n);
    unsigned bits = 0;
    while ((uint64_t(1) << bits) < divisor) bits++;
    return {uint32_t(1 + (uint64_t(1) << (31 + bits)) / divisor), 31 + bits};
}

// op reg, the operand's payload (a register, or a local's place).
void op_payload(code_bytes &c, bool wide, unsigned opcode, int reg, const operand &o) {
    if (o.kind == PENDING_REGISTERS) {
        rex(c, wide, reg, o.payload);
        c.byte(opcode);
        c.byte(0xC0 | ((reg & 7) << 3) | (o.payload & 7));
    } else {
        op_memory(c, wide, opcode, reg, o.base, o.disp + PAYLOAD_OFFSET);
    }
}

// The kept values moved out of the registers of the mask, which the cache
// slots give up too.
void vacate_registers(uint32_t mask) {
    for (uint8_t &slot : cache.slot)
        if (slot != NO_REGISTER && (mask & bit(slot))) slot = NO_REGISTER;
    for (int i = 0; i < cache.pending; i++) {
        pending_value &v = cache.top[i];
        if (v.kind != PENDING_REGISTERS) continue;
        for (uint8_t *r : {&v.type, &v.payload}) {
            if (!(mask & bit(*r))) continue;
            int to = allocate_register(mask);
            code_bytes c; // mov to, r
            rex(c, true, *r, to);
            c.byte(0x89);
            c.byte(0xC0 | ((*r & 7) << 3) | (to & 7));
            put(c);
            *r = uint8_t(to);
        }
    }
}

// The top value made a kept one in registers or a kept local, with the
// cache's entry state and the registers of its operand, of its result's
// type word and payload: the start of a form on the top value.
struct top_form {
    register_cache entry;
    operand value;
    int type, payload;
    uint32_t keep;
};

top_form begin_top_form(uint32_t fixed) {
    pull_pending(1);
    if (cache.top[0].kind == PENDING_CONSTANT) load_pending(0);
    if (fixed) vacate_registers(fixed);
    top_form f;
    f.entry = cache;
    pending_value v = cache.top[0];
    f.keep = fixed | pending_registers(cache);
    f.value = operand_of(v, f.keep);
    f.keep |= operand_registers(f.value);
    f.type = v.kind == PENDING_REGISTERS ? v.type : allocate_register(f.keep);
    f.keep |= bit(f.type);
    f.payload = allocate_register(f.keep);
    f.keep |= bit(f.payload);
    return f;
}

// eax = the operand's int divided by n (neither 0 nor -1) through register
// r (neither rax nor rdx): the truncated quotient in eax, the remainder in
// edx. A product with the magic multiplier stands for idiv.
void put_truncating_division(const operand &x, int r, int32_t n) {
    division_magic magic = division_magic_of(n);
    code_bytes c;
    op_payload(c, true, 0x63, RAX, x); // movsxd rax, x
    rex(c, false, 0, r); // mov r32, multiplier
    c.byte(0xB8 | (r & 7));
    c.word32(magic.multiplier);
    rex(c, true, RAX, r); // imul rax, r64
    c.byte(0x0F);
    c.byte(0xAF);
    c.byte(0xC0 | (r & 7));
    put(c);
    c = code_bytes();
    c.byte(0x48); // sar rax, shift
    c.byte(0xC1);
    c.byte(0xF8);
    c.byte(magic.shift);
    c.byte(0x48); // mov rdx, rax; shr rdx, 63; add eax, edx
    c.byte(0x89);
    c.byte(0xC2);
    c.byte(0x48);
    c.byte(0xC1);
    c.byte(0xEA);
    c.byte(63);
    c.byte(0x01);
    c.byte(0xD0);
    if (n < 0) {
        c.byte(0xF7); // neg eax
        c.byte(0xD8);
    }
    c.byte(0x69); // imul edx, eax, -n (modulo 2^32); add edx, x
    c.byte(0xD0);
    c.word32(0u - uint32_t(n));
    op_payload(c, false, 0x03, RDX, x);
    put(c);
}

// mov dst32, src32.
void move32(code_bytes &c, int dst, int src) {
    rex(c, false, src, dst);
    c.byte(0x89);
    c.byte(0xC0 | ((src & 7) << 3) | (dst & 7));
}

// The top value divided by a constant other than zero, kept in registers:
// a float always; an int when the constant is a power of two (a floored
// quotient is an arithmetic shift) or other than -1 (whose quotient of the
// least int overflows): the truncated quotient is one less when the
// remainder is not zero and its sign is not the constant's.
void inline_divide_constant(const void *routine, int32_t n) {
    bool shift = n > 1 && (n & (n - 1)) == 0, divide = !shift && n != -1;
    top_form f = begin_top_form(divide ? bit(RAX) | bit(RDX) : 0);
    int t = f.type, r = f.payload;
    int32_t slow[2], done[2];
    int nslow = 0, ndone = 0;
    if (shift || divide) {
        int32_t not_int = jump_unless_operand_kind(f.value, T_INT);
        code_bytes c;
        if (shift) {
            load_int(c, r, f.value);
            rex(c, false, 0, r); // sar r32, log2 n
            c.byte(0xC1);
            c.byte(0xF8 | (r & 7));
            c.byte(unsigned(__builtin_ctz(uint32_t(n))));
        } else {
            put_truncating_division(f.value, r, n);
            rex(c, false, r, 0); // lea r32, [rax - 1]
            c.byte(0x8D);
            c.byte(0x40 | ((r & 7) << 3));
            c.byte(0xFF);
            c.byte(0x85); // test edx, edx
            c.byte(0xD2);
            rex(c, false, 0, r); // cmovs (n > 0) or cmovg (n < 0) eax, r32
            c.byte(0x0F);
            c.byte(n > 0 ? 0x48 : 0x4F);
            c.byte(0xC0 | (r & 7));
            move32(c, r, RAX);
        }
        move_immediate32(c, t, type_word(T_INT, 0));
        c.byte(0xE9); // past the float case
        done[ndone++] = put_jump(c);
        patch_near_jump(not_int);
    }
    slow[nslow++] = jump_unless_operand_kind(f.value, T_FLOAT);
    FLOAT_TYPE divisor = FLOAT_TYPE(n);
    uint32_t bits;
    memcpy(&bits, &divisor, sizeof bits);
    code_bytes c;
    move_immediate32(c, r, bits); // mov r32, divisor; movd xmm1, r32
    move_to_xmm(c, 1, r);
    load_float(c, 0, f.value, r);
    c.byte(0xF3); // divss xmm0, xmm1
    c.byte(0x0F);
    c.byte(DIVSS);
    c.byte(0xC1);
    put(c);
    c = code_bytes();
    move_from_xmm0(c, r);
    move_immediate32(c, t, type_word(T_FLOAT, 0));
    put(c);
    cache.top[0] = in_registers(t, r);
    finish_kept_form(routine, 1, n, 0, f.entry, slow, nslow, done, ndone);
}

// The top int modulo a power of two, kept in registers: a floored
// remainder is a mask.
void inline_mod_power_of_two(const void *routine, int32_t n) {
    top_form f = begin_top_form(0);
    int32_t slow = jump_unless_operand_kind(f.value, T_INT), done[1];
    code_bytes c;
    load_int(c, f.payload, f.value);
    rex(c, false, 0, f.payload); // and r32, n - 1
    c.byte(0x81);
    c.byte(0xE0 | (f.payload & 7));
    c.word32(uint32_t(n - 1));
    move_immediate32(c, f.type, type_word(T_INT, 0));
    put(c);
    cache.top[0] = in_registers(f.type, f.payload);
    finish_kept_form(routine, 1, n, 0, f.entry, &slow, 1, done, 0);
}

// The top int modulo a constant other than 0 and -1 (whose quotient of
// the least int overflows), kept in registers: the truncated remainder
// takes the constant's sign when it is not zero.
void inline_mod_constant(const void *routine, int32_t n) {
    top_form f = begin_top_form(bit(RAX) | bit(RDX));
    int32_t slow = jump_unless_operand_kind(f.value, T_INT), done[1];
    put_truncating_division(f.value, f.payload, n);
    code_bytes c;
    c.byte(0x8D); // lea eax, [rdx + n]
    c.byte(0x82);
    c.word32(uint32_t(n));
    c.byte(0x85); // test edx, edx
    c.byte(0xD2);
    c.byte(0x0F); // cmovs (n > 0) or cmovg (n < 0) edx, eax
    c.byte(n > 0 ? 0x48 : 0x4F);
    c.byte(0xD0);
    move32(c, f.payload, RDX);
    move_immediate32(c, f.type, type_word(T_INT, 0));
    put(c);
    cache.top[0] = in_registers(f.type, f.payload);
    finish_kept_form(routine, 1, n, 0, f.entry, &slow, 1, done, 0);
}

// Jumps (the patch offset) when local a holds a value of a counted kind,
// whose reference an assignment gives back; t is a scratch register.
int32_t jump_if_counted(int a, int t) {
    code_bytes c;
    op_memory(c, false, 0x8B, t, a, 0);
    test_counted(c, t);
    put(c);
    return put_short_jump(JE8);
}

// The top value, kept in registers, put into the local over a value that
// holds no reference: moved, or copied with one more reference for a
// counted kind when it stays on the stack.
void inline_assign_local(const void *routine, int32_t local, bool pop) {
    pull_pending(1);
    load_pending(0);
    register_cache entry = cache;
    pending_value v = cache.top[0];
    uint32_t keep = pending_registers(cache);
    int locals = locals_register(keep);
    keep |= bit(locals);
    int s = allocate_register(keep);
    int32_t disp = local * int32_t(SVALUE_SIZE), done[1];
    code_bytes c;
    op_memory(c, false, 0x8B, s, locals, disp);
    test_counted(c, s);
    put(c);
    int32_t slow = put_near_jump(JE8);
    store32(locals, disp, v.type);
    store64(locals, disp + PAYLOAD_OFFSET, v.payload);
    if (pop) cache.pending = 0;
    else put_reference_for(v.type, v.payload, keep);
    finish_kept_form(routine, 1, local, 0, entry, &slow, 1, done, 0);
}

// The int n put into the local (over a value that holds no reference).
void inline_assign_local_number(const void *routine, int nargs, int32_t local, int32_t n) {
    int a = local_address(local);
    int t = allocate_register(bit(a));
    int32_t slow = jump_if_counted(a, t);
    store32_immediate(a, PAYLOAD_OFFSET, uint32_t(n));
    store32_immediate(a, PAYLOAD_OFFSET + 4, 0);
    store32_immediate(a, 0, type_word(T_INT, 0));
    finish_with_slow_path(routine, nargs, local, &slow, 1, n);
}

// Up to this many locals are cleared inline; more take the routine.
constexpr int32_t MAX_CLEARED_INLINE = 8;

enum step_result { KEEP_NOTHING, PUSH_NEW_VALUE, PUSH_OLD_VALUE };

// ++ or -- of an int local, which pushes its new value, its old value or
// nothing.
void inline_step_local(const void *routine, int32_t local, bool down, step_result result) {
    int a = local_address(local);
    int32_t slow[2];
    slow[0] = jump_unless_kind(a, 0, T_INT);
    int old = allocate_register(bit(a));
    int r = allocate_register(bit(a) | bit(old));
    code_bytes c;
    op_memory(c, false, 0x8B, old, a, PAYLOAD_OFFSET);
    rex(c, false, old, r); // mov r32, old32
    c.byte(0x89);
    c.byte(0xC0 | ((old & 7) << 3) | (r & 7));
    rex(c, false, 0, r); // add or sub r32, 1
    c.byte(0x83);
    c.byte(0xC0 | ((down ? 5 : 0) << 3) | (r & 7));
    c.byte(1);
    put(c);
    slow[1] = put_short_jump(JO8);
    store_int(a, 0, r);
    if (result != KEEP_NOTHING) {
        int stack = stack_register(bit(a) | bit(old) | bit(r));
        store_int(stack, 0, result == PUSH_OLD_VALUE ? old : r);
        advance_stack(stack, 1);
    }
    finish_with_slow_path(routine, 1, local, slow, 2);
}

// Typed member reads: the member of an object value of the expected
// program read from its slot when the slot is a typed int or float one,
// whose value holds no reference; anything else takes the routine.


// The member read is too long for short jumps to its slow path: a forward
// jcc rel32 (given by its rel8 opcode), whose patch offset
// patch_near_jump sets.
int32_t put_near_jump(unsigned short_opcode) {
    code_bytes c;
    c.byte(0x0F);
    c.byte(short_opcode + 0x10);
    c.word32(0);
    put(c);
    return position() - 4;
}

void patch_near_jump(int32_t at) { put_word_at(at, uint32_t(position() - (at + 4))); }

// As finish_with_slow_path, for near jumps to the slow path.
void finish_after_near_jumps(const void *routine, int nargs, int32_t arg, int32_t slow[], int nslow, int32_t arg2) {
    register_cache fast = cache;
    int32_t done = put_short_jump(JMP8);
    for (int i = 0; i < nslow; i++) patch_near_jump(slow[i]);
    store_arguments(nargs, arg, arg2);
    emit_native_call(routine);
    reload_registers(fast);
    patch_short_jump(done);
}

// cmp word [base + disp], imm16.
void compare_word(int base, int32_t disp, uint16_t imm) {
    code_bytes c;
    c.byte(0x66);
    op_memory(c, false, 0x81, 7, base, disp);
    c.byte(imm & 0xff);
    c.byte(imm >> 8);
    put(c);
}

// cmp dword [base + disp], imm32.
void compare_dword(int base, int32_t disp, uint32_t imm) {
    code_bytes c;
    op_memory(c, false, 0x81, 7, base, disp);
    c.word32(imm);
    put(c);
}

// cmp r32, imm32.
void compare_register(int r, uint32_t imm) {
    code_bytes c;
    rex(c, false, 0, r);
    c.byte(0x81);
    c.byte(0xF8 | (r & 7));
    c.word32(imm);
    put(c);
}

// A value in memory as an operand.
operand memory_operand(int base, int32_t disp) { return {PENDING_LOCAL, 0, 0, base, disp, 0, 0}; }

// r = the program the program constant of the frame's program names,
// from the frame in frame_reg; the jumps in bad (short, or near) go where the constant is out of range or no program.
void load_constant_program(int r, int frame_reg, uint32_t constant, int32_t bad[2], bool near) {
    load64(r, frame_reg, offsetof(vesk_frame, context));
    load64(r, r, offsetof(inherit, prog));
    compare_word(r, offsetof(program, num_constants), uint16_t(constant));
    bad[0] = near ? put_near_jump(JBE8) : put_short_jump(JBE8);
    load64(r, r, offsetof(program, constants));
    int32_t k = int32_t(constant * sizeof(program_constant) + offsetof(program_constant, sval));
    compare_word(r, k, T_PROGRAM);
    bad[1] = near ? put_near_jump(JNE8) : put_short_jump(JNE8);
    load64(r, r, k + PAYLOAD_OFFSET);
}

// The register holding the program the constant names: kept in
// PROGRAM_SLOT for the guards that follow (the frame's program and its
// constants do not change while the code runs), or loaded and checked,
// jumping to the slow path when the constant is no program.
int constant_program_register(uint32_t constant, uint32_t keep, int32_t slow[], int &nslow) {
    if (cache.slot[PROGRAM_SLOT] != NO_REGISTER && cache.program_constant == constant) return cache.slot[PROGRAM_SLOT];
    cache.slot[PROGRAM_SLOT] = NO_REGISTER;
    int frame = frame_register(keep);
    int r = allocate_register(keep | bit(frame));
    load_constant_program(r, frame, constant, slow + nslow, true);
    nslow += 2;
    note_loaded(PROGRAM_SLOT, r);
    cache.program_constant = constant;
    return r;
}

// A member's slot found by the guard: the object's register, the slot's
// address and the slot kind, with SLOT_NO_THIS_REF cleared.
struct member_slot {
    int object, slot, kind;
};

// Checks what the routines check before they reach the member's slot: the
// value at [base + disp] an object seen as itself (subtype 0) whose program
// (null once destructed) is the program constant, an argument naming a
// constant and a reference of it. When owned (the value's reference goes),
// the object must keep a reference after giving it up. A reference not yet
// cached has a kind no form takes, so its routine fills the cache. The
// jumps go to the slow path.
// The object value is in memory (a PENDING_LOCAL operand's place) or in
// registers, whose payload register the guard then uses as the object's.
member_slot guard_member_slot(const operand &value, uint32_t keep, int32_t member, bool owned, int32_t slow[],
                              int &nslow) {
    uint32_t constant = uint32_t(member) >> 16, ref = uint32_t(member) & 0xffff;
    keep |= operand_registers(value);
    member_slot m;
    if (value.kind == PENDING_REGISTERS) {
        compare_register(value.type, type_word(T_OBJECT, 0));
        slow[nslow++] = put_near_jump(JNE8);
        m.object = value.payload;
    } else {
        compare_dword(value.base, value.disp, type_word(T_OBJECT, 0));
        slow[nslow++] = put_near_jump(JNE8);
        m.object = allocate_register(keep);
        load64(m.object, value.base, value.disp + PAYLOAD_OFFSET);
    }
    keep |= bit(m.object);
    if (owned) {
        compare_dword(m.object, 0, 1);
        slow[nslow++] = put_near_jump(JLE8);
    }
    int prog = allocate_register(keep);
    load64(prog, m.object, offsetof(object, prog));
    keep |= bit(prog);
    int expected = constant_program_register(constant, keep, slow, nslow);
    code_bytes c;
    rex(c, true, prog, expected); // cmp prog, expected
    c.byte(0x3B);
    c.byte(0xC0 | ((prog & 7) << 3) | (expected & 7));
    put(c);
    slow[nslow++] = put_near_jump(JNE8);
    m.slot = allocate_register(keep);
    int x = m.slot;
    compare_word(prog, offsetof(program, num_identifier_references), uint16_t(ref));
    slow[nslow++] = put_near_jump(JBE8);
    keep |= bit(x);
    m.kind = allocate_register(keep);
    load64(x, prog, offsetof(program, identifier_references));
    int32_t r = int32_t(ref * sizeof(identifier_reference));
    code_bytes t;
    rex(t, false, m.kind, x); // movzx kind32, word [x + r + run_time_type]
    t.byte(0x0F);
    t.byte(0xB7);
    modrm_memory(t, m.kind, x, r + int32_t(offsetof(identifier_reference, run_time_type)));
    rex(t, false, 0, m.kind); // and kind32, ~SLOT_NO_THIS_REF
    t.byte(0x81);
    t.byte(0xE0 | (m.kind & 7));
    t.word32(~uint32_t(SLOT_NO_THIS_REF));
    op_memory(t, true, 0x63, x, x, r + int32_t(offsetof(identifier_reference, func))); // movsxd x, slot offset
    op_memory(t, true, 0x03, x, m.object, offsetof(object, storage));                   // add x, [object storage]
    put(t);
    return m;
}


// dec dword [object]: the reference of an object value given back, when the
// object keeps another.
void give_back_reference(int object) {
    code_bytes c;
    op_memory(c, false, 0xFF, 1, object, 0);
    put(c);
}

// The type word and payload registers of a member read.
struct member_read {
    int type, payload;
};

// Reads the member from its slot when the slot is a typed int or float one,
// or a full value holding an int or a float (subtype 0); neither holds a
// reference. Anything else jumps to the slow path. When owned, the object
// value's reference is given back.
member_read inline_member_read(int base, int32_t disp, uint32_t keep, int32_t member, bool owned, int32_t slow[],
                               int &nslow) {
    static_assert(T_INT == 0 && T_FLOAT == 1, "the typed slot kinds are 0 and 1");
    member_slot m = guard_member_slot(memory_operand(base, disp), keep, member, owned, slow, nslow);
    compare_register(m.kind, T_FLOAT);
    int32_t typed = put_short_jump(JBE8);
    compare_register(m.kind, VESK_T_MIXED);
    slow[nslow++] = put_near_jump(JNE8);
    compare_dword(m.slot, 0, type_word(T_FLOAT, 0));
    slow[nslow++] = put_near_jump(JA8);
    if (owned) give_back_reference(m.object);
    load64(m.kind, m.slot, 0);
    load64(m.object, m.slot, PAYLOAD_OFFSET);
    int32_t done = put_short_jump(JMP8);
    // A typed slot: its kind with subtype 0 is the type word.
    patch_short_jump(typed);
    if (owned) give_back_reference(m.object);
    code_bytes c;
    op_memory(c, false, 0x8B, m.object, m.slot, 0); // mov payload32, [slot]
    put(c);
    patch_short_jump(done);
    return {m.kind, m.object};
}

// The top object value replaced by its member.
void inline_typed_arrow(const void *routine, int32_t member) {
    int stack = stack_register();
    int32_t slow[10];
    int nslow = 0;
    member_read m = inline_member_read(stack, TOP, 0, member, true, slow, nslow);
    store64(stack, TOP, m.type);
    store64(stack, TOP + PAYLOAD_OFFSET, m.payload);
    finish_after_near_jumps(routine, 1, member, slow, nslow, 0);
}

// The member of the object value in the local kept on the stack in
// registers; the values kept below it are moved into registers, which the
// slow path's call leaves them in.
void inline_local_typed_arrow(const void *routine, int32_t member, int32_t local) {
    store_pending_below(1); // the guard's registers and one value below
    for (int i = 0; i < cache.pending; i++) load_pending(i);
    register_cache entry = cache;
    int locals = locals_register();
    int32_t slow[10], done[1];
    int nslow = 0;
    member_read m = inline_member_read(locals, local * int32_t(SVALUE_SIZE), 0, member, false, slow, nslow);
    cache.top[cache.pending++] = in_registers(m.type, m.payload);
    finish_kept_form(routine, 2, member, local, entry, slow, nslow, done, 0);
}

// How an update combines a member with its operand: the int opcode (op
// r32, r/m32) and the float one (after 0xF3 0x0F).
struct update_form {
    unsigned int_op, float_op;
};

// The form of the operator the constant names when it is `+, `- or `*
// (the operators the update routine combines in the slot).
bool update_form_of(int32_t constant, update_form *form) {
    const svalue &k = compiled()->constants[constant].sval;
    if (k.type != T_FUNCTION || k.subtype != SUBTYPE_CALLABLE) return false;
    vesk_native_function *f = k.u.efun->function;
    if (f == f_add) *form = {0x03, ADDSS};
    else if (f == f_minus) *form = {0x2B, SUBSS};
    else if (f == f_multiply) *form = {0x0FAF, MULSS};
    else return false;
    return true;
}

void put_on_branch_counter(unsigned opcode, int reg);

constexpr unsigned JG8 = 0x7F;
// The longest update form, for the reach of its counter's displacements.
constexpr int32_t MAX_UPDATE_FORM_SIZE = 1024;

// reg op= r32 between two registers (opcode 0x3B cmp, 0x8B mov).
void register_op(unsigned opcode, int reg, int rm) {
    code_bytes c;
    rex(c, false, reg, rm);
    c.byte(opcode);
    c.byte(0xC0 | ((reg & 7) << 3) | (rm & 7));
    put(c);
}

// The member updated in its slot with the top value, an int or a float of
// the kind the slot holds (typed, or a full value of that kind with subtype
// 0), as the update routine does it: the thread check of its call counted
// inline, and the object below the top replaced by the result, kept in
// registers, or dropped with the operand. The operand is taken into
// registers; the object may be a kept local, which holds its reference,
// or a value in registers, whose reference is given back. An int result
// that overflows, a check that is due and anything the guard does not
// take go to the routine before anything changes; false when the counter
// is out of reach.
bool inline_member_update(const void *routine, int32_t member, int32_t constant, update_form form, bool pop) {
    if (!reaches(&fast_check_threads_counter, position()) ||
        !reaches(&fast_check_threads_counter, position() + MAX_UPDATE_FORM_SIZE))
        return false;
    int32_t start = position();
    pull_pending(2);
    load_pending(1);
    if (cache.top[0].kind == PENDING_CONSTANT) load_pending(0);
    register_cache entry = cache;
    int t = cache.top[1].type, p = cache.top[1].payload;
    bool owned = cache.top[0].kind == PENDING_REGISTERS;
    uint32_t keep = pending_registers(cache);
    operand object = operand_of(cache.top[0], keep);
    keep |= operand_registers(object);
    int32_t slow[12], done[1];
    int nslow = 0;
    compare_register(t, type_word(T_FLOAT, 0));
    slow[nslow++] = put_near_jump(JA8);
    member_slot m = guard_member_slot(object, keep, member, owned, slow, nslow);
    register_op(0x3B, m.kind, t); // cmp kind32, type32: a typed slot of the operand's kind
    int32_t typed = put_short_jump(JE8);
    compare_register(m.kind, VESK_T_MIXED);
    slow[nslow++] = put_near_jump(JNE8);
    register_op(0x8B, m.kind, t); // mov kind32, type32; cmp kind32, [slot]: a full value of the operand's type word
    code_bytes full;
    op_memory(full, false, 0x3B, m.kind, m.slot, 0);
    put(full);
    slow[nslow++] = put_near_jump(JNE8);
    add_immediate(m.slot, PAYLOAD_OFFSET);
    patch_short_jump(typed);
    put_on_branch_counter(0x8B, m.kind); // mov kind32, [counter]
    compare_register(m.kind, uint32_t(CALL_CHECK_INTERVAL - 2));
    slow[nslow++] = put_near_jump(JG8);
    int r = allocate_register(keep | bit(m.object) | bit(m.slot) | bit(m.kind));
    compare_register(t, type_word(T_INT, 0));
    int32_t floats = put_short_jump(JNE8);
    code_bytes i;
    op_memory(i, false, 0x8B, r, m.slot, 0);
    rex(i, false, r, p); // op r32, p32
    if (form.int_op > 0xff) i.byte(form.int_op >> 8);
    i.byte(form.int_op & 0xff);
    i.byte(0xC0 | ((r & 7) << 3) | (p & 7));
    put(i);
    slow[nslow++] = put_near_jump(JO8);
    int32_t join = put_short_jump(JMP8);
    patch_short_jump(floats);
    // The routine's trip through double rounds as the single operation does.
    code_bytes f;
    sse_memory(f, 0xF3, MOVSS, 0, m.slot, 0);
    move_to_xmm(f, 1, p);
    f.byte(0xF3); // op xmm0, xmm1
    f.byte(0x0F);
    f.byte(form.float_op);
    f.byte(0xC1);
    move_from_xmm0(f, r);
    put(f);
    patch_short_jump(join);
    put_on_branch_counter(0xFF, 0); // inc dword [counter]
    code_bytes store;
    op_memory(store, false, 0x89, r, m.slot, 0); // mov [slot], r32
    put(store);
    if (owned) give_back_reference(m.object);
    // The operand's type word is the result's.
    cache.pending = 0;
    if (!pop) cache.top[cache.pending++] = in_registers(t, r);
    finish_kept_form(routine, 2, member, constant, entry, slow, nslow, done, 0);
    if (position() - start > MAX_UPDATE_FORM_SIZE) Vesk_fatal("Member update form too long.\n");
    return true;
}

void store_arguments(int nargs, int32_t arg, int32_t arg2) {
    code_bytes c;
    if (nargs >= 1) {
        c.byte(0xB8 | RDI);
        c.word32(uint32_t(arg));
    }
    if (nargs >= 2) {
        c.byte(0xB8 | RSI);
        c.word32(uint32_t(arg2));
    }
    put(c);
}

void keep_int(INT_TYPE n) { keep_pending({PENDING_CONSTANT, 0, 0, 0, type_word(T_INT, 0), uint64_t(int64_t(n))}); }

// The instructions whose inline forms know the kept stack tops; every
// other instruction stores them first.
bool keeps_stack_tops(int32_t code) {
    switch (code) {
    case F_LOCAL: case F_2_LOCALS: case F_DUP: case F_CONST0: case F_CONST1: case F_CONST_1: case F_NUMBER:
    case F_NEG_NUMBER: case F_CONSTANT: case F_LOCAL_TYPED_ARROW: case F_ADD: case F_ADD_INTS: case F_ADD_FLOATS:
    case F_SUBTRACT: case F_MULTIPLY: case F_DIVIDE: case F_LT: case F_LE: case F_GT: case F_GE: case F_EQ:
    case F_NE: case F_ADD_INT: case F_ADD_NEG_INT: case F_SUBTRACT_INT: case F_MULTIPLY_INT: case F_AND_INT:
    case F_OR_INT: case F_XOR_INT: case F_DIVIDE_INT: case F_MOD_INT: case F_ASSIGN_LOCAL: case F_ASSIGN_LOCAL_AND_POP: case F_TYPED_MEMBER_UPDATE:
    case F_TYPED_MEMBER_UPDATE_AND_POP:
        return true;
    default: return false;
    }
}

// Emits the inline form of the instruction when it has one; false otherwise.
bool emit_inline_form(const instruction_info *row, int32_t arg, int32_t arg2) {
    switch (row->code) {
    case F_ADD: inline_pair(routine_of(row), {0x03, 0, ADDSS, 0, false}); return true;
    case F_ADD_INTS: inline_pair(routine_of(row), {0x03, 0, 0, 0, false}); return true;
    case F_ADD_FLOATS: inline_pair(routine_of(row), {0, 0, ADDSS, 0, false}); return true;
    case F_SUBTRACT: inline_pair(routine_of(row), {0x2B, 0, SUBSS, 0, false}); return true;
    case F_MULTIPLY: inline_pair(routine_of(row), {0x0FAF, 0, MULSS, 0, false}); return true;
    case F_DIVIDE: inline_pair(routine_of(row), {0, 0, DIVSS, 0, false}); return true;
    // A NaN operand leaves CF set, so that the unsigned conditions of the
    // float cases (a < b as b above a) come out false.
    case F_LT: inline_pair(routine_of(row), {0, SETL, 0, SETA, true}); return true;
    case F_LE: inline_pair(routine_of(row), {0, SETLE, 0, SETAE, true}); return true;
    case F_GT: inline_pair(routine_of(row), {0, SETG, 0, SETA, false}); return true;
    case F_GE: inline_pair(routine_of(row), {0, SETGE, 0, SETAE, false}); return true;
    case F_EQ: inline_pair(routine_of(row), {0, SETE, 0, SETE, false}); return true;
    case F_NE: inline_pair(routine_of(row), {0, SETNE, 0, SETNE, false}); return true;
    case F_ADD_INT: inline_int_constant(routine_of(row), arg, ADD_CONSTANT, arg); return true;
    case F_ADD_NEG_INT: case F_SUBTRACT_INT:
        inline_int_constant(routine_of(row), arg, SUBTRACT_CONSTANT, arg);
        return true;
    case F_MULTIPLY_INT: inline_int_constant(routine_of(row), arg, MULTIPLY_CONSTANT, arg); return true;
    case F_AND_INT: inline_int_constant(routine_of(row), arg, AND_CONSTANT, arg); return true;
    case F_OR_INT: inline_int_constant(routine_of(row), arg, OR_CONSTANT, arg); return true;
    case F_XOR_INT: inline_int_constant(routine_of(row), arg, XOR_CONSTANT, arg); return true;
    case F_DIVIDE_INT:
        if (arg == 0) return false;
        inline_divide_constant(routine_of(row), arg);
        return true;
    case F_MOD_INT:
        if (arg == 0 || arg == -1) return false;
        if (arg > 0 && (arg & (arg - 1)) == 0) inline_mod_power_of_two(routine_of(row), arg);
        else inline_mod_constant(routine_of(row), arg);
        return true;
    case F_ASSIGN_LOCAL: inline_assign_local(routine_of(row), arg, false); return true;
    case F_ASSIGN_LOCAL_AND_POP: inline_assign_local(routine_of(row), arg, true); return true;
    case F_ASSIGN_LOCAL_NUMBER_AND_POP: inline_assign_local_number(routine_of(row), 2, arg, arg2); return true;
    case F_CLEAR_LOCAL: inline_assign_local_number(routine_of(row), 1, arg, 0); return true;
    // The locals cleared one by one, as the routine does, each with the
    // routine of one clear as its slow path.
    case F_CLEAR_N_LOCAL:
        if (arg2 < 1 || arg2 > MAX_CLEARED_INLINE) return false;
        for (int32_t i = 0; i < arg2; i++) inline_assign_local_number(routine_of(row_of(F_CLEAR_LOCAL)), 1, arg + i, 0);
        return true;
    case F_INC_LOCAL: inline_step_local(routine_of(row), arg, false, PUSH_NEW_VALUE); return true;
    case F_DEC_LOCAL: inline_step_local(routine_of(row), arg, true, PUSH_NEW_VALUE); return true;
    case F_POST_INC_LOCAL: inline_step_local(routine_of(row), arg, false, PUSH_OLD_VALUE); return true;
    case F_POST_DEC_LOCAL: inline_step_local(routine_of(row), arg, true, PUSH_OLD_VALUE); return true;
    case F_INC_LOCAL_AND_POP: inline_step_local(routine_of(row), arg, false, KEEP_NOTHING); return true;
    case F_DEC_LOCAL_AND_POP: inline_step_local(routine_of(row), arg, true, KEEP_NOTHING); return true;
    case F_CONST0: keep_int(0); return true;
    case F_CONST1: keep_int(1); return true;
    case F_CONST_1: keep_int(-1); return true;
    case F_MARK_AND_CONST0: inline_mark(); inline_push_int(0); return true;
    case F_MARK_AND_CONST1: inline_mark(); inline_push_int(1); return true;
    case F_MARK: inline_mark(); return true;
    case F_MARK2: inline_mark(); inline_mark(); return true;
    case F_NUMBER: keep_int(arg); return true;
    case F_NEG_NUMBER: keep_int(INT_TYPE(0u - uint32_t(arg))); return true;
    case F_CONSTANT: {
        const svalue *value = &compiled()->constants[arg].sval;
        if (refcounted_type(value->type) || value->subtype) return false;
        uint64_t payload;
        memcpy(&payload, &value->u, sizeof payload);
        keep_pending({PENDING_CONSTANT, 0, 0, 0, type_word(value->type, 0), payload});
        return true;
    }
    case F_STRING: inline_push_string(arg, 0); return true;
    case F_ARROW_STRING: inline_push_string(arg, 1); return true;
    case F_MARK_AND_STRING: inline_mark(); inline_push_string(arg, 0); return true;
    case F_LOCAL: keep_pending({PENDING_LOCAL, 0, 0, arg, 0, 0}); return true;
    case F_DUP:
        // A kept local or constant is kept twice; a value in registers or
        // on the stack is copied on the stack.
        if (cache.pending && cache.top[cache.pending - 1].kind != PENDING_REGISTERS) {
            keep_pending(cache.top[cache.pending - 1]);
        } else {
            store_pending_below(0);
            inline_dup();
        }
        return true;
    case F_MARK_AND_LOCAL: inline_mark(); inline_push_local(arg); return true;
    case F_2_LOCALS:
        keep_pending({PENDING_LOCAL, 0, 0, arg, 0, 0});
        keep_pending({PENDING_LOCAL, 0, 0, arg2, 0, 0});
        return true;
    case F_LOCAL_LVALUE: inline_push_local_lvalue(arg); return true;
    case F_TYPED_ARROW: inline_typed_arrow(routine_of(row), arg); return true;
    case F_LOCAL_TYPED_ARROW: inline_local_typed_arrow(routine_of(row), arg, arg2); return true;
    case F_TYPED_MEMBER_UPDATE: case F_TYPED_MEMBER_UPDATE_AND_POP: {
        update_form form;
        return update_form_of(arg2, &form) &&
               inline_member_update(routine_of(row), arg, arg2, form, row->code == F_TYPED_MEMBER_UPDATE_AND_POP);
    }
    default: return false;
    }
}

const instruction_info *row_of(int32_t code) {
    const instruction_info *row = instruction_info_of(code);
    if (!row) Vesk_fatal("Unknown instruction %d.\n", int(code));
    return row;
}

// Arguments the emitters take: the declared ones, less a label that is the
// instruction's own argument.
int arguments_of(const instruction_info *row) {
    uint32_t f = row->flags;
    return ((f & INSTR_HAS_ARG) ? 1 : 0) + ((f & INSTR_HAS_ARG2) ? 1 : 0) -
           ((f & INSTR_HAS_LABEL) && !(f & INSTR_POINTER_LABEL) ? 1 : 0);
}

// Arguments that name places the code reads are checked against the program.
void check_argument(const instruction_info *row, instruction_arg_kind kind, int32_t value) {
    const program *p = compiled();
    bool bad = (kind == ARG_LOCAL && (value < 0 || value > 0xffff)) ||
               (kind == ARG_STRING && (value < 0 || value >= p->num_strings)) ||
               (kind == ARG_CONSTANT && (value < 0 || value >= p->num_constants)) ||
               (kind == ARG_COUNT && value < 0) ||
               (kind == ARG_CASES &&
                (value < 0 || value >= p->num_constants || p->constants[value].sval.type != T_ARRAY));
    if (bad) Vesk_error("Bad argument %d to instruction \"%s\".\n", int(value), row->name);
}

const instruction_info *checked_row(int32_t code, int nargs, int32_t arg, int32_t arg2) {
    const instruction_info *row = row_of(code);
    if (arguments_of(row) != nargs)
        Vesk_fatal("Instruction \"%s\" takes %d arguments, not %d.\n", row->name, arguments_of(row), nargs);
    if (nargs >= 1) check_argument(row, row->args[0], arg);
    if (nargs >= 2) check_argument(row, row->args[1], arg2);
    return row;
}

const void *routine_of(const instruction_info *row) {
    const void *routine = opcode_table[row->code - FIRST_OPCODE_TABLE_CODE].routine;
    if (!routine) Vesk_fatal("Instruction \"%s\" (%d) has no routine.\n", row->name, int(row->code));
    return routine;
}

void maybe_update_pc() {
    const program *p = compiled();
    if (last_pc_position == -1 || p->id != last_pc_program_id || p->num_linenumbers != last_pc_linenumbers)
        emit_update_pc();
}

// Instructions that are not branches but have a label of their own or of
// the following "pointer" entry: their code ends with a label word.
bool has_label_word(const instruction_info *row) {
    return (row->flags & (INSTR_HAS_LABEL | INSTR_POINTER_LABEL)) && !(row->flags & INSTR_BRANCH);
}

// Which argument of a switch is its case array; -1 for other instructions.
int case_argument(const instruction_info *row) {
    for (int i = 0; i < 2; i++)
        if (row->args[i] == ARG_CASES) return i;
    return -1;
}

void emit_routine_call(const instruction_info *row, int nargs, int32_t arg, int32_t arg2) {
    if (!keeps_stack_tops(row->code)) store_pending_below(0);
    maybe_update_pc();
    recent_form form = {row->code, arg, arg2, position(), compiled()->num_relocations, position(), cache};
    if (emit_inline_form(row, arg, arg2)) {
        note_recent(form);
        return;
    }
    recent_count = 0;
    store_pending_below(0);
    const void *routine = routine_of(row);
    store_arguments(nargs, arg, arg2);
    emit_native_call(routine);
    if (row->flags & INSTR_RETURNS_ADDRESS) {
        code_bytes c;
        c.byte(0xFF); // jmp rax
        c.byte(0xE0);
        put(c);
    }
}

void emit_instruction(int32_t code, int nargs, int32_t arg, int32_t arg2) {
    const instruction_info *row = checked_row(code, nargs, arg, arg2);
    if (row->flags & INSTR_BRANCH) Vesk_fatal("Instruction \"%s\" is a branch.\n", row->name);
    if (has_label_word(row)) Vesk_fatal("Instruction \"%s\" takes a label word.\n", row->name);
    if (case_argument(row) >= 0) Vesk_fatal("Instruction \"%s\" takes a jump table.\n", row->name);
    emit_routine_call(row, nargs, arg, arg2);
}

int32_t emit_with_jump_table(int32_t code, int nargs, int32_t arg, int32_t arg2) {
    const instruction_info *row = row_of(code);
    int which = case_argument(row);
    if (which < 0) return -1;
    checked_row(code, nargs, arg, arg2);
    int32_t cases = compiled()->constants[which == 0 ? arg : arg2].sval.u.array->size;
    emit_routine_call(row, nargs, arg, arg2);
    while (position() % 4) add_program_byte(0xCC);
    int32_t table = position();
    int32_t words = 2 * cases + 1;
    for (int32_t i = 0; i < words; i++) {
        code_bytes c;
        c.word32(uint32_t(4 * (words - i)));
        put(c);
    }
    return table;
}

int32_t emit_with_label_word(int32_t code, int nargs, int32_t arg, int32_t arg2) {
    const instruction_info *row = row_of(code);
    if (!has_label_word(row)) return -1;
    checked_row(code, nargs, arg, arg2);
    emit_routine_call(row, nargs, arg, arg2);
    code_bytes c;
    c.word32(0);
    put(c);
    return position() - 4;
}

// jmp rel32 or jcc rel32 with a zero displacement; the displacement's offset.
int32_t put_jump(code_bytes &c) {
    c.word32(0);
    put(c);
    return position() - 4;
}

// The step of a counted loop: an int local (through its lvalue, below
// the top) stepped by one while it stays below (above) an int limit under
// the lvalue. As the routine does, only the int's 32 bits are written.
// Leaves ZF clear while the loop goes on.
void inline_step_loop(bool up, int32_t slow[], int &nslow) {
    constexpr int32_t LIMIT = -3 * int32_t(SVALUE_SIZE), LVALUE = -2 * int32_t(SVALUE_SIZE);
    int stack = stack_register();
    slow[nslow++] = jump_unless_kind(stack, LIMIT, T_INT);
    slow[nslow++] = jump_unless_kind(stack, LVALUE, T_SVALUE_PTR);
    int p = allocate_register(bit(stack));
    load64(p, stack, LVALUE + PAYLOAD_OFFSET);
    slow[nslow++] = jump_unless_kind(p, 0, T_INT);
    int r = allocate_register(bit(stack) | bit(p));
    code_bytes c;
    op_memory(c, false, 0x8B, r, p, PAYLOAD_OFFSET);
    rex(c, false, 0, r); // add or sub r32, 1
    c.byte(0x83);
    c.byte(0xC0 | ((up ? 0 : 5) << 3) | (r & 7));
    c.byte(1);
    put(c);
    slow[nslow++] = put_short_jump(JO8);
    code_bytes t;
    op_memory(t, false, 0x89, r, p, PAYLOAD_OFFSET); // mov dword [p payload], r32
    op_memory(t, false, 0x3B, r, stack, LIMIT + PAYLOAD_OFFSET);
    put_truth(t, up ? SETL : SETG, r);
    rex(t, false, r, r); // test r32, r32
    t.byte(0x85);
    t.byte(0xC0 | ((r & 7) << 3) | (r & 7));
    put(t);
}

// The test of a loop that runs a count of times: an int count on the top
// is counted down while at least 1 (the branch is taken), or popped (it is
// not). Leaves ZF clear when the branch is taken. The branch's target is a
// label, where the register cache is forgotten, so the cache as it is on
// leaving is the one of the pop.
void inline_count_down(int32_t slow[], int &nslow) {
    int stack = stack_register();
    slow[nslow++] = jump_unless_kind(stack, TOP, T_INT);
    int r = allocate_register(bit(stack));
    code_bytes c;
    op_memory(c, false, 0x8B, r, stack, TOP + PAYLOAD_OFFSET);
    rex(c, false, 0, r); // cmp r32, 1
    c.byte(0x83);
    c.byte(0xF8 | (r & 7));
    c.byte(1);
    put(c);
    int32_t ends = put_short_jump(0x7C); // jl
    code_bytes step;
    rex(step, false, 0, r); // dec r32
    step.byte(0xFF);
    step.byte(0xC8 | (r & 7));
    op_memory(step, false, 0x89, r, stack, TOP + PAYLOAD_OFFSET);
    put(step);
    store32_immediate(stack, TOP, type_word(T_INT, SUBTYPE_NUMBER));
    code_bytes taken; // test rsp, rsp: ZF clear
    taken.byte(0x48);
    taken.byte(0x85);
    taken.byte(0xE4);
    put(taken);
    int32_t done = put_short_jump(JMP8);
    patch_short_jump(ends);
    code_bytes pop; // lea stack, [stack - value]; the store; xor r32, r32: ZF set
    op_memory(pop, true, 0x8D, stack, stack, TOP);
    put(pop);
    store64(STATE_REGISTER, offsetof(Vesk_interpreter, stack_pointer), stack);
    code_bytes zero;
    rex(zero, false, r, r);
    zero.byte(0x31);
    zero.byte(0xC0 | ((r & 7) << 3) | (r & 7));
    put(zero);
    patch_short_jump(done);
}

// Code that leaves ZF clear when the branch is taken: the routine's answer
// tested, or for a test of truth, the step of a counted loop over ints and
// the count of a loop run a count of times the inline test with the
// routine as the slow path.
void emit_branch_condition(const instruction_info *row, int nargs, int32_t arg, int32_t arg2) {
    bool when_zero = row->code == F_QUICK_BRANCH_WHEN_ZERO || row->code == F_BRANCH_WHEN_ZERO;
    bool inline_test =
        when_zero || row->code == F_QUICK_BRANCH_WHEN_NON_ZERO || row->code == F_BRANCH_WHEN_NON_ZERO;
    bool step_test = row->code == F_INC_LOOP || row->code == F_DEC_LOOP || row->code == F_LOOP;
    store_pending_below(0);
    int32_t slow[4], done = 0;
    int nslow = 0;
    register_cache fast = cache;
    if (step_test) {
        if (row->code == F_LOOP) inline_count_down(slow, nslow);
        else inline_step_loop(row->code == F_INC_LOOP, slow, nslow);
        fast = cache;
        done = put_short_jump(JMP8);
        for (int i = 0; i < nslow; i++) patch_short_jump(slow[i]);
    } else if (inline_test) {
        int stack = stack_register();
        slow[0] = jump_unless_kind(stack, TOP, T_INT);
        code_bytes c;
        op_memory(c, false, 0x83, 7, stack, TOP + PAYLOAD_OFFSET); // cmp dword [top payload], 0
        c.byte(0);
        int r = allocate_register(bit(stack));
        if (when_zero) {
            rex(c, false, 0, r); // sete r8
            c.byte(0x0F);
            c.byte(0x94);
            c.byte(0xC0 | (r & 7));
        }
        put(c);
        code_bytes pop; // lea stack, [stack - value]: leaves the flags
        op_memory(pop, true, 0x8D, stack, stack, TOP);
        put(pop);
        store64(STATE_REGISTER, offsetof(Vesk_interpreter, stack_pointer), stack);
        if (when_zero) {
            code_bytes t; // test r8, r8
            rex(t, false, r, r);
            t.byte(0x84);
            t.byte(0xC0 | ((r & 7) << 3) | (r & 7));
            put(t);
        }
        fast = cache;
        done = put_short_jump(JMP8);
        patch_short_jump(slow[0]);
    }
    store_arguments(nargs, arg, arg2);
    emit_native_call(routine_of(row));
    code_bytes c;
    c.byte(0x85); // test eax, eax
    c.byte(0xC0);
    put(c);
    if (inline_test || step_test) {
        reload_registers(fast);
        patch_short_jump(done);
    }
}

// A value pushed by a push form: its code (F_LOCAL for each local of
// F_2_LOCALS) and argument.
struct pushed_value {
    int32_t code, arg;
};

// The int pushed by an int push form.
INT_TYPE pushed_int(const pushed_value &f) {
    switch (f.code) {
    case F_CONST0: return 0;
    case F_CONST1: return 1;
    case F_CONST_1: return -1;
    case F_NEG_NUMBER: return INT_TYPE(0u - uint32_t(f.arg));
    default: return f.arg;
    }
}

// An operand of a folded comparison: a local's value, an int constant, or
// a value on the stack.
struct fold_operand {
    bool constant;
    INT_TYPE value;
    int base; // register
    int32_t disp;
};

// The truth of a folded comparison in r8 made the flags of a branch
// condition (ZF clear when the branch is taken), and the values compared
// on the stack popped.
void put_fused_branch_truth(int r, bool when_zero, int on_stack, uint32_t keep) {
    code_bytes c;
    rex(c, false, when_zero ? 0 : r, r);
    if (when_zero) { // xor r8, 1
        c.byte(0x80);
        c.byte(0xF0 | (r & 7));
        c.byte(1);
    } else { // test r8, r8
        c.byte(0x84);
        c.byte(0xC0 | ((r & 7) << 3) | (r & 7));
    }
    put(c);
    if (on_stack) { // lea stack, [stack - values]: leaves the flags
        int stack = stack_register(keep | bit(r));
        code_bytes pop;
        op_memory(pop, true, 0x8D, stack, stack, -on_stack * int32_t(SVALUE_SIZE));
        put(pop);
        store64(STATE_REGISTER, offsetof(Vesk_interpreter, stack_pointer), stack);
    }
}

// The truth of a comparison of two floats in r8, with the answers of the
// value forms for a NaN: false for the orderings (unordered sets CF, so
// a < b is tested as b above a) and for ==, true for !=.
void put_float_truth(int32_t code, const fold_operand &left, const fold_operand &right, int r) {
    bool swapped = code == F_LT || code == F_LE;
    const fold_operand &first = swapped ? right : left, &second = swapped ? left : right;
    unsigned setcc = code == F_LT || code == F_GT ? SETA
                     : code == F_LE || code == F_GE ? SETAE
                     : code == F_EQ                 ? SETE
                                                    : SETNE;
    code_bytes c;
    sse_memory(c, 0xF3, MOVSS, 0, first.base, first.disp + PAYLOAD_OFFSET);
    sse_memory(c, 0, UCOMISS, 0, second.base, second.disp + PAYLOAD_OFFSET);
    rex(c, false, 0, r);
    c.byte(0x0F);
    c.byte(setcc);
    c.byte(0xC0 | (r & 7));
    if (code == F_EQ || code == F_NE) { // jnp over; mov r8, (unordered: != holds, == does not)
        c.byte(0x7B);
        c.byte(r >= 8 ? 3 : 2);
        rex(c, false, 0, r);
        c.byte(0xB0 | (r & 7));
        c.byte(code == F_NE ? 1 : 0);
    }
    put(c);
}

// A branch on the truth of a comparison of ints or of two floats, with the
// pushes of locals and ints just before it folded in: the inline forms of
// the pushes, the comparison and the branch condition are cut back and
// emitted again behind one test of the operands' kinds, which reads them
// where they are and compares them. The fast path leaves ZF clear when the branch is taken, as
// the condition does; false when nothing folds.
bool emit_fused_comparison(const instruction_info *row, int nargs, int32_t arg, int32_t arg2) {
    bool when_zero = row->code == F_QUICK_BRANCH_WHEN_ZERO || row->code == F_BRANCH_WHEN_ZERO;
    if (!when_zero && row->code != F_QUICK_BRANCH_WHEN_NON_ZERO && row->code != F_BRANCH_WHEN_NON_ZERO)
        return false;
    if (!recent_count || !is_comparison(recent[recent_count - 1].code) || recent[recent_count - 1].end != position())
        return false;
    const recent_form &comparison = recent[recent_count - 1];
    // The pushes folded: the right operand's, then the left one's unless
    // both are constants; or both operands' at once, pushed as two locals.
    int folded = 0, forms = 0; // operands folded, and the forms that push them
    for (int i = recent_count - 2; i >= 0 && folded < 2; i--) {
        const recent_form &f = recent[i];
        if (is_comparison(f.code) || f.code == F_DUP ||
            (folded == 1 && is_int_push(f.code) && is_int_push(recent[i + 1].code)))
            break;
        if (f.code == F_2_LOCALS && folded) break;
        folded += f.code == F_2_LOCALS ? 2 : 1;
        forms++;
    }
    const recent_form *push_forms = &recent[recent_count - 1 - forms];
    const recent_form &first = forms ? push_forms[0] : comparison;
    pushed_value pushes[2];
    for (int i = 0, n = 0; i < forms; i++) {
        const recent_form &f = push_forms[i];
        if (f.code == F_2_LOCALS) {
            pushes[n++] = {F_LOCAL, f.arg};
            pushes[n++] = {F_LOCAL, f.arg2};
        } else {
            pushes[n++] = {f.code, f.arg};
        }
    }
    compiled()->num_program = uint32_t(first.start);
    compiled()->num_relocations = first.relocations;
    cache = first.cache_at_start;
    while (deferred_count && deferred[deferred_count - 1].back > int32_t(first.start)) deferred_count--;
    store_pending_below(0);

    fold_operand operand[2]; // left, right
    int on_stack = 2 - folded;
    uint32_t keep = 0;
    for (int i = 0; i < 2; i++) {
        int pushed = i - on_stack; // index into pushes, negative for a stack value
        if (pushed >= 0 && is_int_push(pushes[pushed].code)) {
            operand[i] = {true, pushed_int(pushes[pushed]), 0, 0};
        } else if (pushed >= 0) {
            int a = local_address(pushes[pushed].arg, keep);
            keep |= bit(a);
            operand[i] = {false, 0, a, 0};
        } else {
            int stack = stack_register(keep);
            keep |= bit(stack);
            operand[i] = {false, 0, stack, int32_t((i - on_stack) * int32_t(SVALUE_SIZE))};
        }
    }
    // Two values that are not constants may also both be floats: the float
    // arm follows the int one, reached when the left value is not an int.
    bool floats = !operand[0].constant && !operand[1].constant;
    int32_t slow[3], not_int = -1;
    int nslow = 0;
    for (int i = 0; i < 2; i++) {
        const fold_operand &o = operand[i];
        if (o.constant) continue;
        int32_t jump = jump_unless_kind(o.base, o.disp, T_INT);
        if (i == 0 && floats) not_int = jump;
        else slow[nslow++] = jump;
    }
    register_cache before_arms = cache;
    int r = allocate_register(keep);
    code_bytes c;
    const fold_operand &left = operand[0], &right = operand[1];
    if (left.constant) {
        rex(c, false, 0, r); // mov r32, imm32
        c.byte(0xB8 | (r & 7));
        c.word32(uint32_t(left.value));
    } else {
        op_memory(c, false, 0x8B, r, left.base, left.disp + PAYLOAD_OFFSET);
    }
    if (right.constant) {
        rex(c, false, 0, r); // cmp r32, imm32
        c.byte(0x81);
        c.byte(0xF8 | (r & 7));
        c.word32(uint32_t(right.value));
    } else {
        op_memory(c, false, 0x3B, r, right.base, right.disp + PAYLOAD_OFFSET);
    }
    unsigned setcc = comparison.code == F_LT   ? SETL
                     : comparison.code == F_LE ? SETLE
                     : comparison.code == F_GT ? SETG
                     : comparison.code == F_GE ? SETGE
                     : comparison.code == F_EQ ? SETE
                                             : SETNE;
    rex(c, false, 0, r);
    c.byte(0x0F);
    c.byte(setcc);
    c.byte(0xC0 | (r & 7));
    put(c);
    put_fused_branch_truth(r, when_zero, on_stack, keep);
    register_cache fast = cache;
    code_bytes jump;
    jump.byte(0xE9);
    int32_t done = put_jump(jump), float_done = -1;
    if (floats) {
        // The same registers as the int arm, from the same cache.
        patch_short_jump(not_int);
        cache = before_arms;
        r = allocate_register(keep);
        slow[nslow++] = jump_unless_kind(left.base, left.disp, T_FLOAT);
        slow[nslow++] = jump_unless_kind(right.base, right.disp, T_FLOAT);
        put_float_truth(comparison.code, left, right, r);
        put_fused_branch_truth(r, when_zero, on_stack, keep);
        code_bytes float_jump;
        float_jump.byte(0xE9);
        float_done = put_jump(float_jump);
    }
    for (int i = 0; i < nslow; i++) patch_short_jump(slow[i]);
    forget_registers();
    for (int i = 0; i < folded; i++) {
        if (is_int_push(pushes[i].code)) inline_push_int(pushed_int(pushes[i]));
        else inline_push_local(pushes[i].arg);
    }
    emit_inline_form(row_of(comparison.code), 0, 0);
    emit_branch_condition(row, nargs, arg, arg2);
    reload_registers(fast);
    write_jump_target(done, position());
    if (float_done >= 0) write_jump_target(float_done, position());
    return true;
}

// A RIP-relative instruction on the branch counter: opcode, the ModRM's reg
// field and the counter's relocated displacement, the instruction's last field.
void put_on_branch_counter(unsigned opcode, int reg) {
    code_bytes c;
    rex(c, false, reg, 0);
    c.byte(opcode);
    c.byte(((reg & 7) << 3) | 5);
    put_relocated(c, &fast_check_threads_counter);
}

// The backward jump (the offset of its displacement), after the branch
// check: the counter is counted inline, and when it reaches the interval
// the check's routine is called out of line; counting past the interval,
// it resets the counter and runs the evaluator callbacks.
int32_t emit_checked_backward_jump() {
    code_bytes jump;
    jump.byte(0xE9);
    if (!reaches(&fast_check_threads_counter, position()) || !reaches(&fast_check_threads_counter, position() + 64)) {
        emit_native_call(reinterpret_cast<const void *>(check_threads_on_branch));
        return put_jump(jump);
    }
    put_on_branch_counter(0xFF, 0); // inc dword [counter]
    put_on_branch_counter(0x8B, RSI); // mov esi, [counter]
    code_bytes c;
    c.byte(0x81); // cmp esi, interval
    c.byte(0xFE);
    c.word32(uint32_t(BRANCH_CHECK_INTERVAL));
    put(c);
    int32_t due = put_short_jump(0x7D); // jge
    int32_t at_jump = position();
    int32_t displacement = put_jump(jump);
    patch_short_jump(due);
    emit_native_call(reinterpret_cast<const void *>(check_threads_on_branch));
    code_bytes back; // jmp to the jump
    back.byte(JMP8);
    back.byte(unsigned(at_jump - (position() + 2)) & 0xff);
    put(back);
    return displacement;
}

int32_t emit_jump(int32_t code, int nargs, int32_t arg, int32_t arg2, int backward) {
    const instruction_info *row = row_of(code);
    if (!(row->flags & INSTR_BRANCH)) return -1;
    checked_row(code, nargs, arg, arg2);
    maybe_update_pc();
    code_bytes c;
    if (code == F_BRANCH) {
        store_pending_below(0);
        int32_t displacement;
        if (backward) {
            displacement = emit_checked_backward_jump();
        } else {
            c.byte(0xE9);
            displacement = put_jump(c);
        }
        put_deferred_slow_paths(false);
        return displacement;
    }
    if (!emit_fused_comparison(row, nargs, arg, arg2)) emit_branch_condition(row, nargs, arg, arg2);
    recent_count = 0;
    if (backward) {
        c.byte(0x74); // je over the check and the jump, patched below
        c.byte(0);
        put(c);
        int32_t skip = position() - 1;
        int32_t displacement = emit_checked_backward_jump();
        patch_short_jump(skip);
        return displacement;
    }
    if (cpu_vendor == CPU_VENDOR_AMD && (code == F_LOOP || code == F_FOREACH)) c.byte(0x3E);
    c.byte(0x0F); // jnz rel32
    c.byte(0x85);
    return put_jump(c);
}

uintptr_t image_start() { return reinterpret_cast<uintptr_t>(__executable_start); }
uintptr_t image_size() { return reinterpret_cast<uintptr_t>(_end) - image_start(); }

size_t relocated_word_size(uint32_t entry) { return entry & RELOCATION_ABSOLUTE64 ? 8 : 4; }

// The absolute address a relocated word of code refers to.
uintptr_t relocated_target(const uint8_t *code, uint32_t entry) {
    uint32_t at = entry & ~RELOCATION_ABSOLUTE64;
    if (entry & RELOCATION_ABSOLUTE64) {
        uint64_t address;
        memcpy(&address, code + at, 8);
        return uintptr_t(address);
    }
    int32_t word;
    memcpy(&word, code + at, 4);
    return reinterpret_cast<uintptr_t>(code) + at + 4 + uintptr_t(intptr_t(word));
}
} // namespace

extern "C" {

void store_stack_tops(void) {
    store_pending_below(0);
    put_deferred_slow_paths(true);
}

void set_out_of_line_slow_paths(int on) {
    if (on) deferred_count = 0;
    else put_deferred_slow_paths(true);
    slow_paths_out_of_line = on;
}

void reset_register_cache(void) {
    forget_registers();
    last_pc_position = -1;
    recent_count = 0;
}

void emit_opcode(int32_t code) { emit_instruction(code, 0, 0, 0); }
void emit_opcode_with_arg(int32_t code, int32_t arg) { emit_instruction(code, 1, arg, 0); }
void emit_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2) { emit_instruction(code, 2, arg, arg2); }

int32_t emit_jump_opcode(int32_t code, int backward) { return emit_jump(code, 0, 0, 0, backward); }
int32_t emit_jump_opcode_with_arg(int32_t code, int32_t arg, int backward) {
    return emit_jump(code, 1, arg, 0, backward);
}
int32_t emit_jump_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2, int backward) {
    return emit_jump(code, 2, arg, arg2, backward);
}

int32_t emit_label_opcode(int32_t code) { return emit_with_label_word(code, 0, 0, 0); }
int32_t emit_label_opcode_with_arg(int32_t code, int32_t arg) { return emit_with_label_word(code, 1, arg, 0); }
int32_t emit_label_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2) {
    return emit_with_label_word(code, 2, arg, arg2);
}
void write_label_word(int32_t offset, int32_t target) { put_word_at(offset, uint32_t(target - offset)); }

int32_t emit_switch_opcode_with_arg(int32_t code, int32_t arg) { return emit_with_jump_table(code, 1, arg, 0); }
int32_t emit_switch_opcode_with_2_args(int32_t code, int32_t arg, int32_t arg2) {
    return emit_with_jump_table(code, 2, arg, arg2);
}

void write_jump_target(int32_t offset, int32_t target) { put_word_at(offset, uint32_t(target - offset - 4)); }
int32_t read_jump_target(int32_t offset) { return int32_t(word_at(offset)) + offset + 4; }

void emit_update_pc(void) {
    int32_t here = position();
    if (here == last_pc_position) return;
    int frame = frame_register();
    code_bytes c;
    if (last_pc_position == -1) {
        int r = allocate_register(bit(frame));
        rex(c, true, r, 0);
        c.byte(0x8D); // lea r, [rip + disp32]
        c.byte(((r & 7) << 3) | 5);
        c.word32(uint32_t(here - (position() + c.n + 4)));
        op_memory(c, true, 0x89, r, frame, offsetof(vesk_frame, pc));
    } else {
        int32_t d = here - last_pc_position;
        if (d == 1 || d == -1) {
            op_memory(c, true, 0xFF, d == 1 ? 0 : 1, frame, offsetof(vesk_frame, pc));
        } else if (fits_int8(d)) {
            op_memory(c, true, 0x83, 0, frame, offsetof(vesk_frame, pc));
            c.byte(unsigned(d) & 0xff);
        } else {
            op_memory(c, true, 0x81, 0, frame, offsetof(vesk_frame, pc));
            c.word32(uint32_t(d));
        }
    }
    put(c);
    last_pc_position = here;
    last_pc_program_id = compiled()->id;
    last_pc_linenumbers = compiled()->num_linenumbers;
}

void emit_native_call(const void *function) {
    store_pending_below(0);
    code_bytes c;
    if (reaches(function, position() + 5)) {
        c.byte(0xE8);
        put_relocated(c, function);
    } else {
        add_relocation(uint32_t(position() + 2) | RELOCATION_ABSOLUTE64);
        move_immediate64(RAX, reinterpret_cast<uintptr_t>(function));
        c.byte(0xFF); // call rax
        c.byte(0xD0);
        put(c);
    }
    forget_registers();
}

void encode_relocated_code(program *p, dynamic_buffer *buf) {
    for (uint32_t i = 0; i < p->num_relocations; i++)
        if (relocated_target(p->program, p->relocations[i]) - image_start() >= image_size())
            Vesk_error("Cannot store code that calls outside the executable.\n");
    char *out = low_make_buf_space(p->num_program, buf);
    memcpy(out, p->program, p->num_program);
    for (uint32_t i = 0; i < p->num_relocations; i++) {
        uint32_t entry = p->relocations[i];
        uint64_t stored = relocated_target(p->program, entry) - image_start();
        memcpy(out + (entry & ~RELOCATION_ABSOLUTE64), &stored, relocated_word_size(entry));
    }
}

void decode_relocated_code(program *p) {
    uintptr_t code = reinterpret_cast<uintptr_t>(p->program);
    for (uint32_t i = 0; i < p->num_relocations; i++) {
        uint32_t entry = p->relocations[i], at = entry & ~RELOCATION_ABSOLUTE64;
        size_t size = relocated_word_size(entry);
        if (at > p->num_program || p->num_program - at < size) Vesk_error("Bad relocation in stored code.\n");
        uint64_t stored = 0;
        memcpy(&stored, p->program + at, size);
        bool bad = stored >= image_size();
        if (!(entry & RELOCATION_ABSOLUTE64))
            bad = bad || !fits_int32(int64_t(image_start() + stored - (code + at + 4)));
        if (bad) Vesk_error("Bad relocation in stored code.\n");
    }
    for (uint32_t i = p->num_relocations; i-- > 0;) {
        uint32_t entry = p->relocations[i], at = entry & ~RELOCATION_ABSOLUTE64;
        uint64_t stored = 0;
        memcpy(&stored, p->program + at, relocated_word_size(entry));
        uint64_t word = entry & RELOCATION_ABSOLUTE64 ? image_start() + stored
                                                      : uint32_t(image_start() + stored - (code + at + 4));
        memcpy(p->program + at, &word, relocated_word_size(entry));
    }
}

void flush_code_cache(void *start, size_t length) {
    if (!cache_line_size) return;
    uintptr_t line = uintptr_t(cache_line_size);
    uintptr_t end = reinterpret_cast<uintptr_t>(start) + length;
    for (uintptr_t a = reinterpret_cast<uintptr_t>(start) & ~(line - 1); a < end; a += line)
        asm volatile("clflush (%0)" ::"r"(a) : "memory");
}

void detect_cpu_features(void) {
    unsigned max_leaf, b, c, d;
    cpu_vendor = CPU_VENDOR_UNKNOWN;
    cache_line_size = 0;
    if (!__get_cpuid(0, &max_leaf, &b, &c, &d)) return;
    char vendor[13];
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    vendor[12] = 0;
    if (!strcmp(vendor, "AuthenticAMD")) cpu_vendor = CPU_VENDOR_AMD;
    if (!strcmp(vendor, "GenuineIntel")) cpu_vendor = CPU_VENDOR_INTEL;
    unsigned a;
    if (max_leaf >= 1 && __get_cpuid(1, &a, &b, &c, &d) && (d & (1u << 19)))
        cache_line_size = int(((b >> 8) & 0xff) * 8);
}
}
