/*
 * Checks how names given as bytes become UTF-8 text and system paths. Two helpers call the
 * conversion functions, copy the result into a std::string and release the returned buffer with
 * dlfree. The tests then walk tables of input and expected output, covering malformed sequences,
 * embedded NULs and trailing slashes.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/errno_map.h"
#include "io/fd_path_text.h"
#include "base/heap.h"

namespace {
// Builds the string from the returned length, so NULs inside the text survive. The terminator
// behind that length is checked apart.
std::string converted(const std::string &text) {
    size_t n = 0;
    char *out = vesk_dwim_utf8(text.data(), text.size(), &n);
    std::string result(out, n);
    EXPECT_EQ(out[n], 0);
    dlfree(out);
    return result;
}

// Turns a refusal into the text "<null>", which lets it be compared like a path.
std::string path_of(const std::string &name, bool strip) {
    char *out = system_path(name.data(), name.size(), strip);
    if (!out) return "<null>";
    std::string result = out;
    dlfree(out);
    return result;
}
} // namespace

// The choice is made for the text as a whole: one bad byte makes all of it Latin-1. C3 A9 A9
// begins with a valid pair, yet its three bytes become six.
TEST(DwimUtf8, Utf8StaysAndAnythingElseIsLatin1) {
    struct {
        std::string text, result;
    } cases[] = {
        {"", ""},
        {"plain/name.txt", "plain/name.txt"},
        {"abc\xC3\xA9", "abc\xC3\xA9"},                 // UTF-8 e acute
        {"\xE9", "\xC3\xA9"},                           // Latin-1 e acute
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},       // U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},       // U+10FFFF, the last code point
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // 0x110000 is too big
        {"a\xC3", "a\xC3\x83"},                         // a sequence cut short
        {"\xC3\xA9\xA9", "\xC3\x83\xC2\xA9\xC2\xA9"},   // a continuation byte at a start
        {"\xC3" "a", "\xC3\x83" "a"},                   // a start without continuation
        {"\xC0\xAF", "\xC0\xAF"},                       // an over-long '/' stays two bytes
        {"\xED\xA0\x80", "\xED\xA0\x80"},               // an encoded surrogate
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {std::string("\xE9\0", 2), std::string("\xC3\xA9\0", 3)},
    };
    for (auto &c : cases) EXPECT_EQ(converted(c.text), c.result) << c.text;
}

TEST(DwimUtf8, SystemPathsRefuseNulAndDropTrailingSlashes) {
    EXPECT_EQ(path_of(std::string("a\0b", 3), false), "<null>");
    // Read directly after the refusal, before another conversion can change it.
    EXPECT_EQ(*fd_errno_location(), VESK_ENOENT);
    struct {
        std::string name;
        bool strip;
        std::string path;
    } cases[] = {
        {"dir/file/", true, "dir/file"},
        {"dir/file///", true, "dir/file"},
        {"dir/file/", false, "dir/file/"},
        {"/", true, "/"},
        {"///", true, "/"},
        {"name\\", true, "name\\"},
        {"\xE9/", true, "\xC3\xA9"},
    };
    for (auto &c : cases) EXPECT_EQ(path_of(c.name, c.strip), c.path) << c.name;
}
