// Runs test code inside a real compilation: an empty text is compiled by a
// VeskCompiler of the default environment with a given handler object, and
// the parser hook runs the body in each pass. Diagnostics are printed to
// standard error (no master exists), which the helper captures.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/object.h"

namespace compilation_support {
inline std::function<void()> &body_in_pass() {
    static std::function<void()> body;
    return body;
}

// Compiles an empty text with the handler (or none), running body in each
// pass; what was written to standard error.
inline std::string compile_with(object *handler, std::function<void()> body) {
    body_in_pass() = std::move(body);
    run_yyparse_hook = [](compilation *) { body_in_pass()(); };
    testing::internal::CaptureStderr();
    push_text("");
    int args = 1;
    if (handler) {
        svalue h = {T_OBJECT, 0, {.object = handler}};
        push_svalue(&h);
        args = 2;
    }
    object *o = parent_clone_object(vesk_compiler_program, default_compiler_environment, 3, args);
    recovery_context r;
    if (SETJMP(r)) {
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
    } else {
        mega_apply(APPLY_LOW, 0, o, 1); // compile
        pop_stack();
    }
    UNSETJMP(r);
    do_free_object(o);
    run_yyparse_hook = nullptr;
    body_in_pass() = nullptr;
    cumulative_parse_error = 0;
    return testing::internal::GetCapturedStderr();
}
} // namespace compilation_support
