// Registration of native classes: storage, variables, functions, constants,
// event tables and the definition conflicts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "program/callable.h"
#include "types/compact_type.h"
#include "threads/compiler_lock.h"
#include "compiler/compiler_messages.h"
#include "support/class_support.h"
#include "program/object.h"
#include "program/lfuns.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"

namespace {

// Type texts are passed together with an explicit byte count that leaves out the terminating zero:
// 1 for this one and the next, 4 for the two function types. A text of another length needs its
// count changed at the call too.
constexpr char INT_TYPE_TEXT[] = "\x12";
constexpr char MIXED_TYPE_TEXT[] = "\xfb";
constexpr char VOID_FUNCTION_TYPE[] = "\x04\x11\x10\x10";
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// Leaves the stack without its arguments and pushes no result. The tests below don't call it; they
// compare its address to see which definition a reference ended up with.
void nothing(int args) { pop_n_elems(args); }
// Gives the tests a second address, so that an overriding definition can be told from the first
// one.
void counter_other(int args) { pop_n_elems(args); }
void on_object(object *) {}

// Each test begins with a program already open on the compiler stack and registers into it
// directly. A test may open further programs above it, end it itself to look at the finished
// result, or leave it for TearDown to end and free.
class RegistrationTest : public ClassTest {
protected:
    // Program support as start-up makes it: overloadable methods are checked
    // against their expected types.
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // The guard lives as long as the process, so the support tables are set up once even if
        // the suite set-up is run again, as happens with repeated runs.
        static bool started = false;
        if (started) return;
        started = true;
        init_program_support();
    }
    void SetUp() override { debug_start_new_program(__LINE__, "src/modules/example.cpp"); }
    void TearDown() override {
        // A test that ended its own program leaves no current compiler state, so there is nothing
        // left to end here.
        if (Vesk_compiler) do_free_program(debug_end_program());
        InterpreterTest::TearDown();
    }
    // Read afresh on each call because the innermost open program changes: after a nested
    // debug_start_new_program this is the nested one, and after its end the enclosing one again.
    program *prog() { return Vesk_compiler->new_program; }
    // An identifier can be shared by several references, while modifier flags belong to the single
    // reference; id_of and flags_of therefore look at different records for the same number.
    identifier *id_of(int ref) { return ID_FROM_INT(prog(), ref); }
    uint16_t flags_of(int ref) { return PTR_FROM_INT(prog(), ref)->id_flags; }
    // What the body reports.
    template <class Body> static std::string reported_by(Body body) {
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }
    // A finished program built by the body, while the fixture's program waits.
    template <class Body> static program *finished(Body body) {
        debug_start_new_program(__LINE__, "parent.cpp");
        body();
        program *p = debug_end_program();
        EXPECT_NE(p, nullptr);
        return p;
    }
    // Static so that lambdas without captures can call it; the conflict tables store such lambdas
    // as plain function pointers.
    static int define(const char *name, const char *type, int flags = 0) {
        return simple_add_variable(name, type, flags);
    }
    // The reference a name finds, protected and inherited private ones included.
    int lookup(const char *name) {
        vesk_string *n = make_shared_string(name);
        int ref = really_low_find_shared_string_identifier(n, prog(), SEE_PROTECTED | SEE_PRIVATE);
        free_string(n);
        return ref;
    }
    // Ends the program, capturing what was reported.
    program *end(std::string *reported) {
        testing::internal::CaptureStderr();
        program *p = debug_end_program();
        *reported = testing::internal::GetCapturedStderr();
        return p;
    }
};

// The arguments are size, alignment and remainder. The result is the first offset at or after the
// current end that leaves that remainder when divided by the alignment.
TEST_F(RegistrationTest, StorageIsPlacedAtTheNextCongruentOffset) {
    EXPECT_EQ(low_add_storage(0, 8, 0), 0);
    EXPECT_EQ(low_add_storage(6, 2, 0), 0);
    // The end is at 6 after the previous call, so a 4-byte alignment moves the start to 8 and
    // leaves two bytes of padding.
    EXPECT_EQ(low_add_storage(4, 4, 0), 8);
    EXPECT_EQ(prog()->storage_size, 12);
    // A size of zero still yields the aligned position but does not make the storage grow.
    EXPECT_EQ(low_add_storage(0, 4, 0), 12);
    // From 12, the next offset with remainder 3 modulo 8 is 19, since 11 is already taken; two
    // bytes more give the size of 21.
    EXPECT_EQ(low_add_storage(2, 8, 3), 19);
    EXPECT_EQ(prog()->storage_size, 21);
    // The largest alignment asked for is kept, not the last one; here the last two requests were
    // for 4 and 8.
    EXPECT_EQ(prog()->max_alignment, 8);
}

TEST_F(RegistrationTest, FirstReservationFixesTheOwnStorageStart) {
    // The storage is still empty, so a remainder of 4 makes the first reservation start at 4, and
    // this becomes the start of the program's own part.
    EXPECT_EQ(low_add_storage(sizeof(svalue), alignof(svalue), 4), 4);
    EXPECT_EQ(prog()->inherits[0].storage_offset, 4);
    // The offset passed in counts from the start of the whole storage, but the identifier keeps it
    // relative to the program's own part: 4 - 4 = 0.
    int ref = quick_map_variable("v", 1, 4, MIXED_TYPE_TEXT, 1, VESK_T_MIXED, 0);
    identifier *id = ID_FROM_INT(prog(), ref);
    EXPECT_EQ(id->func.offset, 0);
    // The call passed no flags; mapping a variable marks it as used by itself.
    EXPECT_TRUE(PTR_FROM_INT(prog(), ref)->id_flags & ID_USED);
}

TEST_F(RegistrationTest, DefinitionsRecordTheirKindsTypesAndSource) {
    // The storage has to be reserved first, because quick_map_variable is told the offset and does
    // not reserve anything.
    ptrdiff_t at = low_add_storage(sizeof(short_svalue), alignof(short_svalue), 0);
    int var = quick_map_variable("count", 5, at, INT_TYPE_TEXT, 1, T_INT, ID_PRIVATE);
    int fun = quick_add_function("poke", 4, nothing, VOID_FUNCTION_TYPE, 4, 0, 0x04);
    int num = add_integer_constant("LIMIT", 17, 0);
    int flt = add_float_constant("HALF", 0.5, 0);
    int str = add_string_constant("NAME", "example", 0);
    // References are numbered in the order of definition, starting from 0 in a program that
    // inherits nothing.
    EXPECT_EQ(var, 0);
    EXPECT_EQ(fun, 1);
    program *p = prog();
    identifier *v = ID_FROM_INT(p, var);
    EXPECT_EQ(v->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_VARIABLE);
    EXPECT_EQ(v->run_time_type, T_INT);
    // Only ID_PRIVATE was passed. A private definition also becomes protected and local, and the
    // used mark comes from mapping the variable.
    EXPECT_EQ(PTR_FROM_INT(p, var)->id_flags, ID_PRIVATE | ID_PROTECTED | ID_LOCAL | ID_USED);
    EXPECT_EQ(PTR_FROM_INT(p, var)->run_time_type, REFERENCE_NOT_CACHED);
    // The file name is stored as an index into the program's strings and comes from the name given
    // when the program was started.
    EXPECT_EQ(text_of(p->strings[v->filename_strno]), "src/modules/example.cpp");
    ASSERT_EQ(p->num_variable_index, 1);
    // The index lists identifier offsets, not reference numbers, so it must be compared through
    // the reference.
    EXPECT_EQ(p->variable_index[0], PTR_FROM_INT(p, var)->identifier_offset);
    identifier *f = ID_FROM_INT(p, fun);
    EXPECT_EQ(f->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_C_FUNCTION);
    EXPECT_EQ(f->func.c_fun, nothing);
    EXPECT_TRUE(p->flags & PROGRAM_HAS_C_METHODS);
    identifier *n = ID_FROM_INT(p, num);
    EXPECT_EQ(n->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_CONSTANT);
    EXPECT_EQ(n->opt_flags, 0x24);
    // For a constant, func.offset is the slot in the constants table, not a storage offset as it
    // is for a variable.
    EXPECT_EQ(p->constants[n->func.offset].sval.u.integer, 17);
    // One half has an exact float representation, so narrowing the double loses nothing and plain
    // equality is enough.
    EXPECT_EQ(p->constants[ID_FROM_INT(p, flt)->func.offset].sval.u.float_number, 0.5f);
    EXPECT_EQ(text_of(p->constants[ID_FROM_INT(p, str)->func.offset].sval.u.string), "example");
    std::string reported;
    program *done = end(&reported);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(reported, "");
    EXPECT_EQ(ID_FROM_INT(done, fun)->run_time_type, T_FUNCTION);
    EXPECT_TRUE(done->flags & PROGRAM_PASS_1_DONE);
    EXPECT_TRUE(done->flags & PROGRAM_OPTIMIZED);
    do_free_program(done);
}

// Registration runs in program passes: each program holds the compiler lock
// while it is built, and ends fixed, with its identifier index and lfun
// cache; a native class has no initialiser.
TEST_F(RegistrationTest, RegisteredProgramsAreBuiltUnderTheCompilerLockAndEndFixed) {
    // The fixture's SetUp has opened one program, which accounts for one level of the lock and for
    // compilation depth 0; with no program open the depth is -1.
    EXPECT_EQ(compiler_lock_depth, 1);
    EXPECT_EQ(compilation_depth, 0);
    debug_start_new_program(__LINE__, "inner.cpp");
    EXPECT_EQ(compiler_lock_depth, 2);
    EXPECT_EQ(compilation_depth, 1);
    EXPECT_EQ(prog()->enclosing_program, Vesk_compiler->previous->new_program);
    // Ending the class pops the inner program, so both counters return to the values for the
    // fixture's program alone.
    debug_end_class("Inner", 5, 0);
    EXPECT_EQ(compiler_lock_depth, 1);
    EXPECT_EQ(compilation_depth, 0);
    // The names are registered out of alphabetical order and with different visibility, so that
    // the index has to find them by name and leave out the protected one.
    int hidden = quick_add_function("b", 1, nothing, VOID_FUNCTION_TYPE, 4, ID_PROTECTED, 0);
    int create = quick_add_function("create", 6, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    // Registered under the name of an initialiser on purpose: the lfun cache below must still show
    // -1 for it, whereas create is found.
    quick_add_function("__INIT", 6, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    int a = quick_add_function("a", 1, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    std::string reported;
    program *p = end(&reported);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reported, "");
    EXPECT_EQ(compiler_lock_depth, 0);
    EXPECT_EQ(compilation_depth, -1);
    EXPECT_EQ(p->flags & (PROGRAM_FIXED | PROGRAM_FINISHED | PROGRAM_PASS_1_DONE),
              PROGRAM_FIXED | PROGRAM_FINISHED | PROGRAM_PASS_1_DONE);
    EXPECT_EQ(p->lfuns[LFUN_CREATE], create);
    EXPECT_EQ(p->lfuns[LFUN___INIT], -1);
    EXPECT_EQ(p->lfuns[LFUN_DESTROY], -1);
    EXPECT_EQ(p->parent_info_offset, -1);
    vesk_string *name_a = make_shared_string("a"), *name_b = make_shared_string("b");
    EXPECT_EQ(find_identifier_in_index(name_a, p), a);
    EXPECT_EQ(find_identifier_in_index(name_b, p), -1); // protected: not seen from outside
    // The same name is found once the caller asks for protected definitions, so the index omits it
    // without the definition being lost.
    EXPECT_EQ(really_low_find_shared_string_identifier(name_b, p, SEE_PROTECTED), hidden);
    free_string(name_a);
    free_string(name_b);
    do_free_program(p);
}

TEST_F(RegistrationTest, ConflictsAreReportedAndFailTheProgram) {
    // The rows share one variable x, defined anew for each row, and then make a second definition
    // that must be refused. The last row does not involve x; its constant fails through its null
    // value.
    struct {
        const char *what;
        void (*second)();
        const char *message;
    } rows[] = {
        {"variable twice",
         [] { quick_map_variable("x", 1, 0, INT_TYPE_TEXT, 1, T_INT, 0); },
         "Identifier x defined twice.\n"},
        {"constant over a variable", [] { add_integer_constant("x", 1, 0); },
         "Illegal to redefine variable x as constant.\n"},
        {"function over a variable",
         [] { quick_add_function("x", 1, nothing, VOID_FUNCTION_TYPE, 4, 0, 0); },
         "Identifier x defined twice.\n"},
        {"null program constant", [] { add_program_constant("P", nullptr, 0); },
         "Program constant \"P\" is NULL.\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The first row uses the program opened by SetUp. end() closes it at the bottom of the
        // loop, so later rows must open their own.
        if (!Vesk_compiler) debug_start_new_program(__LINE__, "x.cpp");
        low_add_storage(8, 8, 0);
        quick_map_variable("x", 1, 0, INT_TYPE_TEXT, 1, T_INT, 0);
        testing::internal::CaptureStderr();
        r.second();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        std::string reported;
        // A reported conflict does not stop registration at once; it is counted, and ending the
        // program then gives null instead of a program.
        EXPECT_EQ(end(&reported), nullptr);
    }
}

// A refused constant still gets a reference and a value, an integer marked undefined, so code that
// goes on to look at the constant finds a valid slot.
TEST_F(RegistrationTest, NullProgramConstantBecomesUndefined) {
    testing::internal::CaptureStderr();
    int ref = add_program_constant("P", nullptr, 0);
    // The text is dropped because the conflict table above already checks it; the capture only
    // keeps it out of the test output.
    testing::internal::GetCapturedStderr();
    identifier *id = ID_FROM_INT(prog(), ref);
    const svalue &v = prog()->constants[id->func.offset].sval;
    EXPECT_EQ(v.type, T_INT);
    EXPECT_EQ(v.subtype, UNDEFINED);
}

TEST_F(RegistrationTest, PrototypeThenDefinitionIsOneFunction) {
    vesk_string *name = make_shared_string("later");
    // A null function pointer makes this a prototype: the reference exists but has nothing to call
    // yet.
    int proto = define_function_identifier(name, type_from_compact_string(VOID_FUNCTION_TYPE, 4), 0,
                                           IDENTIFIER_C_FUNCTION, nullptr, 0x24);
    int fun = quick_add_function("later", 5, nothing, VOID_FUNCTION_TYPE, 4, 0, 0x04);
    // The definition fills in the waiting prototype and returns its number, so references handed
    // out earlier stay valid. Its optimisation flags replace those of the prototype, 0x04 for
    // 0x24.
    EXPECT_EQ(fun, proto);
    EXPECT_EQ(ID_FROM_INT(prog(), fun)->func.c_fun, nothing);
    EXPECT_EQ(ID_FROM_INT(prog(), fun)->opt_flags, 0x04);
    testing::internal::CaptureStderr();
    // The function now has a body, so the same call is a conflict. It still returns the existing
    // reference, but the counted error makes end() fail below.
    EXPECT_EQ(quick_add_function("later", 5, nothing, VOID_FUNCTION_TYPE, 4, 0, 0), fun);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Identifier later defined twice.\n");
    free_string(name);
    std::string reported;
    EXPECT_EQ(end(&reported), nullptr);
}

TEST_F(RegistrationTest, EventHandlersGoIntoOneTableBehindTheDispatcher) {
    // The second call must find the table made by the first and add to it; a second table would
    // make num_program twice EVENT_TABLE_BYTES.
    set_init_callback(on_object);
    set_exit_callback(on_object);
    program *p = prog();
    EXPECT_EQ(p->event_callback, event_table_dispatcher);
    EXPECT_EQ(p->num_program, EVENT_TABLE_BYTES);
    EXPECT_TRUE(p->flags & PROGRAM_LIVE_OBJ);
    native_event_handler *slots[4];
    // The program area is raw bytes, so the pointers are copied out instead of being read through
    // a cast, which avoids relying on its alignment. The array length sets how many slots are
    // copied.
    memcpy(slots, p->program, sizeof slots);
    EXPECT_EQ(slots[PROG_EVENT_INIT], on_object);
    EXPECT_EQ(slots[PROG_EVENT_EXIT], on_object);
    // An event without a handler keeps a null slot.
    EXPECT_EQ(slots[PROG_EVENT_GC_RECURSE], nullptr);
}

TEST_F(RegistrationTest, NestedClassBecomesAConstantOfItsEnclosingProgram) {
    debug_start_new_program(__LINE__, "inner.cpp");
    quick_add_function("f", 1, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    int ref = debug_end_class("Inner", 5, 0);
    program *outer = prog();
    // The only native function was added to the inner program, so this flag has been passed
    // outwards when the class was ended.
    EXPECT_TRUE(outer->flags & PROGRAM_HAS_C_METHODS);
    identifier *id = ID_FROM_INT(outer, ref);
    EXPECT_EQ(text_of(id->name), "Inner");
    const svalue &v = outer->constants[id->func.offset].sval;
    ASSERT_EQ(v.type, T_PROGRAM);
    // The constant owns the single reference to the class; debug_end_class has returned a
    // reference number, not a program for the caller to free.
    EXPECT_EQ(v.u.program->refs, 1);
    EXPECT_EQ(id->opt_flags, 0); // native classes are plain constants
}

TEST_F(RegistrationTest, GetterAndSetterNamesDefineOneVariable) {
    // A backquoted name followed by an identifier defines the function and also the variable x.
    // The setter is written in the arrow form here, and both forms must lead to the same variable.
    int getter = quick_add_function("`x", 2, nothing, "\x04\x11\x10\x12", 4, 0, 0);
    int setter = quick_add_function("`->x=", 5, nothing, "\x04\x12\x11\x10\x10", 5, 0, 0);
    // These two are operator names with no identifier in them, so they must stay plain functions;
    // otherwise the identifier count of 5 below would be exceeded.
    quick_add_function("`+", 2, nothing, ANY_FUNCTION_TYPE, 4, 0, 0);
    quick_add_function("`->=", 4, nothing, ANY_FUNCTION_TYPE, 4, 0, 0);
    program *p = prog();
    vesk_string *x = make_shared_string("x");
    int var = find_reference_by_name(p, x);
    free_string(x);
    ASSERT_GE(var, 0);
    identifier *v = ID_FROM_INT(p, var);
    EXPECT_EQ(v->run_time_type, VESK_T_GET_SET);
    ASSERT_GE(v->func.gs_info.getter, 0);
    ASSERT_GE(v->func.gs_info.setter, 0);
    // The variable may use its own references to the two functions, so the identifiers are
    // compared and not the reference numbers.
    EXPECT_EQ(ID_FROM_INT(p, v->func.gs_info.getter), ID_FROM_INT(p, getter));
    EXPECT_EQ(ID_FROM_INT(p, v->func.gs_info.setter), ID_FROM_INT(p, setter));
    // The reference used by the variable is local, which keeps it on this getter, while the one
    // returned to the caller is protected.
    EXPECT_TRUE(PTR_FROM_INT(p, v->func.gs_info.getter)->id_flags & ID_LOCAL);
    EXPECT_TRUE(PTR_FROM_INT(p, getter)->id_flags & ID_PROTECTED);
    EXPECT_EQ(p->num_identifiers, 5); // x, `x, `->x=, `+, `->=
    testing::internal::CaptureStderr();
    quick_add_function("`x", 2, counter_other, "\x04\x11\x10\x12", 4, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Identifier `x defined twice.\n");
}

// A variable with storage already has its way of being read, so it can't be turned into a getter
// variable afterwards. Compare the test above, where the getter itself creates the variable.
TEST_F(RegistrationTest, GetterOfARealVariableIsRefused) {
    low_add_storage(8, 8, 0);
    quick_map_variable("y", 1, 0, INT_TYPE_TEXT, 1, T_INT, 0);
    testing::internal::CaptureStderr();
    quick_add_function("`y", 2, nothing, "\x04\x11\x10\x12", 4, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Illegal to redefine a current variable with a getter/setter: y.\n");
}

TEST_F(RegistrationTest, NestedClassThatFailsIsFatal) {
    // A fresh process: a forked one would see the compiler lock held by the
    // thread of another process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process only, so the fixture's program here is untouched.
    // The null constant makes the inner program fail, and debug_end_class then exits with code 250
    // instead of returning a reference.
    EXPECT_EXIT(
        {
            debug_start_new_program(__LINE__, "inner.cpp");
            add_program_constant("P", nullptr, 0);
            debug_end_class("Broken", 6, 0);
        },
        testing::ExitedWithCode(250), "Failed to initialize class 'Broken'\n");
}

// These calls take a readable type and parse it, in contrast to the quick_ calls, which are given
// the type text and its length.
TEST_F(RegistrationTest, TypeTextRegistrationsGetTheParsedTypes) {
    ptrdiff_t at = low_add_storage(sizeof(svalue), alignof(svalue), 0);
    int var = map_variable("names", "array(string)", 0, at, T_ARRAY);
    int fun = vesk_add_function2("poke", nothing, "function(int:void)", ID_PROTECTED, 0x04);
    int con = add_function_constant("helper", nothing, "function(:int)", 0x20);
    struct {
        int ref;
        const char *type;
    } rows[] = {{var, "array(string)"}, {fun, "function(int:void)"}};
    for (auto &r : rows) {
        vesk_type *t = parse_type(r.type);
        // Comparing pointers is enough because equal types are represented by one shared type; the
        // reference from parse_type is given back right after.
        EXPECT_EQ(id_of(r.ref)->type, t) << r.type;
        drop_type_ref(t);
    }
    EXPECT_EQ(id_of(var)->run_time_type, T_ARRAY);
    EXPECT_TRUE(flags_of(var) & ID_USED);
    EXPECT_EQ(id_of(fun)->func.c_fun, nothing);
    EXPECT_EQ(id_of(fun)->opt_flags, 0x04);
    identifier *c = id_of(con);
    EXPECT_EQ(c->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_CONSTANT);
    // The last argument of add_function_constant, 0x20, ends up in the callable's flags below and
    // not in the modifier flags of the reference.
    EXPECT_EQ(flags_of(con), 0);
    const svalue &v = prog()->constants[c->func.offset].sval;
    ASSERT_EQ(v.type, T_FUNCTION);
    EXPECT_EQ(v.subtype, SUBTYPE_CALLABLE);
    EXPECT_EQ(v.u.efun->function, nothing);
    EXPECT_EQ(v.u.efun->flags, 0x20);
    // The callable points to the program still being built, and the constant holds the only
    // reference to the callable.
    EXPECT_EQ(v.u.efun->prog, prog());
    EXPECT_EQ(v.u.efun->refs, 1);
}

TEST_F(RegistrationTest, VariablesGetStorageByTheirRunTimeType) {
    // Each row gives the declared type, then the expected run-time type, whether the value is
    // marked as unable to refer back to this object, and the bytes reserved. The float, string and
    // mapping rows take a short value; the others with storage take a full svalue.
    struct {
        const char *type;
        int flags;
        uint8_t run_time_type;
        bool no_this_ref;
        size_t bytes;
    } rows[] = {
        {"int", 0, VESK_T_MIXED, false, sizeof(svalue)},
        {"program", 0, VESK_T_MIXED, false, sizeof(svalue)},
        {"object", 0, VESK_T_MIXED, true, sizeof(svalue)},
        {"function(int:void)", 0, VESK_T_MIXED, true, sizeof(svalue)},
        {"mixed", 0, VESK_T_MIXED, true, sizeof(svalue)},
        {"int|string", 0, VESK_T_MIXED, true, sizeof(svalue)},
        {"float", 0, T_FLOAT, false, sizeof(short_svalue)},
        {"string", 0, T_STRING, false, sizeof(short_svalue)},
        {"mapping(string:int)", 0, T_MAPPING, false, sizeof(short_svalue)},
        {"int", ID_EXTERN, VESK_T_NO_STORAGE, false, 0},
    };
    // The digit is raised after each row, giving v0 to v9 for the ten rows. An eleventh row would
    // need another way of naming, as the character after 9 is no digit.
    char name[] = "v0";
    for (auto &r : rows) {
        SCOPED_TRACE(r.type);
        int32_t before = prog()->storage_size;
        int ref = define(name, r.type, r.flags);
        name[1]++;
        ASSERT_GE(ref, 0);
        identifier *id = id_of(ref);
        EXPECT_EQ(id->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_VARIABLE);
        EXPECT_EQ(id->run_time_type, r.run_time_type);
        EXPECT_EQ(bool(id->identifier_flags & IDENTIFIER_NO_THIS_REF), r.no_this_ref);
        // The growth is exact only while no padding is needed, which holds because each size keeps
        // the end of the storage aligned for the next row.
        EXPECT_EQ(size_t(prog()->storage_size - before), r.bytes);
        // Short values are aligned like full ones. An extern variable reserves nothing and shows
        // this by offset -1.
        if (r.bytes)
            EXPECT_EQ(size_t(id->func.offset) % alignof(svalue), 0u);
        else
            EXPECT_EQ(id->func.offset, -1);
    }
    // The extern variable is counted too, although it has no storage.
    EXPECT_EQ(prog()->num_variable_index, std::size(rows));
    // The error is reported, yet the name is still defined, so later uses of it can be resolved.
    std::string reported = reported_by([] { define("nothing", "void"); });
    EXPECT_EQ(reported, "Variables can't be of type void.\n");
    EXPECT_GE(lookup("nothing"), 0);
}

TEST_F(RegistrationTest, ExternDeclarationsMeetTheirDefinition) {
    int declared = define("x", "int", ID_EXTERN);
    int defined = define("x", "int");
    // The declaration keeps its own reference number; what changes is the identifier behind it.
    // Code that already holds the old number therefore reaches the real storage.
    EXPECT_NE(declared, defined);
    // The declaration now names the definition, with its storage.
    EXPECT_EQ(id_of(declared), id_of(defined));
    EXPECT_EQ(id_of(declared)->run_time_type, VESK_T_MIXED);
    // A declaration after the definition adds no new variable, and only a second real definition
    // is a conflict.
    EXPECT_EQ(id_of(define("x", "int", ID_EXTERN)), id_of(defined));
    std::string reported = reported_by([&] { EXPECT_EQ(id_of(define("x", "int")), id_of(defined)); });
    EXPECT_EQ(reported, "Identifier x defined twice.\n");
}

TEST_F(RegistrationTest, RedefinedInheritedDefinitionsFollowTheRules) {
    // The parent offers one definition for each rule tried below: plain variables, a final and a
    // local variable, and a plain, a final and a local function.
    program *parent = finished([] {
        define("n", "int");
        define("f", "float");
        define("locked", "int", ID_FINAL);
        define("kept", "int", ID_LOCAL);
        quick_add_function("m", 1, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
        quick_add_function("fixed", 5, nothing, VOID_FUNCTION_TYPE, 4, ID_FINAL, 0);
        quick_add_function("own", 3, nothing, VOID_FUNCTION_TYPE, 4, ID_LOCAL, 0);
    });
    low_inherit(parent, nullptr, -1, INHERIT_NO_PARENT, 0, nullptr);
    int inherited_n = lookup("n");
    ASSERT_GE(inherited_n, 0);

    // The same type: an alias of the inherited storage.
    int alias = define("n", "int");
    identifier *a = id_of(alias);
    EXPECT_TRUE(a->identifier_flags & IDENTIFIER_ALIAS);
    EXPECT_EQ(a->func.ext_ref.depth, 0);
    // An alias has no storage of its own. It names the inherited reference, at depth 0 because
    // that reference lies in the same program.
    EXPECT_EQ(a->func.ext_ref.id, inherited_n);
    EXPECT_TRUE(flags_of(inherited_n) & ID_HIDDEN);
    // The old reference is hidden, so a search by name arrives at the alias and not at two
    // candidates.
    EXPECT_EQ(lookup("n"), alias);

    // A local inherited variable is hidden and the new one has own storage.
    int32_t before = prog()->storage_size;
    int kept = lookup("kept");
    int own = define("kept", "string");
    EXPECT_TRUE(flags_of(kept) & ID_HIDDEN);
    EXPECT_FALSE(id_of(own)->identifier_flags & IDENTIFIER_ALIAS);
    // Only growth is required, as the amount may include padding.
    EXPECT_GT(prog()->storage_size, before);

    // Rows that fail leave the inherited definitions in place, so f can be tried three times and
    // each message depends on the new definition alone.
    struct {
        void (*define)();
        const char *reported;
    } rows[] = {
        {[] { define("f", "string"); },
         "Illegal to redefine inherited variable f with different type.\n"},
        {[] { define("f", "int"); }, // types and run-time types differ: reported once
         "Illegal to redefine inherited variable f with different type.\n"},
        {[] { define("m", "int"); }, "Illegal to redefine inherited variable m with different type.\n"
                                     "Illegal to redefine inherited symbol m as a variable.\n"},
        {[] { define("locked", "int"); }, "Illegal to redefine 'final' variable/functions locked\n"},
        {[] { quick_add_function("fixed", 5, nothing, VOID_FUNCTION_TYPE, 4, 0, 0); },
         "Illegal to redefine 'final' function fixed.\n"},
        {[] { add_integer_constant("f", 1, 0); }, "Illegal to redefine variable f as constant.\n"},
    };
    for (auto &r : rows) EXPECT_EQ(reported_by(r.define), r.reported);

    // An inherited local function keeps its calls: a new definition is added
    // beside it, and the inherited reference becomes protected.
    int inherited_own = lookup("own");
    // The inherited reference must keep calling the old function, because the parent's own calls
    // were bound to it by ID_LOCAL.
    int replaced = quick_add_function("own", 3, counter_other, VOID_FUNCTION_TYPE, 4, 0, 0);
    EXPECT_NE(replaced, inherited_own);
    EXPECT_EQ(ID_FROM_INT(prog(), inherited_own)->func.c_fun, nothing);
    EXPECT_TRUE(flags_of(inherited_own) & ID_PROTECTED);
    EXPECT_EQ(id_of(replaced)->func.c_fun, counter_other);
    // An ordinary inherited function is overridden.
    int m = quick_add_function("m", 1, counter_other, VOID_FUNCTION_TYPE, 4, 0, 0);
    EXPECT_EQ(id_of(m)->func.c_fun, counter_other);
    // Gives back the test's own reference; the fixture's program still inherits the parent until
    // TearDown ends it.
    do_free_program(parent);
}

TEST_F(RegistrationTest, AliasesStandForAReferenceOfALevel) {
    int a = add_integer_constant("a", 5, 0);
    // The null type means that the alias takes over the type of its target; depth 0 says the
    // target is in the same program.
    int b = define_alias(make_shared_string("b"), nullptr, ID_PRIVATE, 0, a);
    identifier *alias = id_of(b);
    EXPECT_EQ(text_of(alias->name), "b");
    EXPECT_EQ(alias->type, id_of(a)->type);
    // The kind is that of the target with the alias bit added, so a search for constants still
    // recognises b as one.
    EXPECT_EQ(alias->identifier_flags, IDENTIFIER_CONSTANT | IDENTIFIER_ALIAS);
    EXPECT_EQ(alias->run_time_type, T_INT);
    EXPECT_EQ(alias->func.ext_ref.id, a);
    EXPECT_EQ(flags_of(b), ID_PRIVATE | ID_LOCAL); // private, but not protected
    free_string(alias->name); // the one made for the call

    // From a nested class to a definition of the enclosing program.
    debug_start_new_program(__LINE__, "inner.cpp");
    // With a null name the alias takes the target's name. Depth 1 makes the reference number count
    // in the program one level out.
    int outer = define_alias(nullptr, nullptr, 0, 1, a);
    EXPECT_EQ(text_of(id_of(outer)->name), "a");
    EXPECT_EQ(id_of(outer)->func.ext_ref.depth, 1);
    std::string reported = reported_by([&] { define_alias(nullptr, nullptr, 0, 1, a); });
    EXPECT_EQ(reported, "Identifier a defined twice.\n");
    do_free_program(debug_end_program());
    // The inner program has ended, so only the fixture's program is open and three levels out
    // leads nowhere. That is fatal, not a reported error, and so needs a child process.
    EXPECT_EXIT(define_alias(nullptr, nullptr, 0, 3, a), testing::ExitedWithCode(250),
                "Alias of reference 0 3 levels out, which does not exist.");
}

TEST_F(RegistrationTest, SecondPassUpdatesDefinitionsInPlace) {
    int v = define("v", "int");
    int c = add_integer_constant("c", 1, 0);
    int k = add_integer_constant("k", 2, 0);
    // Setting the flag by hand puts the open program into its second pass: from here on a
    // definition has to find the one from the first pass and update it, keeping its number.
    prog()->flags |= PROGRAM_PASS_1_DONE;
    EXPECT_EQ(define("v", "string"), v);
    vesk_type *string_type = parse_type("string");
    EXPECT_EQ(id_of(v)->type, string_type);
    drop_type_ref(string_type);
    EXPECT_EQ(add_integer_constant("c", 7, 0), c);
    EXPECT_EQ(prog()->constants[id_of(c)->func.offset].sval.u.integer, 7);
    // A constant from the first pass may turn into an alias in the second; the variable v tried at
    // the end may not, and that ends the process.
    EXPECT_EQ(define_alias(make_shared_string("k"), nullptr, 0, 0, v), k);
    EXPECT_TRUE(id_of(k)->identifier_flags & IDENTIFIER_ALIAS);
    free_string(id_of(k)->name); // the one made for the call
    // Neither name was defined before the flag was set. A second pass can't add definitions, as
    // that would make the numbers of the first pass unreliable.
    std::string reported = reported_by([] {
        define("w", "int");
        add_integer_constant("d", 1, 0);
    });
    EXPECT_EQ(reported, "Pass2: Variable disappeared!\nPass2: Constant disappeared!\n");
    EXPECT_EXIT(define_alias(make_shared_string("v"), nullptr, 0, 0, c),
                testing::ExitedWithCode(250), "Replacing non alias with an alias in second pass!");
}

TEST_F(RegistrationTest, ConstantsOfDefinitionsUnderCompilation) {
    int value = add_integer_constant("value", 9, 0);
    low_add_storage(sizeof(svalue), alignof(svalue), 0);
    int var = quick_map_variable("var", 3, 0, INT_TYPE_TEXT, 1, VESK_T_MIXED, 0);
    // An object on the stack stands in for one of the unfinished program. It begins with one
    // reference, so balanced use can't bring the count to zero and have it freed.
    object self = {};
    self.refs = 1;
    self.prog = prog();
    // A function value holds the object and, in its subtype, a reference number, so this names the
    // constant value and not a function.
    svalue to_value = {T_FUNCTION, uint16_t(value), {.object = &self}};
    int copy = simple_add_constant("copy", &to_value, 0);
    // The target is in the same program and already has a value, so the value itself is copied, 9,
    // and no alias is made.
    EXPECT_EQ(prog()->constants[id_of(copy)->func.offset].sval.u.integer, 9);
    svalue to_var = {T_FUNCTION, uint16_t(var), {.object = &self}};
    int none;
    EXPECT_EQ(reported_by([&] { none = simple_add_constant("bad", &to_var, 0); }),
              "Attempt to make a constant bad of a variable.\n");
    // The refused constant keeps its reference, with -1 in place of a slot in the constants table.
    EXPECT_EQ(id_of(none)->func.offset, -1);
    debug_start_new_program(__LINE__, "inner.cpp");
    int outer = simple_add_constant("outer", &to_value, 0);
    // The same value seen from a nested program belongs to a level further out, so it becomes an
    // alias with depth 1 instead of a copy.
    EXPECT_TRUE(id_of(outer)->identifier_flags & IDENTIFIER_ALIAS);
    EXPECT_EQ(id_of(outer)->func.ext_ref.depth, 1);
    EXPECT_EQ(id_of(outer)->func.ext_ref.id, value);
    do_free_program(debug_end_program());
    // The calls above must have given back whatever references they took to the object.
    EXPECT_EQ(self.refs, 1);
}

TEST_F(RegistrationTest, FrontStorageMovesEveryInheritUp) {
    EXPECT_EQ(low_add_storage(16, 8, 0), 0);
    // Here the alignment comes first and the size second, unlike in low_add_storage. Sixteen bytes
    // go in at offset 0, so the program's own part moves from 0 to 16 and the total from 16 to 32.
    EXPECT_EQ(reserve_front_storage(8, 16, 0), 0);
    EXPECT_EQ(prog()->front_storage, 16);
    EXPECT_EQ(prog()->inherits[0].storage_offset, 16);
    EXPECT_EQ(prog()->storage_size, 32);
    // Two bytes at 16 make the front end at 18, which runs into the own part at 16. That part
    // moves by 8 and not by 2, to keep its alignment, giving 24 and a total of 40.
    EXPECT_EQ(reserve_front_storage(4, 2, 0), 16);
    EXPECT_EQ(prog()->front_storage, 18);
    EXPECT_EQ(prog()->inherits[0].storage_offset, 24); // the overlap of 2 rounded up to 8
    EXPECT_EQ(prog()->storage_size, 40);
    EXPECT_EQ(low_add_storage(8, 8, 0), 40);
}

TEST_F(RegistrationTest, InheritingValues) {
    program *base = finished([] { quick_add_function("m", 1, nothing, VOID_FUNCTION_TYPE, 4, 0, 0); });
    // Inner is the holder's first definition and so has reference 0, the number used in the
    // function value and expected as parent_identifier.
    program *holder = finished([&] { add_program_constant("Inner", base, 0); });
    object *o = fast_clone_object(holder);
    // A program is inherited directly, an object stands for its own program, and a function value
    // stands for the class constant it names, with the object becoming the parent.
    struct {
        svalue value;
        program *inherited;
        object *parent;
    } rows[] = {
        {{T_PROGRAM, 0, {.program = base}}, base, nullptr},
        {{T_OBJECT, 0, {.object = o}}, holder, nullptr},
        {{T_FUNCTION, 0, {.object = o}}, base, o},
    };
    for (auto &r : rows) {
        uint16_t number = prog()->num_inherits;
        do_inherit(&r.value, 0, nullptr);
        // Inheriting adds the whole inherit list of the program, with the inherited program itself
        // first, so the direct one is at the old count.
        ASSERT_EQ(prog()->num_inherits, number + r.inherited->num_inherits);
        const inherit &direct = prog()->inherits[number];
        EXPECT_EQ(direct.prog, r.inherited);
        EXPECT_EQ(direct.parent, r.parent);
        EXPECT_EQ(direct.parent_offset, r.parent ? INHERIT_PARENT_FIELD : INHERIT_NO_PARENT);
        EXPECT_EQ(direct.parent_identifier, r.parent ? 0 : -1);
    }
    // One reference is the test's and one is held for the function row. The object row takes none,
    // as it uses only the object's program.
    EXPECT_EQ(o->refs, 2); // the inherit's parent
    svalue number = int_value(3);
    EXPECT_EQ(reported_by([&] { do_inherit(&number, 0, nullptr); }), "Illegal program pointer.\n");
    // The inheriting program is ended before the test gives up its own references to the object
    // and the two programs.
    do_free_program(debug_end_program());
    do_free_object(o);
    do_free_program(holder);
    do_free_program(base);
}

TEST_F(RegistrationTest, InheritingAParentUserFromLevelsOutMarksTheLevelsBetween) {
    program *user = finished([] {});
    // Set by hand, because an empty program would not get it from its contents.
    user->flags |= PROGRAM_USES_PARENT;
    program *outer = prog();
    debug_start_new_program(__LINE__, "middle.cpp");
    program *middle = prog();
    debug_start_new_program(__LINE__, "inner.cpp");
    low_inherit(user, nullptr, -1, 42 + 2, 0, nullptr);
    // Index 0 is the program itself, so the inherited one is at 1. The offset is stored as 2, the
    // number of levels outwards.
    EXPECT_EQ(prog()->inherits[1].parent_offset, 2);
    // The inner program and the one between it and the parent are marked, while the outermost,
    // where the walk ends, is not.
    EXPECT_EQ(prog()->flags & 0x1080, 0x1080);
    EXPECT_EQ(middle->flags & 0x1080, 0x1080);
    EXPECT_EQ(outer->flags & 0x1080, 0);
    // Raising the error count makes the end discard the program. The first end pops the inner
    // level, so the second increment applies to the middle one.
    Vesk_compiler->num_parse_error++; // neither is finished
    debug_end_program();
    Vesk_compiler->num_parse_error++;
    debug_end_program();
    do_free_program(user);
}

TEST_F(RegistrationTest, GetterAndSetterTypesMustFitTheirForm) {
    // A getter must accept a call without arguments, and a setter must accept one value. The first
    // two rows form a valid pair for one variable; the other two break one rule each.
    struct {
        const char *name;
        const char *type;
        const char *reported;
    } rows[] = {
        {"`a", "function(:int)", ""},
        {"`a=", "function(int:void)", ""},
        {"`b", "function(int,int:int)", "Type mismatch for callback function `b:\n"
                                        "Expected: function( : mixed).\n"
                                        "Got     : function(int, int : int).\n"},
        {"`c=", "function(:void)", "Type mismatch for callback function `c=:\n"
                                   "Expected: function(zero : void | mixed).\n"
                                   "Got     : function( : void).\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(reported_by([&] { vesk_add_function2(r.name, nothing, r.type, 0, 0); }), r.reported);
    }
    std::string reported;
    // The mismatches count as errors, not warnings, so the program as a whole fails.
    EXPECT_EQ(end(&reported), nullptr);
}

TEST_F(RegistrationTest, OverloadableMethodsMustMeetTheirExpectedTypes) {
    // The expected types come from init_program_support in the suite set-up. The name decides:
    // "plain" has no expected type and passes with the same string result that is refused for
    // __hash.
    struct {
        const char *name;
        const char *type;
        const char *reported;
    } rows[] = {
        {"create", "function(int, string:void)", ""},
        {"`==", "function(mixed:int)", ""},
        {"plain", "function(:string)", ""},
        {"__hash", "function(:string)", "Type mismatch for callback function __hash:\n"
                                         "Expected: function( : int).\n"
                                         "Got     : function( : string).\n"},
        {"cast", "function(int:mixed)", "Type mismatch for callback function cast:\n"
                                        "Expected: function(string : mixed).\n"
                                        "Got     : function(int : mixed).\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(reported_by([&] { vesk_add_function2(r.name, nothing, r.type, 0, 0); }), r.reported);
    }
    std::string reported;
    EXPECT_EQ(end(&reported), nullptr);
}

TEST_F(RegistrationTest, CompiledFunctionPrototypeThenBody) {
    vesk_string *name = make_shared_string("run");
    vesk_type *t = parse_type("function(:void)");
    // One reference comes from parse_type and two are added, for the three
    // define_function_identifier calls below, which each use one up. The name is not used up and
    // is freed once at the end.
    add_type_ref(t);
    add_type_ref(t);
    int proto = define_function_identifier(name, t, 0, IDENTIFIER_VESK_FUNCTION, nullptr, 0x24);
    // For compiled functions -1 marks a prototype, so that 0 remains usable as the position of a
    // real body.
    EXPECT_EQ(id_of(proto)->func.offset, -1);
    identifier_func code;
    code.offset = 0;
    // The body goes into the prototype's reference, just as for native functions, and from then on
    // another body is a conflict.
    EXPECT_EQ(define_function_identifier(name, t, 0, IDENTIFIER_VESK_FUNCTION, &code, 0x04), proto);
    EXPECT_EQ(id_of(proto)->func.offset, 0);
    EXPECT_EQ(id_of(proto)->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_VESK_FUNCTION);
    EXPECT_EQ(reported_by([&] {
                  define_function_identifier(name, t, 0, IDENTIFIER_VESK_FUNCTION, &code, 0);
              }),
              "Identifier run defined twice.\n");
    free_string(name);
    std::string reported;
    EXPECT_EQ(end(&reported), nullptr);
}

TEST_F(RegistrationTest, DefinitionsDroppedAtTheIdentifierLimitLeaveNoReference) {
    // Blank entries are added straight to the identifier table until it is full. They get no
    // references, so the count taken next shows whether a dropped definition leaves one behind.
    identifier blank = {};
    while (prog()->num_identifiers < AREA_LIMIT_16) add_identifier_entry(&blank);
    uint16_t references = prog()->num_identifier_references;
    std::string reported = reported_by([] {
        EXPECT_EQ(add_integer_constant("c", 1, 0), -1);
        EXPECT_EQ(define("v", "int"), -1);
        // A getter would need identifiers for both the function and its variable; neither may
        // remain in part.
        EXPECT_EQ(quick_add_function("`g", 2, nothing, "\x04\x11\x10\x12", 4, 0, 0), -1);
    });
    EXPECT_EQ(prog()->num_identifier_references, references);
    EXPECT_EQ(prog()->num_variable_index, 0);
    // Only the presence of the message is checked, since the failed definitions may report it more
    // than once or add others.
    EXPECT_NE(reported.find("Too many identifiers.\n"), std::string::npos);
}

TEST_F(RegistrationTest, GetterAndSetterWithDifferentModifiersNarrowTheVariable) {
    // The getter is protected and final, the setter only protected. The variable keeps what both
    // have in common, ID_PROTECTED, and the difference gives a warning instead of an error.
    quick_add_function("`z", 2, nothing, "\x04\x11\x10\x12", 4, ID_PROTECTED | ID_FINAL, 0);
    std::string reported = reported_by(
        [] { quick_add_function("`z=", 3, nothing, "\x04\x12\x11\x10\x10", 5, ID_PROTECTED, 0); });
    EXPECT_EQ(reported, "Warning: Modifier mismatch for variable z.\n");
    EXPECT_EQ(flags_of(lookup("z")), ID_PROTECTED);
}

} // namespace
