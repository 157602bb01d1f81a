// The lfun table: each row's compact type is the row's type text, the start-up
// tables map every name to its number and type, and the names are shared.
#include <gtest/gtest.h>

#include <string>

#include "support/class_support.h"
#include "program/lfuns.h"
#include "values/mapping.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"

namespace {
class Lfuns : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_lfun_tables();
    }
};

std::string printed(const vesk_type *t) {
    vesk_string *s = describe_type_string(t);
    std::string text = text_of(s);
    free_string(s);
    return text;
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// The notation in the printer's canonical form: no spaces, array(mixed) as
// array, void first in a union, and marker bindings without their scope.
std::string normalised(std::string text) {
    std::erase(text, ' ');
    replace_all(text, "array(mixed)", "array");
    replace_all(text, "mapping(string:int)|void", "void|mapping(string:int)");
    replace_all(text, "zero|void", "void|zero");
    if (text.starts_with("scope(0,")) text = text.substr(8, text.size() - 9);
    replace_all(text, "(0=zero)", "0=zero");
    return text;
}
} // namespace

TEST_F(Lfuns, EveryRowsCompactTypeReadsAsItsText) {
    for (int i = 0; i < NUM_LFUN_ROWS; i++) {
        const lfun_row &row = lfun_table[i];
        SCOPED_TRACE(row.name);
        const svalue *t = low_mapping_string_lookup(lfun_type_mapping, lfun_name_strings[i]);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->type, T_TYPE);
        EXPECT_EQ(normalised(printed(t->u.type)), normalised(row.type_text));
    }
}

TEST_F(Lfuns, NamesMapToTheirNumbers) {
    struct { int number; const char *name; } rows[] = {
        {LFUN___INIT, "__INIT"}, {LFUN_DESTROY, "destroy"}, {LFUN_OR, "`|"}, {LFUN_INDEX, "`[]"},
        {LFUN_ASSIGN_ARROW, "`->="}, {LFUN_CALL, "`()"}, {LFUN_ROR, "``|"}, {LFUN_RANGE, "`[..]"},
        {LFUN__SEARCH, "_search"}, {LFUN__RANDOM, "_random"},
    };
    for (auto &row : rows) {
        EXPECT_STREQ(lfun_table[row.number].name, row.name);
        EXPECT_EQ(text_of(lfun_name_strings[row.number]), row.name);
        const svalue *n = simple_mapping_string_lookup(lfun_number_mapping, row.name);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->type, T_INT);
        EXPECT_EQ(n->u.integer, row.number);
    }
    EXPECT_EQ(lfun_number_mapping->data->size, NUM_LFUN_ROWS);
    EXPECT_EQ(lfun_type_mapping->data->size, NUM_LFUN_ROWS);
}
