/*
 * Checks the hooks through which a big integer module plugs into the runtime, and the conversions
 * that turn ordinary numbers into big integer objects. The hooks and the program in
 * auto_bignum_program are global, so the tests that change them put them back for the tests that
 * follow. Conversions create an object of that program by passing the number to its create method,
 * and read it back as text through digits. A small class defined here plays that part and shows
 * which arguments arrive. Failures that end the process run in death tests, the others are caught
 * as runtime errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/bignum.h"
#include "support/class_support.h"
#include "support/interpreter_support.h"

using ::testing::ExitedWithCode;

namespace {
// These are empty functions with the signatures of the eight hooks; the tests compare just their
// addresses.
void push_int64_a(INT64) {}
void ulongest_to_svalue_b(svalue *, uint64_t) {}
int int64_from_bignum_c(INT64 *, object *) { return 0; }
void reduce_stack_top_d() {}
void push_ulongest_e(uint64_t) {}
int ulongest_from_bignum_f(uint64_t *, object *) { return 0; }
int mpz_from_svalue_g(mpz_ptr, svalue *) { return 0; }
void push_bignum_h(mpz_srcptr) {}

// Without the Gmp module only the fallback pusher is installed.
void expect_no_hooks() {
    EXPECT_NE(push_int64, nullptr);
    // The fallback differs from the test's own hook, which shows that the hook is gone after a
    // reset.
    EXPECT_NE(push_int64, push_int64_a);
    EXPECT_EQ(ulongest_to_svalue_no_free, nullptr);
    EXPECT_EQ(int64_from_bignum, nullptr);
    EXPECT_EQ(reduce_stack_top_bignum, nullptr);
    EXPECT_EQ(push_ulongest, nullptr);
    EXPECT_EQ(ulongest_from_bignum, nullptr);
    EXPECT_EQ(mpz_from_svalue, nullptr);
    EXPECT_EQ(push_bignum, nullptr);
}

void convert_digits(const char *digits) {
    svalue v;
    // The arguments after the text are the number of digits to read, the base and a flag for a
    // negative number. 2147483648 has ten digits and is one more than a 32-bit int holds.
    convert_digits_to_bignum(&v, CHARSPAN{const_cast<char *>(digits), 0}, 10, 10, 0);
}
} // namespace

TEST(BignumHooks, NothingInstalledAtStart) {
    expect_no_hooks();
    // T_FREE marks that no big integer class has been installed.
    EXPECT_EQ(auto_bignum_program.type, T_FREE);
    EXPECT_EQ(get_auto_bignum_program_or_zero(), nullptr);
}

TEST(BignumHooks, InstalledInOrderAndEmptied) {
    hook_in_gmp_funcs(push_int64_a, ulongest_to_svalue_b, int64_from_bignum_c,
                      reduce_stack_top_d, push_ulongest_e, ulongest_from_bignum_f,
                      mpz_from_svalue_g, push_bignum_h);
    EXPECT_EQ(push_int64, push_int64_a);
    EXPECT_EQ(ulongest_to_svalue_no_free, ulongest_to_svalue_b);
    EXPECT_EQ(int64_from_bignum, int64_from_bignum_c);
    EXPECT_EQ(reduce_stack_top_bignum, reduce_stack_top_d);
    EXPECT_EQ(push_ulongest, push_ulongest_e);
    EXPECT_EQ(ulongest_from_bignum, ulongest_from_bignum_f);
    EXPECT_EQ(mpz_from_svalue, mpz_from_svalue_g);
    EXPECT_EQ(push_bignum, push_bignum_h);
    // Null arguments bring back the fallback for push_int64 and clear the other hooks, which later
    // tests in the process rely on.
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    expect_no_hooks();
}

TEST(BignumHooksDeathTest, ConversionWithoutBigIntegerClass) {
    // No fixture sets up error handling here, so the conversion ends the process with status 99.
    // BignumConversions sees the same message as a runtime error it can catch.
    EXPECT_EXIT(convert_digits("2147483648"), ExitedWithCode(99),
                "Gmp\\.mpz conversion failed \\(Gmp\\.bignum not loaded\\)\\.");
}

class BignumFallback : public InterpreterTest {};

TEST_F(BignumFallback, PushesIntegersThatFit) {
    // The two ends of the 32-bit range must still be pushed as plain ints.
    for (INT64 i : {INT64{-5}, INT64{INT32_MAX}, INT64{INT32_MIN}}) {
        push_int64(i);
        EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, i);
        pop_stack();
    }
}

namespace {
void push_too_large() {
    // This runs in the child process of the death test, and a plain TEST has no fixture to start
    // the interpreter for it.
    init_shared_string_table();
    init_interpreter();
    push_int64(INT64{1} << 40);
}
} // namespace

TEST(BignumFallbackDeathTest, LargerIntegersAreFatal) {
    // Unlike a failed conversion, this is a fatal error with status 250, because the fallback has
    // no way to represent the number.
    EXPECT_EXIT(push_too_large(), ExitedWithCode(250),
                "Failed to convert large integer \\(Gmp\\.bignum not loaded\\)\\.");
}

namespace {
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// A stand-in big-integer class: create keeps its integer argument, or its
// digits read in the base given after them, plus any further integers;
// digits gives "<value>/<base>" (or an integer when the base is 0).
struct fake_bignum {
    INT_TYPE value;
};
// The storage belongs to the object whose method is running, so this works just inside create and
// digits.
fake_bignum *this_fake() {
    return reinterpret_cast<fake_bignum *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
void fake_create(int args) {
    // Points at the first argument. The arguments must be read before pop_n_elems releases them.
    svalue *argv = Vesk_sp() - args;
    INT_TYPE sum = 0;
    if (argv[0].type == T_STRING)
        sum = INT_TYPE(strtol(argv[0].u.string->str, nullptr, argv[1].u.integer));
    else
        for (int i = 0; i < args; i++) sum += argv[i].u.integer;
    this_fake()->value = sum;
    pop_n_elems(args);
    push_int(0);
}
void fake_digits(int args) {
    INT_TYPE base = Vesk_sp()[-1].u.integer;
    pop_n_elems(args);
    // An integer answer for base 0 lets a test provoke the failure of string_from_bignum, which
    // needs a string.
    if (!base) {
        push_int(0);
        return;
    }
    push_text((std::to_string(this_fake()->value) + "/" + std::to_string(base)).c_str());
}

class BignumConversions : public ClassTest {
protected:
    void TearDown() override {
        // Releases the installed program and restores the start state before the base fixture
        // takes down its own setup.
        free_svalue(&auto_bignum_program);
        auto_bignum_program.type = T_FREE;
        ClassTest::TearDown();
    }
    static void install_fake_class() {
        debug_start_new_program(__LINE__, "bignum.cpp");
        low_add_storage(sizeof(fake_bignum), alignof(fake_bignum), 0);
        quick_add_function("create", 6, fake_create, ANY_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("digits", 6, fake_digits, ANY_FUNCTION_TYPE, 4, 0, 0);
        // The reference returned by debug_end_program moves into the global, and TearDown releases
        // it.
        auto_bignum_program = {T_PROGRAM, 0, {.program = debug_end_program()}};
    }
};

TEST_F(BignumConversions, WithoutTheClassEveryConversionRaises) {
    const char message[] = "Gmp.mpz conversion failed (Gmp.bignum not loaded).\n";
    svalue five = int_value(5);
    EXPECT_EQ(error_of([] {
                  push_int(1);
                  convert_stack_top_to_bignum();
              }),
              message);
    EXPECT_EQ(error_of([] {
                  push_int(1);
                  push_int(10);
                  convert_stack_top_with_base_to_bignum();
              }),
              message);
    EXPECT_EQ(error_of([&] { convert_svalue_to_bignum(&five); }), message);
    // A failed conversion in place must leave the original value as it was.
    EXPECT_EQ(five.u.integer, 5);
    EXPECT_EQ(error_of([&] { bignum_from_svalue(&five); }), message);
    EXPECT_EQ(error_of([] { get_auto_bignum_program(); }), message);
    EXPECT_FALSE(is_bignum_object_in_svalue(&five));
}

TEST_F(BignumConversions, TheInstalledClassMakesTheObjects) {
    install_fake_class();
    svalue slot = int_value(7);
    // Replaces the int in the slot by an object, so slot now owns a reference that free_svalue has
    // to release.
    convert_svalue_to_bignum(&slot);
    ASSERT_EQ(slot.type, T_OBJECT);
    EXPECT_TRUE(is_bignum_object_in_svalue(&slot));
    vesk_string *text = string_from_bignum(slot.u.object, 16);
    EXPECT_EQ(text_of(text), "7/16");
    free_string(text);
    EXPECT_EQ(error_of([&] { string_from_bignum(slot.u.object, 0); }), "Gmp.mpz string conversion failed.\n");
    free_svalue(&slot);

    push_int(40);
    push_int(2);
    // The class adds up integer arguments, so 40 + 2 = 42 proves that both the number and the base
    // reached create.
    convert_stack_top_with_base_to_bignum();
    vesk_string *sum = string_from_bignum(Vesk_sp()[-1].u.object, 10);
    EXPECT_EQ(text_of(sum), "42/10");
    free_string(sum);
    pop_stack();

    // The number reader's promotion, with its sign.
    svalue read;
    char digits[] = "777";
    // Reads two digits of "777" in base 8 with the negative flag set: 7 * 8 + 7 = 63, so the value
    // is -63. Reading the third digit too would give -511.
    convert_digits_to_bignum(&read, CHARSPAN{digits, 0}, 2, 8, 1);
    ASSERT_EQ(read.type, T_OBJECT);
    vesk_string *octal = string_from_bignum(read.u.object, 10);
    EXPECT_EQ(text_of(octal), "-63/10");
    free_string(octal);
    free_svalue(&read);

    svalue three = int_value(3);
    object *made = bignum_from_svalue(&three);
    EXPECT_TRUE(is_bignum_object(made));
    // Destructing ends the object's life as a big integer, but our reference keeps its memory
    // readable for the check that follows.
    destruct_object(made, DESTRUCT_EXPLICIT);
    EXPECT_FALSE(is_bignum_object(made));
    do_free_object(made);
}
} // namespace
