#include "classes/iterator_split_optimizer.h"

#include "compiler/tree_queries.h"
#include "library/basic_builtins.h"
#include "library/replace_builtins.h"
#include "library/value_builtins.h"
#include "program/callable.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// The calls the hook looks for have at most this many arguments.
constexpr int MOST_ARGUMENTS = 4;

// The argument slot of a call of the constant built-in with native function fn.
node_s **builtin_call_args(node_s *n, vesk_native_function *fn) {
    if (!n || n->kind != F_APPLY) return nullptr;
    const node_s *f = CAR(n);
    if (!f || f->kind != F_CONSTANT || f->u.sval.type != T_FUNCTION || f->u.sval.subtype != SUBTYPE_CALLABLE)
        return nullptr;
    if (f->u.sval.u.efun->function != fn) return nullptr;
    return &n->u.node.cdr;
}

// The arguments below the slot; their count, or -1 when there are more
// than MOST_ARGUMENTS.
int arguments_of(node_s **slot, node_s *out[MOST_ARGUMENTS]) {
    int count = 0;
    while (node_s **arg = node_argument_slot(slot, count)) {
        if (count == MOST_ARGUMENTS) return -1;
        out[count++] = *arg;
    }
    return count;
}

bool constant_int(const node_s *n, INT_TYPE *value) {
    if (!n || n->kind != F_CONSTANT || n->u.sval.type != T_INT) return false;
    *value = n->u.sval.u.integer;
    return true;
}

bool constant_char(const svalue *v, INT_TYPE *ch) {
    if (v->type != T_STRING || v->u.string->len != 1) return false;
    *ch = index_shared_string(v->u.string, 0);
    return true;
}

bool constant_char(const node_s *n, INT_TYPE *ch) {
    return n && n->kind == F_CONSTANT && constant_char(&n->u.sval, ch);
}

// The number of strings that from names: the elements of a constant array
// or the arguments of an aggregate call; -1 for anything else.
int32_t replaced_count(node_s *from) {
    if (from && from->kind == F_CONSTANT && from->u.sval.type == T_ARRAY) return from->u.sval.u.array->size;
    node_s **args = builtin_call_args(from, debug_f_aggregate);
    if (!args) return -1;
    int32_t count = 0;
    while (node_argument_slot(args, count)) count++;
    return count;
}

// The characters of from, which must be n one-character strings, stored
// into the n integer slots.
bool replaced_chars(node_s *from, INT_TYPE n, svalue *slots) {
    if (from && from->kind == F_CONSTANT && from->u.sval.type == T_ARRAY) {
        const array *a = from->u.sval.u.array;
        for (int32_t i = 0; i < n; i++)
            if (!constant_char(&a->item[i], &slots[i].u.integer)) return false;
        return true;
    }
    node_s **args = builtin_call_args(from, debug_f_aggregate);
    if (!args) return false;
    for (INT_TYPE i = 0; i < n; i++)
        if (!constant_char(*node_argument_slot(args, int(i)), &slots[i].u.integer)) return false;
    return true;
}
} // namespace

extern "C" {

node_s *split_iterator_optimizer(node_s *call) {
    node_s *args[MOST_ARGUMENTS], *replace_args[MOST_ARGUMENTS], *allocate_args[MOST_ARGUMENTS];
    int count = arguments_of(&call->u.node.cdr, args);
    if (count < 2) return nullptr;
    node_s **replace_slot = builtin_call_args(args[0], f_replace);
    if (!replace_slot || arguments_of(replace_slot, replace_args) != 3) return nullptr;
    node_s **allocate_slot = builtin_call_args(replace_args[2], f_allocate);
    if (!allocate_slot || arguments_of(allocate_slot, allocate_args) != 2) return nullptr;
    INT_TYPE n, ch, code;
    if (!constant_int(allocate_args[0], &n) || n <= 0 || n != replaced_count(replace_args[1])) return nullptr;
    if (!constant_char(allocate_args[1], &ch)) return nullptr;
    if (!constant_int(args[1], &code) || code != ch) return nullptr;
    array *set = real_allocate_array(n + 1, 0);
    set->type_field = BIT_INT;
    for (int32_t i = 0; i <= n; i++) set->item[i] = {T_INT, SUBTYPE_NUMBER, {.integer = 0}};
    set->item[0].u.integer = code;
    if (!replaced_chars(replace_args[1], n, set->item + 1)) {
        free_array(set);
        return nullptr;
    }
    svalue value = {T_ARRAY, 0, {.array = set}};
    node_s *list = make_node(F_ARG_LIST, share_node(replace_args[0]), make_svalue_node(&value));
    free_array(set);
    for (int i = 2; i < count; i++) list = make_node(F_ARG_LIST, list, share_node(args[i]));
    return make_apply_node(share_node(CAR(call)), list);
}
}
