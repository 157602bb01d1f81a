/*
 * Turns calls of operator functions, sizeof and the zero_type tests into single instructions while
 * code is generated. Each hook counts the values the argument list yields, emits code for the
 * arguments and then the opcode, and returns 1 for the one value left on the stack. A return of 0
 * leaves the call an ordinary one, so it has to come before anything is emitted. Where an
 * instruction joins two values, the tracked stack depth is lowered by one to match. The static
 * assertion instead evaluates its arguments during compilation, on the interpreter's own stack.
 */
#include "library/operator_hooks.h"

#include "base/fatal.h"
#include "codegen/code_generator.h"
#include "codegen/code_generator_internal.h"
#include "compiler/compiler_messages.h"
#include "compiler/constant_evaluation.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "runtime/operators.h"
#include "program/callable.h"
#include "runtime/interpret.h"
#include "runtime/opcodes.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "values/svalue_compare.h"

namespace {

node_s *call_of(node *n) { return reinterpret_cast<node_s *>(n); }

// Counts values rather than argument nodes. The hooks test for an exact number, so any other count
// falls back to the ordinary call.
int argument_count(node_s *call) { return count_node_values(CDR(call)); }

// The i-th argument of the call (from 0).
// Pushes the one value n has at compile time (the first of several); false
// when it has none.
bool push_compile_time_value(node_s *n) {
    if (!n) return false;
    if (n->kind == F_CONSTANT) {
        push_svalue(&n->u.sval);
        return true;
    }
    // Evaluation would run the expression during compilation, so a tree flagged as not constant is
    // refused first.
    if (n->tree_info & OPT_NOT_CONSTANT_MASK) return false;
    int count = evaluate_constant_node(n, 0);
    if (count <= 0) return false;
    // The first value lies deepest: with a count of 3, popping 2 leaves just that one for the
    // caller to pop.
    pop_n_elems(count - 1);
    return true;
}

// The slot may be the local args itself, so the node is read out here and the slot never leaves
// the function. Null when there is no i-th argument.
node_s *argument(node_s *call, int i) {
    node_s *args = CDR(call);
    node_s **slot = node_argument_slot(&args, i);
    return slot ? *slot : nullptr;
}

// Compares the type pointer, so only the plain float type matches, whereas is_int also accepts
// subtypes of int. Both answer false for a missing node or type, which selects the general
// instruction.
bool is_float(const node_s *n) { return n && n->type == float_type_string; }
bool is_int(const node_s *n) { return n && n->type && type_is_subtype(n->type, int_type_string); }

// The arguments generated with the flags, then the instruction; two values
// joined into one lower the depth by one.
int emit_operator(node_s *call, int flags, int32_t opcode, int arguments) {
    emit_node_code(CDR(call), flags);
    emit_code(opcode);
    if (arguments == 2) adjust_stack_depth(-1);
    return 1;
}

// One argument: its code alone; two: the instruction.
int unary_identity_or_binary(node *n, int32_t opcode) {
    node_s *call = call_of(n);
    int count = argument_count(call);
    if (count == 1) {
        emit_node_code(CDR(call), 0);
        return 1;
    }
    if (count == 2) return emit_operator(call, 0, opcode, 2);
    return 0;
}

// Returns 0 with nothing emitted unless there are exactly two values.
int binary_only(node *n, int flags, int32_t opcode) {
    node_s *call = call_of(n);
    return argument_count(call) == 2 ? emit_operator(call, flags, opcode, 2) : 0;
}

int unary_only(node *n, int32_t opcode) {
    node_s *call = call_of(n);
    return argument_count(call) == 1 ? emit_operator(call, GEN_NO_COPY, opcode, 1) : 0;
}

// One argument value, read in place, then the instruction that replaces it
// by its answer.
int zero_type_test(node *n, int32_t opcode) {
    node_s *call = call_of(n);
    if (argument_count(call) != 1) return 0;
    // One value must really be on the stack, since the opcode replaces exactly one; a different
    // count would corrupt the stack, so compilation stops.
    if (emit_node_code(CDR(call), GEN_NO_COPY) != 1) Vesk_fatal("Count args was wrong in generate_zero_type().\n");
    emit_code(opcode);
    return 1;
}

// The addition of two typed arguments: float+float, int+int or +.
int32_t addition_of(const node_s *a, const node_s *b) {
    if (is_float(a) && is_float(b)) return F_ADD_FLOATS;
    if (is_int(a) && is_int(b)) return F_ADD_INTS;
    return F_ADD;
}
} // namespace

extern "C" {
// Three arguments are added from the left, and only when the first two are both float or both int.
// For int, int, string, as in 1, 2, "x", F_ADD_INTS gives 3 and F_ADD then joins it to "x".
int generate_add(node *n) {
    node_s *call = call_of(n);
    int count = argument_count(call);
    if (count == 1) {
        emit_node_code(CDR(call), 0);
        return 1;
    }
    if (count == 2) return emit_operator(call, GEN_NO_COPY_TOP, addition_of(argument(call, 0), argument(call, 1)), 2);
    if (count != 3) return 0;
    node_s *a = argument(call, 0), *b = argument(call, 1), *c = argument(call, 2);
    bool floats = is_float(a) && is_float(b), ints = is_int(a) && is_int(b);
    if (!floats && !ints) return 0;
    emit_node_code(a, 0);
    emit_node_code(b, 0);
    emit_code(floats ? F_ADD_FLOATS : F_ADD_INTS);
    // After a and b the depth is two and the addition leaves one; c raises it to two again and the
    // second addition brings it back to the single result.
    adjust_stack_depth(-1);
    emit_node_code(c, 0);
    emit_code(floats ? (is_float(c) ? F_ADD_FLOATS : F_ADD) : (is_int(c) ? F_ADD_INTS : F_ADD));
    adjust_stack_depth(-1);
    return 1;
}

int generate_minus(node *n) {
    node_s *call = call_of(n);
    int count = argument_count(call);
    if (count == 1) return emit_operator(call, GEN_NO_COPY, F_NEGATE, 1);
    if (count == 2) return emit_operator(call, GEN_NO_COPY_TOP, F_SUBTRACT, 2);
    return 0;
}

int generate_and(node *n) { return unary_identity_or_binary(n, F_AND); }
int generate_or(node *n) { return unary_identity_or_binary(n, F_OR); }
int generate_xor(node *n) { return unary_identity_or_binary(n, F_XOR); }
int generate_multiply(node *n) { return unary_identity_or_binary(n, F_MULTIPLY); }
int generate_lsh(node *n) { return binary_only(n, GEN_NO_COPY_TOP, F_LSH); }
int generate_rsh(node *n) { return binary_only(n, GEN_NO_COPY, F_RSH); }
int generate_divide(node *n) { return binary_only(n, GEN_NO_COPY_TOP, F_DIVIDE); }
int generate_mod(node *n) { return binary_only(n, GEN_NO_COPY_TOP, F_MOD); }
int generate_not(node *n) { return unary_only(n, F_NOT); }
int generate_compl(node *n) { return unary_only(n, F_COMPL); }

int generate_comparison(node *n) {
    node_s *call = call_of(n);
    if (argument_count(call) != 2) return 0;
    // The opcode is chosen by the function the call node holds. F_GE is the fallback for whatever
    // is not one of the first five, so this hook must be attached to the six comparison functions
    // alone.
    const callable *f = CAR(call)->u.sval.u.efun;
    int32_t opcode = f->function == f_eq   ? F_EQ
                     : f->function == f_ne ? F_NE
                     : f->function == f_lt ? F_LT
                     : f->function == f_le ? F_LE
                     : f->function == f_gt ? F_GT
                                           : F_GE;
    if (emit_node_code(CDR(call), GEN_NO_COPY) != 2) Vesk_fatal("Count args was wrong in generate_comparison.\n");
    emit_code(opcode);
    adjust_stack_depth(-1);
    return 1;
}

int generate_sizeof(node *n) {
    node_s *call = call_of(n);
    if (argument_count(call) != 1) return 0;
    node_s *a = argument(call, 0);
    if (emit_node_code(CDR(call), GEN_NO_COPY) != 1) Vesk_fatal("Count args was wrong in sizeof().\n");
    // The string form needs an argument whose static type is known to be a string; an untyped or
    // wider one gets the general instruction.
    emit_code(a && a->type && type_is_subtype(a->type, string_type_string) ? F_SIZEOF_STRING : F_SIZEOF);
    return 1;
}

int generate_call_function(node *n) {
    // The entry is a local linked into the generator's cleanups, so it must be unlinked before
    // returning. The mark goes out ahead of the arguments to show where they begin, which is why
    // no count is checked here.
    cleanup_entry mark;
    emit_mark_with_cleanup(&mark);
    emit_node_code(CDR(call_of(n)), GEN_NO_COPY);
    emit_code(F_CALL_FUNCTION);
    unlink_cleanup(&mark);
    return 1;
}

int generate_zero_type(node *n) { return zero_type_test(n, F_ZERO_TYPE); }
int generate_undefinedp(node *n) { return zero_type_test(n, F_UNDEFINEDP); }
int generate_destructedp(node *n) { return zero_type_test(n, F_DESTRUCTEDP); }

// Returns 1 on every path, even after reporting an error, because the 0 has already been emitted.
// Each path also pops whatever it pushed, leaving the interpreter stack as it was.
int check_static_assert(node *n) {
    node_s *call = call_of(n);
    // The call leaves its one value, as every call of a built-in does.
    emit_code(F_CONST0);
    if (argument_count(call) != 2) {
        yyerror("Bad number of arguments to _Static_assert().");
        return 1;
    }
    node_s *condition = argument(call, 0), *text = argument(call, 1);
    if (!push_compile_time_value(text)) {
        yyerror("Argument 2 to _Static_assert() is not constant.");
        return 1;
    }
    if (Vesk_sp()[-1].type != T_STRING) {
        pop_stack();
        yyerror("Bad argument 2 to _Static_assert(), expected string.");
        return 1;
    }
    // The text is already on the stack, so a failure here must pop it.
    if (!push_compile_time_value(condition)) {
        pop_stack();
        yyerror("Argument 1 to _Static_assert is not constant.");
        return 1;
    }
    // The condition is on top at -1 and the text below it at -2, which is why the text is
    // evaluated first. Both stay on the stack until the message has been made.
    if (!svalue_is_true(Vesk_sp() - 1)) my_yyerror("Assertion failed: %S", Vesk_sp()[-2].u.string);
    pop_n_elems(2);
    return 1;
}

void f__Static_assert(int) { Vesk_error("_Static_assert() is checked at compile time only.\n"); }
}
