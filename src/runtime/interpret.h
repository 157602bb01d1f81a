// The interpreter state of one thread: its value stack, mark stack, call
// frames, recovery chain and limits; the checks of stack room; and the value
// stack operations.
#pragma once

#include <csetjmp>
#include <cstddef>

#include "base/global.h"
#include "runtime/options.h"
#include "values/svalue.h"
#include "strings/stralloc.h"

struct vesk_frame;
struct recovery_context;
struct catch_context;
struct thread_state;

struct Vesk_interpreter {
    svalue *stack_pointer;       // the next free slot of the value stack
    svalue *evaluator_stack;     // base of the value stack: Vesk_stack_size values
    svalue **mark_stack_pointer; // the next free slot of the mark stack
    svalue **mark_stack;         // base of the mark stack: Vesk_stack_size positions
    vesk_frame *frame_pointer;   // the innermost call frame, null outside any call
    recovery_context *recoveries; // the innermost recovery point
    thread_state *owning_thread;
    char *c_stack_limit;         // native-stack room is measured down to here
    catch_context *catch_ctx;    // the innermost active catch
    jmp_buf *catching_eval_jmpbuf; // of the running catching evaluation, or null
    int svalue_stack_margin;     // value-stack entries kept in reserve
    int c_stack_margin;          // native-stack bytes kept in reserve
    int trace_level;             // 0 none; above 0 calls are traced, above 1 returns too
};

// Reserves kept by the checks of stack room.
constexpr int SVALUE_STACK_MARGIN = 120;
constexpr int C_STACK_MARGIN = 20500;
// The reserves while an uncaught error is being reported.
constexpr int HANDLE_ERROR_SVALUE_STACK_MARGIN = 20;
constexpr int HANDLE_ERROR_C_STACK_MARGIN = 500;
// Values and marks a call must find free beyond the margin.
constexpr int CALL_STACK_ROOM = 256;

extern "C" {
// The state of the thread that holds the interpreter lock.
extern Vesk_interpreter *Vesk_interpreter_pointer;


extern const char Vesk_check_stack_errmsg[];
extern const char Vesk_check_mark_stack_errmsg[];
extern const char Vesk_check_c_stack_errmsg[];

// Allocates the stacks of a state and resets it: 0, or 1 when the value
// stack and 2 when the mark stack cannot be had.
int low_init_interpreter(Vesk_interpreter *state);
// low_init_interpreter on the current state; failure is fatal. The first
// call also hands the fatal path its backtrace hook, finds the calling
// thread's native-stack limit, records the exit point of generated code and
// detects the processor's features.
void init_interpreter(void);
// Sets the state's native-stack limit from the calling thread's stack,
// leaving room for the guard area at its far end.
void init_c_stack_limit(Vesk_interpreter *state);
void low_cleanup_interpret(Vesk_interpreter *state);
// Pops every frame and value of the current state, then frees its stacks.
void cleanup_interpret(void);
void pop_whole_stack(void);

// Raises the formatted message unless n more values fit beyond the margin.
void custom_check_stack(ptrdiff_t n, const char *fmt, ...);
// Raises "C stack overflow.\n" unless n bytes of native stack are left
// beyond the margin.
void check_c_stack(ptrdiff_t n);
// The value-stack and mark-stack room of a call.
void check_call_stack_room(void);

void push_text(const char *text);
// Pushes a mark; "No more mark stack!\n" when the mark stack is full.
void push_mark(void);
// Frees the values from s to the top, lowest first, and then pops them.
// Each leaves its slot (int 0 takes it) before it is freed, so that code its
// release runs (a destruction) pushes above the values still to be freed.
void pop_values_from(svalue *s);
}

// Inline value-stack operations on the current state.
inline svalue *&Vesk_sp() { return Vesk_interpreter_pointer->stack_pointer; }

inline ptrdiff_t vesk_stack_depth() {
    return Vesk_interpreter_pointer->stack_pointer - Vesk_interpreter_pointer->evaluator_stack;
}

// Whether the value and mark stacks have the room check_call_stack_room
// asks of a call.
inline bool call_stack_room_left() {
    const Vesk_interpreter *state = Vesk_interpreter_pointer;
    ptrdiff_t room = Vesk_stack_size - CALL_STACK_ROOM;
    return state->stack_pointer - state->evaluator_stack + state->svalue_stack_margin < room &&
           state->mark_stack_pointer - state->mark_stack < room;
}

// Values above the innermost mark, which is taken back.
inline ptrdiff_t pop_mark_count() {
    return Vesk_interpreter_pointer->stack_pointer - *--Vesk_interpreter_pointer->mark_stack_pointer;
}

// Values are written and copied in whole words (values/svalue.h).
inline void push_int(INT_TYPE i) { write_int_svalue(Vesk_sp()++, i); }

inline void push_undefined() { write_int_svalue(Vesk_sp()++, 0, UNDEFINED); }

inline void push_float(FLOAT_TYPE f) { write_float_svalue(Vesk_sp()++, f); }

// Pushes the string, taking over its reference.
inline void push_string(vesk_string *str) { write_pointer_svalue(Vesk_sp()++, T_STRING, str); }

// Pushes the array, taking over its reference.
inline void push_array(struct array *a) { write_pointer_svalue(Vesk_sp()++, T_ARRAY, a); }

// Pushes a copy of the value (a new reference).
inline void push_svalue(const svalue *v) {
    add_ref_svalue(v);
    copy_svalue_words(Vesk_sp()++, v);
}

// Moves the value onto the stack without touching its count.
inline void move_svalue_to_stack(const svalue *v) { copy_svalue_words(Vesk_sp()++, v); }

inline void pop_stack() { free_svalue(--Vesk_sp()); }

inline void pop_n_elems(ptrdiff_t n) {
    if (n > 0) {
        svalue *s = Vesk_sp() - n;
        // One or two values of kinds without a count (an operator's operands,
        // mostly) need no call.
        if (n <= 2 && !refcounted_type(s[0].type) && !refcounted_type(s[n - 1].type)) {
            Vesk_sp() = s;
            return;
        }
        pop_values_from(s);
    }
}
