// MasterCodec, a protected class of the Builtin module: names are looked up
// among the built-in constants, and decode_object lets the object decode
// itself.
#include <gtest/gtest.h>

#include "classes/builtin_classes.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "values/mapping.h"

namespace {

// Builds the Builtin module once for the suite, finds its MasterCodec class and clones one codec
// that the tests share. Each test pushes arguments, runs a codec method by name through call and
// inspects the result left on top of the stack. Decoding is observed through record_decode, a
// native _decode that stores its argument in globals. Teardown frees the codec before the module
// and drops the built-in constants last.
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

int decode_calls;
INT_TYPE decoded;

// The stack pointer is one past the top, so [-args] is the first argument. It has to be read
// before the pop, and one result must be pushed in place of the arguments.
void record_decode(int args) {
    decode_calls++;
    decoded = Vesk_sp()[-args].u.integer;
    pop_n_elems(args);
    push_int(99); // dropped by decode_object
}

class MasterCodecTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static inline object *codec = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        // init_builtin_classes adds to the program under construction, so it has to run between
        // the start and the end of one.
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_builtin_classes();
        module = debug_end_program();
        vesk_string *name = make_shared_string("MasterCodec");
        // The class is protected, and SEE_PROTECTED lets the lookup find it. A negative result
        // means no such name, hence the assertion before ref is used.
        int ref = really_low_find_shared_string_identifier(name, module, SEE_PROTECTED);
        free_string(name);
        ASSERT_GE(ref, 0);
        svalue v = {T_INT, 0, {.integer = 0}};
        ASSERT_TRUE(program_constant_value(&v, module, ref, nullptr, 0));
        codec = debug_clone_object(v.u.program, 0);
        free_svalue(&v);
    }
    static void TearDownTestSuite() {
        do_free_object(codec);
        do_free_program(module);
        module = nullptr;
        exit_builtin_constants();
    }
    static void call(const char *method, int args) {
        // The arguments must already be on the stack. The method is called by its identifier
        // number in the codec's program.
        mega_apply(APPLY_LOW, args, codec, find_identifier(method, codec->prog));
    }
};

TEST_F(MasterCodecTest, NamesAreLookedUpAmongTheBuiltinConstants) {
    svalue expected;
    svalue key = {T_STRING, 0, {.string = make_shared_string("basetype")}};
    // expected has no value yet; the lookup fills it in. It holds the constant that all three
    // methods must return.
    mapping_index_no_free(&expected, get_builtin_constants(), &key);
    ASSERT_EQ(expected.type, T_FUNCTION);
    for (const char *method : {"functionof", "objectof", "programof"}) {
        SCOPED_TRACE(method);
        push_svalue(&key);
        call(method, 1);
        EXPECT_TRUE(Vesk_sp()[-1].type == T_FUNCTION && Vesk_sp()[-1].u.ptr == expected.u.ptr);
        pop_stack();
        push_text("no such constant");
        call(method, 1);
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
        // A missing name gives an integer marked UNDEFINED, which tells it from an ordinary 0.
        EXPECT_EQ(Vesk_sp()[-1].subtype, UNDEFINED);
        pop_stack();
        EXPECT_EQ(error_of([method] { call(method, 0); }),
                  std::string("Too few arguments to ") + method + "(). Expected at least 1 (got 0).\n");
    }
    free_svalue(&expected);
    free_svalue(&key);
}

TEST_F(MasterCodecTest, DecodeObjectRunsTheObjectsDecodeAndGivesTheObject) {
    debug_start_new_program(__LINE__, "decodable");
    // 7 is the length of "_decode", and sizeof less 1 leaves out the closing zero of the type
    // string.
    quick_add_function("_decode", 7, record_decode, ANY_FUNCTION_TYPE, sizeof ANY_FUNCTION_TYPE - 1, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    // One reference goes to the stack as an argument; the other keeps o alive for the comparison
    // below and is released at the end.
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    push_int(42);
    call("decode_object", 2);
    EXPECT_EQ(decode_calls, 1);
    EXPECT_EQ(decoded, 42);
    ASSERT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    // The object comes back, not the 99 that record_decode returned.
    EXPECT_EQ(Vesk_sp()[-1].u.object, o);
    pop_stack();
    EXPECT_EQ(error_of([] {
                  push_int(1);
                  push_int(2);
                  call("decode_object", 2);
              }),
              "Bad argument 1 to decode_object(). Expected object.\n");
    do_free_object(o);
    do_free_program(p);
}

} // namespace
