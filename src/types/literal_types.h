// The literal types and kind names that the whole system uses by reference
// instead of building them again, and the start-up of the type system.
// Each global holds one reference for the life of the process, so callers
// may compare types against them by pointer.
#pragma once

struct vesk_type;
struct vesk_string;

extern "C" {
// Creates the literal types, in the order declared below, and the kind
// names. Called once at start-up, after the shared string table exists and
// before any type is registered.
void init_literal_types(void);

extern vesk_type *int_type_string;         // int (the full 32-bit range)
extern vesk_type *string0_type_string;     // string(zero), the type of ""
extern vesk_type *string_type_string;      // string
extern vesk_type *object_type_string;      // object
extern vesk_type *program_type_string;     // program(object)
extern vesk_type *float_type_string;       // float
extern vesk_type *mixed_type_string;       // mixed
extern vesk_type *array_type_string;       // array(mixed)
extern vesk_type *multiset_type_string;    // multiset(mixed)
extern vesk_type *mapping_type_string;     // mapping(mixed:mixed)
extern vesk_type *function_type_string;    // function(zero | void ... : mixed | void), every function
extern vesk_type *type_type_string;        // type(mixed)
extern vesk_type *void_type_string;        // void
extern vesk_type *zero_type_string;        // zero
// program(object) | object | function(void | mixed ... : object)
extern vesk_type *inheritable_type_string;
// inheritable_type_string | type(mixed)
extern vesk_type *typeable_type_string;
extern vesk_type *enumerable_type_string;  // string | int | float
extern vesk_type *any_type_string;         // void | mixed
// array(mixed) | multiset(mixed) | mapping(mixed:mixed) | function(zero ... : mixed | void)
extern vesk_type *weak_type_string;

// The names of the basic kinds.
extern vesk_string *literal_string_string;   // "string"
extern vesk_string *literal_int_string;      // "int"
extern vesk_string *literal_float_string;    // "float"
extern vesk_string *literal_function_string; // "function"
extern vesk_string *literal_object_string;   // "object"
extern vesk_string *literal_program_string;  // "program"
extern vesk_string *literal_array_string;    // "array"
extern vesk_string *literal_multiset_string; // "multiset"
extern vesk_string *literal_mapping_string;  // "mapping"
extern vesk_string *literal_type_string;     // "type"
extern vesk_string *literal_mixed_string;    // "mixed"
}

// Not part of the module interface: the types the type checker gives calls
// of sscanf, function(string, __attribute__("sscanf_format", string),
// __attribute__("sscanf_args", mixed) ... : int(0..2147483647)), and the
// same with the attribute "sscanf_76_format" for the compatibility form.
extern vesk_type *sscanf_type_string;
extern vesk_type *sscanf_76_type_string;
