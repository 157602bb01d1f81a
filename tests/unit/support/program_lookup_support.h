// Shared by the tests of lookups, passes and object indexing: program
// support started once, and programs built in a pass by a body of
// registrations.
#pragma once

#include <functional>
#include <string>

#include "support/class_support.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "types/vesk_types.h"

class LookupTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_program_support();
    }
};

constexpr char ANY_FUNCTION[] = "\x04\x11\xfb\xfb";

// Begins a pass over p (a new program when null), optionally named in the
// enclosing program; the reference number there.
inline int begin_pass(program *p = nullptr, int pass = 1, const char *name = nullptr, int flags = 0) {
    vesk_string *n = name ? make_shared_string(name) : nullptr;
    int ref = -2;
    drop_type_ref(begin_program_pass(p, pass, n, flags, &ref));
    if (n) free_string(n);
    return ref;
}

// A finished program of the registrations of body (a reference for the
// caller), or null.
inline program *build_program(const std::function<void()> &body) {
    begin_pass();
    body();
    return finish_program_pass(FINISH_PROGRAM);
}

inline int add_method(const char *name, identifier_native_function *f, int flags = 0) {
    return quick_add_function(name, ptrdiff_t(std::char_traits<char>::length(name)), f, ANY_FUNCTION,
                              sizeof ANY_FUNCTION - 1, flags, 0);
}

// A compiled function without code.
inline int add_prototype(const char *name, int flags = 0) {
    vesk_string *n = make_shared_string(name);
    add_type_ref(function_type_string);
    int ref = define_function_identifier(n, function_type_string, flags, IDENTIFIER_VESK_FUNCTION, nullptr, 0);
    free_string(n);
    return ref;
}

inline vesk_string *name_of(const program *p, int ref) { return ID_FROM_INT(p, ref)->name; }

inline std::string text_name(const program *p, int ref) { return text_of(name_of(p, ref)); }

// The shared string of a name (a new reference).
inline vesk_string *shared(const char *text) { return make_shared_string(text); }
