#include "compiler/variable_usage.h"

#include <cstring>

#include "base/fatal.h"
#include "base/vesk_memory.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
constexpr ptrdiff_t ANALYSIS_C_STACK_RESERVE = 8192;

bool precedes(const scope_marks *r, int32_t scope, int32_t block) {
    return r->scope < scope || (r->scope == scope && r->block < block);
}

bool same_place(const scope_marks *a, const scope_marks *b) {
    return a->scope == b->scope && a->block == b->block;
}

scope_marks *new_record(int32_t scope, int32_t block) {
    auto *r = static_cast<scope_marks *>(debug_xalloc(sizeof(scope_marks)));
    r->next = nullptr;
    r->scope = scope;
    r->block = block;
    memset(r->marks, MARK_UNUSED, sizeof(r->marks));
    return r;
}

void free_records(scope_marks *r) {
    while (r) {
        scope_marks *next = r->next;
        debug_xfree(r);
        r = next;
    }
}

// The mark of the variable in the list, made (unused) when first asked; null
// for a negative number, which names no variable.
uint8_t *mark_of(scope_marks **list, int32_t scope, int32_t variable) {
    if (variable < 0) return nullptr;
    int32_t block = variable / SCOPE_MARKS;
    scope_marks **at = list;
    while (*at && precedes(*at, scope, block)) at = &(*at)->next;
    if (!*at || (*at)->scope != scope || (*at)->block != block) {
        scope_marks *r = new_record(scope, block);
        r->next = *at;
        *at = r;
    }
    return &(*at)->marks[variable % SCOPE_MARKS];
}

uint8_t *mark_of_node(variable_usage *usage, const node_s *n) {
    if (n->kind == F_LOCAL) return mark_of(&usage->locals, n->u.integer.b, n->u.integer.a);
    return mark_of(&usage->externals, n->u.integer.a, n->u.integer.b);
}

bool is_variable_kind(uint16_t kind) { return kind == F_LOCAL || kind == F_EXTERNAL || kind == F_GET_SET; }

// Moves the records of `from` into `into`: a place in one list only is
// moved over, the marks of a place in both are ORed (3 over 1 over 0).
void merge_records(scope_marks **into, scope_marks *from) {
    scope_marks **at = into;
    while (from) {
        while (*at && precedes(*at, from->scope, from->block)) at = &(*at)->next;
        scope_marks *next = from->next;
        if (*at && same_place(*at, from)) {
            for (int i = 0; i < SCOPE_MARKS; i++) (*at)->marks[i] |= from->marks[i];
            debug_xfree(from);
        } else {
            from->next = *at;
            *at = from;
        }
        from = next;
    }
}

void merge_usage(variable_usage *into, variable_usage *from) {
    into->outside_state |= from->outside_state;
    merge_records(&into->locals, from->locals);
    merge_records(&into->externals, from->externals);
    from->locals = from->externals = nullptr;
}

void free_usage_entry(void *usage) { free_vars(static_cast<variable_usage *>(usage)); }

void mark_used_variables(node_s *n, variable_usage *usage, bool no_block, bool overwrite);

// Analyses n into a copy of the usage and merges the copy back: the marks
// of a path that may not be taken.
void mark_used_on_branch(node_s *n, variable_usage *usage, bool no_block) {
    if (!n) return;
    variable_usage branch;
    copy_vars(&branch, usage);
    onerror_entry cleanup;
    set_onerror(&cleanup, free_usage_entry, &branch);
    mark_used_variables(n, &branch, no_block, false);
    merge_usage(usage, &branch);
    unset_onerror(&cleanup);
}

// Marks the variables n reads before writing them with 3 and those it
// writes first with 0 (unless no_block: a switch body may be entered at any
// case), in evaluation order.
void mark_used_variables(node_s *n, variable_usage *usage, bool no_block, bool overwrite) {
    if (!n) return;
    check_c_stack(ANALYSIS_C_STACK_RESERVE);
    if (is_variable_kind(n->kind)) {
        uint8_t *mark = mark_of_node(usage, n);
        if (mark && *mark == MARK_UNUSED) {
            if (!overwrite) *mark = MARK_USED;
            else if (!no_block) *mark = MARK_BLOCKED;
        }
        return;
    }
    if (kind_holds_no_nodes(n->kind)) return;
    switch (n->kind) {
        case F_ASSIGN: case F_AND_EQ_LVALUE:
            mark_used_variables(CAR(n), usage, no_block, false);
            mark_used_variables(CDR(n), usage, no_block, true);
            return;
        case F_QUESTION:
            mark_used_variables(CAR(n), usage, no_block, false);
            if (node_s *colon = CDR(n)) {
                mark_used_on_branch(CAR(colon), usage, no_block);
                mark_used_variables(CDR(colon), usage, no_block, false);
            }
            return;
        case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP:
        case F_LOOP: case F_FOREACH: case F_FOR:
            mark_used_variables(CAR(n), usage, no_block, false);
            mark_used_on_branch(CDR(n), usage, no_block);
            return;
        case F_SWITCH:
            mark_used_variables(CAR(n), usage, no_block, false);
            mark_used_on_branch(CDR(n), usage, true);
            return;
        case F_DO:
            mark_used_on_branch(CAR(n), usage, no_block);
            mark_used_variables(CDR(n), usage, no_block, false);
            return;
    }
    mark_used_variables(CAR(n), usage, no_block, false);
    mark_used_variables(CDR(n), usage, no_block, false);
}

// Marks with 3 every variable n may write; lvalue: n is in a position that
// is written.
void mark_written_variables(node_s *n, variable_usage *usage, bool lvalue) {
    if (!n) return;
    check_c_stack(ANALYSIS_C_STACK_RESERVE);
    if (is_variable_kind(n->kind)) {
        uint8_t *mark = lvalue ? mark_of_node(usage, n) : nullptr;
        if (mark) *mark = MARK_USED;
        return;
    }
    if (kind_holds_no_nodes(n->kind)) return;
    bool car = false, cdr = false;
    switch (n->kind) {
        case F_ASSIGN: case F_LVALUE_ARRAY_ASSIGN: case F_AND_EQ_LVALUE: case F_VAL_LVAL:
        case F_SSCANF:
            cdr = true;
            break;
        case F_ARRAY_LVALUE: case F_INC: case F_DEC: case F_POST_INC: case F_POST_DEC:
        case F_LVALUE_LIST:
            car = cdr = true;
            break;
        // The op= kinds write their target as appending does.
        case F_APPEND_ARRAY: case F_APPEND_MAPPING: case F_ADD_EQ: case F_AND_EQ: case F_DIV_EQ:
        case F_LSH_EQ: case F_MOD_EQ: case F_MULT_EQ: case F_OR_EQ: case F_RSH_EQ: case F_SUB_EQ:
        case F_XOR_EQ:
            car = true;
            break;
        // Writing an element writes the container.
        case F_INDEX: case F_ARROW: case F_SOFT_CAST: case F_AUTO_MAP_MARKER:
            car = lvalue;
            break;
        case F_APPLY: case F_AUTO_MAP:
            if (n->tree_info & OPT_SIDE_EFFECT) usage->outside_state = MARK_USED;
            break;
    }
    mark_written_variables(CAR(n), usage, car);
    mark_written_variables(CDR(n), usage, cdr);
}

// Whether some variable of a place in both lists is read (3) in `reads`
// and may be written (not 1) in `writes`.
bool lists_meet(const scope_marks *reads, const scope_marks *writes) {
    for (; reads; reads = reads->next) {
        const scope_marks *w = writes;
        while (w && precedes(w, reads->scope, reads->block)) w = w->next;
        if (!w || !same_place(w, reads)) continue;
        for (int i = 0; i < SCOPE_MARKS; i++)
            if (reads->marks[i] == MARK_USED && w->marks[i] != MARK_UNUSED) return true;
    }
    return false;
}

bool reads_any(const scope_marks *reads) {
    for (; reads; reads = reads->next)
        if (memchr(reads->marks, MARK_USED, sizeof(reads->marks))) return true;
    return false;
}

// Whether b may read what `written` may write (in an lvalue position when
// lvalue is set).
bool writes_reach_reads(node_s *written, bool lvalue, node_s *b) {
    variable_usage reads = {}, writes = {};
    onerror_entry free_reads, free_writes;
    set_onerror(&free_reads, free_usage_entry, &reads);
    set_onerror(&free_writes, free_usage_entry, &writes);
    mark_used_variables(b, &reads, false, false);
    mark_written_variables(written, &writes, lvalue);
    bool depends = lists_meet(reads.locals, writes.locals);
    if (!depends)
        depends = writes.outside_state == MARK_USED ? reads_any(reads.externals)
                                                    : lists_meet(reads.externals, writes.externals);
    call_and_unset_onerror(&free_writes);
    call_and_unset_onerror(&free_reads);
    return depends;
}

// Copies the records into *copied; false when the heap is out (what was
// copied stays linked at *copied).
bool copy_records(const scope_marks *from, scope_marks **copied) {
    scope_marks **tail = copied;
    for (; from; from = from->next) {
        auto *r = static_cast<scope_marks *>(debug_xmalloc(sizeof(scope_marks)));
        if (!r) return false;
        memcpy(r, from, sizeof(scope_marks));
        r->next = nullptr;
        *tail = r;
        tail = &r->next;
    }
    return true;
}
} // namespace

extern "C" {
void copy_vars(variable_usage *to, const variable_usage *from) {
    to->outside_state = from->outside_state;
    to->locals = to->externals = nullptr;
    if (!copy_records(from->locals, &to->locals) || !copy_records(from->externals, &to->externals)) {
        free_vars(to);
        Vesk_error("Out of memory in copy_vars.\n");
    }
}

void free_vars(variable_usage *usage) {
    free_records(usage->locals);
    free_records(usage->externals);
    usage->locals = usage->externals = nullptr;
}

int node_depends_on(node_s *a, node_s *b) {
    if (!a || !b) return 0;
    if (b->tree_info & OPT_EXTERNAL_DEPEND) return 1;
    return node_depends_on_writes(a, b);
}

int node_depends_on_writes(node_s *a, node_s *b) {
    if (!a || !b || node_is_constant(b)) return 0;
    return writes_reach_reads(a, false, b);
}

int assignment_depends_on(node_s *l, node_s *b) {
    if (!b) return 0;
    if (b->tree_info & OPT_EXTERNAL_DEPEND) return 1;
    return !node_is_constant(b) && writes_reach_reads(l, true, b);
}
}
