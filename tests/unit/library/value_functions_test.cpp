// The value functions over what scripts cannot make yet: destructed
// objects.
#include <gtest/gtest.h>

#include "library/value_functions.h"
#include "support/operator_test_support.h"

namespace {

class ValueFunctionsTest : public OperatorTest {};

// random of an object asks its _random; an object without one, destructed
// or not, raises the undefined-method error instead of looking in a
// program that is not there.
TEST_F(ValueFunctionsTest, RandomOfAnObjectWithoutRandomRaises) {
    for (const char *operand : {"D", "P"}) {
        SCOPED_TRACE(operand);
        EXPECT_EQ(run({operand}, f_random), "Calling undefined lfun::_random.\n");
    }
}

TEST_F(ValueFunctionsTest, FunctionsOfDestructedObjects) {
    EXPECT_EQ(run({"D"}, f_basetype), "\"object\"");
    EXPECT_EQ(run({"D", "1"}, f_m_delete), "Bad argument 1 to m_delete(). Expected object|mapping.\n");
}

} // namespace
