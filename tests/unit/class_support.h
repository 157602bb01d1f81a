// Shared by the tests of programs and objects: a started interpreter with
// the literal types that registration gives to constants.
#pragma once

#include "interpreter_support.h"
#include "literal_types.h"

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
