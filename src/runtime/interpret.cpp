#include "runtime/interpret.h"

#include <cstdarg>
#include <pthread.h>
#include <unistd.h>

#include "runtime/apply.h"
#include "values/array.h"
#include "compiler/code_amd64.h"
#include "runtime/code_runner.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "base/heap.h"
#include "values/mapping.h"
#include "program/object_index.h"

namespace {
// The main thread's state, until its thread object exists.
Vesk_interpreter main_interpreter;

// Room kept between the native-stack limit and the far end of the stack,
// beyond the guard area.
constexpr size_t C_STACK_RESERVE = 32 * 1024;

[[noreturn]] void cannot_index(const svalue *container, const svalue *index) {
    svalue *c = const_cast<svalue *>(container), *i = const_cast<svalue *>(index);
    bool null = (c->type == T_INT && c->u.integer == 0);
    index_error(nullptr, nullptr, 0, c, i,
                null ? "Indexing the NULL value.\n" : "Indexing a basic type.\n");
}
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

void init_c_stack_limit(Vesk_interpreter *state) {
    pthread_attr_t attr;
    void *low;
    size_t size, guard;
    if (pthread_getattr_np(pthread_self(), &attr) || pthread_attr_getstack(&attr, &low, &size) ||
        pthread_attr_getguardsize(&attr, &guard))
        Vesk_fatal("Cannot find the bounds of the native stack.\n");
    pthread_attr_destroy(&attr);
    size_t page = size_t(sysconf(_SC_PAGESIZE));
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

void lvalue_to_svalue_no_free(svalue *to, const svalue *lval) {
    switch (lval[0].type) {
    case T_ARRAY:
        simple_array_index_no_free(to, lval[0].u.array, &lval[1]);
        return;
    case T_MAPPING:
        mapping_index_no_free(to, lval[0].u.mapping, &lval[1]);
        return;
    case T_OBJECT:
        // An obj_index names the identifier itself: no indexing methods.
        if (lval[1].type == T_OBJ_INDEX)
            object_index_no_free2(to, lval[0].u.object, lval[0].subtype, &lval[1]);
        else
            object_index_no_free(to, lval[0].u.object, lval[0].subtype, &lval[1]);
        return;
    case T_SVALUE_PTR:
        add_ref_svalue(lval[0].u.lval);
        *to = *lval[0].u.lval;
        return;
    case T_LVALUE_LIST: {
        array *places = lval[1].u.array;
        ptrdiff_t n = places->size / 2;
        array *values = allocate_array(n);
        onerror_entry release_values;
        set_onerror(&release_values, do_free_array, values);
        type_field kinds = 0;
        for (ptrdiff_t i = 0; i < n; i++) {
            lvalue_to_svalue_no_free(&values->item[i], &places->item[2 * i]);
            kinds |= type_field_of(values->item[i].type);
        }
        unset_onerror(&release_values);
        if (n) values->type_field = kinds;
        *to = {T_ARRAY, 0, {.array = values}};
        return;
    }
    default:
        cannot_index(&lval[0], &lval[1]);
    }
}

void assign_lvalue(svalue *lval, svalue *from) {
    switch (lval[0].type) {
    case T_ARRAY:
        simple_set_index(lval[0].u.array, &lval[1], from);
        return;
    case T_MAPPING:
        mapping_insert(lval[0].u.mapping, &lval[1], from);
        return;
    case T_OBJECT:
        if (lval[1].type == T_OBJ_INDEX)
            object_set_index2(lval[0].u.object, lval[0].subtype, &lval[1], from);
        else
            object_set_index(lval[0].u.object, lval[0].subtype, &lval[1], from);
        return;
    case T_SVALUE_PTR: {
        svalue *slot = lval[0].u.lval;
        if (slot == from) return;
        add_ref_svalue(from);
        free_svalue(slot);
        *slot = *from;
        return;
    }
    case T_LVALUE_LIST: {
        if (from->type != T_ARRAY) Vesk_error("Trying to assign combined lvalue from non-array.\n");
        array *places = lval[1].u.array, *values = from->u.array;
        ptrdiff_t n = places->size / 2;
        if (values->size < n) Vesk_error("Not enough values for multiple assign.\n");
        if (values->size > n) Vesk_error("Too many values for multiple assign.\n");
        for (ptrdiff_t i = 0; i < n; i++) assign_lvalue(&places->item[2 * i], &values->item[i]);
        return;
    }
    default:
        cannot_index(&lval[0], &lval[1]);
    }
}

void assign_lvalue_from_top(svalue *lval) { assign_lvalue(lval, lval + 2); }

short_svalue *get_pointer_if_this_type(svalue *lval, int tag) {
    switch (lval[0].type) {
    case T_ARRAY:
        return array_get_item_ptr(lval[0].u.array, &lval[1], tag);
    case T_MAPPING:
        return mapping_get_item_ptr(lval[0].u.mapping, &lval[1], tag);
    case T_OBJECT:
        return object_get_pointer_if_this_type(lval[0].u.object, lval[0].subtype, &lval[1], tag);
    case T_SVALUE_PTR:
        return lval[0].u.lval->type == tag ? &lval[0].u.lval->u : nullptr;
    case T_LVALUE_LIST:
        return nullptr;
    default:
        cannot_index(&lval[0], &lval[1]);
    }
}
}
