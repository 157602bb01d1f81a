// The rules of nested classes, enums and typedefs over whole compilations:
// create arguments and the implicit create, enum values and their type,
// typedefs, and anonymous classes.
#include "support/body_parser_support.h"

#include "program/program_lookup.h"
#include "values/svalue.h"

namespace {

using body_parser::BodyParserTest;
using body_parser::bodies;
using body_parser::outcome;
using body_parser::types;

class ClassParserTest : public BodyParserTest {};

// The constant name of p as text: an integer's digits, a type as printed,
// "program" for a program; "none" when p has no such name.
std::string constant_of(program *p, const char *name) {
    int ref = find_identifier(name, p);
    if (ref < 0) return "none";
    svalue v;
    if (!program_constant_value(&v, p, ref, nullptr, 0)) return "not a constant";
    std::string text = v.type == T_INT ? std::to_string(v.u.integer) : v.type == T_PROGRAM ? "program" : "other";
    if (v.type == T_TYPE) {
        vesk_string *printed = describe_type_string(v.u.type);
        text = body_parser::string_text(printed);
        free_string(printed);
    }
    free_svalue(&v);
    return text;
}

TEST_F(ClassParserTest, CreateArgumentsDeclareVariablesAndAnImplicitCreate) {
    outcome result = compile_text("class P(int x, string y) { }");
    EXPECT_EQ(result.diagnostics, "");
    EXPECT_EQ(bodies["create"], "(, (, (void (= $0 #0)) (void (= $1 #1))) (return 0))");
    EXPECT_EQ(types["create"], "function(int, string : void)");
    ASSERT_NE(result.p, nullptr);
    EXPECT_EQ(constant_of(result.p, "P"), "program");
    release(result);
}

TEST_F(ClassParserTest, AnOwnCreateStoresTheCreateVariablesFirst) {
    EXPECT_EQ(diagnostics_of("class P(int x) { void create() { } }"), "");
    EXPECT_EQ(bodies["create"], "(, (void (= $0 #0)) (, - (return 0)))");
    EXPECT_EQ(types["create"], "function(int : void)");
}

TEST_F(ClassParserTest, NoVariableMayFollowAVarargsCreateVariable) {
    EXPECT_EQ(diagnostics_of("class P(int ... a, int b) { }"), "-:1: Can't define more variables after ...\n");
    EXPECT_EQ(diagnostics_of("class P(int ... a) { }"), "");
    EXPECT_EQ(types["create"], "function(int ... : void)");
}

TEST_F(ClassParserTest, EnumValuesCountOnFromTheLastOne) {
    outcome result = compile_text("enum E { A, B = 5, D };");
    EXPECT_EQ(result.diagnostics, "");
    ASSERT_NE(result.p, nullptr);
    const char *expected[][2] = {{"A", "0"}, {"B", "5"}, {"D", "6"}};
    for (auto &e : expected) EXPECT_EQ(constant_of(result.p, e[0]), e[1]) << e[0];
    // The enum's type covers exactly its values.
    EXPECT_EQ(constant_of(result.p, "E"), "int(5..6) | zero");
    release(result);
    EXPECT_EQ(diagnostics_of("enum E { A, B = 5, D }; E f() { return B; }"), "");
    EXPECT_EQ(types["f"], "function( : { E = int(5..6) | zero })");
}

TEST_F(ClassParserTest, ATypedefNamesItsType) {
    outcome result = compile_text("typedef int(0..9) digit;");
    EXPECT_EQ(result.diagnostics, "");
    ASSERT_NE(result.p, nullptr);
    EXPECT_EQ(constant_of(result.p, "digit"), "int(0..9)");
    release(result);
    // The name stands for the type wherever a type is expected.
    EXPECT_EQ(diagnostics_of("typedef int(0..9) digit; digit f(digit d) { return d; }"), "");
    EXPECT_EQ(types["f"], "function({ digit = int(0..9) } : { digit = int(0..9) })");
}

TEST_F(ClassParserTest, BrokenClassesAreReportedInTheWordsOfTheirRule) {
    const char *cases[][2] = {
        {"class P(int x : int y) { }", "-:1: Unexpected ':' in create argument list.\n"},
        {"class P(int) { }", "-:1: Missing identifier.\n"},
        {"class P", "-:1: End of file where program definition expected.\n"},
        {"extern class P { }", "-:1: Warning: Extern declared class definition.\n"},
        {"extern enum E { A };", "-:1: Warning: Extern declared enum.\n"},
        {"extern typedef int t;", "-:1: Warning: Extern declared typedef.\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(diagnostics_of(c[0]), c[1]);
    }
}

// Anonymous classes are named after the line of their keyword and are
// private, protected and local.
TEST_F(ClassParserTest, AnAnonymousClassIsNamedAfterItsLine) {
    outcome result = compile_text("\n\nclass { int q; };");
    EXPECT_EQ(result.diagnostics, "");
    ASSERT_NE(result.p, nullptr);
    int found = -1;
    for (int i = 0; i < result.p->num_identifier_references; i++) {
        std::string name = body_parser::string_text(ID_FROM_INT(result.p, i)->name);
        if (name.starts_with("__class_") && name.ends_with("_line_3")) found = i;
    }
    ASSERT_GE(found, 0);
    EXPECT_EQ(result.p->identifier_references[found].id_flags & 0x23, 0x23);
    release(result);
}

} // namespace
