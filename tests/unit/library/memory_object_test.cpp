// The raw memory behind memory-like objects: a String.Buffer's characters,
// with their width, a Stdio.Buffer's unread bytes and a System.Memory's
// block, in place; nothing for other objects. Each class is the one the
// master's resolv gives for its path.
#include <gtest/gtest.h>

#include <cstring>

#include "classes/builtin_classes_internal.h"
#include "library/memory_object.h"
#include "modules/_Stdio/buffer_class.h"
#include "modules/system/memory_class.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error_classes.h"
#include "support/class_support.h"
#include "support/resolving_master.h"
#include "strings/stralloc.h"

namespace {

// These numbers are passed to builtin_class_program(). The program at BUFFER_CLASS is the one
// answered for "String.Buffer", while an object of the TM_CLASS program counts as none of the
// three kinds.
constexpr int BUFFER_CLASS = 6;
constexpr int TM_CLASS = 2;

// The classes the master gives by default.
void answer_module_classes() {
    // The whole map is assigned, so a path that a test removed or changed gets its default back.
    // The programs are read at the time of the call, so the classes must have been initialised
    // before.
    resolving_master::answers = {{"String.Buffer", builtin_class_program(BUFFER_CLASS)},
                                 {"Stdio.Buffer", buffer_program},
                                 {"System.Memory", memory_program}};
}

// A class that inherits the given one and adds nothing.
program *subclass_of(program *p) {
    debug_start_new_program(__LINE__, __FILE__);
    // The inherit has to stand between the start and the end of a program, because it is added to
    // the one being built. The caller owns the program returned and drops it with
    // do_free_program().
    low_inherit(p, nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    return debug_end_program();
}

// Calls the method with the arguments (whose references it takes) and drops
// the result.
void call_with(object *o, const char *name, std::initializer_list<svalue> arguments) {
    // The values are copied onto the stack without adding references, so the caller must not free
    // them afterwards.
    for (const svalue &v : arguments) *Vesk_sp()++ = v;
    int ref = find_identifier(name, o->prog);
    // A fatal assertion needs a function that returns void, so this helper returns nothing, while
    // buffer_with(), which returns an object, uses EXPECT_GE.
    ASSERT_GE(ref, 0) << name;
    mega_apply(APPLY_LOW, int(arguments.size()), o, ref);
    pop_stack();
}

class MemoryObjectTest : public ClassTest {
protected:
    // The program that is open while the classes are initialised. It is kept for the whole suite
    // so that TearDownTestSuite() can free it.
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        // The class initialisers run inside this open program, and debug_end_program() closes it
        // into module.
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_error_classes();
        init_builtin_classes();
        init_buffer_class();
        init_memory_class();
        module = debug_end_program();
        // The answers come after the initialisers, since they hold the programs of the classes
        // made above.
        answer_module_classes();
        resolving_master::install();
    }
    static void TearDownTestSuite() {
        // The programs kept from earlier lookups are let go first, before the classes they belong
        // to are taken down.
        exit_memory_object_classes();
        do_free_program(module);
        module = nullptr;
        exit_memory_class();
        exit_buffer_class();
        exit_error_classes();
        exit_builtin_constants();
    }
    void TearDown() override {
        // A program once resolved is kept between calls, so it is forgotten here and the answers
        // are reset. Otherwise a test that changes the answers would affect the next one.
        exit_memory_object_classes();
        answer_module_classes();
        ClassTest::TearDown();
    }

    // A new Buffer holding the string.
    static object *buffer_with(vesk_string *text) {
        object *o = fast_clone_object(builtin_class_program(BUFFER_CLASS));
        // The reference to the text moves to the stack and on to the call, so a caller hands its
        // string over and does not free it.
        push_string(text);
        int ref = find_identifier("add", o->prog);
        EXPECT_GE(ref, 0);
        mega_apply(APPLY_LOW, 1, o, ref);
        pop_stack();
        return o;
    }
};

TEST_F(MemoryObjectTest, ABufferGivesItsCharactersInPlace) {
    // 0x100 is the first value that does not fit in 8 bits and 0x10000 the first that does not fit
    // in 16, so these texts need shifts 1 and 2.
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
        // What is expected is copied out before buffer_with() takes the text over. The byte count
        // is the length shifted by the width: three 16-bit characters give 3 << 1 = 6 bytes.
        ptrdiff_t expected_len = c.text->len;
        int width = c.text->size_shift;
        std::string expected_bytes(c.text->str, size_t(expected_len << width));
        object *o = buffer_with(c.text);
        void *ptr = nullptr;
        // No length or shift can be -1, so an output that was left alone can be told from one set
        // to 0.
        ptrdiff_t len = -1;
        int shift = -1;
        // A caller that passes no shift pointer could not learn the width, so wide text is refused
        // for it with MEMORY_OBJECT_NONE and the outputs stay as they were. With 8-bit text the
        // pointer may be left out.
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
            // The length returned counts characters, not bytes, so it is shifted again before the
            // memory is compared.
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
    // Nothing was ever added to this buffer, yet the pointer is not null and leads to a zero byte,
    // so a caller can read it as an empty C string.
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
    // The method is looked up in the subclass's own program, which finds the inherited one. The
    // number found belongs to that program, and so matches the object the call is made on.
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

TEST_F(MemoryObjectTest, AStdioBufferGivesItsUnreadBytesAndAMemoryItsBlock) {
    program *buffer_sub = subclass_of(buffer_program);
    program *memory_sub = subclass_of(memory_program);
    ASSERT_NE(buffer_sub, nullptr);
    ASSERT_NE(memory_sub, nullptr);
    const struct {
        const char *what;
        program *p;
        int kind;
    } cases[] = {
        {"Stdio.Buffer", buffer_program, MEMORY_OBJECT_BYTE_BUFFER},
        {"a class inheriting Stdio.Buffer", buffer_sub, MEMORY_OBJECT_BYTE_BUFFER},
        {"System.Memory", memory_program, MEMORY_OBJECT_MEMORY},
        {"a class inheriting System.Memory", memory_sub, MEMORY_OBJECT_MEMORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        object *o = fast_clone_object(c.p);
        std::string expected;
        if (c.kind == MEMORY_OBJECT_BYTE_BUFFER) {
            // Six bytes go in and two are read, so the memory must start at the third byte and
            // hold the four left: "cdef".
            call_with(o, "add", {{T_STRING, 0, {.string = make_shared_string("abcdef")}}});
            call_with(o, "read", {{T_INT, 0, {.integer = 2}}});
            expected = "cdef";
        } else {
            // A block of 3 bytes, each filled with 7.
            call_with(o, "allocate", {{T_INT, 0, {.integer = 3}}, {T_INT, 0, {.integer = 7}}});
            expected = "\x07\x07\x07";
        }
        void *ptr = nullptr;
        ptrdiff_t len = -1;
        int shift = -1;
        EXPECT_EQ(get_memory_object_memory(o, &ptr, &len, &shift), c.kind);
        EXPECT_EQ(shift, 0);
        // A wrong length or a null pointer ends the test here, before a string is built from the
        // two.
        ASSERT_EQ(len, ptrdiff_t(expected.size()));
        ASSERT_NE(ptr, nullptr);
        EXPECT_EQ(std::string(static_cast<char *>(ptr), size_t(len)), expected);
        do_free_object(o);
    }
    do_free_program(buffer_sub);
    do_free_program(memory_sub);
}

TEST_F(MemoryObjectTest, TheResolvedClassesAreAskedUntilTheyArePrograms) {
    // The buffer is made before the answers are cleared, so it is a real String.Buffer that goes
    // unrecognised merely because its path resolves to nothing.
    object *o = buffer_with(make_shared_string("text"));
    resolving_master::answers.clear();
    resolving_master::calls.clear();
    // A lookup calls into the master, so the depth is compared afterwards to show that failed and
    // successful lookups leave nothing on the stack.
    ptrdiff_t depth = vesk_stack_depth();
    // With no answers, both calls ask for each of the three paths, which brings each count to 2.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(get_memory_object_memory(o, nullptr, nullptr, nullptr), MEMORY_OBJECT_NONE);
    EXPECT_EQ(vesk_stack_depth(), depth);
    for (const char *path : {"String.Buffer", "Stdio.Buffer", "System.Memory"})
        EXPECT_EQ(resolving_master::calls[path], 2) << path;
    // Once a path gives a program, it is kept; the others are asked again.
    resolving_master::answers = {{"String.Buffer", builtin_class_program(BUFFER_CLASS)}};
    // The first call resolves String.Buffer, taking its count from 2 to 3, and the second uses the
    // kept program. Stdio.Buffer still has no answer and is asked in both calls, going from 2 to
    // 4.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(get_memory_object_memory(o, nullptr, nullptr, nullptr), MEMORY_OBJECT_STRING_BUFFER);
    EXPECT_EQ(vesk_stack_depth(), depth);
    EXPECT_EQ(resolving_master::calls["String.Buffer"], 3);
    EXPECT_EQ(resolving_master::calls["Stdio.Buffer"], 4);
    answer_module_classes();
    // The two paths still open are asked once more in the first call, from 4 to 5, and not in the
    // second. String.Buffer stays at 3.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(get_memory_object_memory(o, nullptr, nullptr, nullptr), MEMORY_OBJECT_STRING_BUFFER);
    EXPECT_EQ(resolving_master::calls["String.Buffer"], 3);
    EXPECT_EQ(resolving_master::calls["Stdio.Buffer"], 5);
    EXPECT_EQ(resolving_master::calls["System.Memory"], 5);
    do_free_object(o);
}

TEST_F(MemoryObjectTest, MembershipFollowsTheResolvedClasses) {
    // With a subclass resolved for a path, an object of the module's own
    // class is no longer of that kind, while an object of the subclass is.
    const struct {
        const char *path;
        program *p;
        int kind;
    } cases[] = {
        {"String.Buffer", builtin_class_program(BUFFER_CLASS), MEMORY_OBJECT_STRING_BUFFER},
        {"Stdio.Buffer", buffer_program, MEMORY_OBJECT_BYTE_BUFFER},
        {"System.Memory", memory_program, MEMORY_OBJECT_MEMORY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        program *sub = subclass_of(c.p);
        ASSERT_NE(sub, nullptr);
        // Programs kept from the round before are forgotten, or the changed answer below would not
        // be asked for.
        exit_memory_object_classes();
        resolving_master::answers[c.path] = sub;
        object *plain = fast_clone_object(c.p);
        object *derived = fast_clone_object(sub);
        EXPECT_EQ(get_memory_object_memory(plain, nullptr, nullptr, nullptr), MEMORY_OBJECT_NONE);
        EXPECT_EQ(get_memory_object_memory(derived, nullptr, nullptr, nullptr), c.kind);
        do_free_object(plain);
        do_free_object(derived);
        // The kept programs and the answers are reset before sub is freed, so that neither still
        // names it.
        exit_memory_object_classes();
        answer_module_classes();
        do_free_program(sub);
    }
}

TEST_F(MemoryObjectTest, OtherObjectsGiveNothing) {
    object *tm = fast_clone_object(builtin_class_program(TM_CLASS));
    object *destructed = buffer_with(make_shared_string("gone"));
    // Destructing ends the object's life in the program but not its memory, which the reference
    // held here keeps until do_free_object() below. Its former class must no longer count.
    destruct_object(destructed, DESTRUCT_EXPLICIT);
    object *objects[] = {tm, destructed, nullptr};
    for (object *o : objects) {
        // The outputs start at values that no success would leave, so the checks show that a
        // refusal writes to none of them, for a null object too.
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
