// Call checking: the arguments of a call are checked one by one against the
// type of what is called. An argument that fits replaces the function type
// by what remains of it after that argument; after the last argument the
// remainder's return type is the type of the call. Mismatches are
// diagnostics through a type_reporter, never errors. These use the marker
// tables and, while a compilation runs, its attribute handler.
#pragma once

struct svalue;
struct type_reporter;
struct vesk_string;
struct vesk_type;

// Flags of a call check.
enum : int {
    // An argument must be a subtype of the parameter (no loose match), and
    // every alternative of an or argument must fit.
    CALL_STRICT = 1,
    CALL_MORE_ARGUMENTS = 2, // more arguments follow this one
    // Old compatibility (below 7.7): a void argument is tested as void.
    // Without it void counts as zero, and fails when strict.
    CALL_OLD_VOID = 4,
    CALL_IN_ALTERNATIVES = 8, // the alternatives of an or argument are being tested
    CALL_NO_STRICT_PASS = 0x10, // no second, strict check (lvalue lists)
    CALL_NO_SPLICE_WARNINGS = 0x20,
    // Inside a negated function type: the parameter must be a subtype of the
    // argument.
    CALL_INVERTED = 0x40,
};

extern "C" {
// What remains of the function type after one argument of the type given
// (a new reference), or null when it does not fit. value is the argument's
// constant value, or null. Clears the marker tables first.
vesk_type *low_check_call(vesk_type *fun, vesk_type *argument, int flags, const svalue *value);
// An argument spliced with "@" (argument is the type of the spliced
// expression) stands for any number of arguments of its element type:
// the union of the remainders after zero or more of them. Warns "In argument
// %d to %S: The @-operator argument must be an empty array." when not even
// one fits, and, with strict types, "In argument %d to %S: The @-operator
// argument has a max length of %d." when only a few fit (unless
// CALL_NO_SPLICE_WARNINGS).
vesk_type *check_splice_call(const type_reporter *reporter, vesk_string *name, vesk_type *fun,
                             int n, vesk_type *argument, const svalue *value, int flags);
// Checks the next argument of a call to name: counts it in *counter (from
// 1) and returns what remains of fun (null when nothing is left to check).
// A spliced argument goes to check_splice_call. An argument that does not
// fit gives the error "Bad argument %d to %S." and is checked as if one of
// the expected type had been passed; one too many gives "Too many arguments
// to %S (expected %d arguments)."; with strict types (and without
// CALL_NO_STRICT_PASS) an argument that fits only loosely warns "Type
// mismatch in argument %d to %S.". Callers below compatibility 7.7 pass
// CALL_OLD_VOID. A null fun is returned as it is.
vesk_type *check_argument_type(const type_reporter *reporter, vesk_type *fun, vesk_string *name,
                               int *counter, vesk_type *argument, const svalue *value, int spliced,
                               int flags);
// The result type of calling a value of the type as the template (a
// function type with the call's argument types) describes, or null when it
// cannot be called so. With strict set, warns "Calling non-function value."
// or "Arguments not strictly compatible." unless some alternative of the type
// is a subtype of the template.
vesk_type *function_part_of_type(const type_reporter *reporter, vesk_type *call_template,
                                 vesk_type *type, int strict);
}
