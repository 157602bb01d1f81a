// Shared by the tests of the operator functions: values written in a short
// notation, pushed, run through an operator and read back in the same
// notation, or the message of the error raised.
//
// Notation: 5 (int), u (UNDEFINED), 2.5 / nan / inf / -inf (floats), "ab"
// (strings; \uXXXX for a wide character), ({ 1, 2 }) arrays, ([ 1: 2 ])
// mappings, (< 1, 2 >) multisets, b:123 (a big integer), and objects of the test classes: F has
// every forward method, R every reverse method, P none, D is destructed;
// F2 is an F that the fixture also holds (referenced twice). Methods answer
// a string naming themselves and their arguments: "`-(3)".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modules/Gmp/gmp_module.h"
#include "modules/Gmp/mpz_support.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/bignum.h"
#include "support/class_support.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "strings/string_builder.h"

// Turns short text into interpreter values and back, so that an operator test can be written as
// operand strings and an expected string. The way through is run: it has push_parsed put each
// operand on the interpreter stack, calls the operator with the operand count, and renders the
// single result with render_value, or returns the error message instead. The classes behind the
// notation's objects are built when the suite starts, which must happen before an operand names
// one. Their methods render their arguments through render_value too, so it is declared ahead of
// its definition.
std::string render_value(const svalue *v);

// The answer the methods of the test classes gave last.
inline std::string last_answer;

// A method of the test classes: answers "name(arguments)".
template <int LFUN> void answer_with_name(int args) {
    std::string text = lfun_table[LFUN].name;
    text += "(";
    // The first argument lies deepest, at Vesk_sp() - args, so counting up from there gives the
    // arguments in call order.
    for (int i = 0; i < args; i++) text += (i ? "," : "") + render_value(Vesk_sp() - args + i);
    text += ")";
    last_answer = text;
    // Popping can free the arguments, so the text has to be finished before this point.
    pop_n_elems(args);
    push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
}

class OperatorTest : public ClassTest {
protected:
    static inline program *gmp = nullptr, *forward = nullptr, *reverse = nullptr, *plain = nullptr;
    static inline object *shared_forward = nullptr;

    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // GoogleTest runs this for each suite derived from the fixture. The static gmp, set by the
        // first run, keeps the programs from being built again.
        if (gmp) return;
        debug_start_new_program(__LINE__, "gmp_module.cpp");
        init_gmp_module();
        gmp = debug_end_program();
        forward = make_class({LFUN_ADD, LFUN_ADD_EQ, LFUN_SUBTRACT, LFUN_MULTIPLY, LFUN_DIVIDE,
                              LFUN_MOD, LFUN_AND, LFUN_OR, LFUN_XOR, LFUN_LSH, LFUN_RSH, LFUN_COMPL,
                              LFUN_LT, LFUN_GT});
        reverse = make_class({LFUN_RADD, LFUN_RSUBTRACT, LFUN_RMULTIPLY, LFUN_RDIVIDE, LFUN_RMOD,
                              LFUN_RAND, LFUN_ROR, LFUN_RXOR, LFUN_RLSH, LFUN_RRSH});
        plain = make_class({});
        // The fixture keeps this reference and does not release it, so an F2 operand on the stack
        // is a second one.
        shared_forward = fast_clone_object(forward);
    }

    static void add_method(int lfun, identifier_native_function *f) {
        const char *name = lfun_table[lfun].name;
        quick_add_function(name, ptrdiff_t(strlen(name)), f, "\x04\x11\xfb\xfb", 4, 0, 0);
    }

    // A native method receives only its argument count, so each name needs its own instance of
    // answer_with_name. The fold goes through the whole number sequence at compile time and
    // registers, at run time, the numbers found in wanted.
    template <int... L> static void add_methods_of(std::initializer_list<int> wanted,
                                                   std::integer_sequence<int, L...>) {
        ((std::find(wanted.begin(), wanted.end(), L) != wanted.end()
              ? add_method(L, answer_with_name<L>)
              : void()),
         ...);
    }

    static program *make_class(std::initializer_list<int> lfuns) {
        debug_start_new_program(__LINE__, "operator_classes.cpp");
        // Covers the numbers 0 to 44; a wanted number of 45 or more would be left out without an
        // error.
        add_methods_of(lfuns, std::make_integer_sequence<int, 45>{});
        return debug_end_program();
    }

    // Parses one value of the notation from text at pos and pushes it.
    static void push_parsed(const std::string &t, size_t &pos) {
        auto skip = [&] {
            while (pos < t.size() && t[pos] == ' ') pos++;
        };
        skip();
        auto starts = [&](const char *p) { return t.compare(pos, strlen(p), p) == 0; };
        if (starts("({")) {
            pos += 2;
            int n = 0;
            // The elements wait on the stack while n counts them, because the array's size is
            // known only at the closing bracket. Elements may themselves be containers, which the
            // recursion handles.
            for (skip(); !starts("})"); skip(), n++) {
                push_parsed(t, pos);
                skip();
                if (t[pos] == ',') pos++;
            }
            pos += 2;
            array *a = allocate_array(n);
            // The last element is on top, so the array fills from its end: for ({ 1, 2 }), 2 goes
            // to item[1] and then 1 to item[0]. The references move from the stack to the array,
            // with no count changed.
            for (int i = n - 1; i >= 0; i--) a->item[i] = *--Vesk_sp();
            array_fix_type_field(a);
            push_array(a);
        } else if (starts("([")) {
            pos += 2;
            mapping *m = allocate_mapping(4);
            for (skip(); !starts("])"); skip()) {
                push_parsed(t, pos);
                skip();
                pos++; // ':'
                push_parsed(t, pos);
                // Recursion left the index at -2 and the value at -1; both stay on the stack until
                // the insertion is done.
                mapping_insert(m, Vesk_sp() - 2, Vesk_sp() - 1);
                pop_n_elems(2);
                skip();
                if (t[pos] == ',') pos++;
            }
            pos += 2;
            *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
        } else if (starts("(<")) {
            pos += 2;
            multiset *m = real_allocate_multiset(0, 0, nullptr);
            for (skip(); !starts(">)"); skip()) {
                push_parsed(t, pos);
                multiset_insert(m, Vesk_sp() - 1);
                pop_stack();
                skip();
                if (t[pos] == ',') pos++;
            }
            pos += 2;
            *Vesk_sp()++ = {T_MULTISET, 0, {.multiset = m}};
        } else if (t[pos] == '"') {
            string_builder sb;
            init_string_builder(&sb, 0);
            for (pos++; t[pos] != '"'; pos++) {
                if (t.compare(pos, 2, "\\u") == 0) {
                    string_builder_putchar(&sb, int(std::stoi(t.substr(pos + 2, 4), nullptr, 16)));
                    pos += 5;
                } else {
                    // The cast keeps bytes above 127 from turning into negative character numbers
                    // where char is signed.
                    string_builder_putchar(&sb, (unsigned char)t[pos]);
                }
            }
            pos++;
            push_string(finish_string_builder(&sb));
        } else if (starts("b:")) {
            // A leading minus belongs to the digits, so b:-12 sets the object from "-12". At the
            // end of the text, end is npos and substr takes all that remains.
            size_t end = t.find_first_not_of("-0123456789", pos + 2);
            std::string digits = t.substr(pos + 2, end - pos - 2);
            pos = end;
            object *o = fast_clone_object(bignum_program);
            mpz_set_str(OBJ_MPZ(o), digits.c_str(), 10);
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
        } else if (starts("F2")) {
            pos += 2;
            // The stack slot owns a reference that popping releases, so one is added here;
            // otherwise the fixture's own would be used up. This case must come before the single
            // letter F, which would match as well.
            shared_forward->refs++;
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = shared_forward}};
        } else if (t[pos] == 'F' || t[pos] == 'R' || t[pos] == 'P' || t[pos] == 'D') {
            char c = t[pos++];
            object *o = fast_clone_object(c == 'F' ? forward : c == 'R' ? reverse : plain);
            // The object is destructed while the reference from cloning is still held, so the
            // stack receives a valid pointer to a destructed object.
            if (c == 'D') destruct_object(o, 0);
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
        } else if (t[pos] == 'u') {
            pos++;
            push_undefined();
        } else if (starts("nan")) {
            pos += 3;
            push_float(FLOAT_TYPE(NAN));
        } else if (starts("inf") || starts("-inf")) {
            pos += t[pos] == '-' ? 4 : 3;
            push_float(t[pos - 4] == '-' ? -INFINITY : INFINITY);
        } else {
            size_t end = t.find_first_not_of("-+.e0123456789", pos);
            std::string number = t.substr(pos, end - pos);
            pos = end;
            // A point or an exponent makes the number a float: 5 is pushed as an integer, 5.0 and
            // 5e0 as floats.
            if (number.find_first_of(".e") != std::string::npos)
                push_float(FLOAT_TYPE(std::stod(number)));
            else
                push_int(INT_TYPE(std::stol(number)));
        }
    }

    // Pushes each operand, runs the operator over the count and returns the
    // result in the notation, or the message of its error.
public:
    static std::string run(const std::vector<std::string> &operands, const std::function<void(int)> &op) {
        std::string result;
        // Taken before anything is pushed, so it is the level to return to both after a result and
        // after an error.
        ptrdiff_t depth = vesk_stack_depth();
        std::string message = error_of([&] {
            for (const std::string &o : operands) {
                size_t pos = 0;
                push_parsed(o, pos);
            }
            op(int(operands.size()));
            // An operator has to consume all its operands and leave exactly one value, whatever
            // the count was.
            EXPECT_EQ(vesk_stack_depth(), depth + 1);
            result = render_value(Vesk_sp() - 1);
            pop_stack();
        });
        // An error leaves the operands; they are released here.
        pop_n_elems(vesk_stack_depth() - depth);
        return message.empty() ? result : message;
    }
};

inline std::string render_value(const svalue *v) {
    switch (v->type) {
    // UNDEFINED is an integer with a special subtype, so the subtype is tested first to tell it
    // from a plain number.
    case T_INT: return v->subtype == UNDEFINED ? "u" : std::to_string(v->u.integer);
    case T_FLOAT: {
        char buf[40];
        snprintf(buf, sizeof buf, "%.9g", double(v->u.float_number));
        std::string s = buf;
        // Keeps whole floats distinct from integers: 2 prints as "2" and becomes "2.0". The
        // letters e, n, i and a leave forms such as 1e+20, nan and inf as they are.
        if (s.find_first_of(".enia") == std::string::npos) s += ".0";
        return s;
    }
    case T_STRING: {
        std::string s = "\"";
        for (ptrdiff_t i = 0; i < v->u.string->len; i++) {
            INT_TYPE ch = index_shared_string(v->u.string, i);
            if (ch >= 32 && ch < 127) {
                s += char(ch);
            } else {
                char buf[12];
                snprintf(buf, sizeof buf, "\\u%04x", unsigned(ch));
                s += buf;
            }
        }
        return s + "\"";
    }
    case T_ARRAY: {
        std::string s = "({";
        for (INT_TYPE i = 0; i < v->u.array->size; i++)
            s += (i ? ", " : " ") + render_value(&v->u.array->item[i]);
        return s + " })";
    }
    case T_MAPPING: {
        array *k = mapping_indices(v->u.mapping), *vals = mapping_values(v->u.mapping);
        std::vector<std::string> pairs;
        for (INT_TYPE i = 0; i < k->size; i++)
            pairs.push_back(render_value(&k->item[i]) + ": " + render_value(&vals->item[i]));
        free_array(k);
        free_array(vals);
        // Sorting makes the result independent of the mapping's internal order. It compares text,
        // not values, so an expected string must list index 10 before index 9.
        std::sort(pairs.begin(), pairs.end());
        std::string s = "([";
        for (size_t i = 0; i < pairs.size(); i++) s += (i ? ", " : " ") + pairs[i];
        return s + " ])";
    }
    case T_MULTISET: {
        array *a = multiset_index_array(v->u.multiset);
        std::string s = "(<";
        for (INT_TYPE i = 0; i < a->size; i++) s += (i ? ", " : " ") + render_value(&a->item[i]);
        free_array(a);
        return s + " >)";
    }
    case T_OBJECT: {
        object *o = v->u.object;
        // A destructed object has no program, so prog is tested before use; it renders as
        // "object", just like live objects of the test classes.
        if (o->prog && (o->prog == bignum_program || o->prog == mpz_program)) {
            char *t = mpz_get_str(nullptr, 10, OBJ_MPZ(o));
            std::string s = std::string("b:") + t;
            void (*free_fn)(void *, size_t);
            // Given a null buffer, mpz_get_str allocates with GMP's current allocator, so the text
            // must go back through the matching free function, with its size including the
            // terminator.
            mp_get_memory_functions(nullptr, nullptr, &free_fn);
            free_fn(t, strlen(t) + 1);
            return s;
        }
        return "object";
    }
    case T_TYPE: return "type";
    default: return "?";
    }
}
