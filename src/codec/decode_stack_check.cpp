// Follows decoded byte code over every path from the function's start and
// tracks what it does to its frame's value stack, mark stack and catches,
// so that no input can make the assembled code pop values or marks it did
// not push, leave a catch it did not enter, or reach one place with two
// different stacks.
//
// A state counts the values above the frame's locals base. Right after a
// splice, and at the start before the arguments are fixed, the count is a
// lower bound ("open"). Every mark and catch keeps the state it was made
// in, so that a call, which pops to its mark, gets the count back. The
// values below the top mark, the innermost catch and (once the frame is set
// up) the locals are out of reach of pops. A label keeps the state of the
// first path that reaches it; every other path must bring the same.
//
// A call at a fixed count reaches its label with the state of a frame
// that holds just its values: closed, at that depth, with no marks, as the
// prologue leaves it once it has fixed exactly as many arguments.
//
// A return ends the frame with its marks, so code may return from within a
// call's arguments; the code generator does that only by a return out of a
// catch, so a return may leave just the marks in place when its path last
// escaped a catch.
#include "base/heap.h"
#include "codec/decode_internal.h"
#include "codec/stack_effects.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "strings/stralloc.h"

namespace {

// Deeper nesting of marks is refused, which bounds the work of comparing
// two states.
constexpr int32_t MAX_MARK_NESTING = 1024;

struct mark_node {
    const mark_node *below;
    int32_t depth;
    bool open;
};

struct catch_node {
    const catch_node *below;
    int32_t depth;
    bool open;
    int32_t marks; // marks in place at the catch: the block may not drop them
};

struct stack_state {
    bool reached;
    bool open;
    int32_t depth;
    int32_t floor; // the frame's locals, once set up
    int32_t num_marks;
    int32_t escaped_marks; // marks a return may leave
    const mark_node *marks;
    const catch_node *catches;
};

constexpr stack_state function_start = {true, true, 0, 0, 0, 0, nullptr, nullptr};

// Where a call at a fixed count enters: past the prologue's handling of the
// arguments, which leaves just them, at a fixed depth, with no marks.
stack_state entered_with(int32_t args) { return {true, false, args, 0, 0, 0, nullptr, nullptr}; }

struct stack_walk {
    decode_state *s;
    const bytecode_triplet *records;
    ptrdiff_t n;
    int32_t labels;
    int32_t *label_at;        // record index per label, or -1
    stack_state *label_state; // per label
    int32_t *queue;           // labels reached by a jump, not yet followed
    int32_t queued;
    mark_node *mark_pool;
    int32_t marks_used;
    catch_node *catch_pool;
    int32_t catches_used;
    ptrdiff_t at; // the record being followed
};

[[noreturn]] void refuse(stack_walk *w, const char *fmt) { decode_error(w->s, nullptr, fmt, int(w->at)); }

bool same_marks(const mark_node *a, const mark_node *b) {
    for (; a != b; a = a->below, b = b->below)
        if (!a || !b || a->depth != b->depth || a->open != b->open) return false;
    return true;
}

bool same_catches(const catch_node *a, const catch_node *b) {
    for (; a != b; a = a->below, b = b->below)
        if (!a || !b || a->depth != b->depth || a->open != b->open || a->marks != b->marks) return false;
    return true;
}

bool same_state(const stack_state &a, const stack_state &b) {
    return a.open == b.open && a.depth == b.depth && a.floor == b.floor && a.num_marks == b.num_marks &&
           a.escaped_marks == b.escaped_marks && same_marks(a.marks, b.marks) && same_catches(a.catches, b.catches);
}

// The lowest count that pops may leave.
int32_t reach_limit(const stack_state &st) {
    int32_t limit = st.floor;
    if (st.marks && st.marks->depth > limit) limit = st.marks->depth;
    if (st.catches && st.catches->depth > limit) limit = st.catches->depth;
    return limit;
}

void pop_values(stack_walk *w, stack_state *st, int64_t count) {
    if (count < 0 || st->depth - count < reach_limit(*st)) refuse(w, "Byte code pops values it has not pushed (%d).\n");
    st->depth -= int32_t(count);
}

// A call reserves room for so many values above its locals; code that
// pushes more could run past the end of the value stack.
void push_values(stack_walk *w, stack_state *st, int32_t count) {
    if (int64_t(st->depth) + count - st->floor > CALL_STACK_ROOM)
        refuse(w, "Byte code pushes more values than a call reserves (%d).\n");
    st->depth += count;
}

void push_mark(stack_walk *w, stack_state *st, int32_t depth) {
    if (st->num_marks >= MAX_MARK_NESTING) refuse(w, "Byte code nests marks too deeply (%d).\n");
    mark_node *m = &w->mark_pool[w->marks_used++];
    *m = {st->marks, depth, st->open};
    st->marks = m;
    st->num_marks++;
}

// The top mark, which must be one this code pushed and, inside a catch,
// one pushed inside it.
const mark_node *top_mark(stack_walk *w, const stack_state &st) {
    if (!st.marks || (st.catches && st.num_marks <= st.catches->marks))
        refuse(w, "Byte code drops a mark it has not pushed (%d).\n");
    return st.marks;
}

void drop_mark(stack_state *st) {
    st->marks = st->marks->below;
    st->num_marks--;
}

// The instructions that address the frame as a whole need it free of marks
// and catches, whose states would not follow the change.
void require_plain_frame(stack_walk *w, const stack_state &st) {
    if (st.marks || st.catches) refuse(w, "Byte code sets up its frame inside a call or catch (%d).\n");
}

void check_locals(stack_walk *w, const stack_state &st, const bytecode_triplet &t) {
    if (t.code == F_LEXICAL_LOCAL || t.code == F_LEXICAL_LOCAL_LVALUE || t.code == F_MARK_AT) return;
    const instruction_info *row = t.row;
    if (!row) return;
    bool bad = false;
    if ((row->flags & INSTR_HAS_ARG) && row->args[0] == ARG_LOCAL) bad |= t.arg >= st.floor;
    if ((row->flags & INSTR_HAS_ARG2) && row->args[1] == ARG_LOCAL) bad |= t.arg_2 >= st.floor;
    if (t.code == F_CLEAR_N_LOCAL) bad |= int64_t(t.arg) + t.arg_2 > st.floor;
    if (bad) refuse(w, "Byte code uses a local outside its frame (%d).\n");
}

void apply_effect(stack_walk *w, stack_state *st, const stack_effect &e, const bytecode_triplet &t, bool jumping) {
    switch (e.kind) {
    case EFFECT_FIXED:
        pop_values(w, st, jumping ? e.jump_pops : e.pops);
        push_values(w, st, jumping ? e.jump_pushes : e.pushes);
        return;
    case EFFECT_MARK:
        for (int i = 0; i < e.marks; i++) push_mark(w, st, st->depth);
        push_values(w, st, e.pushes);
        return;
    case EFFECT_TO_MARK: {
        const mark_node *m = top_mark(w, *st);
        if (st->depth - m->depth < e.pops) refuse(w, "Byte code calls without its values (%d).\n");
        st->depth = m->depth;
        st->open = m->open;
        drop_mark(st);
        pop_values(w, st, e.below);
        push_values(w, st, e.pushes);
        return;
    }
    case EFFECT_POP_ARG: pop_values(w, st, t.arg); push_values(w, st, e.pushes); return;
    case EFFECT_POP_ARG2: pop_values(w, st, t.arg_2); push_values(w, st, e.pushes); return;
    case EFFECT_LVALUE_PAIRS: pop_values(w, st, 2 * int64_t(t.arg)); push_values(w, st, 2); return;
    case EFFECT_RANGE: {
        int low = t.arg & 0x70, high = t.arg & 0x07;
        bool one_each = (low == 0x10 || low == 0x20 || low == 0x40) && (high == 1 || high == 2 || high == 4);
        if (!one_each || (t.arg & ~0x77)) refuse(w, "Byte code has bad range flags (%d).\n");
        pop_values(w, st, 1 + (low != 0x40) + (high != 4));
        push_values(w, st, 1);
        return;
    }
    case EFFECT_REARRANGE: {
        stack_state probe = *st;
        pop_values(w, &probe, int64_t(t.arg) + t.arg_2);
        return;
    }
    case EFFECT_SPLICE:
        pop_values(w, st, 1);
        st->open = true;
        return;
    case EFFECT_MARK_BELOW: {
        stack_state probe = *st;
        pop_values(w, &probe, t.arg);
        push_mark(w, st, probe.depth);
        return;
    }
    case EFFECT_MARK_AT:
        require_plain_frame(w, *st);
        if (t.arg < st->floor || t.arg > st->depth) refuse(w, "Byte code marks outside its values (%d).\n");
    {
        bool open = st->open;
        st->open = false; // the mark stands at a fixed place
        push_mark(w, st, t.arg);
        st->open = open;
        return;
    }
    case EFFECT_POP_MARK:
        top_mark(w, *st);
        drop_mark(st);
        return;
    case EFFECT_SYNCH_MARK: {
        const mark_node *m = top_mark(w, *st);
        if (st->open || m->open || m->depth != st->depth)
            refuse(w, "Byte code leaves values above a synch mark (%d).\n");
        drop_mark(st);
        return;
    }
    case EFFECT_FILL:
        require_plain_frame(w, *st);
        if (t.arg > st->depth) st->depth = t.arg;
        return;
    case EFFECT_INIT_FRAME:
        require_plain_frame(w, *st);
        if (st->open || st->depth != t.arg_2) refuse(w, "Byte code sets up its frame at another depth (%d).\n");
        st->floor = t.arg_2;
        return;
    case EFFECT_PROTECT:
        if (t.arg > st->floor) refuse(w, "Byte code uses a local outside its frame (%d).\n");
        return;
    case EFFECT_ENTER_CATCH: {
        catch_node *c = &w->catch_pool[w->catches_used++];
        *c = {st->catches, st->depth, st->open, st->num_marks};
        st->catches = c;
        return;
    }
    case EFFECT_LEAVE_CATCH:
        if (!st->catches) refuse(w, "Byte code leaves a catch it has not entered (%d).\n");
        // An escape is on the way of a return, which may leave marks.
        if (t.code == F_ESCAPE_CATCH)
            st->escaped_marks = st->num_marks;
        else if (st->num_marks != st->catches->marks)
            refuse(w, "Byte code leaves a catch with its marks (%d).\n");
        st->catches = st->catches->below;
        push_values(w, st, e.pushes);
        return;
    }
}

// Hands a state to a label: the first one sticks, every later one must
// equal it.
void reach_label(stack_walk *w, int32_t label, const stack_state &st) {
    if (label < 0 || label >= w->labels || w->label_at[label] < 0)
        refuse(w, "Byte code jumps to a label it does not place (%d).\n");
    stack_state &known = w->label_state[label];
    if (known.reached) {
        if (!same_state(known, st)) refuse(w, "Byte code reaches a label with different stacks (%d).\n");
        return;
    }
    known = st;
    w->queue[w->queued++] = label;
}

void check_return(stack_walk *w, const stack_state &st) {
    if (st.catches) refuse(w, "Byte code returns inside a catch (%d).\n");
    if (st.num_marks > st.escaped_marks) refuse(w, "Byte code returns with marks left (%d).\n");
    if (st.depth - 1 < st.floor) refuse(w, "Byte code returns without a value (%d).\n");
}

bool is_directive(int32_t code) { return code == F_FILENAME || code == F_LINE; }

// Follows one path from record i on until it ends or joins a label that
// has its state.
void follow(stack_walk *w, ptrdiff_t i, stack_state st) {
    for (;; i++) {
        w->at = i;
        if (i >= w->n) decode_error(w->s, nullptr, "Byte code does not end in a return.\n");
        const bytecode_triplet &t = w->records[i];
        if (is_directive(t.code)) continue;
        if (t.code == F_LABEL) {
            if (t.arg < 0) continue;
            stack_state &known = w->label_state[t.arg];
            if (known.reached) {
                if (!same_state(known, st)) refuse(w, "Byte code reaches a label with different stacks (%d).\n");
                return;
            }
            known = st;
            continue;
        }
        if (t.code == F_POINTER || t.code == F_ALIGN) refuse(w, "Byte code runs into data (%d).\n");
        const stack_effect &e = stack_effect_of(t.code);
        if (!e.known) refuse(w, "Byte code has an instruction without a stack effect (%d).\n");
        check_locals(w, st, t);
        uint32_t flags = t.row ? t.row->flags : 0;
        int32_t label = t.arg;
        if (flags & INSTR_POINTER_LABEL) label = w->records[++i].arg;
        stack_state before = st;
        apply_effect(w, &st, e, t, false);
        switch (e.flow) {
        case FLOW_NEXT: break;
        case FLOW_JUMP: reach_label(w, label, st); return;
        case FLOW_BRANCH: {
            stack_state jumped = before;
            apply_effect(w, &jumped, e, t, true);
            reach_label(w, label, jumped);
            break;
        }
        case FLOW_RETURN: check_return(w, st); return;
        case FLOW_RETURN_IF: check_return(w, before); break;
        case FLOW_SWITCH:
            for (ptrdiff_t j = i + 1; j < w->n; j++) {
                const bytecode_triplet &p = w->records[j];
                if (p.code == F_POINTER)
                    reach_label(w, p.arg, st);
                else if (p.code != F_ALIGN && !is_directive(p.code))
                    break;
            }
            return;
        case FLOW_CATCH: {
            stack_state thrown = before;
            push_values(w, &thrown, 1);
            reach_label(w, label, thrown);
            break;
        }
        case FLOW_CALL_SELF: reach_label(w, label, function_start); break;
        case FLOW_JUMP_SELF:
            require_plain_frame(w, st);
            reach_label(w, label, function_start);
            return;
        case FLOW_CALL_ENTRY: reach_label(w, label, entered_with(t.arg)); break;
        case FLOW_JUMP_ENTRY:
            require_plain_frame(w, st);
            reach_label(w, label, entered_with(t.arg));
            return;
        }
    }
}

void free_walk(void *block) { dlfree(block); }

template <class T> T *carve(char **at, size_t count) {
    T *p = reinterpret_cast<T *>(*at);
    *at += sizeof(T) * count;
    return p;
}
} // namespace

void check_stack_effects(decode_state *s, const bytecode_triplet *records, ptrdiff_t n, int32_t labels) {
    size_t room = size_t(n) + 1;
    size_t size = sizeof(mark_node) * 2 * room + sizeof(catch_node) * room + sizeof(stack_state) * size_t(labels) +
                  2 * sizeof(int32_t) * size_t(labels);
    char *block = static_cast<char *>(dlcalloc(size, 1));
    if (!block) Vesk_error("Out of memory.\n");
    onerror_entry cleanup;
    set_onerror(&cleanup, free_walk, block);
    char *at = block;
    stack_walk w = {};
    w.s = s;
    w.records = records;
    w.n = n;
    w.labels = labels;
    w.mark_pool = carve<mark_node>(&at, 2 * room);
    w.catch_pool = carve<catch_node>(&at, room);
    w.label_state = carve<stack_state>(&at, size_t(labels));
    w.label_at = carve<int32_t>(&at, size_t(labels));
    w.queue = carve<int32_t>(&at, size_t(labels));
    for (int32_t l = 0; l < labels; l++) w.label_at[l] = -1;
    for (ptrdiff_t i = 0; i < n; i++) {
        const bytecode_triplet &t = records[i];
        if (t.code != F_LABEL || t.arg < 0) continue;
        w.at = i;
        if (w.label_at[t.arg] >= 0) refuse(&w, "Byte code places a label twice (%d).\n");
        w.label_at[t.arg] = int32_t(i);
    }
    follow(&w, 0, function_start);
    while (w.queued) {
        int32_t label = w.queue[--w.queued];
        follow(&w, w.label_at[label] + 1, w.label_state[label]);
    }
    unset_onerror(&cleanup);
    dlfree(block);
}
