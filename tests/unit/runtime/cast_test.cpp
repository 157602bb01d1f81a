// The casts to int and to string, run as the generated code of the
// "cast_to_int" and "cast_to_string" instructions: numbers, strings and
// arrays of character codes, big integers asked through their cast method,
// destructed objects, and the messages of what cannot be cast.
#include <gtest/gtest.h>

#include "runtime/cast.h"
#include "support/code_value_support.h"

namespace {
class Casts : public CodeValueTest {};

TEST_F(Casts, ToIntAndToString) {
    check_cases({
        {{F_CAST_TO_INT, {}}, {"i:7"}, "i:7"},
        {{F_CAST_TO_INT, {}}, {"f:3.9"}, "i:3"},
        {{F_CAST_TO_INT, {}}, {"f:-3.9"}, "i:-3"},
        {{F_CAST_TO_INT, {}}, {"f:-2147483648"}, "i:-2147483648"},
        {{F_CAST_TO_INT, {}}, {"f:1e12"}, "b:999999995904"},
        {{F_CAST_TO_INT, {}}, {"f:2147483648"}, "b:2147483648"},
        {{F_CAST_TO_INT, {}}, {"s:  42abc"}, "i:42"},
        {{F_CAST_TO_INT, {}}, {"s:-17"}, "i:-17"},
        {{F_CAST_TO_INT, {}}, {"s:+5"}, "i:5"},
        {{F_CAST_TO_INT, {}}, {"s:x1"}, "i:0"},
        {{F_CAST_TO_INT, {}}, {"s:"}, "i:0"},
        {{F_CAST_TO_INT, {}}, {"s:999999999"}, "i:999999999"},
        {{F_CAST_TO_INT, {}}, {"s:12345678901"}, "b:12345678901"},
        {{F_CAST_TO_INT, {}}, {"b:4294967296"}, "b:4294967296"},
        {{F_CAST_TO_INT, {}}, {"a:1"}, "Cannot cast array to int.\n"},
        {{F_CAST_TO_STRING, {}}, {"s:x"}, "s:x"},
        {{F_CAST_TO_STRING, {}}, {"i:-2147483648"}, "s:-2147483648"},
        {{F_CAST_TO_STRING, {}}, {"u:0"}, "s:0"},
        {{F_CAST_TO_STRING, {}}, {"f:1.5"}, "s:1.5"},
        {{F_CAST_TO_STRING, {}}, {"f:1"}, "s:1.0"},
        {{F_CAST_TO_STRING, {}}, {"a:72,105"}, "s:Hi"},
        {{F_CAST_TO_STRING, {}}, {"a:"}, "s:"},
        {{F_CAST_TO_STRING, {}}, {"b:4294967296"}, "s:4294967296"},
    });
}

TEST_F(Casts, ArraysOfCodesGiveTheNarrowestString) {
    struct {
        std::string codes;
        int shift;
        std::vector<INT_TYPE> characters;
    } cases[] = {
        {"a:0,255", 0, {0, 255}},
        {"a:72,256", 1, {72, 256}},
        {"a:65535", 1, {65535}},
        {"a:65536", 2, {65536}},
        {"a:-1,65", 2, {-1, 65}},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(row.codes);
        enter_frame();
        push_value(row.codes);
        run({{F_CAST_TO_STRING, {}}});
        ASSERT_EQ(Vesk_sp()[-1].type, T_STRING);
        vesk_string *s = Vesk_sp()[-1].u.string;
        EXPECT_EQ(s->size_shift, row.shift);
        std::vector<INT_TYPE> characters;
        for (ptrdiff_t i = 0; i < s->len; i++) characters.push_back(index_shared_string(s, i));
        EXPECT_EQ(characters, row.characters);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
    array *a = allocate_array(2);
    a->item[0] = int_value(1);
    a->item[1] = string_value(make_shared_string("x"));
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_CAST_TO_STRING, {}}}, {array_value(a)}),
              std::vector<std::string>{"Can only cast array(int) to string, item 1 is not an integer: \"x\"\n"});
    EXPECT_EQ(run_over({"f:1"}, {{F_CAST_TO_STRING, {}}, {F_LOCAL, {0}}, {F_CAST_TO_INT, {}}}, {int_value(0)}),
              (std::vector<std::string>{"s:1.0", "i:0"}));
}

TEST_F(Casts, DestructedObjectsCastToZero) {
    push_int64(INT64(1) << 40);
    object *o = Vesk_sp()[-1].u.object;
    o->refs++;
    pop_stack();
    destruct_object(o, DESTRUCT_EXPLICIT);
    svalue dead = {T_OBJECT, 0, {.object = o}};
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_CAST_TO_INT, {}}, {F_LOCAL, {0}}, {F_CAST_TO_STRING, {}}}, {dead}),
              (std::vector<std::string>{"i:0", "s:0"}));
    do_free_object(o);
}
} // namespace
