// The Builtin module's entries added by the library: the constants with
// their values, the prototypes of __master with their types and flags, and
// the module functions with theirs.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "gc/count_memory.h"
#include "gc/gc_functions.h"
#include "library/builtin_module_entries.h"
#include "library/definition_builtins.h"
#include "library/reshape_builtins.h"
#include "library/sequence_builtins.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "types/type_printing.h"

namespace {

// Builds one program by running init_builtin_module_entries between the start and the end of a
// program definition, then inspects the identifiers it received. The program is made once for the
// suite and shared through a static pointer, so the tests only read it. Constants are fetched by
// name through `constant`, while functions are examined through ID_FROM_INT and PTR_FROM_INT.
// Order is checked by comparing the reference numbers that find_identifier returns.
class BuiltinModuleEntriesTest : public ClassTest {
protected:
    static inline program *module = nullptr;
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        debug_start_new_program(__LINE__, "builtin.cpp");
        // Adds its entries to the program currently under construction, so it has to stand between
        // debug_start_new_program and debug_end_program.
        init_builtin_module_entries();
        module = debug_end_program();
    }
    static void TearDownTestSuite() {
        do_free_program(module);
        module = nullptr;
    }
    // Returns a value whose reference, if it has one, belongs to the caller; the __master test
    // frees its program this way, while integers and floats need no free.
    static svalue constant(const char *name) {
        int ref = find_identifier(name, module);
        EXPECT_GE(ref, 0) << name;
        // A failed lookup returns this integer -1, a value that none of the expected integer
        // constants has, so the comparison in the caller fails too.
        svalue v = {T_INT, 0, {.integer = -1}};
        // EXPECT_GE reports a missing name but lets the function go on, so this check keeps a
        // negative reference away from program_constant_value.
        if (ref >= 0) {
            EXPECT_TRUE(program_constant_value(&v, module, ref, nullptr, 0));
        }
        return v;
    }
};

TEST_F(BuiltinModuleEntriesTest, IntegerConstants) {
    // The lowest integer is written as -2147483647 - 1 because 2147483648 itself does not fit in a
    // 32-bit int.
    const std::pair<const char *, INT_TYPE> expected[] = {
        {"VESK_WEAK_INDICES", 2}, {"VESK_WEAK_VALUES", 4},        {"NATIVE_INT_MAX", 2147483647},
        {"NATIVE_INT_MIN", -2147483647 - 1},                      {"FLOAT_DIGITS_10", 6},
        {"FLOAT_MIN_10_EXP", -37}, {"FLOAT_MAX_10_EXP", 38},      {"__FLOAT_PRECISION_FLOAT__", 1},
        {"DESTRUCT_EXPLICIT", 0}, {"DESTRUCT_NO_REFS", 2},        {"DESTRUCT_GC", 3},
        {"DESTRUCT_CLEANUP", 1},  {"LOWEST_COMPAT_MAJOR", 7},     {"LOWEST_COMPAT_MINOR", 6},
    };
    for (auto [name, value] : expected) {
        SCOPED_TRACE(name);
        svalue v = constant(name);
        EXPECT_EQ(v.type, T_INT);
        EXPECT_EQ(v.u.integer, value);
    }
}

TEST_F(BuiltinModuleEntriesTest, FloatConstantsAreTheSinglePrecisionLimits) {
    // The literals are the single-precision limits written with double digits; the epsilon, for
    // instance, is 2 to the power -23, exactly 1.1920928955078125e-07.
    const std::pair<const char *, double> expected[] = {
        {"FLOAT_MAX", 3.4028234663852886e+38},
        {"FLOAT_MIN", 1.1754943508222875e-38},
        {"FLOAT_EPSILON", 1.1920928955078125e-07},
    };
    for (auto [name, value] : expected) {
        SCOPED_TRACE(name);
        svalue v = constant(name);
        EXPECT_EQ(v.type, T_FLOAT);
        // Widening a float to double is exact, so plain equality is right here and no tolerance is
        // needed.
        EXPECT_EQ(double(v.u.float_number), value);
    }
}

TEST_F(BuiltinModuleEntriesTest, TheConstantsFollowMasterInOrder) {
    // One or two names stand for each group of constants. Comparing neighbours is enough, since a
    // rising chain orders all the listed names.
    const char *order[] = {"__master", "VESK_WEAK_INDICES", "NATIVE_INT_MAX", "FLOAT_MAX", "DESTRUCT_EXPLICIT",
                           "LOWEST_COMPAT_MINOR"};
    for (size_t i = 1; i < std::size(order); i++) {
        SCOPED_TRACE(order[i]);
        EXPECT_LT(find_identifier(order[i - 1], module), find_identifier(order[i], module));
    }
}

TEST_F(BuiltinModuleEntriesTest, ModuleFunctionsInOrderWithTheirFlagsAndTypes) {
    const struct {
        const char *name;
        vesk_native_function *function;
        int opt_flags;
        const char *type;
    } expected[] = {
        {"everynth", f_everynth, 0x10, "scope(0,function(array((0=mixed)), void | int, void | int : array(0)))"},
        {"splice", f_splice, 0x10, "scope(0,function(array((0=mixed)) ... : array(0)))"},
        {"uniq_array", f_uniq_array, 0x10, "scope(0,function(array((0=mixed)) : array(0)))"},
        {"transpose", f_transpose, 0x10, "scope(0,function(array((0=mixed)) : array(0)))"},
        {"permute", f_permute, 0x10, "function(array, int(0..2147483647) : array)"},
        {"interleave_array", f_interleave_array, 0x10, "function(array(mapping(int:mixed)) : array(int))"},
        {"diff", f_diff, 0x10, "scope(0,function(array((0=mixed)), array((1=mixed)) : array(array(array(0 | 1)))))"},
        {"diff_longest_sequence", f_diff_longest_sequence, 0x10, "function(array, array : array(int))"},
        {"diff_dyn_longest_sequence", f_diff_dyn_longest_sequence, 0x10, "function(array, array : array(int))"},
        {"diff_compare_table", f_diff_compare_table, 0x10, "function(array, array : array(array(int)))"},
        {"longest_ordered_sequence", f_longest_ordered_sequence, 0x10, "function(array : array(int))"},
        {"inherit_list", f_inherit_list, 0x10, "function(object | program : array(program))"},
        {"program_identifier_defined", f_program_identifier_defined, 0x10, "function(object | program, string : string)"},
        {"function_defined", f_function_defined, 0x10, "function(function : string)"},
        {"implicit_gc_real_time", f_implicit_gc_real_time, 0x24, "function(void | mixed : int)"},
        {"count_memory", f_count_memory, 0x24, "function(int | mapping(string:int), mixed ... : int)"},
        {"identify_cycle", f_identify_cycle, 0x24, "function(mixed : array)"},
    };
    // The functions have to lie between two groups of constants: the first must come after
    // VESK_WEAK_VALUES, and the last before NATIVE_INT_MAX, checked after the loop.
    int previous = find_identifier("VESK_WEAK_VALUES", module);
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        int ref = find_identifier(e.name, module);
        // Stops the test on a missing name, because ID_FROM_INT would otherwise index the program
        // with a negative number.
        ASSERT_GE(ref, 0);
        EXPECT_GT(ref, previous);
        previous = ref;
        identifier *id = ID_FROM_INT(module, ref);
        EXPECT_EQ(id->func.c_fun, e.function);
        // Two sets of flags are involved: id_flags sit on the program's reference to the
        // identifier, opt_flags on the identifier itself.
        EXPECT_EQ(PTR_FROM_INT(module, ref)->id_flags, 0);
        EXPECT_EQ(id->opt_flags, e.opt_flags);
        vesk_string *s = describe_type_string(id->type);
        EXPECT_EQ(text_of(s), e.type);
        // The description is a new string on every round and is released here. The checks above
        // use EXPECT, so a mismatch does not skip this.
        free_string(s);
    }
    EXPECT_LT(previous, find_identifier("NATIVE_INT_MAX", module));
}

TEST_F(BuiltinModuleEntriesTest, MasterHasTheFifteenPrototypes) {
    svalue v = constant("__master");
    ASSERT_EQ(v.type, T_PROGRAM);
    // Borrowed from v, so v is freed only after the loop has finished with master.
    program *master = v.u.program;
    const struct {
        const char *name;
        int flags;
        const char *type;
    } expected[] = {
        {"_main", 0, "function(array(string), array(string) : void)"},
        {"cast_to_object", 0, "function(string, string, void | object : object)"},
        {"cast_to_program", 0, "function(string, string, void | object : program)"},
        {"compile_error", 0, "function(string, int, string : void)"},
        {"compile_warning", 0, "function(string, int, string : void)"},
        {"decode_charset", 0, "function(string, string : string)"},
        {"describe_backtrace", 0, "function(array | object, void | int : string)"},
        {"handle_error", 0, "function(array | object : void)"},
        {"handle_import", 0, "function(string, void | string, void | object : mixed)"},
        {"handle_include", 0, "function(string, string, int : string)"},
        {"handle_inherit", 0, "function(string, string, void | object : program)"},
        {"write", 4, "function(string, void | mixed : void)"},
        {"werror", 4, "function(string, void | mixed : void)"},
        {"read_include", 0, "function(string : string)"},
        {"resolv", 0, "function(string, void | string, void | object : mixed)"},
    };
    // No entry is required to come before the first prototype, so any valid reference, 0 included,
    // passes the first comparison.
    int previous = -1;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.name);
        int ref = find_identifier(e.name, master);
        ASSERT_GE(ref, 0);
        EXPECT_GT(ref, previous);
        previous = ref;
        identifier *id = ID_FROM_INT(master, ref);
        // A prototype: a function without a body.
        EXPECT_EQ(id->identifier_flags & IDENTIFIER_HAS_BODY, 0);
        // The expected value is 4 for write and werror and 0 for the other prototypes, whereas
        // opt_flags is 0x24 for all of them.
        EXPECT_EQ(PTR_FROM_INT(master, ref)->id_flags, e.flags);
        EXPECT_EQ(id->opt_flags, 0x24);
        vesk_string *s = describe_type_string(id->type);
        EXPECT_EQ(text_of(s), e.type);
        free_string(s);
    }
    free_svalue(&v);
}

} // namespace
