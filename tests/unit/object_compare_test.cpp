// Objects and function values in truth, equality and hashing, through their
// operator methods.
#include <gtest/gtest.h>

#include <cstring>

#include "class_support.h"
#include "object.h"
#include "program_registration.h"
#include "svalue_compare.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// `== is true for the integer 7 only; `! answers 1; __hash answers 1234.
void eq_seven(int args) {
    // Read before pop_n_elems, which drops the argument from the stack.
    bool seven = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].u.integer == 7;
    pop_n_elems(args);
    push_int(seven);
}
void not_one(int args) {
    pop_n_elems(args);
    push_int(1);
}
void hash_value(int args) {
    pop_n_elems(args);
    push_int(1234);
}

// Each call builds a new program, so two results never share one. The function f is added first in
// both variants, which gives the function values built with number 0 in the tests something to
// refer to. The number after each name is its length.
object *clone_with(bool methods) {
    debug_start_new_program(__LINE__, "compare.cpp");
    quick_add_function("f", 1, not_one, ANY_FUNCTION_TYPE, 4, 0, 0);
    if (methods) {
        quick_add_function("`==", 3, eq_seven, ANY_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("`!", 2, not_one, ANY_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("__hash", 6, hash_value, ANY_FUNCTION_TYPE, 4, 0, 0);
    }
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    // The object holds the program from here on, so the reference from debug_end_program can go.
    do_free_program(p);
    return o;
}

// Takes no reference: the value is good only while the test still holds the object, and it must
// not be freed itself.
svalue object_value(object *o) { return {T_OBJECT, 0, {.object = o}}; }

class ObjectCompareTest : public ClassTest {};

TEST_F(ObjectCompareTest, OperatorMethodsDecideTruthEqualityAndHash) {
    object *with = clone_with(true);
    object *plain = clone_with(false);
    svalue w = object_value(with), p = object_value(plain), seven = int_value(7), eight = int_value(8);
    // The object's `! answers 1, which makes it false. The plain object has no such method and is
    // true.
    EXPECT_FALSE(svalue_is_true(&w));
    EXPECT_TRUE(svalue_is_true(&p));
    EXPECT_TRUE(is_eq(&w, &seven));
    // The method is asked even when its object is the right operand.
    EXPECT_TRUE(is_eq(&seven, &w));
    EXPECT_FALSE(is_eq(&w, &eight));
    // eq_seven would answer 0 for an object argument, so a value equals itself without the method
    // having its say.
    EXPECT_TRUE(is_eq(&w, &w));
    EXPECT_FALSE(is_eq(&p, &w));
    EXPECT_EQ(hash_svalue(&w), 1234u);
    EXPECT_EQ(hash_svalue(&p), hash_svalue(&p));
    // The operator calls made on the way have removed their arguments and results.
    EXPECT_EQ(vesk_stack_depth(), 0);
    do_free_object(with);
    do_free_object(plain);
}

// Without __hash an object hashes by its creation order, so that mapping
// order does not follow addresses: consecutive clones hash apart, and the
// same clone always alike.
TEST_F(ObjectCompareTest, PlainObjectsHashByCreationOrder) {
    object *a = clone_with(false), *b = clone_with(false);
    svalue va = object_value(a), vb = object_value(b);
    // Function values of two objects have to hash apart as well, though both carry the same
    // function number.
    svalue fa = {T_FUNCTION, 0, {.object = a}}, fb = {T_FUNCTION, 0, {.object = b}};
    EXPECT_EQ(b->serial, a->serial + 1);
    EXPECT_NE(hash_svalue(&va), hash_svalue(&vb));
    EXPECT_EQ(hash_svalue(&va), hash_svalue(&va));
    EXPECT_NE(hash_svalue(&fa), hash_svalue(&fb));
    do_free_object(a);
    do_free_object(b);
}

TEST_F(ObjectCompareTest, DestructedObjectsAndTheirFunctionsReadAsZero) {
    object *o = clone_with(false);
    svalue self = object_value(o), f = {T_FUNCTION, 0, {.object = o}}, zero = int_value(0);
    EXPECT_TRUE(svalue_is_true(&f));
    EXPECT_TRUE(is_eq(&f, &f));
    EXPECT_FALSE(is_eq(&self, &zero));
    // Keeps the object's memory readable after destruct_object, since self and f still point to
    // it. The two frees at the end match this reference and the one from clone_with.
    o->refs++;
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_FALSE(svalue_is_true(&self));
    EXPECT_FALSE(svalue_is_true(&f));
    EXPECT_TRUE(is_eq(&self, &zero));
    EXPECT_TRUE(is_eq(&f, &zero));
    // Values that compare equal must hash alike, or a mapping could not find one by the other.
    EXPECT_EQ(hash_svalue(&self), hash_svalue(&zero));
    do_free_object(o);
    do_free_object(o);
}

} // namespace
