#include "runtime/interpret.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/apply.h"
#include "codegen/code_amd64.h"
#include "runtime/code_runner.h"
#include "runtime/error.h"
#include "base/heap.h"

namespace {
// The main thread's state, until its thread object exists.
Vesk_interpreter main_interpreter;

// Room kept between the native-stack limit and the far end of the stack,
// beyond the guard area.
constexpr size_t C_STACK_RESERVE = 32 * 1024;
} // namespace

Vesk_interpreter *Vesk_interpreter_pointer = &main_interpreter;

const char Vesk_check_stack_errmsg[] =
    "Svalue stack overflow. (%ld of %ld entries on stack, needed %ld more entries)\n";
const char Vesk_check_mark_stack_errmsg[] = "Mark stack overflow.\n";
const char Vesk_check_c_stack_errmsg[] = "C stack overflow.\n";

extern "C" {

int low_init_interpreter(Vesk_interpreter *state) {
    size_t entries = size_t(Vesk_stack_size);
    state->evaluator_stack = static_cast<svalue *>(dlmalloc(entries * sizeof(svalue)));
    if (!state->evaluator_stack) return 1;
    state->mark_stack = static_cast<svalue **>(dlmalloc(entries * sizeof(svalue *)));
    if (!state->mark_stack) {
        dlfree(state->evaluator_stack);
        state->evaluator_stack = nullptr;
        return 2;
    }
    state->stack_pointer = state->evaluator_stack;
    state->mark_stack_pointer = state->mark_stack;
    state->frame_pointer = nullptr;
    state->catch_ctx = nullptr;
    state->catching_eval_jmpbuf = nullptr;
    state->svalue_stack_margin = SVALUE_STACK_MARGIN;
    state->c_stack_margin = C_STACK_MARGIN;
    state->trace_level = default_t_flag;
    return 0;
}

void init_interpreter(void) {
    static bool first = true;
    if (low_init_interpreter(Vesk_interpreter_pointer))
        Vesk_fatal("Out of memory initializing the interpreter stack.\n");
    if (first) {
        first = false;
        fatal_backtrace_hook = describe_fatal_backtrace;
        init_c_stack_limit(Vesk_interpreter_pointer);
        eval_instruction(nullptr);
        detect_cpu_features();
    }
}

namespace {
// Stack limits above this are left to the thread library: the kernel keeps
// other mappings at least this far below the main stack only for modest
// limits.
constexpr rlim_t MAIN_STACK_LIMIT_CAP = 64 * 1024 * 1024;
// The main stack's size under an unlimited limit, Linux's default limit: the
// stack could then grow until it meets another mapping, so deep recursion
// would run through gigabytes before it failed.
constexpr rlim_t UNLIMITED_MAIN_STACK_SIZE = 8 * 1024 * 1024;

// The lowest usable address of the main thread's stack, or nullptr when it
// cannot be told cheaply (another thread, a huge limit). The stack may
// grow to its limit below the top of its mapping; the page holding the end of
// the program's file name, which the kernel stores at the very top, bounds
// that top from below, so the result is never below the true far end.
char *main_stack_low(size_t page) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit)) return nullptr;
    if (limit.rlim_cur == RLIM_INFINITY) limit.rlim_cur = UNLIMITED_MAIN_STACK_SIZE;
    if (limit.rlim_cur > MAIN_STACK_LIMIT_CAP) return nullptr;
    auto name = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    if (!name) return nullptr;
    uintptr_t top = (reinterpret_cast<uintptr_t>(name) + strlen(name) + page) & ~(page - 1);
    uintptr_t size = limit.rlim_cur & ~(page - 1);
    char here;
    auto at = reinterpret_cast<uintptr_t>(&here);
    if (at >= top || top - at >= size) return nullptr;
    return reinterpret_cast<char *>(top - size);
}
} // namespace

void init_c_stack_limit(Vesk_interpreter *state) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (char *low = main_stack_low(page)) {
        state->c_stack_limit = low + page + C_STACK_RESERVE;
        return;
    }
    pthread_attr_t attr;
    void *low;
    size_t size, guard;
    if (pthread_getattr_np(pthread_self(), &attr) || pthread_attr_getstack(&attr, &low, &size) ||
        pthread_attr_getguardsize(&attr, &guard))
        Vesk_fatal("Cannot find the bounds of the native stack.\n");
    pthread_attr_destroy(&attr);
    // The stack grows down from low + size; keep clear of its guard.
    state->c_stack_limit = static_cast<char *>(low) + (guard > page ? guard : page) + C_STACK_RESERVE;
}

void low_cleanup_interpret(Vesk_interpreter *state) {
    dlfree(state->evaluator_stack);
    dlfree(state->mark_stack);
    state->evaluator_stack = state->stack_pointer = nullptr;
    state->mark_stack = state->mark_stack_pointer = nullptr;
    state->frame_pointer = nullptr;
}

void cleanup_interpret(void) {
    while (Vesk_interpreter_pointer->frame_pointer) pop_vesk_frame();
    pop_n_elems(vesk_stack_depth());
    low_cleanup_interpret(Vesk_interpreter_pointer);
}

void pop_whole_stack(void) {
    Vesk_interpreter_pointer->frame_pointer = nullptr;
    pop_n_elems(vesk_stack_depth());
}

void pop_values_from(svalue *s) {
    for (svalue *v = s, *end = Vesk_sp(); v < end; v++) {
        svalue value = *v;
        *v = svalue_int_zero;
        free_svalue(&value);
    }
    Vesk_sp() = s;
}

void custom_check_stack(ptrdiff_t n, const char *fmt, ...) {
    if (vesk_stack_depth() + Vesk_interpreter_pointer->svalue_stack_margin + n < Vesk_stack_size)
        return;
    va_list args;
    va_start(args, fmt);
    va_error(fmt, args);
}

void check_c_stack(ptrdiff_t n) {
    // The frame address lies on the real stack also when locals do not.
    char *here = static_cast<char *>(__builtin_frame_address(0));
    const Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (here - state->c_stack_limit < state->c_stack_margin + n) Vesk_error(Vesk_check_c_stack_errmsg);
}

void check_call_stack_room(void) {
    const Vesk_interpreter *state = Vesk_interpreter_pointer;
    ptrdiff_t depth = vesk_stack_depth();
    if (depth + CALL_STACK_ROOM + state->svalue_stack_margin >= Vesk_stack_size)
        Vesk_error(Vesk_check_stack_errmsg, long(depth), long(Vesk_stack_size), long(CALL_STACK_ROOM));
    if (state->mark_stack_pointer - state->mark_stack + CALL_STACK_ROOM >= Vesk_stack_size)
        Vesk_error(Vesk_check_mark_stack_errmsg);
}

void push_text(const char *text) { push_string(make_shared_string(text)); }

void push_mark(void) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (state->mark_stack_pointer >= state->mark_stack + Vesk_stack_size)
        Vesk_error("No more mark stack!\n");
    *state->mark_stack_pointer++ = state->stack_pointer;
}
}
