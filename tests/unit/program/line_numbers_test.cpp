// The line-number stream: its byte format, the writer, and the readers,
// which stay within the stream's length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/heap.h"
#include "program/line_numbers.h"
#include "program/program_interning.h"
#include "program/program_passes.h"
#include "support/class_support.h"

namespace {

// Writes line-number streams, both through the recording calls and byte by byte, and reads them
// back with the lookup functions. SetUp opens a program so the writers have something to append
// to, and TearDown closes and frees it. Entries hold differences in code offset and line, so a
// reader has to add them up from the start or from a cached position. The code must be grown with
// code_to before an offset is looked up, because offsets outside it are refused.
class LineNumberTest : public ClassTest {
protected:
    void SetUp() override {
        debug_start_new_program(__LINE__, "line_numbers_test.cpp");
        file_a = make_shared_string("a.vesk");
        file_b = make_shared_string("b.vesk");
    }
    void TearDown() override {
        free_string(file_a);
        free_string(file_b);
        do_free_program(debug_end_program());
        ClassTest::TearDown();
    }
    static program *prog() { return Vesk_compiler->new_program; }
    // Copies only the bytes within the recorded length, not what may lie behind them in the
    // buffer.
    static std::vector<uint8_t> stream() {
        return std::vector<uint8_t>(prog()->linenumbers, prog()->linenumbers + prog()->num_linenumbers);
    }
    // Grows the code to n bytes.
    static void code_to(uint32_t n) {
        while (prog()->num_program < n) add_program_byte(0);
    }
    // Computed afresh on each call, so the address is right even after the code has grown.
    static const uint8_t *at(uint32_t offset) { return prog()->program + offset; }
    // The file name and line low_get_line gives ("" for none).
    static std::string where(uint32_t offset, INT_TYPE *line) {
        // The returned string carries a reference that is released here once its text is copied.
        // Null means the position is unknown.
        vesk_string *file = low_get_line(at(offset), prog(), line);
        if (!file) return "";
        std::string text = text_of(file);
        free_string(file);
        return text;
    }
    static std::string plain_where(uint32_t offset, INT_TYPE *line) {
        // With 1 as the last argument the text is allocated for the caller, who frees it with
        // dlfree. The calls that pass 0 leave the result unfreed.
        char *text = low_get_line_plain(at(offset), prog(), line, 1);
        if (!text) return "";
        std::string result = text;
        dlfree(text);
        return result;
    }
    static void bytes(std::initializer_list<uint8_t> list) {
        for (uint8_t b : list) add_linenumber_byte(b);
    }
    vesk_string *file_a = nullptr, *file_b = nullptr;
};

TEST_F(LineNumberTest, NumbersTakeTheShortestForm) {
    // Values from -126 to 126 take one byte. The byte 0x81 introduces a 16-bit number and 0x80 a
    // 32-bit one, high byte first, and 0x7f introduces a file, so 127, -127 and -128 need the
    // longer form although they would fit in a byte. For example 70000 is 0x00011170 and is
    // written as 80 00 01 11 70.
    struct row {
        INT_TYPE value;
        std::vector<uint8_t> encoded;
    } rows[] = {
        {0, {0x00}},
        {126, {0x7e}},
        {-126, {0x82}},
        {127, {0x81, 0x00, 0x7f}},
        {-127, {0x81, 0xff, 0x81}},
        {-128, {0x81, 0xff, 0x80}},
        {32767, {0x81, 0x7f, 0xff}},
        {-32768, {0x81, 0x80, 0x00}},
        {32768, {0x80, 0x00, 0x00, 0x80, 0x00}},
        {70000, {0x80, 0x00, 0x01, 0x11, 0x70}},
        {-70000, {0x80, 0xff, 0xfe, 0xee, 0x90}},
    };
    for (const row &r : rows) {
        // Setting the length back to zero makes the next number start the stream again.
        prog()->num_linenumbers = 0;
        encode_line_number_delta(r.value);
        EXPECT_EQ(stream(), r.encoded) << r.value;
    }
}

TEST_F(LineNumberTest, RecordingWritesSwitchesAndDeltas) {
    // The number the next interned string will get, which makes it the file number of file_a.
    uint16_t strings = prog()->num_strings;
    record_line_number(3, file_a);
    record_line_number(3, file_a); // the same position adds nothing
    code_to(10);
    record_line_number(200, file_a);
    record_line_number(199, file_a); // a new line at the same offset
    code_to(12);
    record_line_number(199, file_b);
    std::vector<uint8_t> expected = {
        0x7f, uint8_t(strings), 0x00, 0x03,
        0x0a, 0x81, 0x00, 0xc5,
        0x00, 0xff,
        0x7f, uint8_t(strings + 1), 0x02, 0x00,
    };
    EXPECT_EQ(stream(), expected);
    EXPECT_EQ(prog()->strings[strings], file_a);
    EXPECT_EQ(prog()->strings[strings + 1], file_b);

    // A later pass starts where the stream ends.
    reset_line_number_state();
    rebuild_line_number_state();
    EXPECT_EQ(Vesk_compiler->last_pc, 12u);
    EXPECT_EQ(Vesk_compiler->last_line, 199);
    EXPECT_EQ(Vesk_compiler->last_file, file_b);
}

TEST_F(LineNumberTest, AnOffsetBelongsToTheLastEntryStartingAtOrBeforeIt) {
    record_line_number(1, file_a);
    code_to(4);
    record_line_number(5, file_a);
    code_to(8);
    record_line_number(9, file_b);
    code_to(20);
    struct row {
        uint32_t offset;
        const char *file;
        INT_TYPE line;
    } rows[] = {
        {0, "a.vesk", 1}, {3, "a.vesk", 1}, {4, "a.vesk", 5},
        // The switch to b starts after offset 7 and does not count there.
        {7, "a.vesk", 5}, {8, "b.vesk", 9}, {19, "b.vesk", 9},
    };
    // Growing offsets continue from the cache; then each again from the start.
    for (int round = 0; round < 2; round++) {
        for (const row &r : rows) {
            // Starts at -1, which no row expects, so a match proves that the lookup stored a line.
            INT_TYPE line = -1;
            EXPECT_EQ(where(r.offset, &line), r.file) << r.offset;
            EXPECT_EQ(line, r.line) << r.offset;
            line = -1;
            EXPECT_EQ(plain_where(r.offset, &line), r.file) << r.offset;
            EXPECT_EQ(line, r.line) << r.offset;
        }
        // Falling offsets lie before the position reached by the previous lookup, so the reader
        // cannot simply continue from there.
        for (int i = 5; i >= 0; i--) {
            INT_TYPE line;
            EXPECT_EQ(where(rows[i].offset, &line), rows[i].file);
            EXPECT_EQ(line, rows[i].line);
        }
    }
}

TEST_F(LineNumberTest, TheSixtyFourBitFormCountsItsLowWord) {
    code_to(4);
    uint16_t strings = prog()->num_strings;
    // The stream is written by hand, so the file has to be interned separately for its number to
    // be valid.
    intern_program_string(file_a);
    bytes({0x7f, uint8_t(strings), 0x00, 0x81, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x2a});
    INT_TYPE line;
    EXPECT_EQ(where(2, &line), "a.vesk");
    EXPECT_EQ(line, 42);
}

// A stream cut short or corrupted gives an unknown position; what lies after
// the stream's last byte is never read.
TEST_F(LineNumberTest, ReadsStayWithinTheStream) {
    code_to(8);
    uint16_t strings = prog()->num_strings;
    intern_program_string(file_a);
    struct row {
        const char *what;
        std::vector<uint8_t> written; // the stream and the bytes after it
        uint32_t length;              // the stream's length
    } rows[] = {
        {"16-bit line cut", {0x7f, uint8_t(strings), 0x00, 0x81, 0x13, 0x88}, 5},
        {"32-bit line cut", {0x7f, uint8_t(strings), 0x00, 0x80, 0x00, 0x00, 0x13, 0x88}, 6},
        {"64-bit form cut", {0x7f, uint8_t(strings), 0x00, 0x81, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 7}, 10},
        {"line missing", {0x7f, uint8_t(strings), 0x00, 0x05}, 3},
        {"file number cut", {0x7f, 0x80, 0x00, 0x00, 0x00, uint8_t(strings), 0x00, 0x05}, 4},
        {"file number unknown", {0x7f, 0x70, 0x00, 0x05}, 4},
        {"0x7F as a line", {0x7f, uint8_t(strings), 0x00, 0x7f, 0x05}, 5},
    };
    for (const row &r : rows) {
        prog()->num_linenumbers = 0;
        for (uint8_t b : r.written) add_linenumber_byte(b);
        // Shortening the length after writing leaves the remaining bytes in the buffer just behind
        // the end of the stream.
        prog()->num_linenumbers = r.length;
        INT_TYPE line = -1;
        EXPECT_EQ(where(4, &line), "") << r.what;
        EXPECT_EQ(line, 0) << r.what;
        line = -1;
        EXPECT_EQ(plain_where(4, &line), "") << r.what;
        EXPECT_EQ(line, 0) << r.what;
    }
}

TEST_F(LineNumberTest, MissingStreamsAndBadOffsetsAreReported) {
    code_to(4);
    INT_TYPE line = -1;
    // The lookup reports the failure on standard error, which is captured so that its wording can
    // be checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(low_get_line(at(0), prog(), &line), nullptr);
    std::string reported = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(reported.rfind("No program of linenumbers program:", 0), 0u) << reported;
    EXPECT_EQ(line, 0);

    record_line_number(2, file_a);
    testing::internal::CaptureStderr();
    // Four bytes of code have the offsets 0 to 3, so 4 is the first one outside.
    EXPECT_EQ(low_get_line(at(4), prog(), &line), nullptr);
    reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reported.rfind("Bad offset: pc:", 0), 0u) << reported;
    EXPECT_EQ(low_get_line_plain(at(4), prog(), &line, 0), nullptr);

    // Where low_get_line returns null, get_line returns a descriptive string instead, which the
    // caller has to free like a file name.
    vesk_string *unknown = get_line(at(0), nullptr, &line);
    EXPECT_EQ(text_of(unknown), "Unknown program");
    EXPECT_EQ(line, 0);
    free_string(unknown);
    testing::internal::CaptureStderr();
    vesk_string *not_found = get_line(at(4), prog(), &line);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(text_of(not_found), "Line not found");
    free_string(not_found);
}

TEST_F(LineNumberTest, TheProgramLineIsTheFirstEntrysWhenItNamesAFile) {
    INT_TYPE line = -1;
    bytes({0x00, 0x07});
    EXPECT_EQ(low_get_program_line(prog(), &line), nullptr);
    EXPECT_EQ(line, 7);
    vesk_string *dash = get_program_line(prog(), &line);
    EXPECT_EQ(text_of(dash), "-");
    free_string(dash);

    program *p = allocate_program_record();
    set_program_source_line(p, 300, file_b);
    std::vector<uint8_t> written(p->linenumbers, p->linenumbers + p->num_linenumbers);
    EXPECT_EQ(written, (std::vector<uint8_t>{0x7f, 0x00, 0x00, 0x81, 0x01, 0x2c}));
    vesk_string *file = low_get_program_line(p, &line);
    EXPECT_EQ(file, file_b);
    EXPECT_EQ(line, 300);
    free_string(file);
    char *plain = low_get_program_line_plain(p, &line, 0);
    EXPECT_STREQ(plain, "b.vesk");
    do_free_program(p);
}

TEST_F(LineNumberTest, PlainTextEscapesWideCharacters) {
    // Three characters of two bytes each, which matches the 16-bit array copied in below.
    vesk_string *wide = begin_wide_shared_string(3, 1);
    uint16_t chars[] = {'x', 0xe9, 0x263a};
    memcpy(wide->str, chars, sizeof chars);
    // The finished string is whatever this call returns, so the earlier pointer is replaced.
    wide = end_shared_string(wide);
    record_line_number(1, wide);
    code_to(2);
    INT_TYPE line;
    // A character that fits in one byte, such as 0xe9, is kept as that byte; 0x263a is written as
    // a backslash, u and four upper-case hex digits.
    EXPECT_EQ(plain_where(1, &line), "x\xe9\\u263A");
    char *kept = low_get_line_plain(at(1), prog(), &line, 0);
    EXPECT_STREQ(kept, "x\xe9\\u263A");
    free_string(wide);
}

} // namespace
