// The file object Fd: opening, closing, positioning, status, reading and
// writing on blocking descriptors, the standard streams and Fd_ref.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "io/fd_ops.h"
#include "io/fd_paths.h"
#include "program/object_index.h"
#include "io/fd_slots_internal.h"
#include "modules/_Stdio/fd_class.h"
#include "support/stdio_support.h"
#include "values/array.h"

namespace {

// Drives the Fd object f, made afresh for each test, through its methods as a script would call
// them. A call made with method leaves its result on the interpreter's stack, and int_result,
// string_result or pop_stack then takes it off, so calls and pops must stay paired. Failures come
// in two forms: a failed open gives 0 and sets errno, while wrong arguments or use of an unopened
// file throw a message that error_of catches. Bytes on disk are checked through a separate stream,
// not through f.
class FdTest : public StdioTest {
protected:
    object *f = nullptr;
    void SetUp() override {
        StdioTest::SetUp();
        f = make("Fd");
    }
    void TearDown() override {
        // f goes before the base class tears down, the reverse of the order in SetUp.
        do_free_object(f);
        StdioTest::TearDown();
    }
    static std::string contents(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    INT_TYPE open(const std::string &p, const std::string &mode) { return method(f, "open", p, mode), int_result(); }
};

TEST_F(FdTest, WritesSeeksAndReadsAFile) {
    ASSERT_EQ(open(path("f"), "rwc"), 1);
    EXPECT_LT((method(f, "mode"), int_result()), 0); // the create bit reads as the sign
    EXPECT_EQ((method(f, "write", std::string("hello world")), int_result()), 11);
    // A negative position counts from the end: the file has 11 bytes, so -1 gives 10, the offset
    // of "d".
    EXPECT_EQ((method(f, "seek", -1), int_result()), 10);
    EXPECT_EQ((method(f, "read"), string_result()), "d");
    // The position is the first argument times the second plus the third: 3 * 2 + 0 = 6, the
    // offset of "w".
    EXPECT_EQ((method(f, "seek", 3, 2, 0), int_result()), 6);
    EXPECT_EQ((method(f, "read", 3), string_result()), "wor");
    EXPECT_EQ((method(f, "tell"), int_result()), 9);
    // Only 2 bytes follow offset 9, so asking for 10 gives a short result; the next read, at the
    // end, gives an empty string and no error.
    EXPECT_EQ((method(f, "read", 10), string_result()), "ld");
    EXPECT_EQ((method(f, "read"), string_result()), "");
    EXPECT_EQ((method(f, "seek", 0), int_result()), 0);
    EXPECT_EQ((method(f, "read", 0), string_result()), "");
    EXPECT_EQ((method(f, "truncate", 5), int_result()), 1);
    // st points at the result on the stack, which keeps the Stat object alive during the lookup;
    // the pop_stack after it releases the object.
    svalue *st = method(f, "stat");
    ASSERT_EQ(st->type, T_OBJECT);
    EXPECT_EQ((method(st->u.object, "`[]", std::string("size")), int_result()), 5);
    pop_stack();
    EXPECT_EQ((method(f, "close"), int_result()), 1);
    EXPECT_EQ(contents(path("f")), "hello");
    EXPECT_EQ((method(f, "is_open"), int_result()), 0);
    EXPECT_EQ(error_of([&] { method(f, "read"); }), "File not open.\n");
    std::string x = "x";
    EXPECT_EQ(error_of([&] { method(f, "write", x); }), "File not open for write.\n");
}

TEST_F(FdTest, WritesAFormatWithItsArguments) {
    ASSERT_EQ(open(path("f"), "wc"), 1);
    // The result counts the bytes after formatting: "n=007" and a newline make 6, though the
    // format itself is longer.
    EXPECT_EQ((method(f, "write", std::string("%s=%03d\n"), std::string("n"), 7), int_result()), 6);
    EXPECT_EQ((method(f, "write", std::string("%d%%"), 50), int_result()), 3);
    std::string x = "%d";
    // Once a second argument is given the first is a format, and the error counts the format as
    // argument 1.
    EXPECT_EQ(error_of([&] { method(f, "write", x, x); }),
              "sprintf: Wrong type for argument 2: expected integer, got string.\n");
    method(f, "close"), pop_stack();
    EXPECT_EQ(contents(path("f")), "n=007\n50%");
}

TEST_F(FdTest, ReadsALongFileToItsEnd) {
    std::string data(200000, 'x');
    // The letters repeat every 26 bytes, which does not divide 8192, so a block of that size lost
    // or read twice would break the pattern.
    for (size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
    std::ofstream(path("f"), std::ios::binary) << data;
    ASSERT_EQ(open(path("f"), "r"), 1);
    EXPECT_EQ((method(f, "read"), string_result()), data);
    EXPECT_EQ((method(f, "seek", 0), int_result()), 0);
    // With 1 as its second argument read may return less than asked for: here 8192 bytes of the
    // 100000, with no loop to fill the rest.
    EXPECT_EQ((method(f, "read", 100000, 1), string_result()).size(), 8192u);
}

TEST_F(FdTest, OpenFailuresAndArgumentErrors) {
    // The NUL is appended as a counted character, since a plain literal would end before it.
    EXPECT_EQ(open(path("x") + std::string(1, '\0'), "r"), 0);
    EXPECT_EQ((method(f, "errno"), int_result()), VESK_ENOENT);
    EXPECT_EQ(open(path("missing"), "r"), 0);
    EXPECT_EQ((method(f, "errno"), int_result()), VESK_ENOENT);
    std::string file = path("f"), none = "", r = "r";
    // A mode without "r" or "w" is a caller's mistake and throws, unlike the missing file above.
    EXPECT_EQ(error_of([&] { method(f, "open", file, none); }), "Must open file for at least one of read and write.\n");
    EXPECT_EQ(error_of([&] { method(f, "open", -1, r); }), "Not a valid FD.\n");
    ASSERT_EQ(open(path("f"), "rwc"), 1);
    EXPECT_EQ(error_of([&] { method(f, "read", -1); }), "Cannot read negative number of characters.\n");
    EXPECT_EQ(error_of([&] { method(f, "close", r); }), "Cannot close one direction on this file.\n");
    EXPECT_EQ(error_of([&] { method(f, "close", 1); }), "Bad argument 1 to file->close()\n");
}

TEST_F(FdTest, WritesArraysOfStringsAndRefusesWideOnes) {
    ASSERT_EQ(open(path("f"), "wc"), 1);
    array *a = allocate_array(2);
    a->item[0] = {T_STRING, 0, {.string = make_shared_string("a")}};
    a->item[1] = {T_STRING, 0, {.string = make_shared_string("b")}};
    // The items are stored directly in the array, so the types it holds must be recorded by hand.
    a->type_field = BIT_STRING;
    svalue ab = {T_ARRAY, 0, {.array = a}};
    EXPECT_EQ((method(f, "write", ab), int_result()), 2);
    // The test still holds its own reference after the call; freeing it releases the array
    // together with its strings.
    free_svalue(&ab);
    EXPECT_EQ((method(f, "write", std::string("")), int_result()), 0);
    array *w = allocate_array(2);
    w->item[0] = {T_STRING, 0, {.string = make_shared_string("a")}};
    // U+0100 is the first character too large for one byte, which makes this string wide.
    w->item[1] = {T_STRING, 0, {.string = make_shared_string1(reinterpret_cast<const p_wchar1 *>(u"\u0100"))}};
    w->type_field = BIT_STRING;
    svalue wide = {T_ARRAY, 0, {.array = w}};
    // Elements are counted from 0, so element 1 is the second one.
    EXPECT_EQ(error_of([&] { method(f, "write", wide); }),
              "Bad argument 1 to file->write().\nElement 1 is a wide string.\n");
    free_svalue(&wide);
    // The operator returns the object it was applied to, so writes can be chained.
    EXPECT_EQ((method(f, "`<<", std::string("c")), Vesk_sp()[-1].u.object), f);
    pop_stack();
    method(f, "close"), pop_stack();
    // "ab" comes from the first array and "c" from the operator. The "a" in front of the wide
    // string is absent, so the array is checked before any of it is written.
    EXPECT_EQ(contents(path("f")), "abc");
}

TEST_F(FdTest, AnAdoptedDescriptorStaysOpenAtDestructionButNotAtClose) {
    int fd = debug_fd_open(path("f").c_str(), path("f").size(), FD_OPEN_WRITE | FD_OPEN_CREATE, 0600);
    ASSERT_GE(fd, 0);
    object *g = make("Fd");
    EXPECT_EQ((method(g, "open", fd, std::string("w")), int_result()), 1);
    // g was given the descriptor by number and did not open it, so destroying g leaves it usable,
    // as the next write shows.
    do_free_object(g);
    EXPECT_EQ(debug_fd_write(fd, "x", 1), 1);
    g = make("Fd");
    method(g, "open", fd, std::string("w")), pop_stack();
    // An explicit close does close an adopted descriptor, and the write after it fails.
    EXPECT_EQ((method(g, "close"), int_result()), 1);
    EXPECT_EQ(debug_fd_write(fd, "x", 1), -1);
    do_free_object(g);
}

TEST_F(FdTest, SprintfAndQueries) {
    EXPECT_EQ((method(f, "_sprintf", 'O'), string_result()), "Fd(-1)");
    EXPECT_EQ((method(f, "_sprintf", 't'), string_result()), "Fd");
    EXPECT_EQ(error_of([&] { method(f, "query_fd"); }), "File not open.\n");
    ASSERT_EQ(open(path("f"), "wc"), 1);
    int fd = int((method(f, "query_fd"), int_result()));
    EXPECT_EQ(fd_from_object(f), fd);
    EXPECT_EQ((method(f, "isatty"), int_result()), 0);
    EXPECT_EQ((method(f, "release_fd"), int_result()), fd);
    EXPECT_EQ(fd_from_object(f), -1);
    // release_fd handed the descriptor over and left f with -1, so closing it is now up to the
    // test.
    debug_fd_close(fd);
}

TEST_F(FdTest, StandardOutputWritesToDescriptorOne) {
    svalue *out = constant("_stdout");
    ASSERT_EQ(out->type, T_OBJECT);
    EXPECT_EQ(fd_from_object(out->u.object), 1);
    // The capture redirects descriptor 1 itself, so it also catches writes that bypass C's stdout.
    testing::internal::CaptureStdout();
    EXPECT_EQ((method(out->u.object, "write", std::string("to stdout\n")), int_result()), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    EXPECT_EQ(fd_from_object(constant("_stdin")->u.object), 0);
    EXPECT_EQ(fd_from_object(constant("_stderr")->u.object), 2);
}

TEST_F(FdTest, FdRefForwardsToItsFd) {
    object *r = make("Fd_ref");
    // A new Fd_ref answers as an unopened file does; only a zero stored in _fd, as below, makes
    // is_open throw.
    EXPECT_EQ((method(r, "is_open"), int_result()), 0);
    vesk_string *name = make_shared_string("_fd");
    svalue key = {T_STRING, 0, {.string = name}};
    svalue target = {T_OBJECT, 0, {.object = f}};
    object_set_index2(r, 0, &key, &target);
    // f is opened after it was stored, so the reference must look at its target at each call and
    // keep no copy of its state.
    ASSERT_EQ(open(path("f"), "wc"), 1);
    EXPECT_EQ((method(r, "is_open"), int_result()), 1);
    EXPECT_EQ(fd_from_object(r), fd_from_object(f));
    svalue zero = {T_INT, 0, {.integer = 0}};
    object_set_index2(r, 0, &key, &zero);
    EXPECT_EQ(error_of([&] { method(r, "is_open"); }), "Stdio.File(): not open.\n");
    object *st = make("Stat");
    svalue stat_value = {T_OBJECT, 0, {.object = st}};
    object_set_index2(r, 0, &key, &stat_value);
    EXPECT_EQ(error_of([&] { method(r, "is_open"); }), "Wrong type of object in Stdio.File->_fd\n");
    // With the wrong kind of object in _fd, methods throw, but fd_from_object just gives -1.
    EXPECT_EQ(fd_from_object(r), -1);
    do_free_object(st);
    free_string(name);
    do_free_object(r);
}

TEST_F(FdTest, ModuleConstants) {
    EXPECT_EQ(constant("PROP_IS_NONBLOCKING")->u.integer, 1024);
    // Both positions are string constants, not the integers that C uses under these names.
    EXPECT_EQ(constant("SEEK_END")->u.string->len, 1);
    EXPECT_EQ(constant("SEEK_SET")->u.string->len, 0);
    EXPECT_EQ(constant("__HAVE_UTF8_FS__")->u.integer, 1);
    svalue *m = call("gethostip");
    EXPECT_EQ(m->type, T_MAPPING);
    pop_stack();
}

} // namespace
