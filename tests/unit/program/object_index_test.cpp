// Object indexing: typed slots and their caches, the uncounted
// self-reference, getters and setters, constants and functions, the
// indexing methods, equality, and indices, values and types of objects.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "values/array.h"
#include "program/lfuns.h"
#include "program/object_index.h"
#include "support/program_lookup_support.h"
#include "program/program_registration.h"
#include "values/svalue_compare.h"

namespace {
constexpr char INT_T[] = "\x12";
constexpr char FLOAT_T[] = "\x09";
constexpr char STRING_T[] = "\x06";
// The value contains zero bytes, so its length cannot come from strlen; map_variable takes it from
// the array size instead.
constexpr char OBJECT_T[] = "\x03\x00\x00\x00\x00\x00";
constexpr char MIXED_T[] = "\xfb";

// The C++ view of a thing object's storage. Plain INT_TYPE and FLOAT_TYPE fields and short_svalue
// fields carry no type of their own; the type comes from the variable mapped over them, while a
// full svalue records its type beside the value. The field hidden is not mapped as a variable, so
// scripts reach it through get_x and set_x alone.
struct thing_storage {
    INT_TYPE count;
    FLOAT_TYPE ratio;
    short_svalue label; // string
    short_svalue other; // object
    short_svalue self;  // object, own object uncounted
    svalue any;
    svalue own;         // any value, own object uncounted
    INT_TYPE hidden;    // behind the getter and setter of x
};

object *this_obj() { return Vesk_interpreter_pointer->frame_pointer->current_object; }
// Works only while a native method of the object is running, because it goes through the current
// frame. Test bodies use slots() of the fixture instead.
thing_storage *storage() {
    return reinterpret_cast<thing_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// While true, get_loop and set_loop access their own variable again from inside. It is shared by
// the whole file, so a test that sets it must reset it before it wants ordinary reads of loop.
bool loop_again = false;
// The reference number of loop, which can be looked up only once the program is built;
// SetUpTestSuite fills it in.
int loop_ref = -1;

// Multiplies by ten so that a value that came through the getter differs from the raw field:
// hidden 4 reads as 40.
void get_x(int args) {
    pop_n_elems(args);
    push_int(storage()->hidden * 10);
}
// The new value is the top stack element, so it is read before the pop. The pushed 0 is the call's
// own result.
void set_x(int args) {
    storage()->hidden = Vesk_sp()[-1].u.integer;
    pop_n_elems(args);
    push_int(0);
}
void get_loop(int args) {
    pop_n_elems(args);
    if (loop_again) {
        svalue v;
        // Reads loop from within the getter of loop. The inner read is expected to raise the
        // cyclic error, in which case the free and the push below are not reached.
        low_object_index_no_free(&v, this_obj(), loop_ref);
        free_svalue(&v);
    }
    push_int(42);
}
void set_loop(int args) {
    // The argument is handed on by its address on the stack, so this nested store has to come
    // before the pop.
    if (loop_again) object_low_set_index(this_obj(), loop_ref, &Vesk_sp()[-1]);
    pop_n_elems(args);
    push_int(0);
}
void returns_zero(int args) {
    pop_n_elems(args);
    push_int(0);
}

// N is deduced from the array and counts the terminating zero, hence N - 1. For example, INT_T has
// N = 2 and passes length 1, and OBJECT_T has N = 8 and passes 7, embedded zeros included. Returns
// the reference number of the new variable.
template <size_t N> int map_variable(const char *name, size_t offset, const char (&type)[N], int rtt) {
    return quick_map_variable(name, ptrdiff_t(strlen(name)), ptrdiff_t(offset), type, N - 1, rtt, 0);
}

// Sets the flag on the identifier behind ref. It works on the program under construction, so it
// must be called from inside a build_program callback.
void no_this_ref(int ref) {
    program *p = Vesk_compiler->new_program;
    ID_FROM_INT(p, ref)->identifier_flags |= IDENTIFIER_NO_THIS_REF;
}

// The variables of thing_storage, mapped at the start of the storage.
void define_thing_variables() {
    // Field offsets are relative to this base, so each one is added to it before mapping.
    // ObjectIndex::slots() casts the storage pointer directly, which fits only while this block is
    // the first storage the program adds.
    ptrdiff_t base = low_add_storage(sizeof(thing_storage), alignof(thing_storage), 0);
    auto at = [base](size_t field) { return size_t(base) + field; };
    map_variable("count", at(offsetof(thing_storage, count)), INT_T, T_INT);
    map_variable("ratio", at(offsetof(thing_storage, ratio)), FLOAT_T, T_FLOAT);
    map_variable("label", at(offsetof(thing_storage, label)), STRING_T, T_STRING);
    map_variable("other", at(offsetof(thing_storage, other)), OBJECT_T, T_OBJECT);
    // The two variables flagged here, self and own, cover both slot layouts for the uncounted
    // self-reference: a typed object slot and a mixed slot.
    no_this_ref(map_variable("self", at(offsetof(thing_storage, self)), OBJECT_T, T_OBJECT));
    map_variable("any", at(offsetof(thing_storage, any)), MIXED_T, VESK_T_MIXED);
    no_this_ref(map_variable("own", at(offsetof(thing_storage, own)), MIXED_T, VESK_T_MIXED));
}

// One program serves the whole suite and a new clone of it serves each test. Stored values
// therefore start afresh every time, while the slot kinds cached in the program's references carry
// over from one test to the next.
class ObjectIndex : public LookupTest {
protected:
    static inline program *thing = nullptr;
    static void SetUpTestSuite() {
        LookupTest::SetUpTestSuite();
        thing = build_program([] {
            define_thing_variables();
            // No variable named x is mapped. The pair of methods called `x and `x= is what makes
            // the name x resolve, as a getter and setter variable.
            add_method("`x", get_x);
            add_method("`x=", set_x);
            add_method("`loop", get_loop);
            add_method("`loop=", set_loop);
            // Only one half of a pair is defined for these two names, so the missing direction can
            // be tested for its error.
            add_method("`only_get", get_x);
            add_method("`only_set=", set_x);
            add_integer_constant("limit", 99, 0);
            add_method("method", returns_zero);
            // A declaration without a body; reading it gives an undefined zero instead of a
            // function value.
            add_prototype("later");
        });
        loop_ref = find_identifier("loop", thing);
    }
    static void TearDownTestSuite() { do_free_program(thing); }

    object *o = nullptr;
    void SetUp() override { o = fast_clone_object(thing); }
    void TearDown() override {
        do_free_object(o);
        LookupTest::TearDown();
    }

    int ref(const char *name) { return find_identifier(name, thing); }
    // Returns a value with its own reference, so the caller must free it when it holds a string,
    // object or function. The names are resolved in thing, which makes this helper unfit for
    // objects of other programs.
    svalue read(const char *name) {
        svalue v;
        // The target is filled without releasing what it held before, which is why v may be
        // uninitialised here.
        low_object_index_no_free(&v, o, ref(name));
        return v;
    }
    // The store takes its own reference where one is counted; the caller keeps the one it passed
    // in.
    void write(const char *name, svalue v) { object_low_set_index(o, ref(name), &v); }
    thing_storage *slots() { return reinterpret_cast<thing_storage *>(o->storage); }
};

// Borrows x without adding a reference, so the result must not be freed and must not outlive x.
svalue object_value(object *x) { return {T_OBJECT, 0, {.object = x}}; }
} // namespace

// Each row gives the type and subtype a fresh object should yield and the slot kind expected in
// the cache. An empty string or object slot is a null pointer and reads as an undefined zero,
// whereas the integer, float and mixed slots give an ordinary zero.
TEST_F(ObjectIndex, UninitialisedSlotsAndTheirCaches) {
    struct { const char *name; uint16_t type, subtype, cached; } cases[] = {
        {"count", T_INT, 0, T_INT},
        {"ratio", T_FLOAT, 0, T_FLOAT},
        {"label", T_INT, UNDEFINED, T_STRING},
        {"other", T_INT, UNDEFINED, T_OBJECT},
        {"self", T_INT, UNDEFINED, T_OBJECT + SLOT_NO_THIS_REF},
        {"any", T_INT, 0, VESK_T_MIXED},
        {"limit", T_INT, 0, SLOT_CONSTANT},
        {"method", T_FUNCTION, 0, SLOT_FUNCTION},
        {"x", T_INT, 0, VESK_T_GET_SET},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        svalue v = read(c.name);
        EXPECT_EQ(v.type, c.type);
        // For a function value the subtype is the reference number, which the table cannot know;
        // it is checked separately below.
        if (c.type != T_FUNCTION) {
            EXPECT_EQ(v.subtype, c.subtype);
        }
        // Looked at after the read, since resolving the name's reference is what leaves the slot
        // kind here.
        EXPECT_EQ(PTR_FROM_INT(thing, ref(c.name))->run_time_type, c.cached);
        free_svalue(&v);
    }
    svalue limit = read("limit");
    EXPECT_EQ(limit.u.integer, 99);
    svalue method = read("method");
    EXPECT_EQ(method.u.object, o);
    EXPECT_EQ(method.subtype, ref("method"));
    free_svalue(&method);
    svalue later = read("later");
    EXPECT_EQ(later.subtype, UNDEFINED);
}

// Stores matching values, then refused ones, then zero and destructed objects. The string s keeps
// the test's own reference throughout, because the table of refused values borrows it.
TEST_F(ObjectIndex, TypedSlotsCheckWhatTheyStore) {
    write("count", int_value(5));
    write("ratio", {T_FLOAT, 0, {.float_number = 1.5f}});
    vesk_string *s = shared("text");
    write("label", string_value(s));
    EXPECT_EQ(slots()->count, 5);
    EXPECT_EQ(slots()->ratio, 1.5f);
    EXPECT_EQ(slots()->label.string, s);
    svalue label = read("label");
    EXPECT_EQ(label.u.string, s);
    free_svalue(&label);

    // No conversion takes place on a store: an int is refused by the float slot just as a string
    // is. The label row uses 3 because an int 0 would be accepted as clearing the slot.
    struct { const char *name; svalue value; const char *message; } wrong[] = {
        {"count", string_value(s), "Wrong type in assignment, expected int, got string.\n"},
        {"ratio", int_value(1), "Wrong type in assignment, expected float, got int.\n"},
        {"other", string_value(s), "Wrong type in assignment, expected object, got string.\n"},
        {"label", int_value(3), "Wrong type in assignment, expected string, got int.\n"},
        {"limit", int_value(1), "Cannot assign functions or constants.\n"},
        {"method", int_value(1), "Cannot assign functions or constants.\n"},
    };
    for (auto &w : wrong)
        EXPECT_EQ(error_of([&] { write(w.name, w.value); }), w.message) << w.name;
    EXPECT_EQ(slots()->label.string, s); // a failed store leaves the old value

    // Zero is the one integer a string or object slot takes. It is kept as a null pointer, and the
    // string's former reference is released.
    write("label", int_value(0));
    EXPECT_EQ(slots()->label.ptr, nullptr);
    free_string(s);

    object *other = fast_clone_object(thing);
    write("other", object_value(other));
    // One reference belongs to the test and one to the slot; storing 0 below gives the slot's
    // back.
    EXPECT_EQ(other->refs, 2);
    write("other", int_value(0));
    EXPECT_EQ(other->refs, 1);
    EXPECT_EQ(slots()->other.ptr, nullptr);
    write("other", object_value(other));
    // The references held by the test and by the slot keep the memory valid, so the destructed
    // object can still be passed to the stores below.
    destruct_object(other, DESTRUCT_EXPLICIT);
    write("any", object_value(other)); // a destructed object reads as 0
    svalue any = read("any");
    EXPECT_EQ(any.type, T_INT);
    EXPECT_EQ(any.subtype, SUBTYPE_DESTRUCTED);
    // In a typed slot there is no room for the destructed subtype, so the result is simply a null
    // pointer, replacing the pointer stored before the destruction.
    write("other", object_value(other));
    EXPECT_EQ(slots()->other.ptr, nullptr);
    do_free_object(other);
}

// A counted reference from an object to itself would keep it alive forever. The count is therefore
// compared around stores, reads, replacement and destruction, for both the typed slot self and the
// mixed slot own.
TEST_F(ObjectIndex, TheOwnObjectIsStoredUncounted) {
    int refs = o->refs;
    write("self", object_value(o));
    write("own", object_value(o));
    EXPECT_EQ(o->refs, refs);
    svalue self = read("self");
    EXPECT_EQ(self.u.object, o);
    // The slot is uncounted, but the value handed out is an ordinary counted one and has to be
    // freed.
    EXPECT_EQ(o->refs, refs + 1);
    free_svalue(&self);
    object *other = fast_clone_object(thing);
    write("self", object_value(other)); // replacing the own object drops nothing
    EXPECT_EQ(other->refs, 2);
    EXPECT_EQ(o->refs, refs);
    // Putting the own object back releases the reference to other, so its count goes from 2 to 1.
    write("self", object_value(o));
    EXPECT_EQ(other->refs, 1);
    do_free_object(other);
    // The extra reference keeps o valid for the check after destruction. Had clearing self or own
    // released a reference never taken, the count would fall below refs + 1. The reference is then
    // taken off by hand, leaving TearDown the one it expects.
    o->refs++;
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_EQ(o->refs, refs + 1);
    o->refs--;
}

TEST_F(ObjectIndex, GettersAndSettersStandForTheirVariable) {
    write("x", int_value(4));
    EXPECT_EQ(slots()->hidden, 4);
    svalue x = read("x");
    EXPECT_EQ(x.u.integer, 40);
    EXPECT_EQ(error_of([&] { read("only_set"); }), "No getter for variable.\n");
    EXPECT_EQ(error_of([&] { write("only_get", int_value(1)); }), "No setter for variable.\n");

    loop_again = true;
    EXPECT_EQ(error_of([&] { read("loop"); }), "Cyclic loop on getter.\n");
    EXPECT_EQ(error_of([&] { write("loop", int_value(1)); }), "Cyclic loop on setter.\n");
    // Cleared before the next read, so that the getter runs through to its plain result of 42.
    // That this read succeeds shows the error did not leave the loop guard in place.
    loop_again = false;
    svalue loop = read("loop"); // the guard went with the error
    EXPECT_EQ(loop.u.integer, 42);
    write("loop", int_value(1));
}

// A store by name followed by a read by reference number must reach the same slot. An unknown name
// reads as undefined but raises an error on a store.
TEST_F(ObjectIndex, IndexingByNameAndNumberWithoutMethods) {
    svalue count = string_value(shared("count")), nope = string_value(shared("nope"));
    svalue by_number = {T_OBJ_INDEX, 0, {.integer = ref("count")}};
    svalue seven = int_value(7), v;
    object_set_index(o, 0, &count, &seven);
    object_index_no_free(&v, o, 0, &by_number);
    EXPECT_EQ(v.u.integer, 7);
    object_index_no_free(&v, o, 0, &nope);
    EXPECT_EQ(v.subtype, UNDEFINED);

    // A name of this length is left out of the error message, unlike the short name nope.
    std::string long_name(LONG_IDENTIFIER_LENGTH, 'n');
    svalue long_index = string_value(shared(long_name.c_str()));
    EXPECT_EQ(error_of([&] { object_set_index(o, 0, &nope, &seven); }), "No such variable (nope) in object.\n");
    EXPECT_EQ(error_of([&] { object_set_index(o, 0, &long_index, &seven); }), "No such variable in object.\n");
    EXPECT_EQ(error_of([&] { object_set_index(o, 0, &seven, &seven); }), "Lookup on non-string value.\n");
    EXPECT_EQ(error_of([&] { object_index_no_free(&v, o, 0, &seven); }),
              "Lookup in object with non-string index.\n");

    object *gone = fast_clone_object(thing);
    destruct_object(gone, DESTRUCT_EXPLICIT);
    EXPECT_EQ(error_of([&] { object_index_no_free(&v, gone, 0, &count); }), "Lookup in destructed object.\n");
    EXPECT_EQ(error_of([&] { object_set_index(gone, 0, &count, &seven); }), "Lookup in destructed object.\n");
    // The low-level read has a message of its own for destructed objects. The reference number 0
    // does not matter, as the object is refused first.
    EXPECT_EQ(error_of([&] { low_object_index_no_free(&v, gone, 0); }),
              "Cannot access variables in destructed object.\n");
    do_free_object(gone);
    for (svalue *s : {&count, &nope, &long_index}) free_svalue(s);
}

// A returned pointer is the address of the live slot, so writing through it would bypass the
// checks of an ordinary store. Null means there is no slot of the wanted type to point at.
TEST_F(ObjectIndex, InPlacePointersOnlyForTheRightKind) {
    slots()->count = 3;
    EXPECT_EQ(low_object_get_pointer_if_this_type(ref("count"), o, T_INT),
              reinterpret_cast<short_svalue *>(&slots()->count));
    EXPECT_EQ(low_object_get_pointer_if_this_type(ref("count"), o, T_FLOAT), nullptr);
    // For a mixed slot the answer depends on the value it holds at the moment: with the int 2
    // stored, asking for an int succeeds and asking for a string gives null.
    write("any", int_value(2));
    EXPECT_EQ(low_object_get_pointer_if_this_type(ref("any"), o, T_INT), &slots()->any.u);
    EXPECT_EQ(low_object_get_pointer_if_this_type(ref("any"), o, T_STRING), nullptr);
    EXPECT_EQ(low_object_get_pointer_if_this_type(ref("x"), o, T_INT), nullptr); // no slot behind a getter
    EXPECT_EQ(error_of([&] { low_object_get_pointer_if_this_type(ref("limit"), o, T_INT); }),
              "Cannot assign functions or constants.\n");
    svalue any = string_value(shared("any")), seven = int_value(7);
    EXPECT_EQ(object_get_pointer_if_this_type(o, 0, &any, T_INT), &slots()->any.u);
    // An index that is not a string gives null here, without the error that object_set_index
    // raises for it.
    EXPECT_EQ(object_get_pointer_if_this_type(o, 0, &seven, T_INT), nullptr);
    free_svalue(&any);
}

namespace {
std::vector<std::string> method_calls;

// Reads the arguments from the stack, so it must run before they are popped. Going from -args up
// to -1 gives them in call order: with "count" and 7 on the stack, the method ->= yields "->=
// count 7". Whatever is not a string is printed as an integer.
std::string describe_args(const char *method, int args) {
    std::string text = method;
    for (int i = -args; i < 0; i++)
        text += " " + (Vesk_sp()[i].type == T_STRING ? text_of(Vesk_sp()[i].u.string)
                                                      : std::to_string(Vesk_sp()[i].u.integer));
    return text;
}

// Result tells the caller which method answered: 1 for the arrow, 2 for the brackets. The
// arguments are logged first because the pop discards them.
template <int Result> void recording(int args, const char *method) {
    method_calls.push_back(describe_args(method, args));
    pop_n_elems(args);
    push_int(Result);
}
void arrow(int args) { recording<1>(args, "->"); }
void index(int args) { recording<2>(args, "[]"); }
void assign_arrow(int args) { recording<0>(args, "->="); }
void assign_index(int args) { recording<0>(args, "[]="); }
void not_an_array(int args) {
    pop_n_elems(args);
    push_int(1);
}
} // namespace

TEST_F(ObjectIndex, TheIndexingMethodsTakeOver) {
    program *magic = build_program([] {
        define_thing_variables();
        add_method("`->", arrow);
        add_method("`[]", index);
        add_method("`->=", assign_arrow);
        add_method("`[]=", assign_index);
    });
    object *m = fast_clone_object(magic);
    // Both indices share a single string reference, which is why just one of them is freed at the
    // end.
    svalue by_arrow = string_value(shared("count")), by_index = by_arrow, v, seven = int_value(7);
    // Subtype 1 marks an index written with an arrow and selects `-> and `->=; the copy left at 0
    // selects the bracket methods.
    by_arrow.subtype = 1;
    method_calls.clear();
    object_index_no_free(&v, m, 0, &by_arrow);
    EXPECT_EQ(v.u.integer, 1);
    object_index_no_free(&v, m, 0, &by_index);
    EXPECT_EQ(v.u.integer, 2);
    object_set_index(m, 0, &by_arrow, &seven);
    object_set_index(m, 0, &by_index, &seven);
    EXPECT_EQ(method_calls, (std::vector<std::string>{"-> count", "[] count", "->= count 7", "[]= count 7"}));
    EXPECT_EQ(object_get_pointer_if_this_type(m, 0, &by_index, T_INT), nullptr);
    // This variant skips the indexing methods. It finds 0, not 7, because the two stores above
    // were only logged by the methods and never reached the variable.
    object_index_no_free2(&v, m, 0, &by_index); // the variable itself
    EXPECT_EQ(v.u.integer, 0);
    free_svalue(&by_index);
    do_free_object(m);
    do_free_program(magic);
}

// The three arrays run in parallel: position 0 describes size and position 1 describes value. The
// protected constant is left out, so two entries remain of the three names.
TEST_F(ObjectIndex, IndicesValuesAndTypesFollowTheIndex) {
    program *plain = build_program([] {
        add_integer_constant("size", 3, 0);
        ptrdiff_t base = low_add_storage(sizeof(svalue), alignof(svalue), 0);
        map_variable("value", size_t(base), MIXED_T, VESK_T_MIXED);
        add_integer_constant("hidden_one", 1, ID_PROTECTED);
    });
    object *x = fast_clone_object(plain);
    array *indices = object_indices(x, 0);
    array *values = object_values(x, 0);
    array *types = object_types(x, 0);
    ASSERT_EQ(indices->size, 2);
    EXPECT_EQ(text_of(indices->item[0].u.string), "size"); // shorter names first
    EXPECT_EQ(text_of(indices->item[1].u.string), "value");
    EXPECT_EQ(indices->type_field, BIT_STRING);
    ASSERT_EQ(values->size, 2);
    EXPECT_EQ(values->item[0].u.integer, 3);
    EXPECT_EQ(values->item[1].u.integer, 0);
    EXPECT_EQ(types->type_field, BIT_TYPE);
    // The entry is compared by pointer, so it must be the very type held by the identifier.
    EXPECT_EQ(types->item[1].u.type, ID_FROM_INT(plain, find_identifier("value", plain))->type);
    for (array *a : {indices, values, types}) do_free_array(a);

    // A method called _indices replaces the built-in listing, and its result of 1 is refused for
    // not being an array.
    program *odd = build_program([] { add_method("_indices", not_an_array); });
    object *y = fast_clone_object(odd);
    EXPECT_EQ(error_of([&] { object_indices(y, 0); }), "Bad return type from o->_indices()\n");
    destruct_object(y, DESTRUCT_EXPLICIT);
    EXPECT_EQ(error_of([&] { object_indices(y, 0); }), "indices() on destructed object.\n");
    EXPECT_EQ(error_of([&] { object_values(y, 0); }), "values() on destructed object.\n");
    EXPECT_EQ(error_of([&] { object_types(y, 0); }), "types() on destructed object.\n");
    do_free_object(y);
    do_free_object(x);
    do_free_program(odd);
    do_free_program(plain);
}

// Objects of one program without native methods are compared variable by variable. Here value is 1
// in both, so the objects are equal until count becomes 2 in b and stays 0 in a.
TEST_F(ObjectIndex, EqualityComparesTheVariables) {
    program *plain = build_program([] {
        ptrdiff_t base = low_add_storage(sizeof(svalue), alignof(svalue), 0);
        map_variable("value", size_t(base), MIXED_T, VESK_T_MIXED);
        map_variable("count", size_t(low_add_storage(sizeof(INT_TYPE), alignof(INT_TYPE), 0)), INT_T, T_INT);
        map_variable("outside", 0, MIXED_T, VESK_T_NO_STORAGE); // an extern variable: no slot to compare
    });
    object *a = fast_clone_object(plain), *b = fast_clone_object(plain);
    svalue one = int_value(1), two = int_value(2);
    int value = find_identifier("value", plain), count = find_identifier("count", plain);
    object_low_set_index(a, value, &one);
    object_low_set_index(b, value, &one);
    EXPECT_TRUE(object_equal_p(a, b, nullptr));
    object_low_set_index(b, count, &two);
    EXPECT_FALSE(object_equal_p(a, b, nullptr));
    // A pair already being compared further up the chain counts as equal, even though these two
    // differ. That is what ends the recursion for objects that refer to each other.
    comparison_chain on_the_way = {nullptr, a, b};
    EXPECT_TRUE(object_equal_p(a, b, &on_the_way));
    EXPECT_FALSE(object_equal_p(a, o, nullptr)); // another program
    object *c = fast_clone_object(thing);
    EXPECT_FALSE(object_equal_p(o, c, nullptr)); // native methods
    destruct_object(a, DESTRUCT_EXPLICIT);
    destruct_object(b, DESTRUCT_EXPLICIT);
    // Once destructed, both compare equal although their variables differed before.
    EXPECT_TRUE(object_equal_p(a, b, nullptr));
    for (object *x : {a, b, c}) do_free_object(x);
    do_free_program(plain);
}

// A variable without storage reads as undefined and refuses stores. Its reference stays uncached
// even after the read, in contrast to the slots of the first test.
TEST_F(ObjectIndex, AnExternVariableHasNoStorage) {
    program *p = build_program([] { map_variable("outside", 0, MIXED_T, VESK_T_NO_STORAGE); });
    object *x = fast_clone_object(p);
    int outside = find_identifier("outside", p);
    svalue v, one = int_value(1);
    low_object_index_no_free(&v, x, outside);
    EXPECT_EQ(v.subtype, UNDEFINED);
    EXPECT_EQ(PTR_FROM_INT(p, outside)->run_time_type, REFERENCE_NOT_CACHED);
    EXPECT_EQ(error_of([&] { object_low_set_index(x, outside, &one); }),
              "Attempt to store data in extern variable outside.\n");
    do_free_object(x);
    do_free_program(p);
}
