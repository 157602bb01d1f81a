// Automatic detection of the source's encoding and the removal of U+FEFF.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "preprocessor/cpp_charset.h"
#include "preprocessor/cpp_state.h"
#include "support/interpreter_support.h"
#include "strings/stralloc.h"

namespace {
// Passes byte strings to recode_source and strings containing U+FEFF to filter_bom, then compares
// the characters that come back, read one at a time through chars_of. The tests free only the
// returned string, because the argument is handed over to the call.
class CppCharset : public InterpreterTest {};

std::vector<INT_TYPE> chars_of(const vesk_string *s) {
    std::vector<INT_TYPE> v;
    for (ptrdiff_t i = 0; i < s->len; i++) v.push_back(index_shared_string(s, i));
    return v;
}

TEST_F(CppCharset, DetectsUtf16AndUcs4) {
    // Lengths are given because the bytes contain NUL. The bytes 00 00 00 61 read as one
    // character, not two, while FF FE 61 is no whole number of 16-bit units and stays three plain
    // characters. The literal is split after \xfe so that the a is not read as part of the hex
    // escape.
    struct {
        std::string bytes;
        std::vector<INT_TYPE> chars;
    } cases[] = {
        {std::string("\xff\xfe" "a\0b\0", 6), {'a', 'b'}},
        {std::string("\0a\0b", 4), {'a', 'b'}},
        {std::string("\0\0\0a", 4), {'a'}},
        {std::string("\xff\xfe" "a", 3), {0xff, 0xfe, 'a'}},
        {std::string("ab", 2), {'a', 'b'}},
    };
    cpp_state state;
    memset(&state, 0, sizeof state);
    for (auto &c : cases) {
        vesk_string *s = recode_source(make_shared_binary_string(c.bytes.data(), ptrdiff_t(c.bytes.size())), &state);
        EXPECT_EQ(chars_of(s), c.chars);
        free_string(s);
    }
}

TEST_F(CppCharset, FilterBomRemovesEveryMark) {
    p_wchar1 wide[] = {'a', 0xfeff, 'b', 0xfeff};
    vesk_string *s = filter_bom(make_shared_binary_string1(wide, 4));
    EXPECT_EQ(chars_of(s), (std::vector<INT_TYPE>{'a', 'b'}));
    free_string(s);
    p_wchar1 leading[] = {0xfeff, 0x100};
    s = filter_bom(make_shared_binary_string1(leading, 2));
    EXPECT_EQ(chars_of(s), (std::vector<INT_TYPE>{0x100}));
    free_string(s);
}

} // namespace
