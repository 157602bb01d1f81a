// The type text parser: each form against the node the compact encoding
// builds, the diagnostics of bad texts, and texts that must neither crash
// nor hang.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compiler_messages.h"
#include "program/program.h"
#include "types/type_parser.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class TypeParser : public TypeTest {};

// The parsed type and what was reported.
struct parsed {
    // Holds a reference that the test has to drop.
    vesk_type *type;
    std::string reported;
};

// The parser writes its complaints to stderr, so stderr is captured around the one call. The
// capture is always ended, even for a good text, so that the next parse can start its own.
parsed parse(const char *text) {
    testing::internal::CaptureStderr();
    vesk_type *t = parse_type(text);
    return {t, testing::internal::GetCapturedStderr()};
}

// Changes every id except 0, so a translation that was skipped would show up as the old number.
int32_t doubled(int32_t id) { return id * 2; }
} // namespace

// Numbers follow C notation: 0x10..0x1f is 16..31 and 010..017 is octal for 8..15. Bounds left out
// or too large become the ends of the integer range, and containers without a parameter list take
// mixed for each part.
TEST_F(TypeParser, EachFormGivesTheNodeOfItsEncoding) {
    struct {
        const char *text;
        bytes expected;
    } rows[] = {
        {"int", INT},
        {" int ", INT},
        {"int(..)", INT},
        {"int(0..)", RANGE(0, INT32_MAX)},
        {"int(..-3)", RANGE(INT32_MIN, -3)},
        {"int(0x10..0x1f)", RANGE(16, 31)},
        {"int(010..017)", RANGE(8, 15)},
        {"int(0..0)", ZERO},
        {"int(-99999999999..99999999999)", INT}, // clamped to the integer range
        {"float", FLOAT},
        {"string", STRING},
        {"string(0..255)", STR(RANGE(0, 255))},
        {"string(..)", STR(INT)},
        {"mixed", MIXED},
        {"void", VOID},
        {"zero", ZERO},
        {"unknown", UNKNOWN},
        {"array", ARR(MIXED)},
        {"array(string)", ARR(STRING)},
        {"int**", ARR(ARR(INT))},
        {"multiset(int)", MSET(INT)},
        {"multiset", MSET(MIXED)},
        {"mapping", MAP(MIXED, MIXED)},
        {"mapping(string:int|float)", MAP(STRING, OR(INT, FLOAT))},
        {"function(int, string...:void)", FN({INT}, STRING, VOID)},
        {"function(int, string ... : void)", FN({INT}, STRING, VOID)},
        {"function(:int)", FN({}, VOID, INT)},
        {"function(int string:void)", FN({INT, STRING}, VOID, VOID)}, // as if a comma
        {"function(int,float:mapping)", FN({INT, FLOAT}, VOID, MAP(MIXED, MIXED))},
        {"object", OBJ(0, 0)},
        {"object(17)", OBJ(0, 17)},
        {"object(implements 17)", OBJ(0, 17)},
        {"object(is 17)", OBJ(1, 17)},
        {"program", PROG(OBJ(0, 0))},
        {"type", TYPE(MIXED)},
        {"tuple", TUPLE(MIXED, MIXED)},
        {"tuple(int,string)", TUPLE(INT, STRING)},
        {"!int", NOT(INT)},
        {"!int&string", AND(NOT(INT), STRING)},
        {"(int|string)*", ARR(OR(INT, STRING))},
        {"0=mixed", ASSIGN(0, MIXED)},
        {"7", MARKER(7)},
        {"05=int", ASSIGN(5, INT)}, // the marker is the word's value, as without "="
        {"function(0=mixed:0)", FN({ASSIGN(0, MIXED)}, VOID, MARKER(0))},
        {"__attribute__(\"sscanf_format\", string)", ATTR("sscanf_format", STRING)},
        {"__attribute__( \"a\\x62\\n\" , int)", ATTR("ab\n", INT)},
        {"__attribute__", MIXED},
        {"__deprecated__(int)", ATTR("deprecated", INT)},
        {"__deprecated__", ATTR("deprecated", MIXED)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        parsed p = parse(r.text);
        vesk_type *expected = make_raw(r.expected);
        // Equal types are one shared node, so comparing pointers compares whole types; the printed
        // forms only help to read a failure.
        EXPECT_EQ(p.type, expected) << print(p.type) << " vs " << print(expected);
        // A good text must also parse silently, since a stray report would not show in the
        // resulting node.
        EXPECT_EQ(p.reported, "");
        drop_type_ref(expected);
        drop_type_ref(p.type);
    }
}

TEST_F(TypeParser, UnionsAreCanonicalAndSharedSingletonsAreReused) {
    parsed a = parse("int|string"), b = parse("string|int"), c = parse("int|int");
    EXPECT_EQ(a.type, b.type);
    // Equal alternatives collapse, and what remains is the shared int type itself, not a union of
    // one.
    EXPECT_EQ(c.type, int_type_string);
    parsed f = parse("function");
    EXPECT_EQ(f.type, function_type_string);
    for (vesk_type *t : {a.type, b.type, c.type, f.type}) drop_type_ref(t);
}

TEST_F(TypeParser, ObjectIdsGoThroughTheInstalledTranslation) {
    // The translation is global. It is removed right after the parse, before anything is checked,
    // so that other tests see their ids unchanged.
    set_program_id_to_id(doubled);
    parsed p = parse("object(is 17)");
    set_program_id_to_id(nullptr);
    // The 17 in the text arrives as 17 * 2 = 34.
    vesk_type *expected = make_raw(OBJ(1, 34));
    EXPECT_EQ(p.type, expected);
    drop_type_ref(expected);
    drop_type_ref(p.type);
}

TEST_F(TypeParser, ThisProgramIsTheProgramBeingCompiled) {
    program compiling = {};
    compiling.id = 4711;
    // Everything but the program is zero, so the parser can rely on new_program alone to resolve
    // this_program.
    compiler_state state = {};
    state.new_program = &compiling;
    Vesk_compiler = &state;
    parsed p = parse("object(is this_program)");
    // The global points at a local of this test and must be reset before the function returns, or
    // later parses would follow a dangling pointer.
    Vesk_compiler = nullptr;
    vesk_type *expected = make_raw(OBJ(1, 4711));
    EXPECT_EQ(p.type, expected);
    EXPECT_EQ(p.reported, "");
    drop_type_ref(expected);
    drop_type_ref(p.type);
}

// The parser carries on after an error: it keeps what it has read and puts mixed where a type is
// absent. "mapping(int)" thus gives int as index and mixed as value, with one report for the colon
// and another for the empty word. In "function(int...void)" the character in the place of the
// colon is consumed, so the next word reads "oid".
TEST_F(TypeParser, BadTextsReportAndStillGiveOneType) {
    // Eighty letters already exceed what a word can hold under the limit of 80 named in the
    // report. The "|int" behind them is then left over as junk.
    std::string long_word(80, 'a');
    std::string long_text = long_word + "|int";
    struct {
        std::string text;
        bytes expected;
        // The complete stderr text, so both the wording and the order of several messages are
        // fixed.
        std::string reported;
    } rows[] = {
        {"program(object)", PROG(OBJ(0, 0)), "Extra junk at end of type definition.\n"},
        {"object(foo)", MIXED,
         "Couldn't parse type. (object).\nExtra junk at end of type definition.\n"},
        {"object(this_program)", MIXED, // no program is being compiled
         "Couldn't parse type. (object).\nExtra junk at end of type definition.\n"},
        {"12", MIXED, "Couldn't parse type. (12).\n"},
        {"integer", MIXED, "Couldn't parse type. (integer).\n"},
        {"", MIXED, "Couldn't parse type. ().\n"},
        {long_text, MIXED,
         "Buffer overflow in parse_type(\"" + long_text + "\") (limit 80).\n"
         "Extra junk at end of type definition.\n"},
        {"int(0 5)", RANGE(0, 5), "Missing .. in integer type.\n"},
        {"int(0..5", RANGE(0, 5), "Missing ')' in integer range.\n"},
        {"string(0..5", STR(RANGE(0, 5)), "Missing ')' in string width.\n"},
        {"(int", INT, "Expected ')' in type.\n"},
        {"(int]float", INT, "Expected ')' in type.\nExtra junk at end of type definition.\n"},
        {"mapping(int)", MAP(INT, MIXED), "Expected ':'.\nCouldn't parse type. ().\n"},
        {"mapping(int:int", MAP(INT, INT), "Expected ')'.\n"},
        {"tuple(int)", TUPLE(INT, MIXED), "Expected ','.\nCouldn't parse type. ().\n"},
        {"function(int...void)", FN({}, INT, MIXED),
         "Missing ':' after ... in function type.\nCouldn't parse type. (oid).\n"},
        {"function(:int", FN({}, VOID, INT), "Missing ')' in function type.\n"},
        {"__attribute__(x, int)", ATTR("x, int)", MIXED),
         "Expected '\"'.\nExpected '\"'.\nExpected ','.\nCouldn't parse type. ().\nExpected ')'.\n"},
        {"__attribute__(\"a\\u12\", int)", ATTR("au12", INT), "Invalid \\-escape.\n"},
        {"int|", OR(INT, MIXED), "Couldn't parse type. ().\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        parsed p = parse(r.text.c_str());
        vesk_type *expected = make_raw(r.expected);
        // The replacement type is checked as strictly as a good one, because callers receive it
        // either way.
        EXPECT_EQ(p.type, expected) << print(p.type) << " vs " << print(expected);
        EXPECT_EQ(p.reported, r.reported);
        drop_type_ref(expected);
        drop_type_ref(p.type);
    }
}

TEST_F(TypeParser, HostileTextsNeitherCrashNorHang) {
    // Nesting this deep could exhaust the stack if every parenthesis, "!" or "&" cost another
    // recursive call.
    std::string deep_parens(100000, '('), deep_nots(100000, '!'), deep_ands;
    for (int i = 0; i < 50000; i++) deep_ands += "int&";
    // Each unfinished function leaves another level to recover from, so the work per level must
    // not multiply.
    std::string unterminated_functions;
    for (int i = 0; i < 1000; i++) unterminated_functions += "function(";
    // The last text needs its explicit length of 8, or the string would end at the embedded null.
    // The parser receives it through c_str and sees just "int".
    const std::string texts[] = {
        deep_parens, deep_nots, deep_ands, unterminated_functions,
        "function(int", "function(int)", "function(int,", "function(}", "function(...",
        "int(", "int(..", "string(", "object(", "object(is ", "object(99999999999)",
        "mapping(", "tuple(", "__attribute__(", "__attribute__(\"", "__attribute__(\"\\",
        "__deprecated__(", "0=", "***", "|||", "&", "!", ")", "\xff\xfe", "array(int",
        std::string("int\0junk", 8),
    };
    // The counter is global and may already be above zero, so only its growth over the loop is
    // checked.
    int errors_before = num_parse_error_outside;
    for (const std::string &text : texts) {
        // Some of these texts are 100000 characters or longer, so the trace shows just the
        // beginning.
        SCOPED_TRACE(text.substr(0, 40));
        parsed p = parse(text.c_str());
        // A fatal check, so the loop ends here instead of going on with a null type.
        ASSERT_NE(p.type, nullptr);
        drop_type_ref(p.type);
    }
    EXPECT_GT(num_parse_error_outside, errors_before);
    // A null text behaves like an empty one: mixed is returned and an empty word reported.
    parsed none = parse(nullptr);
    EXPECT_EQ(none.type, mixed_type_string);
    EXPECT_EQ(none.reported, "Couldn't parse type. ().\n");
    drop_type_ref(none.type);
}
