// The `:: classes: an instance made for a running frame lists, reads and
// writes the identifiers of the frame's inherit (or of the object's own
// program), protected ones on request, and refuses foreign contexts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/compilation.h"
#include "program/builtin_constants.h"
#include "program/magic_index.h"
#include "runtime/opcodes.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "types/type_printing.h"

namespace {

// Creates magic index objects from within a frame of a test object and calls their `() method to
// list, read and write its identifiers. The programs base and top are compiled once for the suite,
// with top inheriting base, and each test gets a fresh clone of top. The helper magic sets up the
// frame and returns the object, and call invokes it and yields either a value or the error text.
// This native is only there to give base a public function.
void answer(int args) {
    pop_n_elems(args);
    push_int(1);
}

class MagicIndex : public ClassTest {
protected:
    static inline program *base = nullptr, *top = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // The guard keeps the start-up calls and the two test programs to one run per process,
        // even if the suite is set up again.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        init_compiler_classes();
        init_magic_index_programs();
        debug_start_new_program(__LINE__, "base.cpp");
        vesk_add_function2("pub", answer, "function(:int)", 0, 0);
        // Protected, so it shows up only when a call asks for protected identifiers.
        simple_add_variable("prot", "int", ID_PROTECTED);
        base = debug_end_program();
        debug_start_new_program(__LINE__, "top.cpp");
        // In top, inherit 0 is the program itself and base becomes inherit 1.
        low_inherit(base, nullptr, -1, 0, 0, nullptr);
        simple_add_variable("own", "int", 0);
        top = debug_end_program();
    }
    object *o = nullptr;
    // A variable written by one test cannot reach another, because each works on its own clone.
    void SetUp() override { o = fast_clone_object(top); }
    void TearDown() override {
        do_free_object(o);
        ClassTest::TearDown();
    }
    // A magic object of the program made while a frame of o runs in its
    // inherit 1 (base).
    object *magic(program *p) {
        // The magic object takes its target from the running frame, so a frame of o is needed
        // while it is made. Context and storage both have to point at base, whose variables begin
        // at their own offset within the storage of o.
        vesk_frame *f = push_native_frame(o, o->prog);
        f->context = &o->prog->inherits[1];
        f->current_storage = o->storage + f->context->storage_offset;
        make_magic_index_object(p, 0, 0);
        pop_vesk_frame();
        object *m = Vesk_sp()[-1].u.object;
        // The stack holds a reference that pop_stack drops. The extra one keeps the object alive
        // for the caller, who must free it.
        m->refs++;
        pop_stack();
        return m;
    }
    // Calls `() of the magic object with the values pushed by push: its
    // result, or the error message thrown.
    static int call_ref(program *p) {
        vesk_string *name = make_shared_string("`()");
        // Protected identifiers are included in the search, so the method is found whatever its
        // visibility.
        int ref = really_low_find_shared_string_identifier(name, p, SEE_PROTECTED);
        free_string(name);
        return ref;
    }
    // Pushes args values through push and calls the method on a new magic object. An empty return
    // means success and anything else is the error message. On success the caller owns the value
    // stored in result; after an error result is left untouched.
    template <class Push> std::string call(program *p, int args, Push push, svalue *result = nullptr) {
        object *m = magic(p);
        std::string text;
        if (throws([&] {
                push();
                mega_apply(APPLY_LOW, args, m, call_ref(p));
            })) {
            text = text_of(thrown_part(0)->u.string);
            free_svalue(&throw_value);
            throw_value.type = T_FREE;
        } else {
            // Moves the value off the stack without changing its reference count, so the reference
            // passes to the caller.
            if (result) *result = *--Vesk_sp();
            else pop_stack();
        }
        do_free_object(m);
        return text;
    }
    static std::vector<std::string> names(const svalue &v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.u.array->size; i++) out.push_back(text_of(v.u.array->item[i].u.string));
        return out;
    }
};

TEST_F(MagicIndex, IndicesListTheCurrentInheritPublicOrAll) {
    svalue listed;
    EXPECT_EQ(call(magic_indices_program, 0, [] {}, &listed), "");
    // The frame's context is base and no flag is given, so both own and the protected prot are
    // missing.
    EXPECT_EQ(names(listed), std::vector<std::string>{"pub"});
    free_svalue(&listed);
    // An integer in place of the context acts as flags. The value 1 adds protected identifiers,
    // and 2 switches from the current inherit to the whole program of the object, still without
    // protected ones.
    EXPECT_EQ(call(magic_indices_program, 1, [] { push_int(1); }, &listed), "");
    EXPECT_EQ(names(listed), (std::vector<std::string>{"pub", "prot"}));
    free_svalue(&listed);
    EXPECT_EQ(call(magic_indices_program, 1, [] { push_int(2); }, &listed), ""); // the object's own program
    EXPECT_EQ(names(listed), (std::vector<std::string>{"own", "pub"}));
    free_svalue(&listed);
    EXPECT_EQ(call(magic_types_program, 1, [] { push_int(1); }, &listed), "");
    ASSERT_EQ(listed.u.array->size, 2);
    // The type field tells which kinds of value the array holds; here that is types alone.
    EXPECT_EQ(listed.u.array->type_field, BIT_TYPE);
    free_svalue(&listed);
    EXPECT_EQ(call(magic_values_program, 1, [] { push_int(1); }, &listed), "");
    ASSERT_EQ(listed.u.array->size, 2);
    // Values come in the order of the names, so the function pub is first and the integer prot
    // second.
    EXPECT_EQ(listed.u.array->item[0].type, T_FUNCTION);
    EXPECT_EQ(listed.u.array->item[1].type, T_INT);
    free_svalue(&listed);
}

TEST_F(MagicIndex, IndexingReadsAndWritesTheSelectedInherit) {
    // Builds a push function for the calls whose only argument is a name.
    auto text = [](const char *s) { return [s] { push_text(s); }; };
    // Stores 5 in prot, with the flag 1 because the variable is protected.
    EXPECT_EQ(call(magic_set_index_program, 3,
                   [] {
                       push_text("prot");
                       push_int(5);
                       push_int(1);
                   }),
              "");
    svalue got;
    // This call makes a new magic object, so reading 5 proves that the write went into o itself.
    EXPECT_EQ(call(magic_index_program, 2,
                   [] {
                       push_text("prot");
                       push_int(1);
                   },
                   &got),
              "");
    EXPECT_EQ(got.type, T_INT);
    EXPECT_EQ(got.u.integer, 5);
    EXPECT_EQ(call(magic_index_program, 1, text("prot"), &got), ""); // protected: not seen
    // A name that cannot be seen reads as undefined instead of raising an error.
    EXPECT_EQ(got.subtype, UNDEFINED);
    EXPECT_EQ(call(magic_index_program, 1, text("own"), &got), ""); // not in base
    EXPECT_EQ(got.subtype, UNDEFINED);
    EXPECT_EQ(call(magic_index_program, 2,
                   [] {
                       push_text("own");
                       push_int(2);
                   },
                   &got),
              "");
    EXPECT_EQ(got.type, T_INT);
    // The variable was never assigned and reads as 0. The subtype separates that real zero from an
    // undefined result.
    EXPECT_EQ(got.subtype, 0);
}

TEST_F(MagicIndex, RefusalsAreErrors) {
    // A clone of the same program as o, so the refusal can only rest on the object being a
    // different one.
    object *other = fast_clone_object(top);
    // The rows with bad arguments also fix the method name, argument position and expected types
    // that appear in the message.
    struct {
        const char *what;
        program *p;
        int args;
        std::function<void()> push;
        const char *message;
    } rows[] = {
        {"another object", magic_index_program, 2,
         [&] {
             push_text("pub");
             svalue v = {T_OBJECT, 0, {.object = other}};
             push_svalue(&v);
         },
         "::`-> context is not the current object.\n"},
        {"flags not an integer", magic_index_program, 3,
         [] {
             push_text("pub");
             push_int(0);
             push_text("x");
         },
         "Bad argument 3 to ::`->(). Expected void|int.\n"},
        {"context of another kind", magic_indices_program, 1, [] { push_text("x"); },
         "Bad argument 1 to ::_indices(). Expected void|object|int.\n"},
        {"no name", magic_index_program, 0, [] {}, "Too few arguments to ::`->(). Expected at least 1 (got 0).\n"},
        {"a name not a variable", magic_set_index_program, 2,
         [] {
             push_text("nothing");
             push_int(1);
         },
         "No such variable (nothing) in object.\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(call(r.p, r.args, r.push), r.message);
    }
    do_free_object(other);
    // No frame of an object has been pushed here, so there is no context to take.
    EXPECT_TRUE(throws([] { make_magic_index_object(magic_index_program, 0, 0); }));
    EXPECT_EQ(text_of(thrown_part(0)->u.string), "Illegal magic index call.\n");
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
}

TEST_F(MagicIndex, TheMethodsHaveTheirRegisteredTypes) {
    struct {
        program **p;
        const char *type;
    } rows[] = {
        {&magic_index_program, "function(string, void | int | object, void | int : mixed)"},
        {&magic_set_index_program, "function(string, mixed, void | int | object, void | int : zero)"},
        {&magic_indices_program, "function(void | int | object, void | int : array(string))"},
        {&magic_values_program, "function(void | int | object, void | int : array)"},
        {&magic_types_program, "function(void | int | object, void | int : array(type(mixed)))"},
    };
    for (auto &r : rows) {
        // Looks up the identifier behind the method's reference number and prints its type; the
        // printed string is freed after the comparison.
        vesk_string *s = describe_type_string(ID_FROM_INT(*r.p, call_ref(*r.p))->type);
        EXPECT_EQ(text_of(s), r.type);
        free_string(s);
    }
}
TEST_F(MagicIndex, TheMagicIndexInstructionsPushInstancesOfTheirClasses) {
    // Fills in the routines that are called below; the suite's own set-up does not do this.
    init_opcode_table();
    struct {
        int code;
        program **p;
    } rows[] = {{F_MAGIC_INDEX, &magic_index_program},     {F_MAGIC_SET_INDEX, &magic_set_index_program},
                {F_MAGIC_INDICES, &magic_indices_program}, {F_MAGIC_VALUES, &magic_values_program},
                {F_MAGIC_TYPES, &magic_types_program}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.code);
        // The table is indexed from the first opcode code and stores routines as untyped pointers,
        // so the pointer is cast back to the two-argument signature before the call.
        auto routine = reinterpret_cast<void (*)(int32_t, int32_t)>(
            const_cast<void *>(opcode_table[r.code - FIRST_OPCODE_TABLE_CODE].routine));
        ASSERT_NE(routine, nullptr);
        vesk_frame *f = push_native_frame(o, o->prog);
        // Starts from inherit 0, unlike the helper magic, so that the second argument of the
        // routine has to select the inherit: 0 + 1 gives base.
        f->context = &o->prog->inherits[0];
        routine(0, 1); // no levels out, one inherit past the context: base
        pop_vesk_frame();
        // Borrowed from the stack and valid only until pop_stack at the end of the loop body.
        object *m = Vesk_sp()[-1].u.object;
        EXPECT_EQ(m->prog, *r.p);
        // The record starts at the offset of the class within the object's storage, not
        // necessarily at its first byte.
        auto *s = reinterpret_cast<magic_index_storage *>(m->storage + m->prog->inherits[0].storage_offset);
        EXPECT_EQ(s->obj, o);
        EXPECT_EQ(s->context, &o->prog->inherits[1]);
        pop_stack();
    }
}
} // namespace
