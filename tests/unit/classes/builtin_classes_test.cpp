// The Builtin module's classes and functions registered inside a module
// program: fixed ids, the translation of the module's class numbers and the
// exported identifier numbers.
#include <gtest/gtest.h>

#include <string>

#include "gc/gc_functions.h"
#include "classes/builtin_classes.h"
#include "library/value_functions.h"
#include "program/builtin_constants.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "types/type_printing.h"

namespace {

// Builds the module program once for the whole suite. Registration has to run between
// debug_start_new_program and debug_end_program, after the built-in constants exist, and teardown
// goes the other way: the module is freed first, then the constants.
class BuiltinClassesTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_builtin_classes();
        module = debug_end_program();
    }
    static void TearDownTestSuite() {
        do_free_program(module);
        module = nullptr;
        exit_builtin_constants();
    }
    // Finds the name among the module's identifiers and reads its constant. A missing name or a
    // constant that is not a program fails an expectation and gives null, so callers assert on the
    // result before they use it.
    static program *class_constant(const char *name) {
        int ref = find_identifier(name, module);
        EXPECT_GE(ref, 0) << name;
        // Starts as integer zero so that the type check below reads a defined value even when the
        // lookup failed.
        svalue v = {T_INT, 0, {.integer = 0}};
        if (ref >= 0) {
            EXPECT_TRUE(program_constant_value(&v, module, ref, nullptr, 0));
        }
        EXPECT_EQ(v.type, T_PROGRAM) << name;
        return v.type == T_PROGRAM ? v.u.program : nullptr;
    }
};

TEST_F(BuiltinClassesTest, ClassNumbersTranslateToTheClassesIds) {
    program *buffer = class_constant("Buffer");
    program *destruct_immediate = class_constant("DestructImmediate");
    ASSERT_TRUE(buffer && destruct_immediate);
    EXPECT_EQ(buffer->id, PROG_STRING_BUFFER_ID);
    // Numbers 6 and 3 translate to the ids of existing classes. NUM_BUILTIN_CLASS_NUMBERS, the far
    // larger 0x123456 and the number 1 give 0. Ids without the class bits come back unchanged,
    // even 0x3f000006, whose low part is the same 6 that stands for Buffer when the class bits are
    // set.
    const std::pair<int32_t, int32_t> cases[] = {
        {BUILTIN_CLASS_ID_BITS | 6, PROG_STRING_BUFFER_ID},
        {BUILTIN_CLASS_ID_BITS | 3, destruct_immediate->id},
        {BUILTIN_CLASS_ID_BITS | NUM_BUILTIN_CLASS_NUMBERS, 0},
        {BUILTIN_CLASS_ID_BITS | 0x123456, 0},
        {BUILTIN_CLASS_ID_BITS | 1, 0},
        {PROG_GMP_MPZ_ID, PROG_GMP_MPZ_ID},
        {PROG_GMP_BIGNUM_ID, PROG_GMP_BIGNUM_ID},
        {PROG_GET_ITERATOR_ID, PROG_GET_ITERATOR_ID},
        {0x3f000006, 0x3f000006},
    };
    for (auto [id, expected] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(builtin_type_id_to_program_id(id), expected);
    }
}

TEST_F(BuiltinClassesTest, ModuleFunctionsExportTheirIdentifierNumbers) {
    // Pairs each function name with the variable that registration fills, so the stored number can
    // be compared with a fresh lookup by name.
    const std::pair<const char *, int *> exported[] = {
        {"string2hex", &f_string2hex_fun_num},
        {"hex2string", &f_hex2string_fun_num},
        {"gc_parameters", &f_gc_parameters_fun_num},
        {"string_count", &f_string_count_fun_num},
        {"string_trim_whites", &f_string_trim_whites_fun_num},
        {"string_normalize_space", &f_string_normalize_space_fun_num},
        {"string_trim_all_whites", &f_string_trim_all_whites_fun_num},
        {"string_width", &f_string_width_fun_num},
        {"levenshtein_distance", &f_levenshtein_distance_fun_num},
        {"program_implements", &f_program_implements_fun_num},
        {"program_inherits", &f_program_inherits_fun_num},
        {"program_defined", &f_program_defined_fun_num},
    };
    for (auto [name, fun_num] : exported) {
        SCOPED_TRACE(name);
        EXPECT_EQ(*fun_num, find_identifier(name, module));
    }
    // The loop would also pass if both lookups failed with the same result. Two different numbers
    // show that the functions were really found.
    EXPECT_NE(f_string2hex_fun_num, f_hex2string_fun_num);
    // These variables keep their initial zero, since registering this module gives them no number.
    for (int *unset : {&f_get_weak_flag_2_fun_num, &f_get_weak_flag_3_fun_num, &f_random_2_fun_num,
                       &f_random_3_fun_num, &f_random_4_fun_num, &f_random_5_fun_num, &f_random_6_fun_num})
        EXPECT_EQ(*unset, 0);
}

// The fixed ids of the time, automap and list classes.
TEST_F(BuiltinClassesTest, ClassesWithFixedIdsHaveThem) {
    const std::pair<const char *, int32_t> classes[] = {{"Time", PROG_TIME_ID},
                                                        {"Timer", PROG_TIMER_ID},
                                                        {"automap_marker", PROG_AUTOMAP_MARKER_ID},
                                                        {"List", PROG_LIST_ID}};
    for (auto [name, id] : classes) {
        SCOPED_TRACE(name);
        program *p = class_constant(name);
        // Stops here when the class is missing, because the next line reads through the pointer.
        ASSERT_TRUE(p);
        EXPECT_EQ(p->id, id);
    }
}

// The method types name Buffer by its program id, and sprintf gives the
// new length as add does.
TEST_F(BuiltinClassesTest, BufferMethodTypes) {
    program *buffer = class_constant("Buffer");
    ASSERT_TRUE(buffer);
    // The operator returns a new Buffer object while the two methods return a length, which is why
    // only the first type ends in an object.
    const std::pair<const char *, const char *> expected[] = {
        {"`+", "function(object(is 47) | string : object(is 47))"},
        {"add", "function(object(is 47) | string ... : int(0..2147483647))"},
        {"sprintf", "function(__attribute__(\"strict_sprintf_format\", object | string), "
                    "__attribute__(\"sprintf_args\", mixed) ... : int(0..2147483647))"},
    };
    for (auto [name, type] : expected) {
        SCOPED_TRACE(name);
        // The lookup runs in Buffer itself, not in the module, and the reference it gives is valid
        // only for that program.
        int ref = find_identifier(name, buffer);
        ASSERT_GE(ref, 0);
        // The description is a string owned by this test. It is copied with its explicit length
        // for the comparison and then released.
        vesk_string *s = describe_type_string(ID_FROM_INT(buffer, ref)->type);
        EXPECT_EQ(std::string(s->str, size_t(s->len)), type);
        free_string(s);
    }
}

} // namespace
