// Values that travel through a codec: objects the codec names, objects
// rebuilt from the state the codec gives and takes, and codec lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/serial_codec.h"
#include "program/program_registration.h"
#include "runtime/array_stack.h"
#include "support/serial_support.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";
constexpr int32_t THING_ID = 64999;

// What the codec methods saw and give.
object *named;           // the object the codec names "the-one"
std::string given_state; // the state decode_object received
int creates;             // calls of Thing's create

void nameof(int args) {
    svalue *v = Vesk_sp() - args;
    bool is_named = v->type == T_OBJECT && v->u.object == named;
    pop_n_elems(args);
    if (is_named)
        push_string(make_shared_string("the-one"));
    else
        push_undefined();
}

void objectof(int args) {
    pop_n_elems(args);
    named->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = named}};
}

// objectof of a codec that decodes the string being decoded again, with
// itself as the codec: what that inner decode gave.
std::string reentrant_data;
object *reentrant_codec;
svalue inner_result;

void reentrant_objectof(int args) {
    pop_n_elems(args);
    push_string(make_shared_binary_string(reentrant_data.data(), ptrdiff_t(reentrant_data.size())));
    reentrant_codec->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = reentrant_codec}};
    f_decode_value(2);
    inner_result = *--Vesk_sp();
    named->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = named}};
}

void encode_object(int args) {
    pop_n_elems(args);
    push_string(make_shared_string("state"));
}

// Records the state and asks for create to be called with ({ 1 }).
void decode_object(int args) {
    svalue *state = Vesk_sp() - 1;
    given_state = state->type == T_STRING ? text_of(state->u.string) : "?";
    pop_n_elems(args);
    push_int(1);
    push_array(aggregate_array(1));
}

void thing_create(int args) {
    creates++;
    pop_n_elems(args);
    push_int(0);
}

program *make_class(const std::initializer_list<std::pair<const char *, void (*)(int)>> &methods, int32_t id) {
    debug_start_new_program(__LINE__, "codec.cpp");
    if (id) Vesk_compiler->new_program->id = id;
    for (const auto &[name, fun] : methods)
        quick_add_function(name, ptrdiff_t(strlen(name)), fun, ANY_FUNCTION_TYPE, 4, 0, 0);
    return debug_end_program();
}

class SerialCodecTest : public SerialTest {
protected:
    static inline program *codec_program = nullptr, *thing_program = nullptr, *reentrant_program = nullptr;
    static void SetUpTestSuite() {
        SerialTest::SetUpTestSuite();
        codec_program = make_class({{"nameof", nameof}, {"objectof", objectof}, {"encode_object", encode_object},
                                    {"decode_object", decode_object}},
                                   0);
        thing_program = make_class({{"create", thing_create}}, THING_ID);
        reentrant_program = make_class({{"objectof", reentrant_objectof}}, 0);
    }
};

// encode_value or decode_value of the top value with the codec; the
// result replaces it.
void call_with_codec(void (*function)(int), object *codec) {
    codec->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = codec}};
    function(2);
}

TEST_F(SerialCodecTest, ObjectsTheCodecNamesComeBackByName) {
    object *codec = fast_clone_object(codec_program);
    named = fast_clone_object(thing_program);
    named->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = named}};
    call_with_codec(f_encode_value, codec);
    // TAG_OBJECT coding 0, then the name.
    EXPECT_EQ(hex_of(text_of(Vesk_sp()[-1].u.string)), "b6 6b 65 30 23 06 03 74 68 65 2d 6f 6e 65");
    call_with_codec(f_decode_value, codec);
    ASSERT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    EXPECT_EQ(Vesk_sp()[-1].u.object, named);
    pop_stack();
    do_free_object(named);
    do_free_object(codec);
}

TEST_F(SerialCodecTest, OtherObjectsAreRebuiltFromTheirState) {
    object *codec = fast_clone_object(codec_program);
    named = nullptr;
    object *thing = fast_clone_object(thing_program);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = thing}};
    call_with_codec(f_encode_value, codec);
    std::string data = text_of(Vesk_sp()[-1].u.string);
    // TAG_OBJECT coding 1, the program by its fixed id, then the state.
    EXPECT_EQ(hex_of(data.substr(0, 9)), "b6 6b 65 30 63 e5 48 fc e3");
    creates = 0;
    call_with_codec(f_decode_value, codec);
    ASSERT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    object *back = Vesk_sp()[-1].u.object;
    EXPECT_EQ(back->prog, thing_program);
    EXPECT_EQ(given_state, "state");
    EXPECT_EQ(creates, 1);
    pop_stack();
    do_free_object(codec);
}

TEST_F(SerialCodecTest, ACodecWithoutDecodeObjectMakesNoObject) {
    object *codec = fast_clone_object(codec_program);
    object *thing = fast_clone_object(thing_program);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = thing}};
    call_with_codec(f_encode_value, codec);
    std::string data = text_of(Vesk_sp()[-1].u.string);
    pop_stack();
    do_free_object(codec);
    creates = 0;
    EXPECT_EQ(decode_error_of(data, 0),
              "Error while decoding \"state\":\nCannot decode objects without a \"decode_object\" function in the "
              "codec.\n");
    EXPECT_EQ(creates, 0);
}

TEST_F(SerialCodecTest, DecodingTheSameStringAgainGivesThePartlyBuiltValue) {
    // ({ the object named "x" }).
    reentrant_data = bytes("b6 6b 65 30 60 23 66 78");
    reentrant_codec = fast_clone_object(reentrant_program);
    named = fast_clone_object(thing_program);
    inner_result = {T_INT, 0, {.integer = 0}};
    std::string message = error_of([] {
        push_string(make_shared_binary_string(reentrant_data.data(), ptrdiff_t(reentrant_data.size())));
        call_with_codec(f_decode_value, reentrant_codec);
    });
    ASSERT_EQ(message, "");
    ASSERT_EQ(Vesk_sp()[-1].type, T_ARRAY);
    array *outer = Vesk_sp()[-1].u.array;
    ASSERT_EQ(inner_result.type, T_ARRAY);
    EXPECT_EQ(inner_result.u.array, outer);
    EXPECT_EQ(outer->item[0].u.object, named);
    free_svalue(&inner_result);
    pop_stack();
    do_free_object(named);
    do_free_object(reentrant_codec);
}

} // namespace
