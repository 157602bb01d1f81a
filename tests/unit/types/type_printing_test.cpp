/*
 * Checks the text form of types, first for each kind of node and then through the callers that
 * embed it: the %T format, value descriptions and the shared dynamic buffer. Raw encodings are
 * built into nodes and printed, so the expected strings fix spacing, parentheses and the short
 * forms for common ranges.
 */
#include <gtest/gtest.h>

#include "values/describe_svalue.h"
#include "base/dynamic_buffer.h"
#include "strings/format.h"
#include "strings/string_builder.h"
#include "types/type_printing.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class TypePrinting : public TypeTest {};

// 16-bit name "\u263a".
const bytes WIDE_NAME = code(1) + bytes("\x26\x3a\0\0", 4);
} // namespace

// A range from 0 to 2^n - 1 prints as a width: 255 gives 8bit and 0x3fffffff gives 30bit, but
// 0..INT_MAX is written out. Parentheses appear only where an operator binds tighter than its
// operand, so a union inside "&" gets them and an "&" inside a union does not.
TEST_F(TypePrinting, PrintsEachKindInSourceSyntax) {
    struct {
        bytes in;
        const char *printed;
    } rows[] = {
        // Int ranges: bit widths, open ranges and one-value ranges.
        {RANGE(0, 255), "int(8bit)"},
        {RANGE(0, 1), "int(1bit)"},
        {RANGE(0, 0x3fffffff), "int(30bit)"},
        {RANGE(0, INT_MAX), "int(0..2147483647)"},
        {RANGE(5, 5), "int(5..5)"},
        {RANGE(1, 255), "int(1..255)"},
        {RANGE(INT_MIN, 5), "int(-2147483648..5)"},
        {RANGE(0, -1), "int(0..-1)"},
        // Strings print their ranges in the short form.
        {STR(RANGE(0, 255)), "string(8bit)"},
        {STR(RANGE(INT_MIN, 5)), "string(..5)"},
        {STR(RANGE(0, INT_MAX)), "string(0..)"},
        {STR(RANGE(-3, 3)), "string(-3..3)"},
        {STR(RANGE(0, -1)), "string(0..-1)"},
        {STR(OR(RANGE(0, 127), ZERO)), "string(7bit | zero)"},
        {STR(OR(RANGE(0, 5), MARKER(1))), "string(1 | 0..5)"},
        {STR(ASSIGN(2, RANGE(3, 9))), "string(3..9)"},
        {STR(ARR(INT)), "string(array(int))"},
        // Signatures; a general one prints as "function".
        {FN({}, OR(ZERO, VOID), OR(MIXED, VOID)), "function"},
        {FN({}, ZERO, OR(VOID, MIXED)), "function"},
        {FN({}, OR(ZERO, VOID), MIXED), "function(void | zero ... : mixed)"},
        {FN({INT}, OR(MIXED, VOID)), "function(int : void | mixed)"},
        {FN({ASSIGN(0, MIXED)}, MARKER(0)), "function((0=mixed) : 0)"},
        {FN({INT, STRING}, VOID), "function(int, string : void)"},
        // Objects and programs.
        {OBJ(0, 0), "object"},
        {OBJ(1, 0), "object"},
        {OBJ(1, 123456), "object(is 123456)"},
        {PROG(OBJ(0, 0)), "program"},
        {PROG(OBJ(0, 8)), "program(object(implements 8))"},
        // Attributes and names; wide ones show only their type.
        {ATTR("deprecated", INT), "__deprecated__(int)"},
        {ATTR("noreturn", VOID), "__attribute__(\"noreturn\", void)"},
        {code(0xee) + WIDE_NAME + INT, "int"},
        {code(0xf1) + WIDE_NAME + INT, "int"},
        {NAME("point", MAP(STRING, FLOAT)), "{ point = mapping(string:float) }"},
        // Operators and their parentheses.
        {NOT(OR(INT, STRING)), "!(int | string)"},
        {NOT(AND(INT, FLOAT)), "!(int & float)"},
        {NOT(ARR(INT)), "!array(int)"},
        {AND(OR(INT, STRING), FLOAT), "(int | string) & float"},
        {AND(FLOAT, OR(INT, STRING)), "float & (int | string)"},
        {OR(AND(INT, FLOAT), STRING), "string | int & float"},
        {MARKER(7), "7"},
        {ASSIGN(3, INT), "(3=int)"},
    };
    // print_owned drops the reference it is given, so the node needs no cleanup here.
    for (const auto &r : rows) EXPECT_EQ(print_owned(make_raw(r.in)), r.printed);
}

TEST_F(TypePrinting, ScopesAndUnknownKinds) {
    push_type_mark();
    push_owned_type(make(FLOAT));
    // Wraps the float just pushed, so the two become a single type before the pop.
    push_scope_type_node(3);
    EXPECT_EQ(print_owned(pop_unfinished_type()), "scope(3,float)");
    // An invented kind is interned directly to reach the printer's fallback, which shows the
    // number.
    EXPECT_EQ(print_owned(intern_type_node(100, {}, {}, TYPE_FLAGS_NONE)), "unknown code(100)");
    // A null type is printed as mixed instead of being followed.
    EXPECT_EQ(print(nullptr), "mixed");
}

TEST_F(TypePrinting, FormatterAndValueDescriptionsUseThePrinter) {
    vesk_type *t = make(FN({INT}, STRING, VOID));
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_sprintf(&sb, "<%T>", t);
    EXPECT_EQ(text(finish_string_builder(&sb)), "<function(int, string ... : void)>");

    // The value borrows the reference in t, so only the one drop at the end is needed.
    svalue value = {T_TYPE, 0, {.type = t}};
    dynamic_buffer saved;
    init_buf(&saved);
    // Written ahead of both calls to show that they append to the current buffer and do not start
    // a new one.
    my_putchar('[');
    describe_svalue(&value, 0, nullptr);
    describe_type_into_buffer(t);
    // The signature appears twice, once from the value and once from the type itself.
    EXPECT_EQ(text(debug_free_buf(&saved)), "[function(int, string ... : void)function(int, string ... : void)");
    drop_type_ref(t);
}
