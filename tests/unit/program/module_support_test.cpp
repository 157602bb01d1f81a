/*
 * Checks how native functions read their arguments off the interpreter stack: get_args and
 * get_all_args follow a format of letters, check_args and check_all_args follow type masks. Most
 * tests are tables whose rows hold makers that push fresh values; the loop runs the call inside
 * error_of, compares the stored result or the message, and pops what it pushed. An empty message
 * in a row means that the arguments are accepted. A refused call leaves its arguments on the
 * stack, so the rows pop them in both cases. Real classes and objects are built where a letter has
 * to look inside them, for instance to run a cast method.
 */
#include "program/module_support.h"

#include <cmath>
#include <functional>
#include <vector>

#include "runtime/bignum.h"
#include "support/class_support.h"
#include "values/mapping.h"
#include "program/object.h"

namespace {

class ModuleSupportTest : public ClassTest {};

// A stand-in for a counted thing of a kind whose contents the checks never
// read (programs, multisets): its count is too large for the references that
// stack and error arrays take to free it.
struct fake_thing {
    int32_t refs = 1 << 20;
};
fake_thing fake_program, fake_multiset;
// A live object record: the checks ask only whether it still has a program.
object fake_object = {1 << 20, 0, reinterpret_cast<program *>(&fake_program), nullptr, nullptr, nullptr, 0};

// Takes no reference of its own: the value just borrows the pointer, and push_svalue in fake_arg
// adds the reference that popping later gives up.
svalue counted_value(uint16_t tag, void *thing, uint16_t subtype = 0) {
    svalue v{tag, subtype, {.ptr = thing}};
    return v;
}

// Arguments made fresh for each call: each maker pushes one value.
using pusher = std::function<void()>;
pusher int_arg(INT_TYPE i) { return [i] { push_int(i); }; }
pusher undefined_arg() { return [] { push_undefined(); }; }
pusher float_arg(FLOAT_TYPE f) { return [f] { push_float(f); }; }
// The length goes along with the bytes, so a text with a NUL inside, such as the three bytes of
// "a\0b", reaches the stack whole. The closure keeps its own copy of the text, because it runs
// after the caller's string is gone.
pusher string_arg(std::string text) {
    return [text] { push_string(make_shared_binary_string(text.data(), ptrdiff_t(text.size()))); };
}
pusher wide_string_arg() {
    return [] {
        // 0x100 is one more than eight bits can hold, which forces a wide string; 'a' alone would
        // fit a narrow one.
        static const p_wchar1 chars[] = {0x100, 'a'};
        push_string(make_shared_binary_string1(chars, 2));
    };
}
pusher array_arg() { return [] { push_array(allocate_array(0)); }; }
pusher mapping_arg() {
    return [] {
        svalue v{T_MAPPING, 0, {.mapping = allocate_mapping(0)}};
        // The new mapping's single reference moves to the stack, so popping the argument frees it
        // and nothing is released here.
        move_svalue_to_stack(&v);
    };
}
pusher fake_arg(uint16_t tag, void *thing, uint16_t subtype = 0) {
    return [=] {
        svalue v = counted_value(tag, thing, subtype);
        push_svalue(&v);
    };
}

// Pushes in list order, so the first argument lies deepest, at Vesk_sp() - n. The returned count
// serves both as the argument count of the call and as the number of values to pop afterwards.
int push_all(const std::vector<pusher> &args) {
    for (const pusher &push : args) push();
    return int(args.size());
}

// The payload an accepting pointer letter stores for the top value.
void *payload_of(const svalue &v, char letter) {
    if (v.type == T_INT) return nullptr;
    if (v.type == T_STRING && strchr("csC", letter)) return v.u.string->str;
    return v.u.ptr;
}

TEST_F(ModuleSupportTest, IntegerLettersStoreTheConvertedValue) {
    struct row {
        const char *format;
        pusher arg;
        INT_TYPE stored;
    };
    // Floats are cut towards zero, so 3.9 gives 3 and -3.9 gives -3. Text is read as a leading
    // number: "  42ab" skips the blanks and stops at 'a' for 42, and "x" has no digits and gives
    // 0. The float -2147483648 is the lowest value that still fits.
    const std::vector<row> rows = {
        {"%d", int_arg(-7), -7},
        {"%i", int_arg(2147483647), 2147483647},
        {"%+", int_arg(0), 0},
        {"%D", float_arg(3.9f), 3},
        {"%I", float_arg(-3.9f), -3},
        {"%D", float_arg(-2147483648.0f), INT32_MIN},
        {"%I", string_arg("  42ab"), 42},
        {"%D", string_arg("-12"), -12},
        {"%D", string_arg("x"), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        r.arg();
        // No row expects 12345, so a call that reports success without writing the variable fails
        // the comparison.
        INT_TYPE i = 12345;
        EXPECT_EQ(error_of([&] { get_all_args("f", 1, r.format, &i); }), "");
        EXPECT_EQ(i, r.stored);
        pop_stack();
    }
}

TEST_F(ModuleSupportTest, FloatAndWideIntegerLettersStoreTheConvertedValue) {
    struct row {
        const char *format;
        pusher arg;
        double stored;
    };
    // 16777217 is 2^24 + 1, which single precision cannot hold, so it is rounded to 16777216.
    // "2.5e1x" is read up to the 'x' and gives 25, while text without a number gives 0.
    const std::vector<row> rows = {
        {"%f", float_arg(1.5f), 1.5},
        {"%F", float_arg(-0.25f), -0.25},
        {"%F", int_arg(16777217), 16777216.0},
        {"%F", string_arg("2.5e1x"), 25.0},
        {"%F", string_arg("abc"), 0.0},
        {"%l", int_arg(INT32_MIN), double(INT32_MIN)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        r.arg();
        FLOAT_TYPE f = 99;
        INT64 l = 99;
        // The call writes through an untyped pointer, so the target must have the width the letter
        // stands for: INT64 for %l, FLOAT_TYPE for the others.
        void *target = r.format[1] == 'l' ? static_cast<void *>(&l) : &f;
        EXPECT_EQ(error_of([&] { get_all_args("f", 1, r.format, target); }), "");
        // Both kinds are compared as double, which holds the values in the table exactly,
        // INT32_MIN included.
        EXPECT_EQ(r.format[1] == 'l' ? double(l) : double(f), r.stored);
        pop_stack();
    }
}

TEST_F(ModuleSupportTest, PointerLettersStoreTheThingOrNullForFalseValues) {
    struct row {
        const char *format;
        pusher arg;
    };
    const std::vector<row> rows = {
        {"%c", string_arg("abc")},       {"%s", string_arg("")},
        {"%C", string_arg("abc")},       {"%C", int_arg(0)},
        {"%n", string_arg(std::string("a\0b", 3))}, {"%S", string_arg("x")},
        {"%N", int_arg(0)},              {"%t", wide_string_arg()},
        {"%W", string_arg("x")},         {"%T", wide_string_arg()},
        {"%T", int_arg(0)},              {"%a", array_arg()},
        {"%A", undefined_arg()},         {"%m", mapping_arg()},
        {"%G", int_arg(0)},              {"%u", fake_arg(T_MULTISET, &fake_multiset)},
        {"%M", fake_arg(T_MULTISET, &fake_multiset)}, {"%U", int_arg(0)},
        {"%o", fake_arg(T_OBJECT, &fake_object)},     {"%O", int_arg(0)},
        {"%p", fake_arg(T_PROGRAM, &fake_program)},   {"%P", int_arg(0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        r.arg();
        void *stored = &fake_object; // neither null nor any argument's payload
        EXPECT_EQ(error_of([&] { get_all_args("f", 1, r.format, &stored); }), "");
        // The argument is still on top of the stack here. The expected pointer is taken from that
        // slot, which avoids keeping a second handle on a value made inside the row's closure.
        EXPECT_EQ(stored, payload_of(Vesk_sp()[-1], r.format[1]));
        pop_stack();
    }
}

void no_op(int args) {
    pop_n_elems(args);
    push_int(0);
}

// A program, and function values of one of its objects that name a nested
// class or a method.
TEST_F(ModuleSupportTest, ProgramLettersTakeFunctionsThatNameClasses) {
    debug_start_new_program(__LINE__, __FILE__);
    // The second start opens a class inside the first. debug_end_class closes the inner one and
    // returns its identifier number in the outer program, so these calls must nest like brackets.
    debug_start_new_program(__LINE__, __FILE__);
    int class_ref = debug_end_class("Inner", 5, 0);
    int method_ref = quick_add_function("method", 6, no_op, "\x04\x11\x10\x12", 4, 0, 0);
    program *outer = debug_end_program();
    ASSERT_NE(outer, nullptr);
    // The identifier's offset is an index into the outer program's constants, where the nested
    // class is stored as a program value. The inner pointer is borrowed from that constant and is
    // valid as long as outer lives.
    const svalue &constant = outer->constants[ID_FROM_INT(outer, class_ref)->func.offset].sval;
    ASSERT_EQ(constant.type, T_PROGRAM);
    program *inner = constant.u.program;
    object *o = debug_clone_object(outer, 0);
    const svalue program_value{T_PROGRAM, 0, {.program = outer}};
    // A function value is an object plus the identifier number in the subtype. This one differs
    // from the method value below just in that number, so acceptance hangs on what the identifier
    // names. Neither value holds a reference to the object.
    const svalue class_function{T_FUNCTION, uint16_t(class_ref), {.object = o}};
    const svalue method{T_FUNCTION, uint16_t(method_ref), {.object = o}};

    struct row {
        const char *format;
        const svalue *arg;
        program *stored; // null: refused, with the message
        const char *message;
    };
    const std::vector<row> rows = {
        {"%p", &program_value, outer, ""},
        {"%p", &class_function, inner, ""},
        {"%P", &class_function, inner, ""},
        {"%p", &method, nullptr, "Bad argument 1 to f(). Expected program.\n"},
        {"%P", &method, nullptr, "Bad argument 1 to f(). Expected program or zero.\n"},
    };
    auto check = [](const row &r) {
        SCOPED_TRACE(r.format);
        push_svalue(r.arg);
        program *stored = nullptr;
        EXPECT_EQ(error_of([&] { get_all_args("f", 1, r.format, &stored); }), r.message);
        // A refused row has no expected program, so the variable is compared for accepted rows
        // alone.
        if (r.stored) {
            EXPECT_EQ(stored, r.stored);
        }
        pop_stack();
    };
    for (const row &r : rows) check(r);

    // A function of a destructed object names no class.
    destruct_object(o, DESTRUCT_EXPLICIT);
    // The reference from cloning is still held after the destruction, so the record behind
    // class_function can be pushed and examined. Freeing the object first would leave that value
    // pointing at released memory.
    check({"%p", &class_function, nullptr, "Bad argument 1 to f(). Expected program.\n"});
    do_free_object(o);
    do_free_program(outer);
}

TEST_F(ModuleSupportTest, AnyValueStoresItsStackSlot) {
    push_float(1.0f);
    svalue *slot = nullptr;
    get_all_args("f", 1, "%*", &slot);
    // The stored pointer refers to the stack slot itself, not to a copy, so it has to be compared
    // before the pop.
    EXPECT_EQ(slot, Vesk_sp() - 1);
    pop_stack();
}

TEST_F(ModuleSupportTest, OptionalPartAndExtraArguments) {
    vesk_string *str = nullptr;
    // The 5 must outlive both rounds of the loop: it shows that a skipped optional letter writes
    // nothing, whereas the UNDEFINED for a required %i further down turns it into 0.
    INT_TYPE i = 5;
    // A missing optional argument and an UNDEFINED one leave the variable.
    for (const std::vector<pusher> &args : std::vector<std::vector<pusher>>{
             {string_arg("a")}, {string_arg("a"), undefined_arg()}}) {
        int n = push_all(args);
        EXPECT_EQ(error_of([&] { get_all_args("f", n, "%S.%i", &str, &i); }), "");
        EXPECT_EQ(i, 5);
        // The stored string is the argument's own record without a reference for the caller, so
        // its text is read before the arguments are popped.
        EXPECT_EQ(text_of(str), "a");
        pop_n_elems(n);
    }
    // UNDEFINED before the optional part is an integer 0.
    push_undefined();
    get_all_args("f", 1, "%i", &i);
    EXPECT_EQ(i, 0);
    pop_stack();
    // Arguments beyond the format are ignored.
    int n = push_all({int_arg(3), string_arg("x"), array_arg()});
    EXPECT_EQ(error_of([&] { get_all_args("f", n, "%i", &i); }), "");
    EXPECT_EQ(i, 3);
    pop_n_elems(n);
}

TEST_F(ModuleSupportTest, GetArgsCountsTheAcceptedArguments) {
    struct row {
        const char *format;
        std::vector<pusher> args;
        int accepted;
    };
    // Counting stops at the first argument that is missing or of the wrong kind: "%i%s" with 1 and
    // 2 gives 1, and "%s%i" with an integer in front gives 0. An UNDEFINED in the optional part
    // counts as accepted, hence 2 for "%i.%s", but an argument beyond the format does not count.
    const std::vector<row> rows = {
        {"%i%s", {int_arg(1), string_arg("x")}, 2},
        {"%i%s", {int_arg(1), int_arg(2)}, 1},
        {"%i%s", {int_arg(1)}, 1},
        {"%i.%s", {int_arg(1), undefined_arg()}, 2},
        {"%i", {int_arg(1), int_arg(2)}, 1},
        {"%s%i", {int_arg(1)}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        int n = push_all(r.args);
        INT_TYPE i = 0;
        char *s = nullptr;
        // The targets are matched to the letters by position, so the two pointers swap places for
        // the format that begins with %s.
        EXPECT_EQ(get_args(Vesk_sp() - n, n, r.format, r.format[1] == 'i' ? (void *)&i : (void *)&s,
                           r.format[1] == 'i' ? (void *)&s : (void *)&i),
                  r.accepted);
        pop_n_elems(n);
    }
}

TEST_F(ModuleSupportTest, RefusedArgumentsRaiseTheirMessages) {
    struct row {
        const char *format;
        std::vector<pusher> args;
        const char *message;
    };
    // The expected count covers the letters before the dot, so "%s.%i" without arguments asks for
    // 1 and "%i%D" with one argument asks for 2. The last line of those messages gives the type
    // for the first letter left without an argument. -2147483904 is -(2^31 + 256), the next
    // single-precision number below the lowest integer, so it marks the refused side of the limit
    // whose accepted side is tested above.
    const std::vector<row> rows = {
        {"%s.%i", {},
         "Too few arguments to f(). Expected 1 arguments, got 0.\n"
         "The type of the next argument is expected to be string(1..255).\n"},
        {"%i%D", {int_arg(1)},
         "Too few arguments to f(). Expected 2 arguments, got 1.\n"
         "The type of the next argument is expected to be int|float.\n"},
        {"%i", {string_arg("1")}, "Bad argument 1 to f(). Expected int.\n"},
        {"%d%A", {int_arg(1), int_arg(5)}, "Bad argument 2 to f(). Expected array or zero.\n"},
        {"%+", {int_arg(-1)}, "Bad argument 1 to f(). Expected int(0..).\n"},
        {"%l", {float_arg(1.0f)}, "Bad argument 1 to f(). Expected int.\n"},
        {"%f", {int_arg(1)}, "Bad argument 1 to f(). Expected float.\n"},
        {"%s", {string_arg(std::string("a\0b", 3))}, "Bad argument 1 to f(). NUL in string.\n"},
        {"%C", {string_arg(std::string("\0", 1))}, "Bad argument 1 to f(). NUL in string.\n"},
        {"%s", {wide_string_arg()}, "Bad argument 1 to f(). Expected string(1..255).\n"},
        {"%C", {int_arg(1)}, "Bad argument 1 to f(). Expected string(1..255) or zero.\n"},
        {"%n", {wide_string_arg()}, "Bad argument 1 to f(). Expected string(8bit).\n"},
        {"%N", {array_arg()}, "Bad argument 1 to f(). Expected string(8bit) or zero.\n"},
        {"%T", {float_arg(0.0f)}, "Bad argument 1 to f(). Expected string or zero.\n"},
        {"%m", {array_arg()}, "Bad argument 1 to f(). Expected mapping.\n"},
        {"%U", {mapping_arg()}, "Bad argument 1 to f(). Expected multiset or zero.\n"},
        {"%o", {int_arg(0)}, "Bad argument 1 to f(). Expected object.\n"},
        {"%O", {fake_arg(T_OBJECT, &fake_object, 1)}, "Subtyped objects are not supported.\n"},
        {"%p", {int_arg(0)}, "Bad argument 1 to f(). Expected program.\n"},
        {"%P", {fake_arg(T_OBJECT, &fake_object)}, "Bad argument 1 to f(). Expected program or zero.\n"},
        {"%D", {array_arg()}, "Cannot cast array to int.\n"},
        {"%I", {float_arg(1e12f)}, "Cast to int failed.\n"},
        {"%D", {float_arg(-2147483904.0f)}, "Cast to int failed.\n"},
        {"%D", {float_arg(NAN)}, "Cast to int failed.\n"},
        {"%F", {mapping_arg()}, "Cannot cast mapping to float.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        int n = push_all(r.args);
        // Two targets are enough for the longest formats in the table; one-letter formats leave
        // the second unused.
        void *a = nullptr, *b = nullptr;
        EXPECT_EQ(error_of([&] { get_all_args("f", n, r.format, &a, &b); }), r.message);
        pop_n_elems(n);
    }
}

// The cast methods of the classes below: by the name of the wanted type,
// 42 or 2.5; UNDEFINED; a string; the object itself (which says through
// _is_type that it is of every type).
void cast_to_number(int args) {
    // The wanted type has to be read before the arguments are popped, because popping may free the
    // string that holds its name.
    bool to_int = Vesk_sp()[-1].type == T_STRING && text_of(Vesk_sp()[-1].u.string) == "int";
    pop_n_elems(args);
    if (to_int)
        push_int(42);
    else
        push_float(2.5f);
}
// UNDEFINED says that the method declines the cast, which gives the "Cannot cast this object"
// message and not the one for a result of the wrong type.
void cast_to_undefined(int args) {
    pop_n_elems(args);
    push_undefined();
}
void cast_to_text(int args) {
    pop_n_elems(args);
    push_text("42");
}
void cast_to_self(int args) {
    pop_n_elems(args);
    // The object is taken from the current frame, and push_svalue adds the reference that the
    // result on the stack needs.
    svalue self = {T_OBJECT, 0, {.object = Vesk_interpreter_pointer->frame_pointer->current_object}};
    push_svalue(&self);
}
void is_any_type(int args) {
    pop_n_elems(args);
    push_int(1);
}

object *object_casting_by(identifier_native_function *cast) {
    debug_start_new_program(__LINE__, "cast.cpp");
    const char any[] = "\x04\x11\xfb\xfb";
    if (cast) quick_add_function("cast", 4, cast, any, 4, 0, 0);
    // With this method the returned object claims to be of the wanted type although it is no
    // number. That is how the "Cast to int failed." rows differ from the text rows, which report
    // the type they got.
    if (cast == cast_to_self) quick_add_function("_is_type", 8, is_any_type, any, 4, 0, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    // The clone keeps its program alive, so the reference from building it can go. The caller owns
    // the one reference to the returned object.
    do_free_program(p);
    return o;
}

// %D, %I and %F take an object through its cast method: a destructed one is
// 0, and the cast must give a number of the wanted kind.
TEST_F(ModuleSupportTest, NumberLettersCastObjects) {
    // The destructed rows use the class whose cast would give 42 or 2.5, so the expected 0 shows
    // that the method was not asked. In rows with a message the value is filler and is not
    // compared.
    struct {
        identifier_native_function *cast;
        bool destructed;
        const char *format;
        double value;
        const char *message;
    } rows[] = {
        {cast_to_number, false, "%D", 42, ""},
        {cast_to_number, false, "%I", 42, ""},
        {cast_to_number, false, "%F", 2.5, ""},
        {cast_to_number, true, "%D", 0, ""},
        {cast_to_number, true, "%F", 0, ""},
        {nullptr, false, "%D", 0, "No cast method in object.\n"},
        {nullptr, false, "%F", 0, "No cast method in object.\n"},
        {cast_to_undefined, false, "%D", 0, "Cannot cast this object to int.\n"},
        {cast_to_undefined, false, "%F", 0, "Cannot cast this object to float.\n"},
        {cast_to_text, false, "%I", 0, "Cast failed, wanted int, got string\n"},
        {cast_to_text, false, "%F", 0, "Cast failed, wanted float, got string\n"},
        {cast_to_self, false, "%D", 0, "Cast to int failed.\n"},
        {cast_to_self, false, "%F", 0, "Cast to float failed.\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.format) + " " + (r.message[0] ? r.message : "accepted"));
        object *o = object_casting_by(r.cast);
        if (r.destructed) destruct_object(o, DESTRUCT_EXPLICIT);
        svalue v = {T_OBJECT, 0, {.object = o}};
        push_svalue(&v);
        // Starting at -1 lets the rows that expect 0 tell a written zero from an untouched
        // variable.
        INT_TYPE i = -1;
        FLOAT_TYPE f = -1;
        void *target = r.format[1] == 'F' ? static_cast<void *>(&f) : &i;
        EXPECT_EQ(error_of([&] { get_all_args("f", 1, r.format, target); }), r.message);
        if (!r.message[0]) {
            EXPECT_EQ(r.format[1] == 'F' ? double(f) : double(i), r.value);
        }
        // The cast method's result passes over the same stack. Whether the cast succeeds or fails,
        // just the argument may be left, or the pop below would remove the wrong value.
        EXPECT_EQ(vesk_stack_depth(), 1);
        pop_n_elems(1);
        do_free_object(o);
    }
}

// 2^40 does not fit in 32 bits, so the test would notice a value that went through the narrower
// integer type. The result 1 reports that the conversion worked.
int int64_of_any_bignum(INT64 *i, object *) {
    *i = INT64(1) << 40;
    return 1;
}

// %l takes an object of the installed big-integer class through the
// conversion hook; another object is refused.
TEST_F(ModuleSupportTest, WideIntegersTakeBigIntegerObjects) {
    debug_start_new_program(__LINE__, "bignum.cpp");
    // The variable takes over the reference returned by debug_end_program, and free_svalue at the
    // end gives it up. It is set before the call under test because %l recognises big integers by
    // this program.
    auto_bignum_program = {T_PROGRAM, 0, {.program = debug_end_program()}};
    hook_in_gmp_funcs(nullptr, nullptr, int64_of_any_bignum, nullptr, nullptr, nullptr, nullptr, nullptr);
    object *big = debug_clone_object(auto_bignum_program.u.program, 0);
    object *other = object_casting_by(nullptr);
    svalue vb = {T_OBJECT, 0, {.object = big}}, vo = {T_OBJECT, 0, {.object = other}};
    INT64 l = 0;
    push_svalue(&vb);
    EXPECT_EQ(error_of([&] { get_all_args("f", 1, "%l", &l); }), "");
    EXPECT_EQ(l, INT64(1) << 40);
    pop_stack();
    push_svalue(&vo);
    EXPECT_EQ(error_of([&] { get_all_args("f", 1, "%l", &l); }), "Bad argument 1 to f(). Expected int.\n");
    pop_stack();
    // The hooks and the program variable are global and outlive the test. Both are cleared so that
    // later tests do not meet this conversion function or a program that has been freed.
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    do_free_object(big);
    do_free_object(other);
    free_svalue(&auto_bignum_program);
    auto_bignum_program.type = T_FREE;
}

TEST_F(ModuleSupportTest, ArgumentErrorNamesTheCallInTheBacktrace) {
    push_int(1);
    push_string(make_shared_string("x"));
    void *a = nullptr, *b = nullptr;
    // The first argument fits and the second does not, so the error arises after part of the
    // format has been handled; the frame must still list both arguments.
    ASSERT_TRUE(throws([&] { get_all_args("g", 2, "%i%i", &a, &b); }));
    array *backtrace = thrown_backtrace();
    ASSERT_GT(backtrace->size, 0);
    // The failing call is the last entry. Its arguments follow the function name at index 2, so
    // two arguments make 3 + 2 = 5 elements.
    const svalue &frame = backtrace->item[backtrace->size - 1];
    ASSERT_EQ(frame.type, T_ARRAY);
    ASSERT_EQ(frame.u.array->size, 5);
    EXPECT_EQ(text_of(frame.u.array->item[2].u.string), "g");
    EXPECT_EQ(frame.u.array->item[3].u.integer, 1);
    EXPECT_EQ(text_of(frame.u.array->item[4].u.string), "x");
    // The backtrace belongs to the thrown value, so it is dropped after the last look at the
    // frame. The two arguments are still on the stack and are popped separately.
    drop_throw();
    pop_n_elems(2);
}

using ModuleSupportDeathTest = ModuleSupportTest;

// Each statement runs in a child process that is expected to die, so the test itself carries on.
// "%i x" fails at the blank, where a '%' should begin the next letter; 113 is the character code
// of 'q', and it is rejected even with no argument to read.
TEST_F(ModuleSupportDeathTest, MalformedFormatsAreFatal) {
    INT_TYPE i;
    svalue one = int_value(1);
    EXPECT_DEATH(get_args(&one, 1, "%i x", &i), "Error in format for get_args or get_all_args");
    EXPECT_DEATH(get_args(&one, 0, "%q", &i), "Unknown format character 113");
    // A format ending in '%' is not read past its end.
    EXPECT_DEATH(get_args(&one, 1, "%i%", &i, &i), "Unknown format character 0");
}

struct mask_row {
    std::vector<unsigned> masks; // up to three, then 0
    std::vector<pusher> args;
    const char *message; // "" when the arguments fit
    // Zero means that everything fits; otherwise it is the position, counted from 1, of the first
    // argument that is wrong, missing or too many.
    int position;        // what check_args answers
};

class CheckArgsTest : public ModuleSupportTest, public ::testing::WithParamInterface<mask_row> {};

TEST_P(CheckArgsTest, ChecksKindsAndCounts) {
    const mask_row &r = GetParam();
    // A mask of 0 ends the list. Four slots for at most three masks guarantee that end, and an
    // empty row passes 0 straight away, which accepts a call without arguments.
    unsigned m[4] = {};
    for (size_t k = 0; k < r.masks.size(); k++) m[k] = r.masks[k];
    int n = push_all(r.args);
    // check_args reports a position and leaves the arguments where they are, so check_all_args can
    // judge the same values again and raise the matching message.
    EXPECT_EQ(check_args(n, m[0], m[1], m[2], m[3]), r.position);
    EXPECT_EQ(error_of([&] { check_all_args("f", n, m[0], m[1], m[2], m[3]); }), r.message);
    pop_n_elems(n);
}

const unsigned INT = BIT_INT, FLOAT = BIT_FLOAT, STRING = BIT_STRING;

// BIT_ZERO admits the integer 0 but not 1. BIT_VOID lets the arguments end at that mask, so a
// single integer passes although another INT mask follows. BIT_MANY applies its mask to all
// further arguments but still wants one: with 1, "a" and 2 the third is refused as position 3, and
// with 1 alone position 2 is missing. The kinds in a message have a fixed order, so STRING |
// BIT_ZERO reads "zero or string".
INSTANTIATE_TEST_SUITE_P(
    Masks, CheckArgsTest,
    ::testing::Values(
        mask_row{{INT | FLOAT}, {string_arg("x")},
                 "Bad argument 1 to f(), (expecting int or float, got string)\n", 1},
        mask_row{{INT | FLOAT | STRING}, {mapping_arg()},
                 "Bad argument 1 to f(), (expecting int, float or string, got mapping)\n", 1},
        mask_row{{STRING | BIT_ZERO}, {int_arg(1)},
                 "Bad argument 1 to f(), (expecting zero or string, got int)\n", 1},
        mask_row{{STRING | BIT_ZERO}, {int_arg(0)}, "", 0},
        mask_row{{INT, FLOAT}, {int_arg(1), float_arg(1)}, "", 0},
        mask_row{{INT}, {int_arg(1), int_arg(2)}, "Too many arguments.\n", 2},
        mask_row{{INT, STRING}, {int_arg(1)}, "Too few arguments.\n", 2},
        mask_row{{INT, STRING | BIT_VOID, INT}, {int_arg(1)}, "", 0},
        mask_row{{INT, STRING | BIT_MANY}, {int_arg(1), string_arg("a"), string_arg("b")}, "", 0},
        mask_row{{INT, STRING | BIT_MANY}, {int_arg(1), string_arg("a"), int_arg(2)},
                 "Bad argument 3 to f(), (expecting string, got int)\n", 3},
        mask_row{{INT, STRING | BIT_MANY}, {int_arg(1)}, "Too few arguments.\n", 2},
        mask_row{{}, {}, "", 0}));

} // namespace
