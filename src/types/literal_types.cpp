/*
 * Fills the global type and name pointers from two constant tables that pair the address of a
 * global with its source data. The tables need no start-up code of their own, so nothing depends
 * on the order of static initialisation across files. The pointers are null until
 * init_literal_types has run, so code that uses them must come after it. A new literal needs a
 * declaration, a definition here and a table entry.
 */
#include "types/literal_types.h"

#include "types/compact_type.h"
#include "strings/stralloc.h"

vesk_type *int_type_string;
vesk_type *string0_type_string;
vesk_type *string_type_string;
vesk_type *object_type_string;
vesk_type *program_type_string;
vesk_type *float_type_string;
vesk_type *mixed_type_string;
vesk_type *array_type_string;
vesk_type *multiset_type_string;
vesk_type *mapping_type_string;
vesk_type *function_type_string;
vesk_type *type_type_string;
vesk_type *void_type_string;
vesk_type *zero_type_string;
vesk_type *inheritable_type_string;
vesk_type *typeable_type_string;
vesk_type *enumerable_type_string;
vesk_type *any_type_string;
vesk_type *weak_type_string;
vesk_type *sscanf_type_string;
vesk_type *sscanf_76_type_string;

vesk_string *literal_string_string;
vesk_string *literal_int_string;
vesk_string *literal_float_string;
vesk_string *literal_function_string;
vesk_string *literal_object_string;
vesk_string *literal_program_string;
vesk_string *literal_array_string;
vesk_string *literal_multiset_string;
vesk_string *literal_mapping_string;
vesk_string *literal_type_string;
vesk_string *literal_mixed_string;

namespace {
struct literal_type {
    vesk_type **global;
    // The compact encoding; sizeof counts the terminator of the literal.
    const char *bytes;
    // The bytes may contain zeros, so strlen would stop too early and the length is carried along.
    size_t length;
};

// sizeof works because the argument is one literal or several that the compiler joins; a char
// pointer would give the size of the pointer instead.
#define LITERAL(global, bytes) {&global, bytes, sizeof(bytes) - 1}
#define OBJECT_ANY "\x03\x00\x00\x00\x00\x00"
// format is a literal of its own: hex escapes are converted before neighbouring literals are
// joined, so the first letter of the name cannot run on into the escape in front of it.
#define SSCANF_TYPE(format)                                                                        \
    "\x04\x06\xee\x00" format "\x00\x06\x11\xee\x00sscanf_args\x00\xfb\x08\x00\x00\x00\x00\x7f\xff\xff\xff"

// In creation order.
const literal_type literal_types[] = {
    LITERAL(int_type_string, "\x12"),
    LITERAL(string0_type_string, "\xef\x0e"),
    LITERAL(string_type_string, "\x06"),
    LITERAL(object_type_string, OBJECT_ANY),
    LITERAL(program_type_string, "\x05" OBJECT_ANY),
    LITERAL(float_type_string, "\x09"),
    LITERAL(mixed_type_string, "\xfb"),
    LITERAL(array_type_string, "\x00\xfb"),
    LITERAL(multiset_type_string, "\x02\xfb"),
    LITERAL(mapping_type_string, "\x01\xfb\xfb"),
    LITERAL(function_type_string, "\x04\x11\xff\x0e\x10\xff\xfb\x10"),
    LITERAL(type_type_string, "\x07\xfb"),
    LITERAL(void_type_string, "\x10"),
    LITERAL(zero_type_string, "\x0e"),
    LITERAL(inheritable_type_string,
            "\xff\x05" OBJECT_ANY "\xff" OBJECT_ANY "\x04\x11\xff\x10\xfb" OBJECT_ANY),
    LITERAL(typeable_type_string,
            "\xff\x05" OBJECT_ANY "\xff" OBJECT_ANY "\xff\x04\x11\xff\x10\xfb" OBJECT_ANY "\x07\xfb"),
    LITERAL(enumerable_type_string, "\xff\x06\xff\x12\x09"),
    LITERAL(any_type_string, "\xff\x10\xfb"),
    LITERAL(weak_type_string, "\xff\x00\xfb\xff\x02\xfb\xff\x01\xfb\xfb\x04\x11\x0e\xff\xfb\x10"),
    LITERAL(sscanf_type_string, SSCANF_TYPE("sscanf_format")),
    LITERAL(sscanf_76_type_string, SSCANF_TYPE("sscanf_76_format")),
};

const struct {
    vesk_string **global;
    const char *text;
} kind_names[] = {
    {&literal_string_string, "string"},     {&literal_int_string, "int"},
    {&literal_float_string, "float"},       {&literal_function_string, "function"},
    {&literal_object_string, "object"},     {&literal_program_string, "program"},
    {&literal_array_string, "array"},       {&literal_multiset_string, "multiset"},
    {&literal_mapping_string, "mapping"},   {&literal_type_string, "type"},
    {&literal_mixed_string, "mixed"},
};
} // namespace

extern "C" {

void init_literal_types(void) {
    // Each global keeps the reference created here. A second run would overwrite the pointers
    // without dropping those references.
    for (const literal_type &literal : literal_types)
        *literal.global = type_from_compact_string(literal.bytes, literal.length);
    for (const auto &name : kind_names) *name.global = debug_make_shared_string(name.text);
}
}
