// The chained comparisons and the logical not.
#include "runtime/operators.h"
#include "runtime/operators_internal.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/svalue_compare.h"

namespace {
// Swaps the operands, since a > b is b < a; is_ge does the same with is_le.
int is_gt(const svalue *a, const svalue *b) { return is_lt(b, a); }
int is_ge(const svalue *a, const svalue *b) { return is_le(b, a); }

// 1 when every adjacent pair passes the test; stops at the first that fails,
// so later pairs are never compared.
void chain(const char *name, int args, int (*test)(const svalue *, const svalue *)) {
    if (args < 2) wrong_number_of_args_error(name, args, 2);
    svalue *s = Vesk_sp() - args;
    int passes = 1;
    // The operands stay on the stack until the loop ends, so the pointers given to test remain
    // valid. For 1 < 2 < 2 the second pair fails and 0 is pushed.
    for (int i = 0; i + 1 < args && passes; i++) passes = test(&s[i], &s[i + 1]);
    pop_n_elems(args);
    push_int(passes);
}
} // namespace

extern "C" {

void f_eq(int args) { chain("`==", args, is_eq); }
// Negates the whole chain, so it tells that some adjacent pair differs, not that all do: 1, 1, 2
// gives 1.
void f_ne(int args) {
    chain("`!=", args, is_eq);
    o_not();
}
void f_lt(int args) { chain("`<", args, is_lt); }
void f_le(int args) { chain("`<=", args, is_le); }
void f_gt(int args) { chain("`>", args, is_gt); }
void f_ge(int args) { chain("`>=", args, is_ge); }

void o_not(void) {
    svalue *s = Vesk_sp() - 1;
    int result;
    switch (s->type) {
    case T_INT: result = s->u.integer == 0; break;
    case T_OBJECT:
    case T_FUNCTION: result = !complex_svalue_is_true(s); break;
    // Values of the other types count as true, even a float 0.0 or an empty array.
    default: result = 0;
    }
    // The result must be worked out before this, as the pop releases the value s points to.
    pop_stack();
    push_int(result);
}

void f_not(int args) {
    if (args != 1) wrong_number_of_args_error("`!", args, 1);
    o_not();
}
}
