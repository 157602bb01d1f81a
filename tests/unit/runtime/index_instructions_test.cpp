// The index instructions, run as generated code: indexing every kind of
// value with its results and messages, the forms that index by a constant,
// by a program string or by a local, the lfun lookup and the range.
#include <gtest/gtest.h>

#include "runtime/operators.h"
#include "program/lfuns.h"
#include "support/code_value_support.h"
#include "values/mapping.h"

namespace {
class IndexInstructions : public CodeValueTest {
protected:
    // A mapping of the program's strings "alpha" to 1 and "beta" to 2, and
    // "`+" to 3.
    mapping *names() {
        mapping *m = allocate_mapping(3);
        for (int i = 0; i < 2; i++) {
            svalue key = string_value(p->strings[i]), value = int_value(i + 1);
            mapping_insert(m, &key, &value);
        }
        svalue plus = string_value(lfun_name_strings[LFUN_ADD]), three = int_value(3);
        mapping_insert(m, &plus, &three);
        return m;
    }
};

svalue mapping_value(mapping *m) { return {T_MAPPING, 0, {.mapping = m}}; }

TEST_F(IndexInstructions, IndexingEveryKindGivesItsResultOrMessage) {
    check_cases({
        {{F_INDEX, {}}, {"s:abc", "i:1"}, "i:98"},
        {{F_INDEX, {}}, {"s:abc", "i:-1"}, "i:99"},
        {{F_INDEX, {}}, {"s:abc", "i:3"}, "Index 3 is out of string range -3..2.\n"},
        {{F_INDEX, {}}, {"s:abc", "i:-5"}, "Index -5 is out of string range -3..2.\n"},
        {{F_INDEX, {}}, {"s:", "i:0"}, "Attempt to index the empty string with 0.\n"},
        {{F_INDEX, {}}, {"s:abc", "s:x"}, "Expected integer as string index, got \"x\".\n"},
        {{F_INDEX, {}}, {"s:abc", "f:1"}, "Expected integer as string index, got float.\n"},
        {{F_INDEX, {}}, {"a:5,6", "i:-1"}, "i:6"},
        {{F_INDEX, {}}, {"a:5,6", "i:2"}, "Index 2 is out of array range -2..1.\n"},
        {{F_INDEX, {}}, {"i:5", "i:1"}, "Cannot index int with 1.\n"},
        {{F_INDEX, {}}, {"i:0", "i:1"}, "Cannot index the NULL value with 1.\n"},
        {{F_INDEX, {}}, {"f:1", "f:2.5"}, "Cannot index float with 2.500000e+00.\n"},
        {{F_INDEX, {}}, {"f:1", "s:x"}, "Cannot index float with \"x\".\n"},
        {{F_INDEX, {}}, {"i:1", "a:"}, "Cannot index int with array.\n"},
        // An int takes the methods of its big integer by name.
        {{F_INDEX, {}}, {"u:0", "s:foo"}, "Cannot index the NULL value with \"foo\".\n"},
        {{F_INDEX, {}}, {"i:17", "s:foo"}, "Indexing the integer 17 with unknown method \"foo\".\n"},
        {{F_INDEX, {}}, {"i:0", "s:foo"}, "Indexing the NULL value with \"foo\".\n"},
        {{F_INDEX, {}}, {"i:17", "s:digits"}, "kind 12"},
        {{F_POS_INT_INDEX, {1}}, {"s:abc"}, "i:98"},
        {{F_NEG_INT_INDEX, {1}}, {"s:abc"}, "i:99"},
        {{F_NEG_INT_INDEX, {4}}, {"s:abc"}, "Index -4 is out of string range -3..2.\n"},
        {{F_STRING_INDEX, {0}}, {"i:5"}, "Indexing the integer 5 with unknown method \"alpha\".\n"},
        {{F_ARROW, {1}}, {"f:1"}, "Cannot index float with \"beta\".\n"},
        {{F_RANGE, {RANGE_LOW_FROM_BEG | RANGE_HIGH_FROM_BEG}}, {"s:abcd", "i:1", "i:2"}, "s:bc"},
    });
}

TEST_F(IndexInstructions, IndexingByProgramStringsAndLocals) {
    vesk_string *arrow_alpha = p->strings[0];
    svalue arrow = {T_STRING, 1, {.string = arrow_alpha}};
    struct {
        std::vector<emitted_instruction> code;
        std::vector<std::string> stack;
    } cases[] = {
        {{{F_LOCAL, {1}}, {F_STRING_INDEX, {1}}}, {"i:2"}},
        {{{F_LOCAL, {1}}, {F_ARROW, {0}}}, {"i:1"}},
        {{{F_LOCAL_ARROW, {1, 1}}}, {"i:2"}},
        {{{F_LOCAL, {1}}, {F_LOCAL_INDEX, {0}}}, {"i:1"}},
        {{{F_LOCAL_LOCAL_INDEX, {0, 1}}}, {"i:1"}},
        {{{F_LOCAL, {1}}, {F_LOOKUP_LFUN, {LFUN_ADD}}}, {"i:3"}},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(get_instruction_name(row.code.back().code));
        svalue m = mapping_value(names());
        enter_frame({arrow, m});
        free_svalue(&m);
        run(row.code);
        EXPECT_EQ(describe_from(frame->expendible), row.stack);
        // A local that served as an index is a bracket index from then on.
        bool by_local = row.code.back().code == F_LOCAL_INDEX || row.code.back().code == F_LOCAL_LOCAL_INDEX;
        EXPECT_EQ(local(0).subtype, by_local ? 0 : 1);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
}

TEST_F(IndexInstructions, LfunLookupOnObjectsGivesTheirPublicMethods) {
    // A big integer's class has no `->, a public _random, a protected `+
    // and no `().
    EXPECT_EQ(run_over({"b:4294967296"}, {{F_LOOKUP_LFUN, {LFUN__RANDOM}}}), std::vector<std::string>{"kind 12"});
    EXPECT_EQ(run_over({"b:4294967296"}, {{F_LOOKUP_LFUN, {LFUN_ADD}}}), std::vector<std::string>{"u:0"});
    EXPECT_EQ(run_over({"b:4294967296"}, {{F_LOOKUP_LFUN, {LFUN_CALL}}}), std::vector<std::string>{"u:0"});
    EXPECT_EQ(run_over({"s:x"}, {{F_LOOKUP_LFUN, {LFUN_ADD}}}),
              std::vector<std::string>{"Expected integer as string index, got \"`+\".\n"});
}
} // namespace
