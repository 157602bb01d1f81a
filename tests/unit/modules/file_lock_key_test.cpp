// Whole-file locks of Fd and their keys, in a temporary directory per test.
#include <gtest/gtest.h>

#include <string>

#include "modules/_Stdio/fd_class.h"
#include "program/object_index.h"
#include "support/stdio_support.h"

namespace {

// Checks that locks on one path exclude each other and that a lock lives as long as its key
// object. Each test has f and g, two separate opens of the same file, so a lock taken through one
// is a conflict for the other. A successful lock or trylock returns a key, which key_result takes
// off the stack with a reference of its own. Freeing that reference or closing the file gives the
// lock up, so tests must free their keys at the right moment. The last test turns to socket
// options and uses f only as a file that is no socket.
class FileLockTest : public StdioTest {
protected:
    object *f = nullptr, *g = nullptr; // two open files on one path
    // The mode includes "c", so the first open creates the file and the second finds it.
    void SetUp() override {
        StdioTest::SetUp();
        f = make("Fd");
        g = make("Fd");
        std::string p = path("locked"), mode = "rwc";
        ASSERT_EQ((method(f, "open", p, mode), int_result()), 1);
        ASSERT_EQ((method(g, "open", p, mode), int_result()), 1);
    }
    void TearDown() override {
        do_free_object(f);
        do_free_object(g);
        StdioTest::TearDown();
    }
    // The key of a lock call, popped (the caller's reference); null for 0.
    static object *key_result() {
        svalue *v = Vesk_sp() - 1;
        object *key = v->type == T_OBJECT ? v->u.object : nullptr;
        // The reference is taken before the pop, which could otherwise free the key and release
        // its lock at once.
        if (key) key->refs++;
        pop_stack();
        return key;
    }
    static INT_TYPE errno_of(object *o) { return (method(o, "errno"), int_result()); }
};

TEST_F(FileLockTest, AKeyHoldsTheLockUntilItGoes) {
    object *key = (method(f, "lock"), key_result());
    ASSERT_NE(key, nullptr);
    vesk_string *name = make_shared_string("_file");
    svalue index = {T_STRING, 0, {.string = name}}, file;
    // Writes the result without freeing what was there, which is why file may start uninitialised.
    // The value received is owned and has to be freed, or it would keep f alive.
    object_index_no_free(&file, key, 0, &index);
    EXPECT_EQ(file.type, T_OBJECT);
    EXPECT_EQ(file.u.object, f);
    free_svalue(&file);
    free_string(name);
    // The refusal comes as 0 with EACCES on g, the object that asked, and not as an error.
    EXPECT_EQ((method(g, "trylock"), key_result()), nullptr);
    EXPECT_EQ(errno_of(g), VESK_EACCES);
    do_free_object(key); // the last reference
    object *other = (method(g, "trylock"), key_result());
    ASSERT_NE(other, nullptr);
    // The roles are now reversed, which shows that g really holds the lock.
    EXPECT_EQ((method(f, "trylock"), key_result()), nullptr);
    do_free_object(other);
}

TEST_F(FileLockTest, ClosingTheFileDestructsItsKey) {
    object *key = (method(f, "lock"), key_result());
    ASSERT_NE(key, nullptr);
    method(f, "close"), pop_stack();
    // The test's reference keeps the memory of the key, so the missing program can be seen. The
    // lock is free although this reference still exists.
    EXPECT_EQ(key->prog, nullptr);
    object *other = (method(g, "trylock"), key_result());
    EXPECT_NE(other, nullptr);
    do_free_object(other);
    do_free_object(key);
}

TEST_F(FileLockTest, ASecondLockOfTheSameThread) {
    object *key = (method(f, "lock"), key_result());
    ASSERT_NE(key, nullptr);
    // Waiting for a lock that the same thread holds would never end, so lock raises an error,
    // while trylock returns 0. Its error is EWOULDBLOCK, unlike the EACCES that g gets for a lock
    // held through f.
    EXPECT_EQ(error_of([&] { method(f, "lock"); }), "Recursive file locks!\n");
    EXPECT_EQ((method(f, "trylock"), key_result()), nullptr);
    EXPECT_EQ(errno_of(f), VESK_EWOULDBLOCK);
    EXPECT_EQ(err(), VESK_EWOULDBLOCK);
    do_free_object(key);
    object *closed = make("Fd");
    EXPECT_EQ(error_of([&] { method(closed, "lock"); }), "Stdio.File->lock(): File is not open.\n");
    // The message names lock() for trylock as well.
    EXPECT_EQ(error_of([&] { method(closed, "trylock"); }), "Stdio.File->lock(): File is not open.\n");
    do_free_object(closed);
}

// The same Fd is tried closed and then as one end of a pipe, so the order matters: the first error
// needs a file not yet open, and the argument checks need an open one.
TEST_F(FileLockTest, SocketOptionsOfBuffersAndKeepAlive) {
    object *s = make("Fd");
    EXPECT_EQ(error_of([&] { method(s, "set_buffer", 1024); }), "Stdio.File->set_buffer() on closed file.\n");
    method(s, "pipe");
    object *other = Vesk_sp()[-1].u.object;
    other->refs++;
    pop_stack();
    EXPECT_EQ(error_of([&] { method(s, "set_buffer", -1); }), "Bufsize must be larger than zero.\n");
    EXPECT_EQ(error_of([&] { method(s, "set_buffer", 1, 1); }), "Bad argument 2 to set_buffer(). Expected string.\n");
    method(s, "set_buffer", 65536, std::string("r")), pop_stack();
    EXPECT_EQ((method(s, "set_keepalive", 1), int_result()), 1);
    EXPECT_EQ(errno_of(s), 0);
    // f is open, so the failure comes from its being a regular file and not from a closed
    // descriptor.
    EXPECT_EQ((method(f, "set_keepalive", 1), int_result()), 0); // a file is no socket
    EXPECT_EQ(errno_of(f), VESK_ENOTSOCK);
    do_free_object(other);
    do_free_object(s);
}

} // namespace
