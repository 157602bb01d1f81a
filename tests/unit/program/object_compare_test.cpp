// Objects and function values in truth, equality, hashing and size, through
// their operator methods.
#include <gtest/gtest.h>

#include <cstring>

#include "support/class_support.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"
#include "support/text_support.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// `== is true for the integer 7 only; `! answers 1; __hash answers 1234.
void eq_seven(int args) {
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
    do_free_program(p);
    return o;
}

svalue object_value(object *o) { return {T_OBJECT, 0, {.object = o}}; }

class ObjectCompareTest : public ClassTest {};

TEST_F(ObjectCompareTest, OperatorMethodsDecideTruthEqualityAndHash) {
    object *with = clone_with(true);
    object *plain = clone_with(false);
    svalue w = object_value(with), p = object_value(plain), seven = int_value(7), eight = int_value(8);
    EXPECT_FALSE(svalue_is_true(&w));
    EXPECT_TRUE(svalue_is_true(&p));
    EXPECT_TRUE(is_eq(&w, &seven));
    EXPECT_TRUE(is_eq(&seven, &w));
    EXPECT_FALSE(is_eq(&w, &eight));
    EXPECT_TRUE(is_eq(&w, &w));
    EXPECT_FALSE(is_eq(&p, &w));
    EXPECT_EQ(hash_svalue(&w), 1234u);
    EXPECT_EQ(hash_svalue(&p), hash_svalue(&p));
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
    o->refs++;
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_FALSE(svalue_is_true(&self));
    EXPECT_FALSE(svalue_is_true(&f));
    EXPECT_TRUE(is_eq(&self, &zero));
    EXPECT_TRUE(is_eq(&f, &zero));
    EXPECT_EQ(hash_svalue(&self), hash_svalue(&zero));
    do_free_object(o);
    do_free_object(o);
}

// Operator methods are found through the program's lfun table, which sees
// protected methods as well: a protected `== still decides.
TEST_F(ObjectCompareTest, ProtectedOperatorMethodsTakePart) {
    debug_start_new_program(__LINE__, "protected.cpp");
    quick_add_function("`==", 3, eq_seven, ANY_FUNCTION_TYPE, 4, ID_PROTECTED, 0);
    quick_add_function("__hash", 6, hash_value, ANY_FUNCTION_TYPE, 4, ID_PROTECTED, 0);
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    svalue v = object_value(o), seven = int_value(7);
    EXPECT_TRUE(is_eq(&v, &seven));
    EXPECT_EQ(hash_svalue(&v), 1234u);
    do_free_object(o);
    do_free_program(p);
}

void sizeof_three(int args) {
    pop_n_elems(args);
    push_int(3);
}
void sizeof_text(int args) {
    pop_n_elems(args);
    push_text("three");
}

object *clone_of(void (*define)()) {
    debug_start_new_program(__LINE__, "size.cpp");
    define();
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    do_free_program(p);
    return o;
}

// sizeof() of an object: its _sizeof, else the number of its visible
// identifiers; a destructed object has none.
TEST_F(ObjectCompareTest, SizeOfObjects) {
    object *plain = clone_of([] {
        quick_add_function("f", 1, not_one, ANY_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("g", 1, not_one, ANY_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("h", 1, not_one, ANY_FUNCTION_TYPE, 4, ID_PROTECTED, 0);
    });
    object *sized = clone_of([] { quick_add_function("_sizeof", 7, sizeof_three, ANY_FUNCTION_TYPE, 4, 0, 0); });
    object *bad = clone_of([] { quick_add_function("_sizeof", 7, sizeof_text, ANY_FUNCTION_TYPE, 4, 0, 0); });
    object *gone = clone_of([] { quick_add_function("f", 1, not_one, ANY_FUNCTION_TYPE, 4, 0, 0); });
    destruct_object(gone, DESTRUCT_EXPLICIT);
    svalue p = object_value(plain), s = object_value(sized), b = object_value(bad), g = object_value(gone);
    EXPECT_EQ(vesk_sizeof(&p), 2);
    EXPECT_EQ(vesk_sizeof(&s), 3);
    EXPECT_EQ(error_of([&] { vesk_sizeof(&b); }), "Bad return type from o->_sizeof() (not int)\n");
    EXPECT_EQ(error_of([&] { vesk_sizeof(&g); }), "sizeof() on destructed object.\n");
    EXPECT_EQ(vesk_stack_depth(), 0);
    for (object *o : {plain, sized, bad, gone}) do_free_object(o);
}

// A class without native methods whose one variable holds any value.
program *holder_class() {
    debug_start_new_program(__LINE__, "holder.cpp");
    ptrdiff_t at = low_add_storage(sizeof(svalue), alignof(svalue), 0);
    quick_map_variable("value", 5, at, "\xfb", 1, VESK_T_MIXED, 0);
    return debug_end_program();
}

void hold(object *o, const svalue &v) {
    svalue *slot = reinterpret_cast<svalue *>(o->storage + o->prog->inherits[0].storage_offset);
    add_ref_svalue(&v);
    free_svalue(slot);
    *slot = v;
}

// equal(): an object's _equal answers first (the first value's, then the
// second's); objects of one program without one compare their variables,
// and a comparison that comes back to a pair under way counts as equal.
TEST_F(ObjectCompareTest, DeepEqualityAsksEqualThenComparesVariables) {
    debug_start_new_program(__LINE__, "equal.cpp");
    quick_add_function("_equal", 6, eq_seven, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *with_equal = debug_end_program();
    object *e = debug_clone_object(with_equal, 0);
    program *holder = holder_class();
    object *a = debug_clone_object(holder, 0), *b = debug_clone_object(holder, 0);
    svalue ve = object_value(e), va = object_value(a), vb = object_value(b);
    svalue seven = int_value(7), eight = int_value(8);
    struct {
        const char *what;
        const svalue *x, *y;
        bool equal;
    } rows[] = {
        {"_equal of the first", &ve, &seven, true},
        {"_equal of the second", &seven, &ve, true},
        {"_equal says no", &ve, &eight, false},
        {"the same object", &ve, &ve, true},
        {"holder and _equal", &va, &ve, false},
        {"two holders of 0", &va, &vb, true},
        {"holder and an integer", &va, &seven, false},
    };
    for (auto &r : rows) EXPECT_EQ(is_equal(r.x, r.y), r.equal) << r.what;
    hold(a, seven);
    EXPECT_FALSE(is_equal(&va, &vb));
    hold(b, seven);
    EXPECT_TRUE(is_equal(&va, &vb));
    // Each holds itself: comparing a with b comes back to (a, b).
    hold(a, va);
    hold(b, vb);
    EXPECT_TRUE(is_equal(&va, &vb));
    hold(b, ve);
    EXPECT_FALSE(is_equal(&va, &vb));
    // Mappings in the variables compare by their contents.
    mapping *ma = allocate_mapping(1), *mb = allocate_mapping(1);
    svalue key = str("k");
    mapping_insert(ma, &key, &seven);
    mapping_insert(mb, &key, &seven);
    free_svalue(&key);
    svalue mva = {T_MAPPING, 0, {.mapping = ma}}, mvb = {T_MAPPING, 0, {.mapping = mb}};
    hold(a, mva);
    hold(b, mvb);
    EXPECT_TRUE(is_equal(&va, &vb));
    mapping_insert(mb, &seven, &seven);
    EXPECT_FALSE(is_equal(&va, &vb));
    free_mapping(ma);
    free_mapping(mb);
    // Keys that hash apart but are equal in content: b's entries are walked.
    object *c = debug_clone_object(holder, 0), *d = debug_clone_object(holder, 0);
    svalue vc = object_value(c), vd = object_value(d);
    hold(c, seven);
    hold(d, seven);
    mapping *mc = allocate_mapping(1), *md = allocate_mapping(1);
    mapping_insert(mc, &vc, &eight);
    mapping_insert(md, &vd, &eight);
    svalue mvc = {T_MAPPING, 0, {.mapping = mc}}, mvd = {T_MAPPING, 0, {.mapping = md}};
    EXPECT_TRUE(is_equal(&mvc, &mvd));
    hold(d, eight);
    EXPECT_FALSE(is_equal(&mvc, &mvd));
    free_mapping(mc);
    free_mapping(md);
    do_free_object(c);
    do_free_object(d);
    EXPECT_EQ(vesk_stack_depth(), 0);
    hold(a, seven);
    hold(b, seven);
    for (object *o : {a, b, e}) do_free_object(o);
    do_free_program(holder);
    do_free_program(with_equal);
}

} // namespace
