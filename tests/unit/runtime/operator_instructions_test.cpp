#include <gtest/gtest.h>

#include "runtime/operator_instructions.h"
#include "support/interpreter_support.h"
#include "values/mapping.h"

namespace {
class OperatorInstructions : public InterpreterTest {};
} // namespace

// The instruction's stack: a mark, the variable's lvalue pair, a slot and
// the literal's values; it leaves the variable's new value.
TEST_F(OperatorInstructions, AppendMappingTakesTheValuesAboveTheMark) {
    mapping *m = allocate_mapping(1);
    svalue variable = {T_MAPPING, 0, {.mapping = m}};
    push_int(7); // below the mark: untouched
    push_mark();
    push_int(0);
    Vesk_sp()[-1] = {T_SVALUE_PTR, 0, {.lval = &variable}};
    push_int(0);
    Vesk_sp()[-1].type = T_VOID;
    push_int(0);
    for (INT_TYPE v : {1, 10, 2, 20}) push_int(v);
    svalue *base = Vesk_sp() - 7;
    instr_append_mapping();
    ASSERT_EQ(Vesk_sp(), base + 1);
    EXPECT_EQ(base[-1].u.integer, 7);
    ASSERT_EQ(base->type, T_MAPPING);
    EXPECT_EQ(base->u.mapping, m);
    EXPECT_EQ(m->data->size, 2);
    svalue two = int_value(2);
    EXPECT_EQ(low_mapping_lookup(m, &two)->u.integer, 20);
    pop_n_elems(2);
    free_svalue(&variable);
}
