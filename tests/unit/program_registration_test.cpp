// Registration of native classes: storage, variables, functions, constants,
// event tables and the definition conflicts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compact_type.h"
#include "compiler_messages.h"
#include "class_support.h"
#include "object.h"
#include "program_registration.h"

namespace {

constexpr char INT_TYPE_TEXT[] = "\x12";
constexpr char MIXED_TYPE_TEXT[] = "\xfb";
constexpr char VOID_FUNCTION_TYPE[] = "\x04\x11\x10\x10";

void nothing(int args) { pop_n_elems(args); }
void counter_other(int args) { pop_n_elems(args); }
void on_object(object *) {}

class RegistrationTest : public ClassTest {
protected:
    // Each test starts inside an open program, so registration calls can follow at once.
    void SetUp() override { debug_start_new_program(__LINE__, "src/modules/example.cpp"); }
    void TearDown() override {
        // Closes a program that the test left open. After a reported conflict debug_end_program
        // gives null, which do_free_program accepts.
        if (Vesk_compiler) do_free_program(debug_end_program());
        InterpreterTest::TearDown();
    }
    // Valid only while a program is open, because it reads the current compiler.
    program *prog() { return Vesk_compiler->new_program; }
    // Ends the program, capturing what was reported.
    program *end(std::string *reported) {
        testing::internal::CaptureStderr();
        // Gives null when registration reported a conflict; otherwise the caller owns the program
        // and must free it.
        program *p = debug_end_program();
        *reported = testing::internal::GetCapturedStderr();
        return p;
    }
};

// The arguments are size, alignment and the remainder wanted modulo the alignment. After 6 bytes,
// the next multiple of 4 is 8, and 8 + 4 makes 12. From 12, the next offset that leaves 3 modulo 8
// is 19, and 19 + 2 makes 21. A size of zero just tells the next fitting offset.
TEST_F(RegistrationTest, StorageIsPlacedAtTheNextCongruentOffset) {
    EXPECT_EQ(low_add_storage(0, 8, 0), 0);
    EXPECT_EQ(low_add_storage(6, 2, 0), 0);
    EXPECT_EQ(low_add_storage(4, 4, 0), 8);
    EXPECT_EQ(prog()->storage_size, 12);
    EXPECT_EQ(low_add_storage(0, 4, 0), 12);
    EXPECT_EQ(low_add_storage(2, 8, 3), 19);
    EXPECT_EQ(prog()->storage_size, 21);
    EXPECT_EQ(prog()->max_alignment, 8);
}

TEST_F(RegistrationTest, FirstReservationFixesTheOwnStorageStart) {
    // The remainder of 4 moves the first reservation from 0 to 4, and that becomes the start of
    // the class's own storage.
    EXPECT_EQ(low_add_storage(sizeof(svalue), alignof(svalue), 4), 4);
    EXPECT_EQ(prog()->inherits[0].storage_offset, 4);
    int ref = quick_map_variable("v", 1, 4, MIXED_TYPE_TEXT, 1, VESK_T_MIXED, 0);
    identifier *id = ID_FROM_INT(prog(), ref);
    // The variable was mapped at 4, but the identifier keeps its offset relative to the own
    // storage start: 4 - 4 = 0.
    EXPECT_EQ(id->func.offset, 0);
    EXPECT_TRUE(PTR_FROM_INT(prog(), ref)->id_flags & ID_USED);
}

TEST_F(RegistrationTest, DefinitionsRecordTheirKindsTypesAndSource) {
    ptrdiff_t at = low_add_storage(sizeof(short_svalue), alignof(short_svalue), 0);
    int var = quick_map_variable("count", 5, at, INT_TYPE_TEXT, 1, T_INT, ID_PRIVATE);
    int fun = quick_add_function("poke", 4, nothing, VOID_FUNCTION_TYPE, 4, 0, 0x04);
    int num = add_integer_constant("LIMIT", 17, 0);
    int flt = add_float_constant("HALF", 0.5, 0);
    int str = add_string_constant("NAME", "example", 0);
    // References are numbered in the order of definition, across variables and functions alike.
    EXPECT_EQ(var, 0);
    EXPECT_EQ(fun, 1);
    program *p = prog();
    identifier *v = ID_FROM_INT(p, var);
    EXPECT_EQ(v->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_VARIABLE);
    EXPECT_EQ(v->run_time_type, T_INT);
    // Only ID_PRIVATE was passed; the definition adds the protected, local and used bits to it.
    EXPECT_EQ(PTR_FROM_INT(p, var)->id_flags, ID_PRIVATE | ID_PROTECTED | ID_LOCAL | ID_USED);
    EXPECT_EQ(PTR_FROM_INT(p, var)->run_time_type, REFERENCE_NOT_CACHED);
    EXPECT_EQ(text_of(p->strings[v->filename_strno]), "src/modules/example.cpp");
    ASSERT_EQ(p->num_variable_index, 1);
    // The index holds the identifier's offset in the identifier area, not the reference number
    // that quick_map_variable returned.
    EXPECT_EQ(p->variable_index[0], PTR_FROM_INT(p, var)->identifier_offset);
    identifier *f = ID_FROM_INT(p, fun);
    EXPECT_EQ(f->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_C_FUNCTION);
    EXPECT_EQ(f->func.c_fun, nothing);
    EXPECT_TRUE(p->flags & PROGRAM_HAS_C_METHODS);
    identifier *n = ID_FROM_INT(p, num);
    EXPECT_EQ(n->identifier_flags & IDENTIFIER_KIND_MASK, IDENTIFIER_CONSTANT);
    EXPECT_EQ(n->opt_flags, 0x24);
    EXPECT_EQ(p->constants[n->func.offset].sval.u.integer, 17);
    // 0.5 is exact in binary, so the comparison needs no tolerance even if the value is stored in
    // lower precision.
    EXPECT_EQ(p->constants[ID_FROM_INT(p, flt)->func.offset].sval.u.float_number, 0.5f);
    EXPECT_EQ(text_of(p->constants[ID_FROM_INT(p, str)->func.offset].sval.u.string), "example");
    std::string reported;
    // Finishing packs the program and moves its areas, so identifier pointers taken before this
    // must not be used after it. Reference numbers stay valid, and the function is looked up again
    // through its number.
    program *done = end(&reported);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(reported, "");
    EXPECT_EQ(ID_FROM_INT(done, fun)->run_time_type, T_FUNCTION);
    EXPECT_TRUE(done->flags & PROGRAM_PASS_1_DONE);
    EXPECT_TRUE(done->flags & PROGRAM_OPTIMIZED);
    do_free_program(done);
}

// Every row first defines variable x and then runs its second definition. The message must come at
// once, while the program as a whole fails only when it is ended.
TEST_F(RegistrationTest, ConflictsAreReportedAndFailTheProgram) {
    struct {
        const char *what;
        // A plain function pointer is enough because none of the lambdas captures anything.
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
        // The first row uses the program opened by SetUp. Ending it closes the compilation, so
        // each later row has to open its own.
        if (!Vesk_compiler) debug_start_new_program(__LINE__, "x.cpp");
        low_add_storage(8, 8, 0);
        quick_map_variable("x", 1, 0, INT_TYPE_TEXT, 1, T_INT, 0);
        testing::internal::CaptureStderr();
        r.second();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        std::string reported;
        // A failed program comes back as null, so there is nothing to free.
        EXPECT_EQ(end(&reported), nullptr);
    }
}

TEST_F(RegistrationTest, NullProgramConstantBecomesUndefined) {
    testing::internal::CaptureStderr();
    // The error does not stop the registration: the name still gets a reference, which leads to an
    // undefined integer in place of the program.
    int ref = add_program_constant("P", nullptr, 0);
    testing::internal::GetCapturedStderr();
    identifier *id = ID_FROM_INT(prog(), ref);
    const svalue &v = prog()->constants[id->func.offset].sval;
    EXPECT_EQ(v.type, T_INT);
    EXPECT_EQ(v.subtype, UNDEFINED);
}

TEST_F(RegistrationTest, PrototypeThenDefinitionIsOneFunction) {
    vesk_string *name = make_shared_string("later");
    // The null function makes this a prototype. The later definition fills in the same identifier,
    // so it returns the same reference and replaces the function and the opt_flags.
    int proto = define_function_identifier(name, type_from_compact_string(VOID_FUNCTION_TYPE, 4), 0,
                                           IDENTIFIER_C_FUNCTION, nullptr, 0x24);
    int fun = quick_add_function("later", 5, nothing, VOID_FUNCTION_TYPE, 4, 0, 0x04);
    EXPECT_EQ(fun, proto);
    EXPECT_EQ(ID_FROM_INT(prog(), fun)->func.c_fun, nothing);
    EXPECT_EQ(ID_FROM_INT(prog(), fun)->opt_flags, 0x04);
    testing::internal::CaptureStderr();
    // A second real definition is a conflict even with the same function and type. The call still
    // returns the existing reference, but the program can no longer be finished.
    EXPECT_EQ(quick_add_function("later", 5, nothing, VOID_FUNCTION_TYPE, 4, 0, 0), fun);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Identifier later defined twice.\n");
    free_string(name);
    std::string reported;
    EXPECT_EQ(end(&reported), nullptr);
}

TEST_F(RegistrationTest, EventHandlersGoIntoOneTableBehindTheDispatcher) {
    set_init_callback(on_object);
    set_exit_callback(on_object);
    program *p = prog();
    EXPECT_EQ(p->event_callback, event_table_dispatcher);
    // Two handlers were set, yet the code area holds just one table: the second call writes into
    // the table made by the first.
    EXPECT_EQ(p->num_program, EVENT_TABLE_BYTES);
    EXPECT_TRUE(p->flags & PROGRAM_LIVE_OBJ);
    native_event_handler *slots[4];
    // The table lies in the code area as raw bytes, so it is copied into properly typed slots
    // before it is read. The event number is the index, and an event with no handler has a null
    // slot.
    memcpy(slots, p->program, sizeof slots);
    EXPECT_EQ(slots[PROG_EVENT_INIT], on_object);
    EXPECT_EQ(slots[PROG_EVENT_EXIT], on_object);
    EXPECT_EQ(slots[PROG_EVENT_GC_RECURSE], nullptr);
}

TEST_F(RegistrationTest, NestedClassBecomesAConstantOfItsEnclosingProgram) {
    // Opened while the fixture's program is still open, so this one nests inside it.
    // debug_end_class closes the inner program and registers it in the outer one, which is current
    // again afterwards.
    debug_start_new_program(__LINE__, "inner.cpp");
    quick_add_function("f", 1, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    int ref = debug_end_class("Inner", 5, 0);
    program *outer = prog();
    // The outer program defines no function of its own, so the flag has come from the nested
    // class.
    EXPECT_TRUE(outer->flags & PROGRAM_HAS_C_METHODS);
    identifier *id = ID_FROM_INT(outer, ref);
    EXPECT_EQ(text_of(id->name), "Inner");
    const svalue &v = outer->constants[id->func.offset].sval;
    ASSERT_EQ(v.type, T_PROGRAM);
    // The constant holds the only reference; the nested class lives as long as the program around
    // it.
    EXPECT_EQ(v.u.program->refs, 1);
    EXPECT_EQ(id->opt_flags, 0); // native classes are plain constants
}

// Both names lead to one variable x, whichever accessor comes first. The operator names `+ and
// `->= have no variable name in them and must stay ordinary functions, which is why the identifier
// count is 5 and not more.
TEST_F(RegistrationTest, GetterAndSetterNamesDefineOneVariable) {
    int getter = quick_add_function("`x", 2, nothing, "\x04\x11\x10\x12", 4, 0, 0);
    int setter = quick_add_function("`->x=", 5, nothing, "\x04\x12\x11\x10\x10", 5, 0, 0);
    quick_add_function("`+", 2, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    quick_add_function("`->=", 4, nothing, VOID_FUNCTION_TYPE, 4, 0, 0);
    program *p = prog();
    vesk_string *x = make_shared_string("x");
    int var = find_reference_by_name(p, x);
    // The lookup does not take over the name, so the test releases its own reference.
    free_string(x);
    ASSERT_GE(var, 0);
    identifier *v = ID_FROM_INT(p, var);
    EXPECT_EQ(v->run_time_type, VESK_T_GET_SET);
    ASSERT_GE(v->func.gs_info.getter, 0);
    ASSERT_GE(v->func.gs_info.setter, 0);
    // The variable keeps local references of its own to the accessors, so their numbers may differ
    // from getter and setter. What must agree is the identifier behind them.
    EXPECT_EQ(ID_FROM_INT(p, v->func.gs_info.getter), ID_FROM_INT(p, getter));
    EXPECT_EQ(ID_FROM_INT(p, v->func.gs_info.setter), ID_FROM_INT(p, setter));
    EXPECT_TRUE(PTR_FROM_INT(p, v->func.gs_info.getter)->id_flags & ID_LOCAL);
    EXPECT_TRUE(PTR_FROM_INT(p, getter)->id_flags & ID_PROTECTED);
    EXPECT_EQ(p->num_identifiers, 5); // x, `x, `->x=, `+, `->=
    testing::internal::CaptureStderr();
    // The accessor is still a function under its own name, so defining it again is reported for `x
    // and not for the variable x.
    quick_add_function("`x", 2, counter_other, "\x04\x11\x10\x12", 4, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Identifier `x defined twice.\n");
}

TEST_F(RegistrationTest, GetterOfARealVariableIsRefused) {
    // Here y has real storage, so it cannot also be answered by a function. The message names the
    // variable without the backquote of the getter.
    low_add_storage(8, 8, 0);
    quick_map_variable("y", 1, 0, INT_TYPE_TEXT, 1, T_INT, 0);
    testing::internal::CaptureStderr();
    quick_add_function("`y", 2, nothing, "\x04\x11\x10\x12", 4, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Illegal to redefine a current variable with a getter/setter: y.\n");
}

TEST_F(RegistrationTest, NestedClassThatFailsIsFatal) {
    // The block runs in a child process, since a failed nested class ends the process with status
    // 250. The message is searched for within the child's stderr, so the report about the null
    // constant may come before it.
    EXPECT_EXIT(
        {
            debug_start_new_program(__LINE__, "inner.cpp");
            add_program_constant("P", nullptr, 0);
            debug_end_class("Broken", 6, 0);
        },
        testing::ExitedWithCode(250), "Failed to initialize class 'Broken'\n");
}

} // namespace
