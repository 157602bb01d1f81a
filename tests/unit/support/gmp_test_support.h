// A started Gmp module for the tests of its classes, with values written as
// short texts: kind:text in, kind:text out, or the message of an error.
#pragma once

#include <gmp.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/Gmp/gmp_module.h"
#include "modules/Gmp/mpf_class.h"
#include "modules/Gmp/mpq_class.h"
#include "modules/Gmp/mpz_support.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "support/class_support.h"
#include "values/array.h"

class GmpTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        if (module) return;
        debug_start_new_program(__LINE__, "gmp_module.cpp");
        init_gmp_module();
        module = debug_end_program();
    }

    // A value written as kind:text: i int, f float, s string, z Gmp.mpz and
    // b Gmp.bignum of the decimal digits, q Gmp.mpq of n/d, F Gmp.mpf of
    // decimal text with an optional @precision (described as %.9g@precision), n a NaN float, u UNDEFINED.
    static void push_value(const std::string &v) {
        std::string text = v.substr(2);
        switch (v[0]) {
        case 'i': push_int(INT_TYPE(std::stol(text))); break;
        case 'f': push_float(FLOAT_TYPE(std::stod(text))); break;
        case 'n': push_float(FLOAT_TYPE(NAN)); break;
        case 's': push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size()))); break;
        case 'u': push_undefined(); break;
        case 'F': {
            object *o = fast_clone_object(mpf_program);
            size_t at = text.find('@');
            if (at != std::string::npos) mpf_set_prec(OBJ_MPF(o), std::stoul(text.substr(at + 1)));
            mpf_set_str(OBJ_MPF(o), text.substr(0, at).c_str(), 10);
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
            break;
        }
        case 'q': {
            object *o = fast_clone_object(mpq_program);
            mpq_set_str(OBJ_MPQ(o), text.c_str(), 10);
            mpq_canonicalize(OBJ_MPQ(o));
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
            break;
        }
        default: {
            object *o = fast_clone_object(v[0] == 'z' ? mpz_program : bignum_program);
            mpz_set_str(OBJ_MPZ(o), text.c_str(), 10);
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
        }
        }
    }
    // The top value in the same notation, popped.
    static std::string pop_described() {
        svalue *s = Vesk_sp() - 1;
        std::string d;
        if (s->type == T_INT) d = (s->subtype == UNDEFINED ? "u:" : "i:") + std::to_string(s->u.integer);
        else if (s->type == T_FLOAT) d = "f:" + std::to_string(double(s->u.float_number));
        else if (s->type == T_STRING) d = "s:" + text_of(s->u.string);
        else if (s->type == T_ARRAY) {
            array *a = s->u.array;
            d = "a:";
            for (ptrdiff_t i = 0; i < a->size; i++) {
                push_svalue(&a->item[i]);
                d += (i ? "," : "") + pop_described();
            }
        }
        else if (s->type == T_OBJECT && s->u.object->prog == mpf_program) {
            char text[64];
            snprintf(text, sizeof text, "F:%.9g@%lu", mpf_get_d(OBJ_MPF(s->u.object)),
                     static_cast<unsigned long>(mpf_get_prec(OBJ_MPF(s->u.object))));
            d = text;
        } else if (s->type == T_OBJECT && s->u.object->prog == mpq_program) {
            char *t = mpq_get_str(nullptr, 10, OBJ_MPQ(s->u.object));
            d = std::string("q:") + t;
            void (*free_fn)(void *, size_t);
            mp_get_memory_functions(nullptr, nullptr, &free_fn);
            free_fn(t, strlen(t) + 1);
        } else if (s->type == T_OBJECT) {
            char *t = mpz_get_str(nullptr, 10, OBJ_MPZ(s->u.object));
            d = std::string(s->u.object->prog == mpz_program ? "z:" : "b:") + t;
            void (*free_fn)(void *, size_t);
            mp_get_memory_functions(nullptr, nullptr, &free_fn);
            free_fn(t, strlen(t) + 1);
        } else d = "?";
        pop_stack();
        return d;
    }
    // Calls the method of the object given as `self` with the arguments and
    // describes the result; the message when it raises.
    static std::string call(const std::string &self, const char *name, const std::vector<std::string> &args) {
        push_value(self);
        object *o = Vesk_sp()[-1].u.object;
        Vesk_sp()--;
        vesk_string *n = make_shared_string(name);
        int ref = really_low_find_shared_string_identifier(n, o->prog, SEE_PROTECTED);
        free_string(n);
        EXPECT_GE(ref, 0) << name;
        std::string result;
        std::string message = error_of([&] {
            for (const std::string &a : args) push_value(a);
            mega_apply(APPLY_LOW, int(args.size()), o, ref);
            result = pop_described();
        });
        do_free_object(o);
        return message.empty() ? result : message;
    }
    // A new object of the class (Gmp.mpz by default) from the create
    // arguments, described.
    static std::string create(const std::vector<std::string> &args, program *of = mpz_program) {
        std::string result;
        std::string message = error_of([&] {
            for (const std::string &a : args) push_value(a);
            object *o = debug_clone_object(of, int(args.size()));
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
            result = pop_described();
        });
        return message.empty() ? result : message;
    }
};
