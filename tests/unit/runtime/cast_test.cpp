// The casts to int and to string, run as the generated code of the
// "cast_to_int" and "cast_to_string" instructions: numbers, strings and
// arrays of character codes, big integers asked through their cast method,
// destructed objects, and the messages of what cannot be cast.
#include <gtest/gtest.h>

#include "runtime/cast.h"
#include "runtime/options.h"
#include "types/type_parser.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "support/code_value_support.h"

namespace {
// Runs the cast opcodes on the interpreter's value stack and compares what they leave, or the
// message they throw, with short descriptions such as "i:7". Where a description is enough, a case
// goes through check_cases or run_over. Where the result itself must be looked into, the test
// enters a frame, runs the code, reads the stack top, then pops the frame before the values above
// base. Objects from clone_casting_class answer through cast_method, which pushes cast_answer and
// records its argument in asked_kind, so cast_answer has to be set before such an object is cast.
class Casts : public CodeValueTest {};

constexpr char any_function[] = "\x04\x11\xfb\xfb";

// The answer of the test class's cast method, which records the kind asked.
svalue cast_answer;
// Cleared before each row of the object table, so a name left by an earlier row cannot pass for a
// call that did not happen.
std::string asked_kind;
void cast_method(int args) {
    // The string belongs to the stack, so its text is copied out before the pop can release it.
    asked_kind = text_of(Vesk_sp()[-1].u.string);
    pop_n_elems(args);
    // The global keeps its own reference; the tests free cast_answer themselves after the run.
    push_svalue(&cast_answer);
}

// An object of a class with a cast method, or without one.
object *clone_casting_class(bool with_cast) {
    debug_start_new_program(__LINE__, "cast_test.cpp");
    // The function has to be added between the start and the end of the program. Without it the
    // object has no cast method, which leads to the "No cast method" error and to the fallback of
    // the cast to program.
    if (with_cast) quick_add_function("cast", 4, cast_method, any_function, 4, 0, 0);
    program *prog = debug_end_program();
    object *o = debug_clone_object(prog, 0);
    // Gives up the reference that debug_end_program returned. The clone still uses the program,
    // and the caller releases the clone with do_free_object.
    do_free_program(prog);
    return o;
}

// Each row gives the instruction, the values on the stack and the expected result or message.
// Floats are cut towards zero, and the integer range ends between -2147483648, still "i", and
// 2147483648, already "b". Floats have single precision, so 1e12 arrives as its nearest neighbour
// 15258789 * 65536 = 999999995904. A string gives its leading number after blanks and a sign: "
// 42abc" is 42, while "x1" and the empty string have no digits and give 0.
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

// The widest code decides the width of the whole string: shift 0 up to 255, shift 1 up to 65535,
// shift 2 beyond that. A negative code needs shift 2 as well, so {-1, 65} is stored wide although
// 65 alone would be narrow.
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
        // A description shows the text but not the width, so the string is examined on the stack
        // instead of through run_over.
        EXPECT_EQ(s->size_shift, row.shift);
        std::vector<INT_TYPE> characters;
        // index_shared_string reads a character at any of the three widths, so one loop serves
        // every row, and -1 must come back as -1.
        for (ptrdiff_t i = 0; i < s->len; i++) characters.push_back(index_shared_string(s, i));
        EXPECT_EQ(characters, row.characters);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
    // Built by hand because the elements are of different kinds. The message counts from zero, so
    // the string in the second place is item 1.
    array *a = allocate_array(2);
    a->item[0] = int_value(1);
    a->item[1] = string_value(make_shared_string("x"));
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_CAST_TO_STRING, {}}}, {array_value(a)}),
              std::vector<std::string>{"Can only cast array(int) to string, item 1 is not an integer: \"x\"\n"});
    free_array(a);
    // The first cast replaces the float by "1.0" and must leave it in place, since the second cast
    // works on a copy of local 0 pushed above it.
    EXPECT_EQ(run_over({"f:1"}, {{F_CAST_TO_STRING, {}}, {F_LOCAL, {0}}, {F_CAST_TO_INT, {}}}, {int_value(0)}),
              (std::vector<std::string>{"s:1.0", "i:0"}));
}

TEST_F(Casts, DestructedObjectsCastToZero) {
    // 2^40 does not fit a 32-bit integer, so push_int64 leaves a big integer object on the stack.
    push_int64(INT64(1) << 40);
    object *o = Vesk_sp()[-1].u.object;
    // This extra reference keeps the object's memory valid after the pop and the destruct. The
    // value named dead borrows it, and do_free_object gives it back at the end.
    o->refs++;
    pop_stack();
    destruct_object(o, DESTRUCT_EXPLICIT);
    svalue dead = {T_OBJECT, 0, {.object = o}};
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_CAST_TO_INT, {}}, {F_LOCAL, {0}}, {F_CAST_TO_STRING, {}}}, {dead}),
              (std::vector<std::string>{"i:0", "s:0"}));
    do_free_object(o);
}
// F_CAST takes the type below the value, so local 0 is pushed before local 1. An element type is
// applied to the elements one by one, and the message then names the element's kind: casting {1}
// to array(array) complains about an int, not about the outer array.
TEST_F(Casts, CastsToATypeConvertBetweenKindsAndCastElements) {
    struct {
        const char *type;
        std::string value, result;
    } cases[] = {
        {"int", "f:3.9", "i:3"},
        {"string", "i:5", "s:5"},
        {"float", "i:3", "f:3"},
        {"float", "s:2.5x", "f:2.5"},
        {"float", "s:x", "f:0"},
        {"float", "a:1", "Cannot cast array to float.\n"},
        {"array", "s:Hi", "a:i:72,i:105"},
        {"array(string)", "a:1,2", "a:s:1,s:2"},
        {"array(float)", "a:1,2", "a:f:1,f:2"},
        {"array(int)", "a:1,2", "a:i:1,i:2"},
        {"array(array)", "a:1", "Cannot cast int to array.\n"},
        {"array", "i:1", "Cannot cast int to array.\n"},
        {"mixed", "s:x", "s:x"},
        {"mapping", "i:1", "Cannot cast int to mapping.\n"},
        {"mapping", "a:1", "Cast array to mapping: element 0 is not an array\n"},
        {"multiset", "s:x", "Cannot cast string to multiset.\n"},
        {"object", "i:1", "Cannot cast int to object.\n"},
        {"program", "i:1", "Cannot cast int to a program.\n"},
        {"function", "i:1", "Cannot perform cast to that type.\n"},
        {"string", "b:4294967296", "s:4294967296"},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(std::string(row.type) + " " + row.value);
        // Both hold references of their own, which are freed at the end of the row whether the
        // cast gave a value or a message.
        svalue type = {T_TYPE, 0, {.type = parse_type(row.type)}}, value = value_of(row.value);
        EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_CAST, {}}}, {type, value}),
                  std::vector<std::string>{row.result});
        free_svalue(&type);
        free_svalue(&value);
    }
}

TEST_F(Casts, ContainersCastBetweenEachOther) {
    // (mapping(int:string))({ ({ 1, 2 }), ({ 1, 3 }) }): the later pair wins.
    array *pairs = allocate_array(2);
    // Both pairs have the key 1, so the mapping ends with one entry and the value 3, cast to "3".
    pairs->item[0] = array_value(int_array({1, 2}));
    pairs->item[1] = array_value(int_array({1, 3}));
    svalue locals[] = {{T_TYPE, 0, {.type = parse_type("mapping(int:string)")}}, array_value(pairs),
                       {T_TYPE, 0, {.type = parse_type("array")}},
                       {T_TYPE, 0, {.type = parse_type("multiset(string)")}}, value_of("a:7,7,8")};
    enter_frame({locals[0], locals[1], locals[2], locals[3], locals[4]});
    // The frame holds its own references by now. Dropping these leaves the frame as the owner, so
    // popping it is enough cleanup on the locals' side.
    for (svalue &v : locals) free_svalue(&v);
    run({{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_CAST, {}}});
    ASSERT_EQ(Vesk_sp()[-1].type, T_MAPPING);
    EXPECT_EQ(vesk_sizeof(&Vesk_sp()[-1]), 1);
    svalue one = int_value(1), got;
    // got is not initialised, so the lookup must write to it without freeing an old value; freeing
    // garbage would crash.
    mapping_index_no_free(&got, Vesk_sp()[-1].u.mapping, &one);
    EXPECT_EQ(describe(got), "s:3");
    free_svalue(&got);
    // Back to an array of pairs.
    run({{F_LOCAL, {2}}, {F_SWAP, {}}, {F_CAST, {}}});
    // The mapping was already on the stack when the array type was pushed above it, so F_SWAP puts
    // the type below the value as F_CAST expects. The single entry comes back as the pair {1,
    // "3"}.
    EXPECT_EQ(describe(Vesk_sp()[-1]), "a:a:i:1,s:3");
    pop_stack();
    // An array to a multiset of strings.
    run({{F_LOCAL, {3}}, {F_LOCAL, {4}}, {F_CAST, {}}});
    ASSERT_EQ(Vesk_sp()[-1].type, T_MULTISET);
    // A multiset keeps duplicates, so 7, 7, 8 gives three members and not two.
    EXPECT_EQ(multiset_sizeof(Vesk_sp()[-1].u.multiset), 3);
    vesk_string *seven = make_shared_string("7");
    svalue key = string_value(seven);
    // The lookup uses the string "7", so it succeeds only if the elements were cast before they
    // were stored.
    EXPECT_TRUE(multiset_member(Vesk_sp()[-1].u.multiset, &key));
    free_string(seven);
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);
}

TEST_F(Casts, ACastOfACyclicArrayBuildsACyclicArray) {
    array *x = allocate_array(1);
    x->item[0] = array_value(x);
    // The element is a counted reference to the array itself, in addition to the one the test
    // holds.
    x->refs++;
    // type_field has to cover the kinds of the elements, here an array.
    x->type_field = BIT_ARRAY;
    svalue type = {T_TYPE, 0, {.type = parse_type("array(array(int))")}};
    enter_frame({type, array_value(x)});
    free_svalue(&type);
    run({{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_CAST, {}}});
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    array *made = Vesk_sp()[-1].u.array;
    EXPECT_NE(made, x);
    // The cast has to recognise x when it meets it again and put in the array under construction.
    // Going down once more would cast x to array(int), then its element to int, and fail with an
    // error.
    EXPECT_EQ(made->item[0].u.array, made);
    // Break the cycles so that both arrays go.
    free_svalue(&made->item[0]);
    // The freed element still holds the old pointer, so it is overwritten before the array is
    // released; otherwise that reference would be dropped twice.
    made->item[0] = int_value(0);
    made->type_field = BIT_INT;
    free_svalue(&x->item[0]);
    x->item[0] = int_value(0);
    x->type_field = BIT_INT;
    // Drops the test's reference; the frame's local still holds one until the frame is popped.
    free_array(x);
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);
}

// An undefined answer means that the object refuses the cast, and gives another message than an
// answer of the wrong kind. A float answer to a cast to int is an error too: it is not converted
// further.
TEST_F(Casts, ObjectsAnswerThroughTheirCastMethodAndTheAnswerIsChecked) {
    object *o = clone_casting_class(true), *plain = clone_casting_class(false);
    svalue object = {T_OBJECT, 0, {.object = o}}, without = {T_OBJECT, 0, {.object = plain}};
    struct {
        std::string answer;
        int32_t code;
        std::string result, asked;
    } cases[] = {
        {"i:7", F_CAST_TO_INT, "i:7", "int"},
        {"u:0", F_CAST_TO_INT, "Cannot cast this object to int.\n", "int"},
        {"f:1.5", F_CAST_TO_INT, "Cast failed, wanted int, got float\n", "int"},
        {"s:x", F_CAST_TO_STRING, "s:x", "string"},
        {"u:0", F_CAST_TO_STRING, "Cannot cast this object to string.\n", "string"},
        {"i:1", F_CAST_TO_STRING, "Cast failed, wanted string, got int\n", "string"},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(row.answer + " for " + get_instruction_name(row.code));
        cast_answer = value_of(row.answer);
        asked_kind.clear();
        EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {row.code, {}}}, {object}), std::vector<std::string>{row.result});
        EXPECT_EQ(asked_kind, row.asked);
        free_svalue(&cast_answer);
    }
    // Through o_cast the method gets the name of the type's kind.
    cast_answer = value_of("a:1,2");
    // The method is asked for "array" without the element type. The cast then applies
    // array(string) to the answer, so {1, 2} becomes {"1", "2"}.
    svalue type = {T_TYPE, 0, {.type = parse_type("array(string)")}};
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_CAST, {}}}, {type, object}),
              std::vector<std::string>{"a:s:1,s:2"});
    EXPECT_EQ(asked_kind, "array");
    free_svalue(&cast_answer);
    free_svalue(&type);
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_CAST_TO_INT, {}}}, {without}),
              std::vector<std::string>{"No cast method in object.\n"});
    // A cast to program without a method gives the object's program.
    type = {T_TYPE, 0, {.type = parse_type("program")}};
    enter_frame({type, without});
    free_svalue(&type);
    run({{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_CAST, {}}});
    ASSERT_EQ(Vesk_sp()[-1].type, T_PROGRAM);
    EXPECT_EQ(Vesk_sp()[-1].u.program, plain->prog);
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);
    // A function value casts to its object, and to a program only when it
    // names one.
    svalue method = {T_FUNCTION, 0, {.object = o}};
    svalue to_object = {T_TYPE, 0, {.type = parse_type("object")}}, to_program = {T_TYPE, 0, {.type = parse_type("program")}};
    enter_frame({to_object, to_program, method});
    // The two results stay on the stack together, the object below and the program cast above it,
    // hence the offset -2 further down. This function names no program, so the second result is 0.
    run({{F_LOCAL, {0}}, {F_LOCAL, {2}}, {F_CAST, {}}, {F_LOCAL, {1}}, {F_LOCAL, {2}}, {F_CAST, {}}});
    EXPECT_EQ(describe_from(frame->expendible), (std::vector<std::string>{"object", "i:0"}));
    EXPECT_EQ(Vesk_sp()[-2].u.object, o);
    EXPECT_EQ(Vesk_sp()[-2].subtype, 0);
    pop_vesk_frame();
    pop_n_elems(Vesk_sp() - base);
    free_svalue(&to_object);
    free_svalue(&to_program);
    do_free_object(o);
    do_free_object(plain);
}

TEST_F(Casts, SoftCastsCheckOnlyWithRuntimeChecks) {
    int saved = runtime_options;
    // With the check off, the int 5 passes a soft cast to string unchanged.
    runtime_options &= ~RUNTIME_CHECK_TYPES;
    vesk_type *t = parse_type("string");
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_SOFT_CAST, {}}}, {{T_TYPE, 0, {.type = t}}, int_value(5)}),
              std::vector<std::string>{"i:5"});
    runtime_options |= RUNTIME_CHECK_TYPES;
    std::vector<std::string> failed =
        run_over({}, {{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_SOFT_CAST, {}}}, {{T_TYPE, 0, {.type = t}}, int_value(5)});
    ASSERT_EQ(failed.size(), 1u);
    // rfind from position 0 matches at the start only, so more text may follow the message. The
    // type reported for the value is the exact range 5..5, not plain int.
    EXPECT_EQ(failed[0].rfind("__soft-cast(): Soft cast failed.\nExpected: string.\nGot     : int(5..5).\n", 0), 0u)
        << failed[0];
    svalue ok = value_of("s:ok");
    EXPECT_EQ(run_over({}, {{F_LOCAL, {0}}, {F_LOCAL, {1}}, {F_SOFT_CAST, {}}}, {{T_TYPE, 0, {.type = t}}, ok}),
              std::vector<std::string>{"s:ok"});
    free_svalue(&ok);
    // The one reference to t served all three runs, so it is dropped after the last of them.
    drop_type_ref(t);
    runtime_options = saved;
}
} // namespace
