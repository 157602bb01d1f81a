// The Memory class: a shared section seen by a real child process, and the
// block that a borrower reads in place.
#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "library/memory_object.h"
#include "modules/system/memory_class.h"
#include "program/program_lookup.h"
#include "support/class_support.h"
#include "support/resolving_master.h"

namespace {

class MemoryClassTest : public ClassTest {
protected:
    static inline program *module = nullptr;

    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        if (module) return;
        debug_start_new_program(__LINE__, "system_module.cpp");
        init_memory_class();
        module = debug_end_program();
        resolving_master::answers = {{"System.Memory", memory_program}};
        resolving_master::install();
    }

    static object *make() { return debug_clone_object(memory_program, 0); }

    // Calls the method with int arguments, then pushes the strings; the
    // result stays on the stack.
    static void call(object *o, const char *name, std::initializer_list<INT_TYPE> ints, const char *text = nullptr) {
        for (INT_TYPE i : ints) push_int(i);
        if (text) push_text(text);
        vesk_string *n = make_shared_string(name);
        int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
        free_string(n);
        ASSERT_GE(ref, 0) << name;
        mega_apply(APPLY_LOW, int(ints.size()) + (text ? 1 : 0), o, ref);
    }
    static std::string string_result() {
        EXPECT_EQ(Vesk_sp()[-1].type, T_STRING);
        std::string s = Vesk_sp()[-1].type == T_STRING ? text_of(Vesk_sp()[-1].u.string) : "";
        pop_stack();
        return s;
    }
};

// Bytes written on one side are read on the other, both ways, by a child
// that attaches the section under the same key.
TEST_F(MemoryClassTest, SharedSectionIsSeenByAChildProcess) {
    INT_TYPE key = INT_TYPE(getpid() % 1000000) * 1000 + 65;
    std::string name = "/vesk." + std::to_string(key);
    shm_unlink(name.c_str());
    object *parent = make();
    call(parent, "shmat", {key, 16});
    pop_stack();
    call(parent, "pwrite", {0}, "shared");
    pop_stack();

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        object *o = make();
        call(o, "shmat", {key, 16});
        pop_stack();
        call(o, "pread", {0, 6});
        bool seen = string_result() == "shared";
        call(o, "pwrite", {8}, "child");
        pop_stack();
        _exit(seen ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    call(parent, "pread", {8, 5});
    EXPECT_EQ(string_result(), "child");
    do_free_object(parent);
    EXPECT_EQ(shm_unlink(name.c_str()), 0);
}

// While a borrower reads the block in place, nothing releases or replaces
// it; after the borrow is returned the block can go.
TEST_F(MemoryClassTest, BorrowedBlockIsNotReleased) {
    object *o = make();
    call(o, "allocate", {4, 7});
    void *block = nullptr;
    ptrdiff_t length = 0;
    int shift = -1;
    EXPECT_EQ(get_memory_object_memory(o, &block, &length, &shift), MEMORY_OBJECT_MEMORY);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(shift, 0);
    ASSERT_NE(block, nullptr);
    borrow_memory_object_memory(o);
    struct Case {
        const char *method;
        std::initializer_list<INT_TYPE> ints;
        const char *message;
    } cases[] = {
        {"free", {}, "Memory.free: the memory is in use by a buffer\n"},
        {"allocate", {8}, "Memory.allocate: the memory is in use by a buffer\n"},
        {"shmat", {1, 8}, "Memory.shmat: the memory is in use by a buffer\n"},
        {"create", {}, "Memory.create: the memory is in use by a buffer\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of([&] { call(o, c.method, c.ints); }), c.message);
        pop_n_elems(vesk_stack_depth());
        EXPECT_EQ(static_cast<uint8_t *>(block)[3], 7) << c.method;
    }
    return_memory_object_memory(o);
    call(o, "free", {});
    pop_stack();
    EXPECT_EQ(get_memory_object_memory(o, &block, &length, nullptr), MEMORY_OBJECT_MEMORY);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(length, 0);
    do_free_object(o);
}

} // namespace
