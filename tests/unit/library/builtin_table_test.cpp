// The table of global functions: every row registered under its name with
// its flags, and each type as the table's type text describes it.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "library/builtin_table.h"
#include "library/value_builtins.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "support/class_support.h"
#include "types/type_printing.h"
#include "values/mapping.h"
#include "values/multiset.h"

namespace {

// Registers the table of global functions in a new constants mapping before each test and checks
// what arrives there. The main test walks the table, the mapping and a handwritten list side by
// side: the list fixes names, order, flags and printed types, while the table supplies the
// function pointers and hooks to compare with. Other tests pin one optimiser hook, call two
// aggregates through their registered values, and compare the encoded types of the hash functions.
// Values looked up in the mapping stay owned by it, so the tests use them without freeing them.
class BuiltinTableTest : public ClassTest {
protected:
    void SetUp() override {
        // Comes first because the next call stores its functions in this mapping, where the tests
        // look them up by name through get_builtin_constants.
        init_builtin_constants();
        init_builtin_efuns();
    }
    void TearDown() override {
        // The mapping and the function values in it are given up before the base class tears down
        // its own state. The reverse order would release them after that state is gone. As this
        // happens after every test, a change to the mapping in one test cannot reach the next.
        exit_builtin_constants();
        ClassTest::TearDown();
    }
};

// One expected row. The position of an entry matters as much as its contents, because entry i is
// compared with table row i. A function added to the table therefore needs an entry at the same
// place in this list; appended at the end instead, it would make every row from the insertion
// point onward fail on its name.
struct registration {
    // Serves twice: it is compared with the name in the table row, and it is the key for the
    // lookup in the constants mapping. Operators are listed under their backquoted names, such as
    // `+ or `[]=.
    const char *name;
    // Compared for equality as a whole, so a surplus bit fails just like a missing one. Several
    // values are combinations: 0x24 is 0x20 with 0x04, 0x14 is 0x10 with 0x04, and 0x810, found
    // only on `== and `!=, is 0x10 with 0x800.
    unsigned flags;
    // The text describe_type_string produces, down to its spacing and the order of union members,
    // so a change to the printer alters these strings even when the table stays the same. A form
    // like (0=mixed) binds a numbered marker and a later bare 0 refers back to it: aggregate takes
    // (0=mixed) ... and returns array(0), an array of whatever was passed. The numbers need not
    // start at 0, as copy_value uses only marker 1. Ranges ending in 2147483647 reflect a 32-bit
    // native integer.
    const char *type;
};

// Every row, in the table's order, with its type as the printer writes it.
const registration expected[] = {
    {"replace_master", 0x04, "function(object : void)"},
    {"master", 0x20, "function( : object)"},
    {"add_constant", 0x04, "function(string, void | mixed : void)"},
    {"aggregate", 0x10, "scope(0,function((0=mixed) ... : array(0)))"},
    {"aggregate_multiset", 0x10, "scope(0,function((0=mixed) ... : multiset(0)))"},
    {"aggregate_mapping", 0x10, "scope(0,function((0=mixed) ... : mapping(0:0)))"},
    {"all_constants", 0x20, "function( : mapping(string:mixed))"},
    {"get_active_compilation_handler", 0x20, "function( : object)"},
    {"get_active_error_handler", 0x20, "function( : object)"},
    {"allocate", 0x00, "scope(0,function(int, void | (0=mixed) : array(0)))"},
    {"compile", 0x24,
     "function(string, void | object, void | int, void | int, void | program, void | object : program)"},
    {"copy_value", 0x00, "scope(0,function((1=mixed) : 1))"},
    {"crypt", 0x20, "scope(0,function(string : string(7bit)) | function(string, string : int(1bit)))"},
    {"equal", 0x10, "function(mixed, mixed : int(1bit))"},
    {"exit", 0x04, "function(int, void | string, void | mixed ... : void)"},
    {"_exit", 0x04, "function(int : void)"},
    {"hash", 0x10, "function(string, void | int : int)"},
    {"hash_7_0", 0x10, "function(string, void | int : int)"},
    {"hash_7_4", 0x10, "function(string, void | int : int)"},
    {"hash_value", 0x10, "function(mixed : int)"},
    {"query_num_arg", 0x20, "function( : int)"},
    {"random_seed", 0x04, "function(int : void)"},
    {"random_string", 0x20, "function(int : string(8bit))"},
    {"this_object", 0x20, "function(void | int(0..2147483647) : object)"},
    {"throw", 0x04, "function(mixed : void | mixed)"},
    {"zero_type", 0x00, "function(mixed : int(0..2))"},
    {"undefinedp", 0x10, "function(mixed : int(1bit))"},
    {"destructedp", 0x10, "function(mixed : int(1bit))"},
    {"string_to_unicode", 0x10, "function(string, void | int(0..2) : string(8bit))"},
    {"unicode_to_string", 0x10, "function(string(8bit), void | int(0..2) : string)"},
    {"string_to_utf8", 0x10, "function(string, void | int : string(8bit))"},
    {"utf8_to_string", 0x10, "function(string(8bit), void | int : string)"},
    {"string_filter_non_unicode", 0x10, "function(string, void | int : string)"},
    {"__parse_vesk_type", 0x10, "function(string(8bit) : string(8bit))"},
    {"__soft_cast", 0x10, "scope(0,function((0=type(mixed)), (1=type(mixed)) : 0 & 1))"},
    {"__low_check_call", 0x10,
     "function(type(function | array(function | array | object) | object), type(mixed), void | int, void | mixed : type(function | array(function | array | object) | object))"},
    {"__get_return_type", 0x10,
     "function(type(function | array(function | array | object) | object) : type(mixed))"},
    {"__get_first_arg_type", 0x10,
     "function(type(function | array(function | array | object) | object) : type(mixed))"},
    {"__get_type_attributes", 0x10, "function(type(mixed) : array(string))"},
    {"_verify_internals", 0x24, "function( : void)"},
    {"_memory_usage", 0x20, "function( : mapping(string:int))"},
    {"_size_object", 0x20, "function(object : int)"},
    {"gc", 0x04, "function(void | mixed : int)"},
    {"_gc_status", 0x20, "function(mixed ... : mapping(string:int | float | string))"},
    {"version", 0x10, "function( : string)"},
    {"__handle_sprintf_format", 0x00, "function(string, string, type(mixed), type(mixed) : type(mixed))"},
    {"sprintf", 0x10, "function(__attribute__(\"strict_sprintf_format\", object | string), __attribute__(\"sprintf_args\", mixed) ... : __attribute__(\"sprintf_result\", string))"},
    {"sprintf_76", 0x10, "function(object | string, mixed ... : string)"},
    {"destruct", 0x04, "function(void | object : void)"},
    {"set_weak_flag", 0x04, "scope(0,function((1=mixed), int : 1))"},
    {"next_object", 0x20, "function(void | object : object)"},
    {"_map_all_objects", 0x20, "function(function : int(0..2147483647))"},
    {"_find_all_clones", 0x20, "function(program, void | int(1bit) : array(object))"},
    {"_next", 0x20, "scope(0,function(string : string) | function(object : object) | function(mapping : mapping) | function(multiset : multiset) | function(program : program) | function(array : array))"},
    {"_prev", 0x20, "scope(0,function(object : object) | function(mapping : mapping) | function(multiset : multiset) | function(program : program) | function(array : array))"},
    {"object_program", 0x10, "function(mixed : function | program)"},
    {"object_variablep", 0x20, "function(object, string : int)"},
    {"lower_case", 0x10, "scope(0,function(string : string) | function(int : int))"},
    {"upper_case", 0x10, "scope(0,function(string : string) | function(int : int))"},
    {"gethrvtime", 0x20, "function(void | int : int)"},
    {"gethrtime", 0x20, "function(void | int : int)"},
    {"gethrdtime", 0x20, "function(void | int : int)"},
    {"sleep", 0x04, "function(int | float, void | int : void)"},
    {"delay", 0x04, "function(int | float, void | int : void)"},
    {"time", 0x04, "scope(0,function(void | int(1bit) : int(2..2147483647)) | function(int(2..2147483647) : float))"},
    {"strftime", 0x20, "function(string, mapping(string:int) : string)"},
    {"localtime", 0x20, "function(int : mapping(string:int))"},
    {"gmtime", 0x10, "function(int : mapping(string:int))"},
    {"mktime", 0x20, "scope(0,function(int, int, int, int, int, int, void | int, void | int : int) | function(mapping(string:int) | object : int))"},
    {"intp", 0x10, "function(mixed : int(1bit))"},
    {"multisetp", 0x10, "function(mixed : int(1bit))"},
    {"mappingp", 0x10, "function(mixed : int(1bit))"},
    {"arrayp", 0x00, "function(mixed : int(1bit))"},
    {"stringp", 0x00, "function(mixed : int(1bit))"},
    {"floatp", 0x10, "function(mixed : int(1bit))"},
    {"objectp", 0x00, "function(mixed : int(1bit))"},
    {"functionp", 0x10, "function(mixed : int(1bit))"},
    {"programp", 0x00, "function(mixed : int(1bit))"},
    {"callablep", 0x10, "function(mixed : int(1bit))"},
    {"_refs", 0x20, "function(function | array | mapping | multiset | object | program | string : int)"},
    {"_typeof", 0x00, "function(mixed : type(mixed))"},
    {"glob", 0x10, "scope(0,function(array(string) | string, string : int(1bit)) | function(array(string) | string, (1=array(string)) : 1))"},
    {"combine_path_nt", 0x00, "function(string ... : string)"},
    {"combine_path_unix", 0x00, "function(string ... : string)"},
    {"combine_path_amigaos", 0x00, "function(string ... : string)"},
    {"combine_path", 0x00, "function(string ... : string)"},
    {"replace", 0x10, "scope(0,function(string, string, string : string) | function(string, array(string), array(string) | string : string) | function(string, mapping(string:string) : string) | function((0=array), mixed, mixed : 0) | function((1=mapping), mixed, mixed : 1))"},
    {"search", 0x00, "scope(0,function(string, int | string, void | int : int) | function(array((0=mixed)), 0, void | int : int) | function(mapping((1=mixed):(2=mixed)), 2, 1 | void : 1) | function(object, mixed, void | (3=mixed) : 3))"},
    {"has_prefix", 0x10, "function(object | string, string : int(1bit))"},
    {"has_suffix", 0x10, "function(string, string : int(1bit))"},
    {"indices", 0x10, "scope(0,function(array : array(int(0..2147483647))) | function(mapping((1=mixed):mixed) | multiset((1=mixed)) : array(1)) | function(string : array(int)) | function(object | program : array(string)))"},
    {"values", 0x00, "scope(0,function(multiset | string : array(int)) | function(array((0=mixed)) | mapping(mixed:(0=mixed)) | object | program : array(0)))"},
    {"types", 0x00, "function(array | mapping | multiset | object | program | string : array(type(mixed)))"},
    {"rows", 0x00, "scope(0,function(mapping((0=mixed):(1=mixed)), array(0) : array(1)) | function(multiset((0=mixed)), array(0) : array(int(1bit))) | function(string, array(int) : array(int)) | function(array((0=mixed)), array(int) : array(1)) | function(array, array(!int) : array) | function(function | int | object | program, array : array))"},
    {"has_index", 0x10, "scope(0,function(string, int(0..2147483647) : int(1bit)) | function(array, int(0..2147483647) : int(1bit)) | function(multiset((0=mixed)), 0 : int(1bit)) | function(mapping((1=mixed):mixed), 1 : int(1bit)) | function(object, mixed : int(1bit)))"},
    {"has_value", 0x10, "scope(0,function(object, mixed : int(1bit)) | function(string, int | string : int(1bit)) | function(array((0=mixed)), 0 : int(1bit)) | function(multiset, int : int(1bit)) | function(mapping(mixed:(1=mixed)), 1 : int(1bit)))"},
    {"filter", 0x10, "scope(0,function((1=array | mapping | multiset | string), mixed ... : 1) | function(object, mixed ... : mixed))"},
    {"enumerate", 0x10, "scope(0,function(int(0..2147483647) : array(int)) | function(int(0..2147483647), int : array(int)) | function(int(0..2147483647), int, void | int : array(int)) | function(int(0..2147483647), float, void | int | float : array(float)) | function(int(0..2147483647), int | float, float : array(float)) | function(int(0..2147483647), mixed, object : array(1)) | function(int(0..2147483647), object, void | mixed : array(1)) | function(int(0..2147483647), mixed, mixed, function(mixed ... : (1=mixed)) : array(1)))"},
    {"map", 0x10, "scope(0,function(object, mixed ... : mixed) | function(array((1=mixed)), function(1, (0=mixed & zero) ... : (2=void | mixed)), 0 ... : array(2)) | function(array((1=mixed)), multiset, mixed ... : array(int(1bit))) | function(array((1=mixed)), mapping(mixed:(2=mixed)), mixed ... : array(2 | zero)) | function(array((1=mixed)), array, mixed ... : array(array)) | function(array((1=mixed)), mixed ... : array) | function(mapping((3=mixed):(1=mixed)), function(1, (0=mixed & zero) ... : (2=void | mixed)), 0 ... : mapping(3:2)) | function(mapping((3=mixed):(1=mixed)), mixed ... : mapping(3:mixed)) | function(multiset((1=mixed)), function(1, (0=mixed & zero) ... : (2=void | mixed)), 0 ... : multiset(2)) | function(multiset((1=mixed)), mixed ... : multiset) | function(string, function(int, mixed ... : int), mixed ... : string) | function(string, multiset, mixed ... : string) | function(string, mapping(mixed:int), mixed ... : string) | function(array(function | mapping | multiset | object | program), string, mixed ... : array))"},
    {"reverse", 0x00, "scope(0,function(int, void | int, void | int : int) | function(string, void | int, void | int : string) | function((0=array), void | int, void | int : 0))"},
    {"sort", 0x04, "scope(0,function(array((0=mixed)), array ... : array(0)))"},
    {"array_sscanf", 0x10, "function(string, __attribute__(\"sscanf_format\", string) : array(__attribute__(\"sscanf_args\", mixed)))"},
    {"array_sscanf_76", 0x10, "function(string, __attribute__(\"sscanf_76_format\", string) : array(__attribute__(\"sscanf_args\", mixed)))"},
    {"__handle_sscanf_format", 0x00, "function(string, string, type(mixed), type(mixed) : type(mixed))"},
    {"encode_value", 0x20, "function(mixed, void | object : string(8bit))"},
    {"encode_value_canonic", 0x20, "function(mixed, void | object : string(8bit))"},
    {"decode_value", 0x20, "function(string, void | int(-1..0) | object : mixed)"},
    {"`[..]", 0x10, "scope(0,function(string, int, int(0..2), int, int(0..2) : string) | function(array((0=mixed)), int, int(0..2), int, int(0..2) : array(0)) | function(object, mixed, int(0..2), mixed, int(0..2) : mixed))"},
    {"`[]", 0x10, "scope(0,function(object, mixed, void | mixed : mixed) | function(int, string : function) | function(string, int : int) | function(array((0=mixed)), mixed : 0) | function(mapping(mixed:(1=mixed)), mixed : 1) | function(multiset, mixed : int(1bit)) | function(program, string : mixed) | function(string, int, int : string) | function(array((2=mixed)), int, int : array(2)))"},
    {"`->", 0x10, "scope(0,function(array(array | mapping | multiset | object), string : array) | function(mapping | multiset | object | program, string : mixed))"},
    {"`[]=", 0x14, "scope(0,function(object, string, (0=mixed) : 0) | function(array((1=mixed)), int, 1 : 1) | function(mapping((2=mixed):(3=mixed)), 2, 3 : 3) | function(multiset((4=mixed)), 4, (5=mixed) : 5))"},
    {"`->=", 0x14, "scope(0,function(array(array | mapping | multiset | object), string, (0=mixed) : 0) | function(multiset | object, string, (1=mixed) : 1) | function(mapping(mixed:(2=mixed)), string, 2 : 2))"},
    {"`==", 0x810, "scope(0,function(int | float, int | float, int | float ... : int(1bit)) | function((0=array | mapping | multiset | string), 0, 0 ... : int(1bit)) | function(function | object | program, mixed, mixed ... : int(1bit)) | function(mixed, function | object | program, mixed ... : int(1bit)) | function(type(mixed), type(mixed), function | program | type(mixed) ... : int(1bit)) | function((0=array | mapping | multiset | string), !0 ... : zero))"},
    {"`!=", 0x810, "scope(0,function(int | float, int | float, int | float ... : int(1bit)) | function((0=array | mapping | multiset | string), 0, 0 ... : int(1bit)) | function(function | object | program, mixed, mixed ... : int(1bit)) | function(mixed, function | object | program, mixed ... : int(1bit)) | function(type(mixed), type(mixed), function | program | type(mixed) ... : int(1bit)) | function((0=array | mapping | multiset | string), !0 ... : int(1..1)))"},
    {"`!", 0x10, "function(mixed : int(1bit))"},
    {"`<", 0x10, "function(int | float ... : int(1bit)) | function(string ... : int(1bit)) | function(program | type(mixed), program | type(mixed), program | type(mixed) ... : int(1bit)) | !function(!(object | mixed) ... : mixed) & function(mixed ... : int(1bit))"},
    {"`<=", 0x10, "function(int | float ... : int(1bit)) | function(string ... : int(1bit)) | function(program | type(mixed), program | type(mixed), program | type(mixed) ... : int(1bit)) | !function(!(object | mixed) ... : mixed) & function(mixed ... : int(1bit))"},
    {"`>", 0x10, "function(int | float ... : int(1bit)) | function(string ... : int(1bit)) | function(program | type(mixed), program | type(mixed), program | type(mixed) ... : int(1bit)) | !function(!(object | mixed) ... : mixed) & function(mixed ... : int(1bit))"},
    {"`>=", 0x10, "function(int | float ... : int(1bit)) | function(string ... : int(1bit)) | function(program | type(mixed), program | type(mixed), program | type(mixed) ... : int(1bit)) | !function(!(object | mixed) ... : mixed) & function(mixed ... : int(1bit))"},
    {"`+", 0x10, "scope(0,function(int, int ... : int) | function((0=array), (1=array) ... : 0 | 1) | function((0=mapping), (1=mapping) ... : 0 | 1) | function((0=multiset), (1=multiset) ... : 0 | 1) | !function(!(object | mixed) ... : mixed) & function(mixed ... : mixed) | !function(!float ... : mixed) & function(int | float, int | float ... : float) | !function(!string ... : mixed) & function(int | float | (0=string), int | float | (1=string) ... : 0 | 1))"},
    {"`-", 0x10, "scope(0,function(array((0=mixed)), array ... : array(0)) | function(int, int ... : int) | function(mapping((1=mixed):(2=mixed)), array | mapping | multiset ... : mapping(1:2)) | function(multiset((3=mixed)), multiset : multiset(3)) | function((0=string), string ... : 0) | !function(!(object | mixed) ... : mixed) & function(mixed ... : mixed) | !function(!float ... : mixed) & function(int | float, int | float ... : float))"},
    {"`&", 0x10, "scope(0,function((0=mixed) : 0) | function(mixed, object, mixed ... : mixed) | function(object, mixed, mixed ... : mixed) | function((0=int) : 0) | function((0=array) : 0) | function((0=mapping) : 0) | function((0=multiset) : 0) | function((0=string) : 0) | function((0=program | type(mixed)) : 0) | !function(!int ... : mixed) & function((1=int), (2=int) ... : 1 | 2) | !function(!array ... : mixed) & function((1=array), (2=array) ... : 1 | 2) | !function(!mapping ... : mixed) & function((1=mapping), (2=mapping) ... : 1 | 2) | !function(!multiset ... : mixed) & function((1=multiset), (2=multiset) ... : 1 | 2) | !function(!string ... : mixed) & function((1=string), (2=string) ... : 1 | 2) | !function(!(program | type(mixed)) ... : mixed) & function((1=program | type(mixed)), (2=program | type(mixed)) ... : 1 | 2) | !function(!mapping ... : mixed) & function(array | multiset | (4=mapping) ... : 4))"},
    {"`|", 0x10, "scope(0,function(object, mixed ... : mixed) | function(int, int ... : int) | function(mixed, object, mixed ... : mixed) | function((1=mapping), (2=mapping) ... : 1 | 2) | function((3=multiset), (4=multiset) ... : 3 | 4) | function((5=array), (6=array) ... : 5 | 6) | function(string, string ... : string) | function(program | type(mixed), program | type(mixed) ... : type(mixed)))"},
    {"`^", 0x10, "scope(0,function(object, mixed ... : mixed) | function(int, int ... : int) | function(mixed, object, mixed ... : mixed) | function((1=mapping), (2=mapping) ... : 1 | 2) | function((3=multiset), (4=multiset) ... : 3 | 4) | function((5=array), (6=array) ... : 5 | 6) | function(string, string ... : string) | function(program | type(mixed), program | type(mixed) ... : type(mixed)))"},
    {"`<<", 0x10, "scope(0,function(int(0..2147483647), int(0..2147483647) : int(0..2147483647)) | !function(!object ... : mixed) & (function(mixed, object : mixed) | function(object, mixed : mixed)) | !function(!int ... : mixed) & function(int, int : int))"},
    {"`>>", 0x10, "scope(0,function(int(0..2147483647), int(0..2147483647) : int(0..2147483647)) | !function(!object ... : mixed) & (function(mixed, object : mixed) | function(object, mixed : mixed)) | !function(!int ... : mixed) & function(int, int : int))"},
    {"`*", 0x10, "scope(0,function(int, int ... : int) | function(array(array((1=mixed))), array((1=mixed)) : array(1)) | function(array(string), string : string) | function(array((0=mixed)), int : array(0)) | function(array((0=mixed)), float : array(0)) | function((0=string), int : 0) | function((0=string), float : 0) | !function(!float ... : mixed) & function(int | float, int | float ... : float) | !function(!(object | mixed) ... : mixed) & function(void | mixed ... : mixed))"},
    {"`/", 0x10, "scope(0,function(int, int ... : int) | function(array((0=mixed)), int | float | array ... : array(array(0))) | function(string, int | float | string ... : array(string)) | !function(!(object | mixed) ... : mixed) & function(mixed ... : mixed) | !function(!float ... : mixed) & function(int | float, int | float ... : float))"},
    {"`%", 0x10, "scope(0,function(mixed, object : mixed) | function(object, mixed : mixed) | function(int, int : int) | function(array((0=mixed)), int : array(0)) | function(string, int : string) | !function(!float ... : mixed) & function(int | float, int | float : float))"},
    {"`~", 0x10, "scope(0,function(string : string) | function(int : int) | function(object : mixed) | function(float : float) | function(type((0=mixed)) : type(!0)) | function(program : type(mixed)))"},
    {"sizeof", 0x10, "function(array | mapping | multiset | object | string : int(0..2147483647))"},
    {"strlen", 0x10, "function(string : int(0..2147483647))"},
    {"`()", 0x24, "function(mixed, mixed ... : mixed)"},
    {"call_function", 0x24, "function(mixed, mixed ... : mixed)"},
    {"_Static_assert", 0x14, "function(mixed ... : void)"},
    {"get_iterator", 0x20, "function(array | mapping | multiset | object | string : object)"},
    {"this_thread", 0x20, "function( : object)"},
    {"all_threads", 0x20, "function( : array(object))"},
    {"get_thread_quanta", 0x20, "function( : int)"},
    {"set_thread_quanta", 0x20, "function(int : int)"},
    {"thread_local", 0x20, "function(mixed ... : object)"},
    {"cpp", 0x24, "function(string, void | mapping | string, void | int | string, void | object, void | int, void | int, void | int : string)"},
    {"_take_over_initial_predefines", 0x04, "function( : mapping(string:string))"},
    {"load_module", 0x20, "function(string : program)"},
};

// Each round compares three sources: the row in the table, the value registered under its name,
// and the handwritten entry. Name, flags and type are held against the list, so a changed row
// shows up even if it was registered faithfully. The pointers are held against the row, which
// shows that registration carried them over but not that the row names the intended function.
TEST_F(BuiltinTableTest, EveryRowIsRegisteredWithItsFlagsAndType) {
    // Has to stop the test on a mismatch. The loop below is bounded by the table's count but also
    // indexes the list, so with a table one row longer the last round would read past the end of
    // the list.
    ASSERT_EQ(num_builtin_function_rows, std::size(expected));
    for (size_t i = 0; i < num_builtin_function_rows; i++) {
        const registration &e = expected[i];
        // Adds the function's name to any failure in this round; without it, a failed comparison
        // of flags or pointers would not tell which row is wrong.
        SCOPED_TRACE(e.name);
        // Compares the characters, not the addresses, as the two literals come from different
        // source files. This is the check that notices rows in a different order. The lookup below
        // goes by the expected name and would still succeed for two rows that had merely changed
        // places, but the pointer comparisons after it would then use the wrong row.
        EXPECT_STREQ(builtin_function_rows[i].name, e.name);
        // Gives a pointer to the value held inside the mapping, or null when the name is absent.
        // No reference is taken, so nothing is freed for f at the end of the round.
        svalue *f = simple_mapping_string_lookup(get_builtin_constants(), e.name);
        ASSERT_NE(f, nullptr);
        // Type and subtype both have to match before u.efun is read. The union member is
        // meaningful only for a function value of the callable subtype; with another kind of value
        // the same bytes would be taken for a pointer, so these two checks end the test instead of
        // carrying on.
        ASSERT_EQ(f->type, T_FUNCTION);
        ASSERT_EQ(f->subtype, SUBTYPE_CALLABLE);
        EXPECT_EQ(f->u.efun->function, builtin_function_rows[i].function);
        // A row without a hook is covered as well, since a null pointer in the row must then be
        // null in the registered function. Which hook a row should have is not settled here; the
        // next test does that for aggregate.
        EXPECT_EQ(f->u.efun->optimize, builtin_function_rows[i].optimize);
        EXPECT_EQ(f->u.efun->docode, builtin_function_rows[i].docode);
        EXPECT_EQ(f->u.efun->flags, e.flags);
        // Describes the type object held by the registered function, not the encoded bytes in the
        // row. The comparison therefore covers the whole way from the row's bytes through
        // registration to the printed text.
        vesk_string *s = describe_type_string(f->u.efun->type);
        EXPECT_EQ(text_of(s), e.type);
        // Every round makes its own description, so it is released before the next one. The text
        // comparison is an EXPECT for this reason too: an ASSERT would leave the function on a
        // mismatch and leak the string.
        free_string(s);
    }
}

// Fixes the hook by name. The row test accepts any hook as long as the table and the registered
// function agree, so replacing or dropping the one of aggregate in the table would pass there and
// fail here.
TEST_F(BuiltinTableTest, AggregateHasItsOptimiserHook) {
    svalue *f = simple_mapping_string_lookup(get_builtin_constants(), "aggregate");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->u.efun->optimize, split_large_aggregate);
}

// Goes through apply_svalue, as a caller holding the function value would, rather than calling the
// C++ function directly. This shows that the registered function receives the number of arguments
// and uses it to decide how much of the stack belongs to the new container.
TEST_F(BuiltinTableTest, TheAggregatesOfMappingsAndMultisetsTakeTheArgumentCount) {
    // A plain copy of the value in the mapping, made without adding a reference. The mapping keeps
    // the function alive, so the copy is good until TearDown and must not be freed.
    svalue mapping_maker = *simple_mapping_string_lookup(get_builtin_constants(), "aggregate_mapping");
    // Keys and values alternate on the stack, in the order "a", 1, "b", 2. The count passed to
    // apply_svalue includes both, so two pairs make four arguments.
    push_text("a");
    push_int(1);
    push_text("b");
    push_int(2);
    apply_svalue(&mapping_maker, 4);
    // The call has replaced its arguments with one result on top of the stack. Its type is
    // asserted first because the next line follows u.mapping, which would be a wrong pointer for
    // any other kind of value.
    ASSERT_EQ(Vesk_sp()[-1].type, T_MAPPING);
    // Counts pairs, not arguments: 4 values on the stack become 2 entries. The keys are distinct,
    // so no entry is merged with another and the size follows from the argument count alone.
    EXPECT_EQ(Vesk_sp()[-1].u.mapping->data->size, 2);
    // Frees the mapping and brings the stack back to its height before the first push, so the
    // multiset case starts from the same level.
    pop_stack();
    svalue multiset_maker = *simple_mapping_string_lookup(get_builtin_constants(), "aggregate_multiset");
    // Here every argument is an element by itself, so 3 values have to give a size of 3, where the
    // mapping needed two values for each entry.
    push_int(3);
    push_int(4);
    push_int(5);
    // The count must equal the number of pushes above. A smaller one would leave the lowest values
    // on the stack under the result, and a larger one would claim values that do not belong to
    // this call.
    apply_svalue(&multiset_maker, 3);
    ASSERT_EQ(Vesk_sp()[-1].type, T_MULTISET);
    EXPECT_EQ(multiset_sizeof(Vesk_sp()[-1].u.multiset), 3);
    pop_stack();
}

// Reads the rows themselves and not the registered functions, because the encoded bytes and their
// length are fields of the row, while a registered function is compared elsewhere by its type
// object.
TEST_F(BuiltinTableTest, FunctionsThatShareATypeShareItsBytes) {
    // All three start as null, so a name that the loop does not find is still null afterwards and
    // can be told apart from a found row.
    const builtin_function_row *hash = nullptr, *hash_7_0 = nullptr, *hash_7_4 = nullptr;
    for (size_t i = 0; i < num_builtin_function_rows; i++) {
        // Held as a std::string so that the comparisons below look at the characters; == between
        // two C string pointers would compare addresses. The whole name has to match, so "hash"
        // does not pick up hash_7_0, hash_7_4 or hash_value.
        std::string name = builtin_function_rows[i].name;
        if (name == "hash") hash = &builtin_function_rows[i];
        if (name == "hash_7_0") hash_7_0 = &builtin_function_rows[i];
        if (name == "hash_7_4") hash_7_4 = &builtin_function_rows[i];
    }
    // Ends the test if one of the rows is missing, before the lines below follow the pointers.
    ASSERT_TRUE(hash && hash_7_0 && hash_7_4);
    // Built from pointer and length because encoded types are binary data that can contain zero
    // bytes. Constructed from the pointer alone, the string would end at the first zero, and two
    // types that differ only after it would look equal.
    std::string bytes(hash->type, size_t(hash->type_length));
    // Equality of contents is what counts: the rows may point to one array or to separate
    // identical ones. The string comparison also covers the lengths, so a type that is merely a
    // prefix of the other does not pass.
    EXPECT_EQ(std::string(hash_7_0->type, size_t(hash_7_0->type_length)), bytes);
    EXPECT_EQ(std::string(hash_7_4->type, size_t(hash_7_4->type_length)), bytes);
}

} // namespace
