// Buffer's read_json over the parser it imports by name, here a small parser
// of numbers and strings exported under that name before the first call.
#include <gtest/gtest.h>

#include <string>

#include "main/dynamic_module.h"
#include "modules/_Stdio/buffer_class.h"
#include "program/program_inherit.h"
#include "support/stdio_support.h"

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Leading blanks, then digits (an int) or a quoted string. A failure gives
// minus its offset (so 0 at the start, with nothing pushed) and a message
// for every fault but a '!'.
ptrdiff_t fake_parse(const void *data, int shift, ptrdiff_t length, int flags, char **message) {
    EXPECT_EQ(shift, 0);
    EXPECT_EQ(flags, 9);
    const char *s = static_cast<const char *>(data);
    ptrdiff_t i = 0;
    while (i < length && space(s[i])) i++;
    if (i < length && s[i] >= '0' && s[i] <= '9') {
        INT_TYPE n = 0;
        for (; i < length && s[i] >= '0' && s[i] <= '9'; i++) n = n * 10 + (s[i] - '0');
        push_int(n);
        return i;
    }
    if (i < length && s[i] == '"') {
        ptrdiff_t start = ++i;
        while (i < length && s[i] != '"') i++;
        if (i == length) {
            *message = const_cast<char *>("Unterminated string");
            return -i;
        }
        push_string(make_shared_binary_string(s + start, i - start));
        return i + 1;
    }
    if (i < length && s[i] != '!') *message = const_cast<char *>("Unexpected character");
    return -i;
}

class BufferJsonTest : public StdioTest {
protected:
    static void SetUpTestSuite() {
        StdioTest::SetUpTestSuite();
        static const char name[] = "Standards.JSON.parse_json_charspan";
        vesk_module_export_symbol(name, sizeof name - 1, reinterpret_cast<void *>(fake_parse));
    }
    object *b = nullptr;
    void SetUp() override {
        StdioTest::SetUp();
        b = make("Buffer");
    }
    void TearDown() override {
        do_free_object(b);
        StdioTest::TearDown();
    }
    std::string unread() { return (method(b, "cast", std::string("string")), string_result()); }
    // The result of read_json on the bytes, as "int N", "string S" or
    // "undefined", then the bytes left unread.
    std::string read_json(object *o, const std::string &bytes, int require_whitespace) {
        method(o, "add", bytes), pop_stack();
        method(o, "read_json", require_whitespace);
        svalue *v = Vesk_sp() - 1;
        std::string r = v->type == T_INT && v->subtype == UNDEFINED ? "undefined"
                        : v->type == T_INT                          ? "int " + std::to_string(v->u.integer)
                        : v->type == T_STRING                       ? "string " + text_of(v->u.string)
                                                                    : "other";
        pop_stack();
        method(o, "cast", std::string("string"));
        return r + " | " + string_result();
    }
};

TEST_F(BufferJsonTest, ValuesWhitespaceAndShortData) {
    struct row {
        const char *bytes;
        int require_whitespace;
        const char *expected;
    } rows[] = {
        {"12", 0, "int 12 | "},
        {"12", 1, "undefined | 12"}, // the number might go on
        {"12 ", 1, "int 12 | "},
        {"12 \t 7", 1, "int 12 | 7"},
        {" 12 7", 0, "int 12 |  7"},
        {"\"ab\" ", 1, "string ab | "},
        {"\"ab", 0, "undefined | \"ab"},  // unterminated: more data may come
        {"", 0, "undefined | "},          // nothing yet
        {"  ", 1, "undefined |   "},      // a failure at the end of the data
    };
    for (const row &r : rows) {
        object *o = make("Buffer");
        EXPECT_EQ(read_json(o, r.bytes, r.require_whitespace), r.expected) << r.bytes;
        do_free_object(o);
    }
}

TEST_F(BufferJsonTest, SyntaxErrorsLeaveTheValueUnread) {
    struct row {
        const char *bytes;
        int require_whitespace;
        const char *message;
    } rows[] = {
        {"\"ab\"x", 1, "Missing whitespace between json values at offset 4\n"},
        {"  ?", 0, "Syntax error in json at offset 2: Unexpected character\n"},
        {"?", 0, "Syntax error in json at offset 0: Unexpected character\n"},
        {" !", 0, "Syntax error in json at offset 1\n"},
    };
    for (const row &r : rows) {
        object *o = make("Buffer");
        std::string bytes = r.bytes;
        method(o, "add", bytes), pop_stack();
        EXPECT_EQ(error_of([&] { method(o, "read_json", r.require_whitespace); }), r.message) << r.bytes;
        EXPECT_EQ((method(o, "cast", std::string("string")), string_result()), bytes);
        do_free_object(o);
    }
}

// A range_error that supplies the rest of a value one piece per call.
const char *const pieces[] = {"4", "5", " "};
int pieces_given = 0;

void supplying_range_error(int args) {
    pop_n_elems(args);
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    if (pieces_given == 3) {
        push_int(0);
        return;
    }
    push_string(make_shared_string(pieces[pieces_given++]));
    vesk_string *n = make_shared_string("add");
    int ref = really_low_find_shared_string_identifier(n, self->prog, SEE_PROTECTED);
    free_string(n);
    mega_apply(APPLY_LOW, 1, self, ref);
    pop_stack();
    push_int(1);
}

TEST_F(BufferJsonTest, AskingRangeErrorForMoreParsesAgain) {
    debug_start_new_program(__LINE__, "buffer_json_test.cpp");
    low_inherit(buffer_program, nullptr, -1, 0, 0, nullptr);
    vesk_add_function2("range_error", supplying_range_error, "function(int:int)", ID_PROTECTED, 0x24);
    program *supplying = debug_end_program();
    object *o = debug_clone_object(supplying, 0);
    EXPECT_EQ(read_json(o, "12", 1), "int 1245 | ");
    EXPECT_EQ(pieces_given, 3);
    EXPECT_EQ(read_json(o, "\"x", 0), "undefined | \"x");
    do_free_object(o);
    do_free_program(supplying);
}

} // namespace
