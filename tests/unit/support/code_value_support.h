// Shared by the tests of the value instructions: generated code run over
// operands written as short texts, with the Gmp module started so that
// integer overflow promotes to big integers. A value is kind:text: i int,
// u UNDEFINED, d the zero of a destructed object, f float, s string, b the
// big integer of the decimal digits, a an array of comma-separated ints
// ("a:" is the empty array). A result is written the same way, or is the
// message of the error raised.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "modules/Gmp/gmp_module.h"
#include "program/object.h"
#include "runtime/bignum.h"
#include "support/array_support.h"
#include "support/code_support.h"

// One instruction over operands, and the value it leaves or its error.
struct instruction_case {
    emitted_instruction instruction;
    std::vector<std::string> operands;
    std::string result;
};

class CodeValueTest : public CodeTest {
protected:
    static void SetUpTestSuite() {
        CodeTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_literal_types();
        debug_start_new_program(__LINE__, "gmp_module.cpp");
        init_gmp_module();
        debug_end_program();
    }

    static void push_value(const std::string &v) {
        std::string text = v.substr(2);
        switch (v[0]) {
        case 'i': push_int(INT_TYPE(std::stol(text))); break;
        case 'u': push_undefined(); break;
        case 'd': push_int(0); Vesk_sp()[-1].subtype = SUBTYPE_DESTRUCTED; break;
        case 'f': push_float(FLOAT_TYPE(std::stod(text))); break;
        case 's': push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size()))); break;
        case 'b': push_int64(std::stoll(text)); break;
        case 'a': {
            std::vector<INT_TYPE> items;
            for (size_t at = 0; at < text.size();) {
                size_t comma = text.find(',', at);
                if (comma == std::string::npos) comma = text.size();
                items.push_back(INT_TYPE(std::stol(text.substr(at, comma - at))));
                at = comma + 1;
            }
            array *a = allocate_array(ptrdiff_t(items.size()));
            for (size_t i = 0; i < items.size(); i++) a->item[i] = int_value(items[i]);
            push_array(a);
            break;
        }
        default: FAIL() << "no value kind " << v;
        }
    }

    // The value of the text, with a reference for the caller.
    static svalue value_of(const std::string &v) {
        push_value(v);
        return *--Vesk_sp();
    }

    static std::string describe(const svalue &s) {
        switch (s.type) {
        case T_INT:
            return (s.subtype == UNDEFINED ? "u:" : s.subtype == SUBTYPE_DESTRUCTED ? "d:" : "i:") +
                   std::to_string(s.u.integer);
        case T_FLOAT: {
            char text[32];
            snprintf(text, sizeof text, "f:%.9g", double(s.u.float_number));
            return text;
        }
        case T_STRING: return "s:" + text_of(s.u.string);
        case T_ARRAY: {
            std::string d = "a:";
            for (ptrdiff_t i = 0; i < s.u.array->size; i++) d += (i ? "," : "") + describe(s.u.array->item[i]);
            return d;
        }
        case T_OBJECT:
            if (is_bignum_object(s.u.object)) {
                vesk_string *digits = string_from_bignum(s.u.object, 10);
                std::string d = "b:" + text_of(digits);
                free_string(digits);
                return d;
            }
            return "object";
        default: return "kind " + std::to_string(s.type);
        }
    }

    // The values from the slot to the stack top, described.
    static std::vector<std::string> describe_from(const svalue *from) {
        std::vector<std::string> out;
        for (const svalue *s = from; s < Vesk_sp(); s++) out.push_back(describe(*s));
        return out;
    }

    // Runs the code over the operands pushed in order in a new frame whose
    // locals are copies of the given values: the values left on the stack,
    // or the message of the error.
    std::vector<std::string> run_over(const std::vector<std::string> &operands,
                                      const std::vector<emitted_instruction> &code,
                                      std::initializer_list<svalue> locals = {}) {
        enter_frame(locals);
        for (const std::string &v : operands) push_value(v);
        std::vector<std::string> out;
        std::string message = error_of([&] { run(code); });
        if (!message.empty()) out = {message};
        else out = describe_from(frame->expendible);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
        return out;
    }

    void check_cases(const std::vector<instruction_case> &cases) {
        for (const instruction_case &row : cases) {
            std::string trace = get_instruction_name(row.instruction.code);
            for (int32_t a : row.instruction.args) trace += " (" + std::to_string(a) + ")";
            for (const std::string &v : row.operands) trace += " " + v;
            SCOPED_TRACE(trace);
            EXPECT_EQ(run_over(row.operands, {row.instruction}), std::vector<std::string>{row.result});
        }
    }
};
