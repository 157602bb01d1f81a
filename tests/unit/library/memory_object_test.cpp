// The raw memory behind memory-like objects: a Buffer's characters, with
// their width, in place; nothing for other objects. The Buffer class is the
// one the master's resolv gives for "String.Buffer".
#include <gtest/gtest.h>

#include <cstring>

#include "classes/builtin_classes_internal.h"
#include "library/memory_object.h"
#include "main/master_loading.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "support/class_support.h"
#include "strings/stralloc.h"

namespace {

constexpr int BUFFER_CLASS = 6;
constexpr int TM_CLASS = 2;
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// What the master's resolv answers for "String.Buffer" (a program, or the
// integer 1 while null), and how often it was asked.
program *resolv_answer;
int resolv_calls;

void fake_resolv(int args) {
    resolv_calls++;
    EXPECT_EQ(text_of(Vesk_sp()[-args].u.string), "String.Buffer");
    pop_n_elems(args);
    if (!resolv_answer) {
        push_int(1);
        return;
    }
    resolv_answer->refs++;
    *Vesk_sp()++ = {T_PROGRAM, 0, {.program = resolv_answer}};
}

void use_master_with_resolv() {
    debug_start_new_program(__LINE__, "master");
    quick_add_function("resolv", 6, fake_resolv, ANY_FUNCTION_TYPE, sizeof ANY_FUNCTION_TYPE - 1, 0, 0);
    program *p = debug_end_program();
    object *m = debug_clone_object(p, 0);
    replace_master_object(m);
    do_free_object(m);
    do_free_program(p);
}

class MemoryObjectTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_builtin_classes();
        module = debug_end_program();
        resolv_answer = builtin_class_program(BUFFER_CLASS);
        use_master_with_resolv();
    }
    static void TearDownTestSuite() {
        exit_memory_object_classes();
        do_free_program(module);
        module = nullptr;
        exit_builtin_constants();
    }

    // A new Buffer holding the string.
    static object *buffer_with(vesk_string *text) {
        object *o = fast_clone_object(builtin_class_program(BUFFER_CLASS));
        push_string(text);
        int ref = find_identifier("add", o->prog);
        EXPECT_GE(ref, 0);
        mega_apply(APPLY_LOW, 1, o, ref);
        pop_stack();
        return o;
    }
};

TEST_F(MemoryObjectTest, ABufferGivesItsCharactersInPlace) {
    const p_wchar1 wide16[] = {'a', 0x100, 'b'};
    const p_wchar2 wide32[] = {0x10000, 'z'};
    const struct {
        const char *what;
        vesk_string *text;
        bool ask_shift;
        int kind;
        int shift;
    } cases[] = {
        {"8-bit text without a shift", make_shared_string("hello"), false, MEMORY_OBJECT_STRING_BUFFER, 0},
        {"8-bit text with a shift", make_shared_string("hello"), true, MEMORY_OBJECT_STRING_BUFFER, 0},
        {"16-bit text with a shift", debug_make_shared_binary_string1(wide16, 3), true,
         MEMORY_OBJECT_STRING_BUFFER, 1},
        {"32-bit text with a shift", debug_make_shared_binary_string2(wide32, 2), true,
         MEMORY_OBJECT_STRING_BUFFER, 2},
        {"16-bit text without a shift", debug_make_shared_binary_string1(wide16, 3), false, MEMORY_OBJECT_NONE, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ptrdiff_t expected_len = c.text->len;
        int width = c.text->size_shift;
        std::string expected_bytes(c.text->str, size_t(expected_len << width));
        object *o = buffer_with(c.text);
        void *ptr = nullptr;
        ptrdiff_t len = -1;
        int shift = -1;
        EXPECT_EQ(get_memory_object_memory(o, &ptr, &len, c.ask_shift ? &shift : nullptr), c.kind);
        if (c.kind == MEMORY_OBJECT_NONE) {
            EXPECT_EQ(ptr, nullptr);
            EXPECT_EQ(len, -1);
        } else {
            EXPECT_EQ(len, expected_len);
            if (c.ask_shift) {
                EXPECT_EQ(shift, c.shift);
            }
            ASSERT_NE(ptr, nullptr);
            EXPECT_EQ(std::string(static_cast<char *>(ptr), size_t(len << width)), expected_bytes);
        }
        do_free_object(o);
    }
}

TEST_F(MemoryObjectTest, AnEmptyBufferGivesAnEmptyText) {
    object *o = fast_clone_object(builtin_class_program(BUFFER_CLASS));
    void *ptr = nullptr;
    ptrdiff_t len = -1;
    int shift = -1;
    EXPECT_EQ(get_memory_object_memory(o, &ptr, &len, &shift), MEMORY_OBJECT_STRING_BUFFER);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(shift, 0);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(*static_cast<char *>(ptr), 0);
    // Outputs not asked for are not written.
    EXPECT_EQ(get_memory_object_memory(o, nullptr, nullptr, nullptr), MEMORY_OBJECT_STRING_BUFFER);
    do_free_object(o);
}

TEST_F(MemoryObjectTest, AClassInheritingBufferCounts) {
    debug_start_new_program(__LINE__, __FILE__);
    low_inherit(builtin_class_program(BUFFER_CLASS), nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    program *sub = debug_end_program();
    ASSERT_NE(sub, nullptr);
    object *o = fast_clone_object(sub);
    int ref = find_identifier("add", o->prog);
    ASSERT_GE(ref, 0);
    push_text("inherited");
    mega_apply(APPLY_LOW, 1, o, ref);
    pop_stack();
    void *ptr = nullptr;
    ptrdiff_t len = 0;
    EXPECT_EQ(get_memory_object_memory(o, &ptr, &len, nullptr), MEMORY_OBJECT_STRING_BUFFER);
    EXPECT_EQ(std::string(static_cast<char *>(ptr), size_t(len)), "inherited");
    do_free_object(o);
    do_free_program(sub);
}

TEST_F(MemoryObjectTest, TheResolvedClassIsAskedUntilItIsAProgramAndThenKept) {
    exit_memory_object_classes();
    object *o = buffer_with(make_shared_string("text"));
    resolv_answer = nullptr;
    resolv_calls = 0;
    ptrdiff_t depth = vesk_stack_depth();
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(get_memory_object_memory(o, nullptr, nullptr, nullptr), MEMORY_OBJECT_NONE);
    EXPECT_EQ(resolv_calls, 2);
    EXPECT_EQ(vesk_stack_depth(), depth);
    resolv_answer = builtin_class_program(BUFFER_CLASS);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(get_memory_object_memory(o, nullptr, nullptr, nullptr), MEMORY_OBJECT_STRING_BUFFER);
    EXPECT_EQ(resolv_calls, 3);
    EXPECT_EQ(vesk_stack_depth(), depth);
    do_free_object(o);
}

TEST_F(MemoryObjectTest, MembershipFollowsTheResolvedClass) {
    // With a subclass of Buffer as String.Buffer, a plain Buffer is no
    // String.Buffer, while an object of the subclass is.
    debug_start_new_program(__LINE__, __FILE__);
    low_inherit(builtin_class_program(BUFFER_CLASS), nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    program *sub = debug_end_program();
    ASSERT_NE(sub, nullptr);
    exit_memory_object_classes();
    resolv_answer = sub;
    object *plain = buffer_with(make_shared_string("plain"));
    object *derived = fast_clone_object(sub);
    EXPECT_EQ(get_memory_object_memory(plain, nullptr, nullptr, nullptr), MEMORY_OBJECT_NONE);
    EXPECT_EQ(get_memory_object_memory(derived, nullptr, nullptr, nullptr), MEMORY_OBJECT_STRING_BUFFER);
    do_free_object(plain);
    do_free_object(derived);
    exit_memory_object_classes();
    resolv_answer = builtin_class_program(BUFFER_CLASS);
    do_free_program(sub);
}

TEST_F(MemoryObjectTest, OtherObjectsGiveNothing) {
    object *tm = fast_clone_object(builtin_class_program(TM_CLASS));
    object *destructed = buffer_with(make_shared_string("gone"));
    destruct_object(destructed, DESTRUCT_EXPLICIT);
    object *objects[] = {tm, destructed, nullptr};
    for (object *o : objects) {
        void *ptr = nullptr;
        ptrdiff_t len = -1;
        int shift = -1;
        EXPECT_EQ(get_memory_object_memory(o, &ptr, &len, &shift), MEMORY_OBJECT_NONE);
        EXPECT_EQ(ptr, nullptr);
        EXPECT_EQ(len, -1);
        EXPECT_EQ(shift, -1);
    }
    do_free_object(tm);
    do_free_object(destructed);
}

} // namespace
