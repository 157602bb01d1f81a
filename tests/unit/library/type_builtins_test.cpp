// The script functions over type values, called as native functions.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "library/type_builtins.h"
#include "runtime/interpret.h"
#include "support/class_support.h"
#include "types/compact_type.h"
#include "types/type_parser.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"

namespace {

// Calls the native type functions by pushing values on the interpreter stack and turns whatever
// comes back, result or error, into one string to compare. Types are written as source text,
// parsed into type values on the way in and printed again on the way out, so the expected texts
// are in the printer's form. The tables pair each function with its arguments and expected text.
// References move from the argument values to the stack, so a prepared value serves for one call
// only.
class TypeBuiltinsTest : public ClassTest {};

// The svalue owns the reference that parse_type returns. Nothing here frees it, as the call it is
// passed to takes it over.
svalue type_value(const char *text) { return {T_TYPE, 0, {.type = parse_type(text)}}; }

svalue text_value(const std::string &text) {
    return string_value(make_shared_binary_string(text.data(), ptrdiff_t(text.size())));
}

// The type is only read, so the caller keeps its reference. The description is a new string and is
// freed once its text is copied.
std::string printed(const vesk_type *t) {
    vesk_string *s = describe_type_string(t);
    std::string r = text_of(s);
    free_string(s);
    return r;
}

// Calls the function with the values (their references move onto the
// stack) and describes the result: a type printed, "UNDEFINED", an array of
// strings as "({a, b})", a string as its bytes, or "error: " and the message.
std::string call(void (*f)(int), std::vector<svalue> values) {
    std::string r;
    // An error leaves the lambda at once, before r is set and before the pop. An empty message
    // therefore means that r holds the result.
    std::string message = error_of([&] {
        // The values are copied bit by bit and no reference is added, so after this loop the stack
        // owns them and the vector must not be freed or used again.
        for (const svalue &v : values) *Vesk_sp()++ = v;
        f(int(values.size()));
        const svalue *v = Vesk_sp() - 1;
        // The integer case accepts only subtype 1, the mark of an undefined value. An ordinary
        // integer, even 0, falls through to "unexpected" and so cannot pass for UNDEFINED.
        if (v->type == T_TYPE) r = printed(v->u.type);
        else if (v->type == T_INT && v->subtype == 1) r = "UNDEFINED";
        else if (v->type == T_STRING) r = text_of(v->u.string);
        else if (v->type == T_ARRAY) {
            r = "({";
            // Items are read as strings without a look at their type, which suits the attribute
            // lists these tests expect. The separator is skipped for item 0, and an empty array
            // gives "({})".
            for (INT_TYPE i = 0; i < v->u.array->size; i++)
                r += (i ? ", " : "") + text_of(v->u.array->item[i].u.string);
            r += "})";
        } else r = "unexpected";
        // The result is freed only now, after its text has been copied into r.
        pop_stack();
    });
    return message.empty() ? r : "error: " + message;
}

TEST_F(TypeBuiltinsTest, ParseGivesTheCompactForm) {
    // The compact form may contain zero bytes, so it is passed on with its size. Parsing it back
    // and printing it shows that nothing was lost, although the printer writes int|void as "void |
    // int".
    std::string bytes = call(f___parse_vesk_type, {text_value("function(string, int|void : array(int))")});
    vesk_type *t = type_from_compact_string(bytes.data(), bytes.size());
    EXPECT_EQ(printed(t), "function(string, void | int : array(int))");
    drop_type_ref(t);
    // The character 0x100 does not fit in 8 bits, which makes the string a wide one. A wide
    // string, an integer and no argument at all are refused with the same message.
    const p_wchar1 wide[] = {0x100};
    const char *message = "error: __parse_vesk_type requires a 8bit string as its first argument\n";
    EXPECT_EQ(call(f___parse_vesk_type, {string_value(make_shared_binary_string1(wide, 1))}), message);
    EXPECT_EQ(call(f___parse_vesk_type, {int_value(1)}), message);
    EXPECT_EQ(call(f___parse_vesk_type, {}), message);
}

TEST_F(TypeBuiltinsTest, TheTypeOperations) {
    struct type_case {
        void (*f)(int);
        std::vector<svalue> args;
        const char *expected;
    };
    // A soft cast keeps what the two types share: int against int(0..5)|string leaves int(0..5),
    // and int against string leaves nothing, hence UNDEFINED. A checked call uses up one
    // parameter, so function(int, string : float) given an int becomes function(string : float).
    // The return type is given only once no argument is still required, and the first argument
    // type only while there is one. Attributes are listed from the outermost inwards.
    type_case cases[] = {
        {f___soft_cast, {type_value("int"), type_value("int(0..5)|string")}, "int(0..5)"},
        {f___soft_cast, {type_value("int"), type_value("string")}, "UNDEFINED"},
        {f___low_check_call, {type_value("function(int, string : float)"), type_value("int")},
         "function(string : float)"},
        {f___low_check_call, {type_value("function(int : float)"), type_value("string")}, "UNDEFINED"},
        {f___get_return_type, {type_value("function( : float)")}, "float"},
        {f___get_return_type, {type_value("function(int : float)")}, "UNDEFINED"},
        {f___get_first_arg_type, {type_value("function(int, string : float)")}, "int"},
        {f___get_first_arg_type, {type_value("function(int : float)")}, "int"},
        {f___get_first_arg_type, {type_value("function( : float)")}, "UNDEFINED"},
        {f___get_type_attributes,
         {type_value("__attribute__(\"a\", __attribute__(\"b\", int))")}, "({a, b})"},
        {f___get_type_attributes, {type_value("int")}, "({})"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        // The copy of the row's arguments hands over the references the row held, so each row can
        // be called just once.
        EXPECT_EQ(call(cases[i].f, cases[i].args), cases[i].expected);
    }
}

TEST_F(TypeBuiltinsTest, NamesAreLookedThroughForAttributes) {
    vesk_string *name = make_shared_string("Named");
    vesk_string *attribute = make_shared_string("inside");
    // The type is built from the inside out on the type stack: the range first, then the attribute
    // around it, then the name around both. The lookup must pass through the name to find the
    // attribute.
    push_int_range_type(0, 3);
    push_attribute_type_node(attribute);
    push_name_type_node(name);
    vesk_type *t = pop_type_entry();
    free_string(name);
    free_string(attribute);
    // The popped type's reference moves into the call, so the test does not drop it.
    EXPECT_EQ(call(f___get_type_attributes, {{T_TYPE, 0, {.type = t}}}), "({inside})");
}

TEST_F(TypeBuiltinsTest, ArgumentErrors) {
    struct error_case {
        void (*f)(int);
        std::vector<svalue> args;
        const char *message;
    };
    // The number of arguments is checked before their types. __low_check_call alone takes an
    // optional third argument, which must be an int, while a second argument to
    // __get_first_arg_type counts as a wrong number.
    error_case cases[] = {
        {f___soft_cast, {type_value("int")}, "Bad number of arguments to __soft_cast().\n"},
        {f___soft_cast, {int_value(1), type_value("int")}, "Bad argument 1 to __soft_cast() expected type.\n"},
        {f___soft_cast, {type_value("int"), int_value(1)}, "Bad argument 2 to __soft_cast() expected type.\n"},
        {f___low_check_call, {type_value("int")}, "Bad number of arguments to __low_check_call().\n"},
        {f___low_check_call, {int_value(1), type_value("int")},
         "Bad argument 1 to __low_check_call() expected type.\n"},
        {f___low_check_call, {type_value("int"), int_value(1)},
         "Bad argument 2 to __low_check_call() expected type.\n"},
        {f___low_check_call, {type_value("function(int:int)"), type_value("int"), text_value("x")},
         "Bad argument 3 to __low_check_call() expected int.\n"},
        {f___get_return_type, {}, "Bad number of arguments to __get_return_type().\n"},
        {f___get_return_type, {int_value(1)}, "Bad argument 1 to __get_return_type() expected type.\n"},
        {f___get_first_arg_type, {type_value("int"), type_value("int")},
         "Bad number of arguments to __get_first_arg_type().\n"},
        {f___get_first_arg_type, {int_value(1)}, "Bad argument 1 to __get_first_arg_type() expected type.\n"},
        {f___get_type_attributes, {}, "Bad number of arguments to __get_type_attributes().\n"},
        {f___get_type_attributes, {int_value(1)}, "Bad argument 1 to __get_type_attributes() expected type.\n"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(call(cases[i].f, cases[i].args), std::string("error: ") + cases[i].message);
    }
}

} // namespace
