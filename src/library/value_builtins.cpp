/*
 * These builtins compare, copy and hash values and gather them into arrays, and some report on or
 * change the interpreter's surroundings. The hash functions share one mixing step and differ in
 * which characters or bytes they feed it and how they treat the modulus. Separately,
 * split_large_aggregate works on the syntax tree at compile time: it weighs a call's arguments
 * and, above a limit, rebuilds the call as a sum of smaller ones. The stack functions compute
 * their results before popping the arguments they read.
 */
#include "library/value_builtins.h"

#include <algorithm>

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "program/builtin_constants.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/deep_copy.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

constexpr uint32_t HASH_FACTOR = 92873743;
// Positions beyond this many characters (bytes for the older hashes) do
// not take part.
constexpr ptrdiff_t HASH_SPAN = 100;

// The mask keeps 31 bits, so the result is never negative as a signed 32-bit integer. For h = 1
// and k = 2 it gives (16 + 2) ^ 1 = 19.
uint32_t hash_step(uint32_t h, uint32_t k) { return (((h << 4) + k) ^ h) & 0x7fffffff; }

// The string argument of the hashes, with the argument errors.
vesk_string *hash_subject(const char *name, int args) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    svalue *s = Vesk_sp() - args;
    if (s->type != T_STRING) bad_argument(name, args, 1, "string");
    if (args > 1 && s[1].type != T_INT) bad_argument(name, args, 2, "int");
    return s->u.string;
}

// The modulus of the older hashes: zero is refused, a negative one reads as
// unsigned.
uint32_t unsigned_modulo(const char *name, int args, uint32_t h) {
    if (args < 2) return h;
    svalue *s = Vesk_sp() - args;
    INT_TYPE m = s[1].u.integer;
    if (m == 0) new_error(name, "Modulo by zero.\n", s, args, nullptr, 0);
    // A modulus of -1 reads as 4294967295 and leaves the 31-bit hash unchanged.
    return h % uint32_t(m);
}

uint32_t hash_7_4_of(const vesk_string *s) {
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(s->str);
    ptrdiff_t length = s->len << s->size_shift;
    // The span is scaled to bytes like the length, so a 16-bit string is read up to byte index
    // 200.
    ptrdiff_t last = std::min(length, HASH_SPAN << s->size_shift);
    uint32_t h = uint32_t(length) * HASH_FACTOR;
    for (ptrdiff_t i = 0; i <= last; i++) h = hash_step(h, i < length ? bytes[i] : 0);
    return h;
}

// Arguments of one call of aggregate in a split call; what a spliced array
// counts toward the limit.
constexpr int AGGREGATE_GROUP = 32;
// Three spliced arrays weigh 48 and force a split even without plain arguments; two weigh 32 and
// do not.
constexpr int SPLICE_WEIGHT = 16;

int aggregate_weight(node_s **arguments) {
    node_arguments a;
    node_arguments_start(&a, arguments);
    int weight = 0;
    while (node_s **slot = node_arguments_next(&a)) weight += (*slot)->kind == F_PUSH_ARRAY ? SPLICE_WEIGHT : 1;
    node_arguments_end(&a);
    return weight;
}

// The operands of the `+ being built and the open group of plain arguments.
struct aggregate_split {
    node_s *function;
    node_s *operands;
    node_s *group;
    // Counts the arguments in group and must return to 0 whenever group is cleared.
    int group_size;
};

void add_operand(aggregate_split &s, node_s *operand) {
    // The first operand stands alone; later ones nest to the left in argument lists, which keeps
    // their order.
    s.operands = s.operands ? make_node(F_ARG_LIST, s.operands, operand) : operand;
}

void close_group(aggregate_split &s) {
    // Without an open group nothing is added, so neighbouring splices do not produce empty calls
    // between them.
    if (!s.group) return;
    add_operand(s, make_apply_node(share_node(s.function), s.group));
    s.group = nullptr;
    s.group_size = 0;
}

void split_argument(node_s *n, aggregate_split &s) {
    if (n->kind == F_PUSH_ARRAY) {
        // The open group is closed first so that its elements stay ahead of the spliced array. The
        // array itself becomes an operand: (1, @a, @b, @c) turns into the sum of a call on 1 and
        // the arrays a, b and c.
        close_group(s);
        add_operand(s, share_node(CAR(n)));
        return;
    }
    s.group = s.group ? make_node(F_ARG_LIST, s.group, share_node(n)) : share_node(n);
    if (++s.group_size == AGGREGATE_GROUP) close_group(s);
}

void split_arguments(node_s **arguments, aggregate_split &s) {
    node_arguments a;
    node_arguments_start(&a, arguments);
    while (node_s **slot = node_arguments_next(&a)) split_argument(*slot, s);
    node_arguments_end(&a);
}

void push_hash_result(int args, uint32_t h) {
    pop_n_elems(args);
    push_int(INT_TYPE(h));
}

} // namespace

extern "C" {

void f_equal(int args) {
    if (args != 2) wrong_number_of_args_error("equal", args, 2);
    int r = is_equal(Vesk_sp() - 2, Vesk_sp() - 1);
    pop_n_elems(2);
    push_int(r);
}

void debug_f_aggregate(int args) { push_array(aggregate_array(args)); }

node *split_large_aggregate(node *call) {
    node_s *n = reinterpret_cast<node_s *>(call);
    // A null result tells the caller that the call stays as it is. Above the limit there are at
    // least two operands: 40 plain arguments become calls of 32 and 8.
    if (aggregate_weight(&n->u.node.cdr) <= AGGREGATE_GROUP) return nullptr;
    aggregate_split s = {CAR(n), nullptr, nullptr, 0};
    split_arguments(&n->u.node.cdr, s);
    // The last group is usually not full and would be lost without this.
    close_group(s);
    return reinterpret_cast<node *>(make_efun_call_node("`+", s.operands));
}

void f_copy_value(int args) {
    if (args < 1) wrong_number_of_args_error("copy_value", args, 1);
    pop_n_elems(args - 1);
    svalue copy;
    // The copy is built in a local while the original is still on the stack; only then is the
    // original freed and its slot overwritten.
    copy_svalues_recursively_no_free(&copy, Vesk_sp() - 1, 1, nullptr);
    free_svalue(Vesk_sp() - 1);
    Vesk_sp()[-1] = copy;
}

void f_hash(int args) {
    vesk_string *s = hash_subject("hash", args);
    ptrdiff_t length = s->len;
    uint32_t h = uint32_t(length) * HASH_FACTOR;
    ptrdiff_t last = std::min(length, HASH_SPAN);
    // The loop includes index last, so a string of up to 100 characters ends with a step over 0
    // and a longer one uses indexes 0 to 100. The body also runs for an empty string, whose hash
    // is 0.
    for (ptrdiff_t i = 0; i <= last; i++) h = hash_step(h, i < length ? uint32_t(index_shared_string(s, i)) : 0);
    if (args > 1) {
        svalue *a = Vesk_sp() - args;
        INT_TYPE m = a[1].u.integer;
        // Unlike the older hashes, this one refuses negative moduli as well as zero.
        if (m < 1) new_error("hash", "Modulo < 1.\n", a, args, nullptr, 0);
        h %= uint32_t(m);
    }
    push_hash_result(args, h);
}

void f_hash_7_4(int args) {
    vesk_string *s = hash_subject("7.4::hash", args);
    push_hash_result(args, unsigned_modulo("7.4::hash", args, hash_7_4_of(s)));
}

void f_hash_7_0(int args) {
    vesk_string *s = hash_subject("7.0::hash", args);
    if (s->size_shift) {
        push_hash_result(args, unsigned_modulo("7.0::hash", args, hash_7_4_of(s)));
        return;
    }
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(s->str);
    uint32_t h = s->len ? bytes[0] : 0;
    if (h) {
        // The length is not mixed in, and reading stops at a zero byte: "a", a zero byte and "b"
        // hash like "a" alone, to 97. In longer strings the last index used is 101.
        ptrdiff_t further = std::min(ptrdiff_t(s->len), HASH_SPAN) + 1;
        for (ptrdiff_t i = 1; i <= further && i < s->len && bytes[i]; i++) h = hash_step(h, bytes[i]);
    }
    push_hash_result(args, unsigned_modulo("7.0::hash", args, h));
}

void f_hash_value(int args) {
    if (args < 1) wrong_number_of_args_error("hash_value", args, 1);
    uint32_t h = hash_svalue(Vesk_sp() - args);
    push_hash_result(args, h);
}

void f_query_num_arg(int args) {
    vesk_frame *frame = Vesk_interpreter_pointer->frame_pointer;
    // Outside any frame the answer is 0. The count is that of the innermost frame, not of this
    // call's own arguments.
    INT_TYPE n = frame ? frame->args : 0;
    pop_n_elems(args);
    push_int(n);
}

void f_add_constant(int args) {
    if (args < 1) wrong_number_of_args_error("add_constant", args, 1);
    svalue *a = Vesk_sp() - args;
    if (a->type != T_STRING) bad_argument("add_constant", args, 1, "string");
    // With a single argument a null value is passed on. The name and value are read from the
    // stack, so the pop follows; nothing is pushed in return.
    low_add_builtin_constant(a->u.string, args > 1 ? a + 1 : nullptr);
    pop_n_elems(args);
}
}
