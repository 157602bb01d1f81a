// The global, lvalue and assignment instructions, run as generated code in a
// frame of an object of a registered class: reading and writing variables by
// identifier and by storage offset, lvalue pairs and lists of them, the
// compound assignments with their fast paths and fallbacks, and the automap
// assignments.
#include <gtest/gtest.h>

#include <functional>

#include "values/array.h"
#include "runtime/bignum.h"
#include "support/code_support.h"
#include "runtime/global_instructions.h"
#include "runtime/operators.h"
#include "library/string_assignment.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program_lookup.h"

namespace {
constexpr char any_function[] = "\x04\x11\xfb\xfb";

// Turns a value into text so that variables and stack contents can be compared as strings. Floats
// get the six decimals of std::to_string, so 2.5 gives "float 2.500000". Objects show no identity,
// so a test that cares which one it got compares pointers too. Kinds without a case, such as
// halves of an lvalue pair, come out as their number.
std::string describe(const svalue &s) {
    switch (s.type) {
    case T_INT: return (s.subtype == UNDEFINED ? "undefined " : "int ") + std::to_string(s.u.integer);
    case T_FLOAT: return "float " + std::to_string(double(s.u.float_number));
    case T_STRING: return "string " + text_of(s.u.string);
    case T_ARRAY: {
        std::string out = "({";
        for (int i = 0; i < s.u.array->size; i++) out += (i ? ", " : " ") + describe(s.u.array->item[i]);
        return out + " })";
    }
    case T_OBJECT: return "object";
    case T_LVALUE_LIST: return "lvalue list";
    default: return "kind " + std::to_string(s.type);
    }
}

std::vector<std::string> describe_from(const svalue *from) {
    std::vector<std::string> out;
    for (const svalue *s = from; s < Vesk_sp(); s++) out.push_back(describe(*s));
    return out;
}

// The big-integer hook stands in for the big-number module: it pushes the
// value as a float.
void promote_to_float(INT64 i) { push_float(FLOAT_TYPE(i)); }

// Builds an array that holds its own reference to each item and leaves the caller's in place. A
// nested array passed as a temporary therefore ends up with two references, and the test has to
// drop one.
svalue array_of(std::initializer_list<svalue> items) {
    array *a = allocate_array(ptrdiff_t(items.size()));
    int i = 0;
    for (const svalue &v : items) {
        add_ref_svalue(&v);
        a->item[i++] = v;
    }
    return {T_ARRAY, 0, {.array = a}};
}

// Gives each test a fresh class with six variables and one clone of it. SetUp calls add_methods
// while the class is still open, so derived fixtures can add storage and functions. A test then
// enters a frame of the object and runs instructions in it, and TearDown unwinds the frame and
// values that are left.
class GlobalInstructions : public CodeTest {
protected:
    program *prog = nullptr;
    object *o = nullptr;
    // Variables: mixed, mixed, int (a plain slot) and the typed slots string,
    // object and float.
    int x = 0, y = 0, n = 0, s = 0, ob = 0, f = 0;

    static void SetUpTestSuite() {
        CodeTest::SetUpTestSuite();
        static bool started = false;
        // Fixtures derived from this one run this function again for their own suites, so the flag
        // keeps init_literal_types to a single call.
        if (started) return;
        started = true;
        init_literal_types();
    }

    void SetUp() override {
        CodeTest::SetUp();
        debug_start_new_program(__LINE__, "global_instructions_test.cpp");
        x = simple_add_variable("x", "mixed", 0);
        y = simple_add_variable("y", "mixed", 0);
        n = simple_add_variable("n", "int", 0);
        s = simple_add_variable("s", "string", 0);
        ob = simple_add_variable("ob", "object", 0);
        f = simple_add_variable("f", "float", 0);
        add_methods();
        prog = debug_end_program();
        ASSERT_NE(prog, nullptr);
        o = debug_clone_object(prog, 0);
    }

    void TearDown() override {
        // The frame goes first, as it holds a reference to the object. A test that popped its own
        // frames leaves a null pointer here. The program is freed after the object cloned from it.
        if (Vesk_interpreter_pointer->frame_pointer) pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
        destruct_object(o, DESTRUCT_EXPLICIT);
        do_free_object(o);
        do_free_program(prog);
        CodeTest::TearDown();
    }

    // Further definitions of the class.
    virtual void add_methods() {}

    // A frame of the object running code of the class's own inherit.
    void enter_object_frame(std::initializer_list<svalue> locals = {}) {
        // The extra reference belongs to the frame and is given back when the frame is popped.
        // current_storage has to agree with current_object and context, because the private
        // instructions find their variable by an offset from it.
        enter_frame(locals);
        frame->current_object = o;
        o->refs++;
        frame->context = &prog->inherits[0];
        frame->current_storage = o->storage + frame->context->storage_offset;
    }

    int32_t offset_of(int ref) const { return ID_FROM_INT(prog, ref)->func.offset; }

    // The read hands over a reference of its own, which is released once the text is made, so a
    // call leaves the counts that tests compare unchanged.
    std::string variable(int ref) {
        svalue v;
        low_object_index_no_free(&v, o, ref);
        std::string text = describe(v);
        free_svalue(&v);
        return text;
    }
    // Consumes the caller's reference: the store takes one for the variable and the value passed
    // in is then freed. A test that goes on using a counted value adds a reference after the call.
    void set_variable(int ref, svalue v) {
        object_low_set_index(o, ref, &v);
        free_svalue(&v);
    }
    std::vector<std::string> stack() const { return describe_from(frame->expendible); }
};

TEST_F(GlobalInstructions, GlobalsAreReadAndWrittenByIdentifierAndByStorageOffset) {
    enter_object_frame({int_value(3), int_value(4)});
    vesk_string *text = make_shared_string("text");
    push_string(text);
    // Moving expendible above the pushed string makes it local 2 and leaves it out of stack(). The
    // push gave away the first reference, so the test adds another.
    frame->expendible = Vesk_sp();
    text->refs++;
    // The text stays on the stack after the store to x, until the popping store to s takes it. n
    // is set to 12 and then overwritten from local 0, hence the 3 checked below.
    EXPECT_EQ(run({{F_LOCAL, {2}},
                   {F_ASSIGN_GLOBAL, {x}},
                   {F_ASSIGN_GLOBAL_AND_POP, {s}},
                   {F_NUMBER, {9}},
                   {F_ASSIGN_PRIVATE_GLOBAL_AND_POP, {offset_of(y)}},
                   {F_ASSIGN_GLOBAL_NUMBER_AND_POP, {n, 12}},
                   {F_LOCAL_2_GLOBAL, {n, 0}},
                   {F_GLOBAL_2_LOCAL, {x, 1}}}),
              -1);
    EXPECT_EQ(variable(x), "string text");
    EXPECT_EQ(variable(s), "string text");
    EXPECT_EQ(variable(y), "int 9");
    EXPECT_EQ(variable(n), "int 3");
    EXPECT_EQ(describe(local(1)), "string text");
    EXPECT_EQ(text->refs, 5); // x, s, local 1, local 2 and ours
    EXPECT_EQ(stack(), std::vector<std::string>{});

    set_variable(f, float_value(2.5f));
    // ob was not assigned, and an empty object slot reads as undefined 0. The mark is set before n
    // is pushed, so it points at the second value, expendible + 1.
    EXPECT_EQ(run({{F_GLOBAL, {x}},
                   {F_MARK_AND_GLOBAL, {n}},
                   {F_PRIVATE_GLOBAL, {offset_of(y)}},
                   {F_PRIVATE_TYPED_GLOBAL, {offset_of(s), T_STRING}},
                   {F_PRIVATE_TYPED_GLOBAL, {offset_of(ob), T_OBJECT}},
                   {F_PRIVATE_TYPED_GLOBAL, {offset_of(f), T_FLOAT}},
                   {F_PRIVATE_IF_DIRECT_GLOBAL, {offset_of(y), x}}}),
              -1);
    EXPECT_EQ(stack(), (std::vector<std::string>{"string text", "int 3", "int 9", "string text", "undefined 0",
                                                 "float 2.500000", "int 9"}));
    EXPECT_EQ(marks(), 1);
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer[-1], frame->expendible + 1);
    pop_n_elems(Vesk_sp() - frame->expendible);
    EXPECT_EQ(text->refs, 5);

    // The private assignments keep the value; a typed one checks its kind.
    EXPECT_EQ(run({{F_NUMBER, {1}},
                   {F_ASSIGN_PRIVATE_GLOBAL, {offset_of(x)}},
                   {F_ASSIGN_PRIVATE_IF_DIRECT_GLOBAL, {offset_of(y), x}},
                   {F_LOCAL, {2}},
                   {F_ASSIGN_PRIVATE_TYPED_GLOBAL_AND_POP, {offset_of(s), T_STRING}}}),
              -1);
    EXPECT_EQ(variable(x), "int 1");
    EXPECT_EQ(variable(y), "int 1");
    EXPECT_EQ(stack(), std::vector<std::string>{"int 1"});
    EXPECT_EQ(text->refs, 4);
    // The 1 still on the stack is the value each of these calls tries to store, which is why each
    // message says int.
    EXPECT_EQ(error_of([&] { instr_assign_private_typed_global(offset_of(s), T_STRING); }),
              "Wrong type in assignment, expected string, got int.\n");
    EXPECT_EQ(error_of([&] { instr_assign_private_typed_global(offset_of(f), T_FLOAT); }),
              "Wrong type in assignment, expected float, got int.\n");
    EXPECT_EQ(error_of([&] { instr_assign_global(s); }), "Wrong type in assignment, expected string, got int.\n");
    EXPECT_EQ(variable(f), "float 2.500000");
    EXPECT_EQ(variable(s), "string text");
    free_string(text);
}

TEST_F(GlobalInstructions, IndirectGivesAStringAssignmentForAStringAndTheValueOtherwise) {
    if (!string_assignment_program) init_string_assignment_program();
    svalue abc = string_value(make_shared_string("abc"));
    object_low_set_index(o, x, &abc);
    free_svalue(&abc);
    enter_object_frame({int_value(2)});
    run({{F_GLOBAL_LVALUE, {x}}, {F_INDIRECT, {}}});
    ASSERT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    EXPECT_EQ(Vesk_sp()[-1].u.object->prog, string_assignment_program);
    // Its `[]= replaces a character of the variable's string.
    run({{F_NUMBER, {1}}, {F_NUMBER, {'X'}}});
    // The three arguments are the string-assignment object left by F_INDIRECT, the index 1 and the
    // character, so "abc" becomes "aXc" in x. The call leaves one result, popped here so that the
    // next check starts on an empty stack.
    f_index_assign(3);
    pop_stack();
    // An integer local is no string, so F_INDIRECT gives its value 2. Local 0 then also serves as
    // the index into x: character 2 of "aXc" is 'c', 99.
    run({{F_LOCAL_LVALUE, {0}}, {F_INDIRECT, {}}, {F_GLOBAL_LOCAL_INDEX, {x, 0}}});
    EXPECT_EQ(describe_from(frame->expendible), (std::vector<std::string>{"int 2", "int 99"}));
    svalue now;
    low_object_index_no_free(&now, o, x);
    EXPECT_EQ(describe(now), "string aXc");
    free_svalue(&now);
}

TEST_F(GlobalInstructions, TheIfDirectFormsTakeTheIdentifierWhenTheObjectIsOfASubclass) {
    debug_start_new_program(__LINE__, "global_instructions_test.cpp");
    low_inherit(prog, nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    simple_add_variable("z", "mixed", 0);
    program *sub = debug_end_program();
    ASSERT_NE(sub, nullptr);
    object *in_sub = debug_clone_object(sub, 0);
    // inherits[0] is the subclass itself and inherits[1] the part from prog. Identifiers of prog
    // are shifted by that part's identifier_level, so the level is added to x and y for in_sub.
    inherit *base_part = &sub->inherits[1];
    set_variable(x, int_value(0));
    svalue one = int_value(1), two = int_value(2);
    object_low_set_index(in_sub, x + base_part->identifier_level, &one);
    object_low_set_index(in_sub, y + base_part->identifier_level, &two);

    // The offset names y, the identifier x: which one is read tells the path.
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "through the identifier");
        enter_frame();
        frame->current_object = direct ? o : in_sub;
        frame->current_object->refs++;
        frame->context = direct ? &prog->inherits[0] : base_part;
        frame->current_storage = frame->current_object->storage + frame->context->storage_offset;
        set_variable(y, int_value(2));
        // Reading by offset gives y, which is 2, while the identifier gives x, which is 1 in
        // in_sub. The 5 goes to the same place: x keeps its 0 in the direct pass and becomes 5 in
        // the other.
        EXPECT_EQ(run({{F_PRIVATE_IF_DIRECT_GLOBAL, {offset_of(y), x}},
                       {F_NUMBER, {5}},
                       {F_ASSIGN_PRIVATE_IF_DIRECT_GLOBAL, {offset_of(y), x}}}),
                  -1);
        EXPECT_EQ(stack(), (std::vector<std::string>{direct ? "int 2" : "int 1", "int 5"}));
        svalue v;
        low_object_index_no_free(&v, frame->current_object, x + frame->context->identifier_level);
        EXPECT_EQ(describe(v), direct ? "int 0" : "int 5");
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
    destruct_object(in_sub, DESTRUCT_EXPLICIT);
    do_free_object(in_sub);
    do_free_program(sub);
}

TEST_F(GlobalInstructions, ADestructedCurrentObjectIsRefused) {
    enter_object_frame();
    // Destructing after the frame is entered leaves the frame with a destructed current object,
    // the state these instructions must detect. The remaining references keep its memory valid.
    destruct_object(o, DESTRUCT_EXPLICIT);
    struct {
        std::function<void()> run;
        const char *message;
    } cases[] = {
        {[] { instr_private_global(0); }, "Lookup in destructed object.\n"},
        {[] { instr_assign_private_global(0); }, "Lookup in destructed object.\n"},
        {[] { instr_assign_private_global_and_pop(0); }, "Lookup in destructed object.\n"},
        {[] { instr_assign_private_typed_global(0, T_INT); }, "Lookup in destructed object.\n"},
        {[] { instr_private_if_direct_global(0, 0); }, "Cannot access variables in destructed object.\n"},
        {[] { instr_assign_private_if_direct_global(0, 0); }, "Lookup in destructed object.\n"},
        {[] { instr_global(0); }, "Cannot access variables in destructed object.\n"},
        {[] { instr_assign_global(0); }, "Lookup in destructed object.\n"},
    };
    // Gives the storing instructions a value to take. It must still be there after each refusal,
    // even from the popping form.
    push_int(1);
    for (auto &row : cases) {
        EXPECT_EQ(error_of(row.run), row.message);
        EXPECT_EQ(values_above_base(), 1);
    }
}

// Typed slots of every storable kind, mapped over one storage record; the
// int and the float take four bytes each, as in a class's storage.
struct typed_slots {
    INT_TYPE number;
    FLOAT_TYPE ratio;
    short_svalue pointer[5];
};
// The order matters: the tables in the test below have one row for each entry, and index 2 is
// where the reference-counted kinds begin, which the test relies on to tell whether a slot holds a
// pointer.
constexpr int slot_kinds[7] = {T_INT, T_FLOAT, T_STRING, T_ARRAY, T_MAPPING, T_MULTISET, T_OBJECT};
constexpr size_t slot_offsets[7] = {offsetof(typed_slots, number), offsetof(typed_slots, ratio),
                                    offsetof(typed_slots, pointer[0]), offsetof(typed_slots, pointer[1]),
                                    offsetof(typed_slots, pointer[2]), offsetof(typed_slots, pointer[3]),
                                    offsetof(typed_slots, pointer[4])};

// Adds seven variables that share one block of storage, so a test can set and inspect the raw
// slots beside the instructions.
class TypedSlotClass : public GlobalInstructions {
protected:
    int refs[7] = {};
    void add_methods() override {
        // The block is reserved once and each variable is mapped at its member's offset within it.
        // This keeps the C++ view in slots() and the identifiers in refs on the same bytes.
        ptrdiff_t base = low_add_storage(sizeof(typed_slots), alignof(typed_slots), 0);
        for (int k = 0; k < 7; k++) {
            std::string name = "slot" + std::to_string(k);
            refs[k] = quick_map_variable(name.c_str(), ptrdiff_t(name.size()), base + ptrdiff_t(slot_offsets[k]),
                                         "\xfb", 1, slot_kinds[k], 0);
        }
    }
    typed_slots *slots() { return reinterpret_cast<typed_slots *>(o->storage + prog->inherits[0].storage_offset +
                                                                  offset_of(refs[0])); }
    short_svalue *slot(int k) { return reinterpret_cast<short_svalue *>(reinterpret_cast<char *>(slots()) + slot_offsets[k]); }
};

// How a store into a typed slot ends.
enum class stored_as { value, empty, refused };

// Every path that stores into a typed slot applies one rule: a value of the
// slot's kind is stored; the integer 0, a destructed object and a function
// of one empty a counted slot; anything else is refused and the slot keeps
// its value.
TEST_F(TypedSlotClass, EveryPathStoresIntoTypedSlotsByOneRule) {
    enter_object_frame();
    object *live = debug_clone_object(prog, 0), *dead = debug_clone_object(prog, 0);
    // The test's reference keeps the destructed object's memory, so it can still be passed as a
    // value, both by itself and as the object of a function.
    destruct_object(dead, DESTRUCT_EXPLICIT);
    vesk_string *text = make_shared_string("typed-slot-text");
    const svalue values[6] = {int_value(0), int_value(5), {T_STRING, 0, {.string = text}},
                              {T_OBJECT, 0, {.object = live}}, {T_OBJECT, 0, {.object = dead}},
                              {T_FUNCTION, 0, {.object = dead}}};
    constexpr stored_as V = stored_as::value, E = stored_as::empty, R = stored_as::refused;
    // Rows follow slot_kinds and columns follow values. In the string row, 0 empties the slot, 5
    // and the live object are refused, the text is stored, and the destructed object and its
    // function empty the slot. An int slot stores 0 as a plain value, and a float slot refuses
    // even that.
    const stored_as expected[7][6] = {
        {V, V, R, R, R, R}, // int
        {R, R, R, R, R, R}, // float
        {E, R, V, R, E, E}, // string
        {E, R, R, R, E, E}, // array
        {E, R, R, R, E, E}, // mapping
        {E, R, R, R, E, E}, // multiset
        {E, R, R, V, E, E}, // object
    };
    // The value each slot holds before a store: the integer 77, 2.5, or a thing of its kind.
    object *old_object = debug_clone_object(prog, 0);
    // Each counted entry keeps a reference for the test, so the old value survives being pushed
    // out of a slot and its count can still be read.
    const short_svalue old_values[7] = {{.integer = 77},
                                        {.float_number = 2.5f},
                                        {.string = make_shared_string("typed-slot-old")},
                                        {.array = allocate_array(1)},
                                        {.mapping = allocate_mapping(0)},
                                        {.multiset = real_allocate_multiset(0, 0, nullptr)},
                                        {.object = old_object}};
    const struct {
        const char *name;
        std::function<void(int k, const svalue *v)> store;
    } paths[] = {
        {"assign_to_short_svalue", [&](int k, const svalue *v) { assign_to_short_svalue(slot(k), slot_kinds[k], v); }},
        {"object_low_set_index", [&](int k, const svalue *v) { object_low_set_index(o, refs[k], v); }},
        {"assign global",
         [&](int k, const svalue *v) {
             push_svalue(v);
             instr_assign_global(refs[k]);
             pop_stack();
         }},
        {"assign private typed global",
         [&](int k, const svalue *v) {
             push_svalue(v);
             instr_assign_private_typed_global(offset_of(refs[k]), slot_kinds[k]);
             pop_stack();
         }},
    };
    for (const auto &path : paths) {
        for (int k = 0; k < 7; k++) {
            const bool counted = k >= 2;
            for (int i = 0; i < 6; i++) {
                SCOPED_TRACE(std::string(path.name) + ", slot of kind " + get_name_of_type(slot_kinds[k]) +
                             ", value " + std::to_string(i));
                slots()->number = 77;
                slots()->ratio = 2.5f;
                // Each round leaves the slot null at its end, so it can be overwritten without
                // freeing anything. The added reference is the slot's own, beside the test's.
                if (counted) {
                    *slot(k) = old_values[k];
                    ++*old_values[k].refs;
                }
                const int32_t old_refs = counted ? *old_values[k].refs : 0;
                const int32_t value_refs = refcounted_type(values[i].type) ? *values[i].u.refs : 0;
                std::string message = error_of([&] { path.store(k, &values[i]); });
                EXPECT_EQ(values_above_base(), 0);
                switch (expected[k][i]) {
                case stored_as::refused:
                    EXPECT_EQ(message, std::string("Wrong type in assignment, expected ") +
                                           get_name_of_type(slot_kinds[k]) + ", got " +
                                           get_name_of_type(values[i].type) + ".\n");
                    if (counted) {
                        EXPECT_EQ(slot(k)->ptr, old_values[k].ptr);
                        EXPECT_EQ(*old_values[k].refs, old_refs);
                    }
                    break;
                case stored_as::empty:
                    EXPECT_EQ(message, "");
                    EXPECT_EQ(slot(k)->ptr, nullptr);
                    // The int and float rows contain no empty outcome, so the slot is a counted
                    // one here and old_values[k].refs is valid.
                    EXPECT_EQ(*old_values[k].refs, old_refs - 1);
                    break;
                case stored_as::value:
                    EXPECT_EQ(message, "");
                    if (counted) {
                        EXPECT_EQ(slot(k)->ptr, values[i].u.ptr);
                        EXPECT_EQ(*old_values[k].refs, old_refs - 1);
                        EXPECT_EQ(*values[i].u.refs, value_refs + 1);
                    } else {
                        EXPECT_EQ(slots()->number, values[i].u.integer);
                    }
                    break;
                }
                if (expected[k][i] != stored_as::value && refcounted_type(values[i].type)) {
                    EXPECT_EQ(*values[i].u.refs, value_refs);
                }
                // A store touches its own slot only.
                if (k != 0) {
                    EXPECT_EQ(slots()->number, 77);
                }
                // ratio lies right behind number, so a store into the int slot that wrote more
                // than four bytes would show here.
                if (k != 1) {
                    EXPECT_EQ(slots()->ratio, 2.5f);
                }
                if (counted && slot(k)->ptr) {
                    // Releases what the slot ends up with: the old value after a refusal, the new
                    // one after a store. The slot is a bare pointer with no kind beside it, so
                    // slot_kinds supplies the kind.
                    short_svalue held = *slot(k);
                    if (--*held.refs <= 0) really_free_short_svalue_ptr(&held, slot_kinds[k]);
                }
                // A pointer left behind would be freed a second time when the object is
                // destructed.
                if (counted) slot(k)->ptr = nullptr;
            }
        }
    }
    for (int k = 2; k < 7; k++) {
        short_svalue old = old_values[k];
        if (--*old.refs <= 0) really_free_short_svalue_ptr(&old, slot_kinds[k]);
    }
    free_string(text);
    do_free_object(live);
    do_free_object(dead);
}

// Both indexing methods give themselves away when called: `[] yields 99, a value the test does not
// store, and `[]= throws. The test below can therefore tell a direct access to the variable from
// one made through the object's operators.
class IndexedClass : public GlobalInstructions {
protected:
    void add_methods() override {
        quick_add_function("`[]", 3, [](int args) {
            pop_n_elems(args);
            push_int(99);
        }, any_function, 4, 0, 0);
        quick_add_function("`[]=", 4, [](int) { Vesk_error("Assigned through `[]=.\n"); }, any_function, 4, 0, 0);
    }
};

TEST_F(IndexedClass, AGlobalLvalueNamesTheVariableWithoutTheIndexingMethods) {
    enter_object_frame();
    set_variable(x, int_value(7));
    int32_t refs = o->refs;
    // F_LTOSVAL leaves the pair in place and pushes the value above it. Had the read gone through
    // `[], that value would be 99 instead of 7.
    EXPECT_EQ(run({{F_GLOBAL_LVALUE, {x}}, {F_LTOSVAL, {}}}), -1);
    EXPECT_EQ(stack(), (std::vector<std::string>{"object", "kind 21", "int 7"}));
    EXPECT_EQ(frame->expendible[1].u.integer, x);
    EXPECT_EQ(o->refs, refs + 1);
    EXPECT_EQ(run({{F_ASSIGN, {}}}), -1);
    EXPECT_EQ(stack(), std::vector<std::string>{"int 7"});
    EXPECT_EQ(o->refs, refs);
    EXPECT_EQ(run({{F_GLOBAL_LVALUE, {x}}, {F_NUMBER, {8}}, {F_ASSIGN_AND_POP, {}}}), -1);
    EXPECT_EQ(variable(x), "int 8");
    EXPECT_EQ(stack(), std::vector<std::string>{"int 7"});
}

TEST_F(GlobalInstructions, ReadingThroughAnLvalueFreesInPlaceKindsAndInsertsBelowTheValuesAbove) {
    svalue text = string_value(make_shared_string("abc"));
    struct {
        int32_t code;
        int above;
        svalue initial;
        // What the variable holds afterwards. The freeing forms move a counted value out and leave
        // 0, while integers and floats, which have no count, stay where they are.
        std::string left;
        std::vector<std::string> after_pair;
    } cases[] = {
        {F_LTOSVAL, 0, text, "string abc", {"string abc"}},
        {F_LTOSVAL_AND_FREE, 0, text, "int 0", {"string abc"}},
        {F_LTOSVAL_AND_FREE, 0, int_value(4), "int 4", {"int 4"}},
        {F_LTOSVAL2_AND_FREE, 1, text, "int 0", {"string abc", "int 1"}},
        {F_LTOSVAL3_AND_FREE, 2, float_value(1.5f), "float 1.500000", {"float 1.500000", "int 1", "int 2"}},
    };
    for (auto &row : cases) {
        SCOPED_TRACE(get_instruction_name(row.code));
        enter_object_frame();
        set_variable(x, row.initial);
        add_ref_svalue(&row.initial);
        std::vector<emitted_instruction> code = {{F_GLOBAL_LVALUE, {x}}};
        // With two values above, the stack reads pair, 1, 2, and F_LTOSVAL3_AND_FREE must slip the
        // 1.5 in between the pair and the 1.
        for (int i = 1; i <= row.above; i++) code.push_back({F_NUMBER, {i}});
        code.push_back({row.code, {}});
        EXPECT_EQ(run(code), -1);
        EXPECT_EQ(variable(x), row.left);
        std::vector<std::string> after = stack();
        after.erase(after.begin(), after.begin() + 2);
        EXPECT_EQ(after, row.after_pair);
        pop_vesk_frame();
        pop_n_elems(Vesk_sp() - base);
    }
    EXPECT_EQ(text.u.string->refs, 1);
    free_svalue(&text);
}

TEST_F(GlobalInstructions, AListOfLvaluesIsReadAndAssignedAsAnArray) {
    enter_object_frame({int_value(1), int_value(2)});
    set_variable(x, int_value(3));
    // Three lvalues of two values each are gathered into one array of six, and the read gives a
    // plain array in the same order: local 1, x, local 0.
    EXPECT_EQ(run({{F_LOCAL_LVALUE, {1}}, {F_GLOBAL_LVALUE, {x}}, {F_LOCAL_LVALUE, {0}}, {F_ARRAY_LVALUE, {3}},
                   {F_LTOSVAL, {}}}),
              -1);
    EXPECT_EQ(stack(), (std::vector<std::string>{"lvalue list", "({ kind 20, kind 16, object, kind 21, kind 20, kind 16 })",
                                                 "({ int 2, int 3, int 1 })"}));
    array *places = frame->expendible[1].u.array;
    // Both halves of the pair point at one array, yet its count is 1, so just one of them owns a
    // reference.
    EXPECT_EQ(frame->expendible[0].u.array, places);
    EXPECT_EQ(places->flags & ARRAY_FLAG_LVALUES, ARRAY_FLAG_LVALUES);
    EXPECT_EQ(places->type_field, BIT_MIXED);
    EXPECT_EQ(places->refs, 1);
    pop_stack();
    svalue values = array_of({int_value(10), int_value(20), int_value(30)});
    push_svalue(&values);
    // 10, 20 and 30 go to local 1, x and local 0 in the order the lvalues were listed. The two
    // values left above the base are the locals themselves.
    EXPECT_EQ(run({{F_ASSIGN_AND_POP, {}}}), -1);
    EXPECT_EQ(describe(local(1)), "int 10");
    EXPECT_EQ(variable(x), "int 20");
    EXPECT_EQ(describe(local(0)), "int 30");
    EXPECT_EQ(values_above_base(), 2);

    // Too many values assign nothing.
    svalue four = array_of({int_value(1), int_value(2), int_value(3), int_value(4)});
    EXPECT_EQ(run({{F_LOCAL_LVALUE, {1}}, {F_ARRAY_LVALUE, {1}}}), -1);
    push_svalue(&four);
    // One place is offered four values. The error comes before the first write, so local 1 keeps
    // its 10 instead of becoming 1.
    EXPECT_EQ(error_of([] { instr_assign(); }), "Too many values for multiple assign.\n");
    EXPECT_EQ(describe(local(1)), "int 10");
    free_svalue(&values);
    free_svalue(&four);
}

// Its `+= counts the calls and returns 0 instead of the object, so a test can see both whether it
// was used and whether its result is ignored.
class SelfAddingClass : public GlobalInstructions {
protected:
    static inline int calls = 0;
    void add_methods() override {
        quick_add_function("`+=", 3, [](int args) {
            calls++;
            pop_n_elems(args);
            push_int(0);
        }, any_function, 4, 0, 0);
    }
};

TEST_F(GlobalInstructions, AddToTakesTheIntFastPathOrFallsBackOnTheAddition) {
    // The first hook receives integer results that do not fit, and the others stay null. The hooks
    // outlive the test's object, so they are cleared at the end to keep later tests from using
    // this one.
    hook_in_gmp_funcs(promote_to_float, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    vesk_string *ab = make_shared_string("ab");
    // 2147483647 + 1 overflows and reaches the hook as 2147483648, which a float holds exactly.
    // Adding 0 to an undefined value gives a plain int 0, so the undefined mark is lost.
    struct {
        svalue initial, addend;
        std::string result;
    } cases[] = {
        {int_value(40), int_value(2), "int 42"},
        {int_value(INT32_MAX), int_value(1), "float 2147483648.000000"},
        {svalue_undefined, int_value(0), "int 0"},
        {float_value(0.5f), int_value(1), "float 1.500000"},
        {string_value(ab), int_value(1), "string ab1"},
    };
    for (bool pop : {false, true}) {
        for (auto &row : cases) {
            SCOPED_TRACE(describe(row.initial) + (pop ? " and pop" : ""));
            enter_object_frame();
            set_variable(x, row.initial);
            add_ref_svalue(&row.initial);
            push_svalue(&row.addend);
            frame->expendible = Vesk_sp();
            EXPECT_EQ(run({{F_GLOBAL_LVALUE, {x}}, {F_LOCAL, {0}}, {pop ? F_ADD_TO_AND_POP : F_ADD_TO, {}}}), -1);
            EXPECT_EQ(variable(x), row.result);
            EXPECT_EQ(stack(), pop ? std::vector<std::string>{} : std::vector<std::string>{row.result});
            pop_vesk_frame();
            pop_n_elems(Vesk_sp() - base);
        }
    }
    EXPECT_EQ(ab->refs, 1);
    free_string(ab);
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(GlobalInstructions, AFailingAddToLeavesTheOldValueInTheVariable) {
    enter_object_frame();
    svalue a = array_of({int_value(1)});
    set_variable(x, a);
    add_ref_svalue(&a);
    // A vector made inside the lambda would not be destroyed when the error jumps out of it.
    std::vector<emitted_instruction> code = {{F_GLOBAL_LVALUE, {x}}, {F_CONST1, {}}, {F_ADD_TO, {}}};
    std::string message = error_of([&] { run(code); });
    EXPECT_NE(message.find("Bad argument 2 to `+(). Expected array."), std::string::npos) << message;
    EXPECT_EQ(variable(x), "({ int 1 })");
    EXPECT_EQ(values_above_base(), 0);
    EXPECT_EQ(a.u.array->refs, 2);
    free_svalue(&a);
}

TEST_F(SelfAddingClass, AnObjectWithAddToHeldByOneVariableChangesItself) {
    enter_object_frame();
    object *other = debug_clone_object(prog, 0);
    svalue held = {T_OBJECT, 0, {.object = other}};
    set_variable(x, held); // takes our reference over
    calls = 0;
    // The fetched value makes a second reference beside the one in x, and at that count the
    // object's own `+= is called. It returns 0, yet both the stack and x end with the object.
    EXPECT_EQ(run({{F_GLOBAL_LVALUE, {x}}, {F_CONST1, {}}, {F_ADD_TO, {}}}), -1);
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(values_above_base(), 1);
    EXPECT_EQ(Vesk_sp()[-1].u.object, other);
    EXPECT_EQ(variable(x), "object");
    pop_stack();

    // Three references: the addition, which refuses objects; `+= is not called.
    other->refs++;
    std::vector<emitted_instruction> code = {{F_GLOBAL_LVALUE, {x}}, {F_CONST1, {}}, {F_ADD_TO_AND_POP, {}}};
    std::string message = error_of([&] { run(code); });
    EXPECT_NE(message.find("Incompatible types"), std::string::npos) << message;
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(variable(x), "object");
    EXPECT_EQ(other->refs, 2);
    set_variable(x, int_value(0));
    destruct_object(other, DESTRUCT_EXPLICIT);
    do_free_object(other);
}

TEST_F(GlobalInstructions, IncrementsAndDecrementsOfPlaces) {
    hook_in_gmp_funcs(promote_to_float, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // after is what the place holds, left what stays on the stack: the new value for prefix forms,
    // the old one for postfix forms, nothing for popping ones. INT32_MIN - 1 is -2147483649, which
    // the float conversion rounds to -2147483648.
    struct {
        int32_t code;
        svalue initial;
        std::string after;
        std::vector<std::string> left;
    } cases[] = {
        {F_INC, int_value(5), "int 6", {"int 6"}},
        {F_DEC, int_value(5), "int 4", {"int 4"}},
        {F_POST_INC, int_value(5), "int 6", {"int 5"}},
        {F_POST_DEC, int_value(5), "int 4", {"int 5"}},
        {F_POST_INC_AND_POP, int_value(5), "int 6", {}},
        {F_POST_DEC_AND_POP, int_value(5), "int 4", {}},
        {F_INC, svalue_undefined, "int 1", {"int 1"}},
        {F_POST_DEC, int_value(0), "int -1", {"int 0"}},
        {F_INC, int_value(INT32_MAX), "float 2147483648.000000", {"float 2147483648.000000"}},
        {F_POST_DEC, int_value(INT32_MIN), "float -2147483648.000000", {"int -2147483648"}},
        {F_POST_INC, float_value(1.5f), "float 2.500000", {"float 1.500000"}},
    };
    for (auto &row : cases) {
        for (bool global : {true, false}) {
            SCOPED_TRACE(std::string(get_instruction_name(row.code)) + " on " + describe(row.initial) +
                         (global ? " in a variable" : " in a local"));
            enter_object_frame({row.initial});
            set_variable(x, row.initial);
            EXPECT_EQ(run({global ? emitted_instruction{F_GLOBAL_LVALUE, {x}} : emitted_instruction{F_LOCAL_LVALUE, {0}},
                           {row.code, {}}}),
                      -1);
            EXPECT_EQ(global ? variable(x) : describe(local(0)), row.after);
            std::vector<std::string> after = stack();
            EXPECT_EQ(after, row.left);
            pop_vesk_frame();
            pop_n_elems(Vesk_sp() - base);
        }
    }
    // A typed float variable takes the generic path.
    enter_object_frame();
    set_variable(f, float_value(1.5f));
    EXPECT_EQ(run({{F_GLOBAL_LVALUE, {f}}, {F_INC, {}}}), -1);
    EXPECT_EQ(variable(f), "float 2.500000");
    EXPECT_EQ(stack(), std::vector<std::string>{"float 2.500000"});
    hook_in_gmp_funcs(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(GlobalInstructions, AutomapAssignmentsReplaceItemsAtTheirDepth) {
    enter_frame();
    vesk_string *text = make_shared_string("v");
    svalue v = string_value(text);
    struct {
        const char *what;
        int32_t code, depth;
        svalue destination, source;
        std::string result; // or the error message
    } cases[] = {
        {"items", F_ASSIGN_INDICES, 1, array_of({int_value(1), int_value(2)}), array_of({int_value(3), v}),
         "({ int 3, string v })"},
        {"nested items", F_ASSIGN_INDICES, 2, array_of({array_of({int_value(1)}), array_of({int_value(2)})}),
         array_of({array_of({v}), array_of({int_value(4)})}), "({ ({ string v }), ({ int 4 }) })"},
        {"sizes differ", F_ASSIGN_INDICES, 1, array_of({int_value(1)}), array_of({}),
         "Source and destination differs in size in automap?!\n"},
        {"a flat destination", F_ASSIGN_INDICES, 2, array_of({int_value(1)}), array_of({array_of({})}),
         "Too many automap levels.\n"},
        {"a flat source", F_ASSIGN_INDICES, 2, array_of({array_of({})}), array_of({int_value(1)}),
         "Not enough levels of mapping in RHS\n"},
        {"every item", F_ASSIGN_ALL_INDICES, 1, array_of({int_value(1), v}), v, "({ string v, string v })"},
        {"every nested item", F_ASSIGN_ALL_INDICES, 2, array_of({array_of({int_value(1), int_value(2)}), array_of({})}),
         int_value(0), "({ ({ int 0, int 0 }), ({ }) })"},
        {"too deep", F_ASSIGN_ALL_INDICES, 2, array_of({int_value(1)}), int_value(0), "Too many automap levels.\n"},
    };
    // The nested arrays made above are held by their containers alone.
    for (auto &row : cases) {
        // array_of added a reference to each nested array, and the temporary that made it still
        // counts for one. Dropping that brings the count from 2 to 1, so freeing the container
        // frees the nested array too.
        for (svalue *c : {&row.destination, &row.source})
            if (c->type == T_ARRAY)
                for (int i = 0; i < c->u.array->size; i++)
                    if (c->u.array->item[i].type == T_ARRAY) c->u.array->item[i].u.array->refs--;
    }
    for (auto &row : cases) {
        SCOPED_TRACE(row.what);
        push_svalue(&row.destination);
        push_svalue(&row.source);
        std::vector<emitted_instruction> code = {{row.code, {row.depth}}};
        // Error messages end in a newline and described arrays do not, so the last character tells
        // which outcome the row expects.
        if (row.result.back() == '\n') {
            EXPECT_EQ(error_of([&] { run(code); }), row.result);
        } else {
            EXPECT_EQ(run(code), -1);
            EXPECT_EQ(stack(), std::vector<std::string>{row.result});
            // The kinds kept cover the kinds held.
            array *result = Vesk_sp()[-1].u.array;
            // Saved first because array_fix_type_field recomputes the field from the items. Bits
            // may be left over for kinds that are gone, but a kind that is present must have had
            // its bit.
            type_field kept = result->type_field;
            EXPECT_EQ(array_fix_type_field(result) & ~kept, 0);
        }
        pop_n_elems(Vesk_sp() - frame->expendible);
        free_svalue(&row.destination);
        // The one string source is v, whose reference belongs to text and is released after the
        // loop; integers have nothing to free.
        if (row.source.type == T_ARRAY) free_svalue(&row.source);
    }
    EXPECT_EQ(text->refs, 1);
    free_string(text);
}
} // namespace
