// Shared by the tests of the _Stdio module: the module built once inside a
// program of its own, its constants, calls of its functions and of methods
// of its objects, and a temporary directory per test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "io/fdlib.h"
#include "modules/_Stdio/stdio_module.h"
#include "platform/errno_map.h"
#include "program/program_lookup.h"
#include "support/class_support.h"
#include "values/svalue_compare.h"

class StdioTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    std::string dir;

    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        if (module) return;
        init_fdlib();
        debug_start_new_program(__LINE__, "stdio_module.cpp");
        init_stdio_module();
        module = debug_end_program();
    }
    void SetUp() override {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vesk-stdio-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        ClassTest::TearDown();
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // A constant of the module (functions, programs, objects, numbers).
    static svalue *constant(const char *name) {
        vesk_string *n = make_shared_string(name);
        int ref = find_reference_by_name(module, n);
        free_string(n);
        EXPECT_GE(ref, 0) << name;
        identifier *id = ID_FROM_INT(module, ref);
        return &INHERIT_FROM_INT(module, ref)->prog->constants[id->func.offset].sval;
    }
    static program *class_named(const char *name) { return constant(name)->u.program; }

    // Pushes each argument; std::string pushes an 8-bit string. A call that
    // raises must get its strings made outside the raising frames, since the
    // throw skips their destructors.
    static void push_arg(int n) { push_int(n); }
    static void push_arg(const std::string &s) {
        push_string(make_shared_binary_string(s.data(), ptrdiff_t(s.size())));
    }
    static void push_arg(const svalue &v) { push_svalue(&v); }
    static void push_arg(object *o) {
        o->refs++;
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    }

    // Calls a module function; its result stays on the stack.
    template <typename... Args> static svalue *call(const char *name, const Args &...args) {
        (push_arg(args), ...);
        apply_svalue(constant(name), int(sizeof...(args)));
        return Vesk_sp() - 1;
    }
    // Calls a method of an object; its result stays on the stack.
    template <typename... Args> static svalue *method(object *o, const char *name, const Args &...args) {
        (push_arg(args), ...);
        vesk_string *n = make_shared_string(name);
        int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
        free_string(n);
        EXPECT_GE(ref, 0) << name;
        mega_apply(APPLY_LOW, int(sizeof...(args)), o, ref);
        return Vesk_sp() - 1;
    }
    // The integer result of a call, popped.
    static INT_TYPE int_result() {
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
        INT_TYPE n = Vesk_sp()[-1].u.integer;
        pop_stack();
        return n;
    }
    static std::string string_result() {
        EXPECT_EQ(Vesk_sp()[-1].type, T_STRING);
        std::string s = Vesk_sp()[-1].type == T_STRING ? text_of(Vesk_sp()[-1].u.string) : "";
        pop_stack();
        return s;
    }
    // A new object of a module class, created with no arguments.
    static object *make(const char *class_name) { return debug_clone_object(class_named(class_name), 0); }

    static int err() { return *fd_errno_location(); }
};
