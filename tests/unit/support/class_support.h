// Shared by the tests of programs and objects: a started interpreter with
// the literal types that registration gives to constants.
#pragma once

#include "runtime/error_classes.h"
#include "support/interpreter_support.h"
#include "types/literal_types.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "strings/vesk_search.h"

class ClassTest : public InterpreterTest {
protected:
    static void SetUpTestSuite() {
        InterpreterTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_literal_types();
    }
};

// The error classes registered inside a module program for one test suite.
class ErrorClassTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_error_classes();
        module = debug_end_program();
    }
    static void TearDownTestSuite() {
        exit_error_classes();
        do_free_program(module);
        module = nullptr;
    }
};

// The Search class registered inside a module program for one test suite,
// as the Builtin module's start-up does.
class SearchClassTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_vesk_search();
        module = debug_end_program();
    }
    static void TearDownTestSuite() {
        exit_vesk_search();
        do_free_program(module);
        module = nullptr;
    }
};
