// The compile-time reading of constant scan formats: the value types in
// order and the diagnostics of broken formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/sscanf_set.h"
#include "library/sscanf_types.h"
#include "support/type_test_support.h"

using namespace type_test;

namespace {
class SscanfTypes : public TypeTest {};

struct typed {
    std::vector<std::string> types;
    std::string reported;
};

// Errors are reported at severity 2, which outside a compilation reaches
// standard error.
typed types_of(const std::u32string &format, int shift = 0, int flags = 0) {
    // Sized exactly, so a parser that looks for a terminator would read outside the buffer.
    std::vector<uint8_t> bytes(format.size() << shift);
    for (size_t i = 0; i < format.size(); i++) {
        if (shift == 0) bytes[i] = uint8_t(format[i]);
        else if (shift == 1) reinterpret_cast<uint16_t *>(bytes.data())[i] = uint16_t(format[i]);
        else reinterpret_cast<int32_t *>(bytes.data())[i] = int32_t(format[i]);
    }
    typed r;
    // The parser leaves the types on the type stack, and the mark separates them from whatever was
    // there before.
    push_type_mark();
    // Capturing has to begin before the parse and end right after it, otherwise the diagnostics
    // would be missed or later output mixed in.
    testing::internal::CaptureStderr();
    parse_sscanf_format_types(bytes.data(), shift, ptrdiff_t(format.size()), 0, flags);
    r.reported = testing::internal::GetCapturedStderr();
    // pop_type_mark() gives the number of entries above the mark. They come off last first, so
    // each is inserted at the front to restore format order: string, then int, becomes {int,
    // string}.
    for (INT_TYPE n = pop_type_mark(); n > 0; n--) r.types.insert(r.types.begin(), print_owned(pop_type_entry()));
    return r;
}

// Characters are converted directly, without a detour through unsigned, so this is meant for ASCII
// formats. Wider ones are written as U"" literals.
std::u32string wide(const std::string &s) { return std::u32string(s.begin(), s.end()); }
} // namespace

// Literals, %% and ignored directives add no type, and an ignored %{ %} drops its contents too. An
// iteration gives an array of arrays over the union of its inner types, with zero always among
// them, so the empty %{%} is array(array(zero)). %O can read several kinds of value and is
// therefore mixed.
TEST_F(SscanfTypes, ConstantFormatsGiveTheirValueTypes) {
    struct {
        const char *format;
        std::vector<std::string> types;
    } rows[] = {
        {"", {}},
        {"abc%%", {}},
        {"%d %s", {"int", "string"}},
        {"%D%b%c%i%n%o%x", {"int", "int", "int", "int", "int", "int", "int"}},
        {"%f%F", {"float", "float"}},
        {"%H%s", {"string", "string"}},
        {"%[a-z]%O", {"string", "mixed"}},
        {"%*d%!+-12c", {"int"}},
        {"%[]]x%d", {"string", "int"}},
        {"%{%d%s%}", {"array(array(int | zero | string))"}},
        {"%{%}", {"array(array(zero))"}},
        {"%{%{%f%}%}", {"array(array(zero | array(array(float | zero))))"}},
        {"%*{%d%}%s", {"string"}},
    };
    for (const auto &row : rows) {
        typed r = types_of(wide(row.format));
        EXPECT_EQ(r.types, row.types) << row.format;
        EXPECT_EQ(r.reported, "") << row.format;
    }
    // Wide formats read the same way.
    EXPECT_EQ(types_of(U"\u0100%d%[\u0100-\u0200]", 1).types, (std::vector<std::string>{"int", "string"}));
    EXPECT_EQ(types_of(U"%s\U00012345%x", 2).types, (std::vector<std::string>{"string", "int"}));
}

// Offsets count characters from 0 and point at the '%': in "%{%d%y%}" the %y begins at 4.
TEST_F(SscanfTypes, BrokenFormatsAreReported) {
    struct {
        const char *format;
        std::string reported;
    } rows[] = {
        {"%d%y", "Unknown sscanf token %y(0x79) at offset 2.\n"},
        {"%5\x7f", "Unknown sscanf token %\x7f(0x7f) at offset 1.\n"},
        {"%", "Error in sscanf format string.\n"},
        {"%*", "Error in sscanf format string.\n"},
        {"%12", "Error in sscanf format string.\n"},
        {"%[a", "Error in sscanf format string.\n"},
        {"%[a-", "Error in sscanf format string.\n"},
        {"%[z-a]", "Error in sscanf format string.\n"},
        {"%{%d", "Missing %} in format string.\n"},
        {"%{%d%y%}", "Unknown sscanf token %y(0x79) at offset 4.\n"},
    };
    for (const auto &row : rows) {
        typed r = types_of(wide(row.format));
        // A substring is searched for, as the report may carry text around the message.
        EXPECT_NE(r.reported.find(row.reported), std::string::npos) << row.format << ": " << r.reported;
    }
    // The compatibility form reads '^' as negation.
    EXPECT_EQ(types_of(U"%[^-z]", 0, SSCANF_COMPAT_SETS).types, (std::vector<std::string>{"string"}));
}
