// Conversions between strings and UTF-8 or UTF-16 bytes.
#include <gtest/gtest.h>

#include <string>

#include "support/interpreter_support.h"
#include "strings/stralloc.h"
#include "strings/utf8.h"

namespace {
class Utf8 : public InterpreterTest {};

TEST_F(Utf8, RoundTripThroughUtf8AndUtf16) {
    // One character for each UTF-8 length from 1 to 4 bytes, 10 bytes in all. The last also needs
    // a surrogate pair in UTF-16.
    p_wchar2 chars[] = {'a', 0xe9, 0x20ac, 0x1f600};
    vesk_string *s = make_shared_binary_string2(chars, 4);
    vesk_string *bytes = string_to_utf8(s, 0);
    EXPECT_EQ(std::string(bytes->str, size_t(bytes->len)), "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    vesk_string *back = utf8_to_string(bytes, 0);
    EXPECT_EQ(back, s);
    vesk_string *utf16 = string_to_unicode(s, 0);
    vesk_string *again = unicode_to_string(utf16, 0);
    EXPECT_EQ(again, s);
    // back and again are s itself, each with its own reference, so s is freed three times.
    for (vesk_string *x : {s, bytes, back, utf16, again}) free_string(x);
}

TEST_F(Utf8, MalformedInputRaises) {
    // A stray continuation byte, an overlong NUL, a cut sequence, a byte UTF-8 never uses, and an
    // encoded surrogate.
    const char *bad[] = {"\x80", "\xc0\x80", "\xe2\x82", "\xff", "\xed\xa0\x80"};
    for (const char *b : bad) {
        vesk_string *s = make_shared_string(b);
        EXPECT_TRUE(throws([&] { free_string(utf8_to_string(s, 0)); })) << b;
        free_svalue(&throw_value);
        // Marks the released value as empty before the next round.
        throw_value.type = T_FREE;
        free_string(s);
    }
}
} // namespace
