// Case mapping: a string already in the case asked for is given back
// itself, which a script cannot tell from an equal copy.
#include <gtest/gtest.h>

#include "library/case_mapping.h"
#include "support/operator_test_support.h"

namespace {

class CaseMappingTest : public OperatorTest {};

// The string f gives for s, with a reference of its own.
vesk_string *mapped(void (*f)(int), vesk_string *s) {
    add_ref(s);
    push_string(s);
    f(1);
    vesk_string *r = Vesk_sp()[-1].u.string;
    add_ref(r);
    pop_stack();
    return r;
}

TEST_F(CaseMappingTest, MappedStringsMappedAgainAreThemselves) {
    for (void (*f)(int) : {f_lower_case, f_upper_case}) {
        vesk_string *written = make_shared_string("MiXeD \xe9");
        vesk_string *once = mapped(f, written);
        EXPECT_NE(once, written);
        vesk_string *twice = mapped(f, once);
        EXPECT_EQ(twice, once);
        for (vesk_string *s : {written, once, twice}) free_string(s);
    }
}

} // namespace
