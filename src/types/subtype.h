// The subtype test: whether every value of type a is also a value of type
// b. It understands markers (bound in the tables of type_match.h),
// negations, intersections and unions on both sides, array depth, function
// types (arguments compared the other way round), objects by their
// programs (one implements the other; a failed pair is recorded, see
// program_mismatch.h) and, while a compilation runs, attributes
// (type_attributes.h). Never raises.
#pragma once

struct vesk_type;

// Flags of low_type_is_subtype.
enum : int {
    // An "implements" object type on the left is compared for compatibility.
    SUBTYPE_COMPATIBLE = 1,
    // The operands were exchanged an odd number of times (by a negation or
    // a function argument): marker lookups swap the two tables.
    SUBTYPE_SWAPPED = 2,
    // Set by a scope on the left until the left type is no or: one
    // alternative of an or on the left suffices, and void satisfies.
    SUBTYPE_LEFT_SCOPE = 4,
    // Set by a scope on the right until the right type is no or: every
    // alternative of an or on the right must be satisfied.
    SUBTYPE_RIGHT_SCOPE = 8,
    // zero on the left is a subtype of int only (and of what every type is).
    SUBTYPE_STRICT_ZERO = 0x20,
    // void arguments of a function on the left are compared too.
    SUBTYPE_VOID_ARGUMENTS = 0x40,
};

extern "C" {
// Clears the marker tables; 1 when a is a subtype of b, else 0.
int type_is_subtype(vesk_type *a, vesk_type *b);
// The test with the markers as they are. n is the number of array levels by
// which a is understood to be deeper (positive) or shallower (negative)
// than written.
int low_type_is_subtype(vesk_type *a, vesk_type *b, int n, int flags);
// Whether some alternative of a (array levels and scopes passed over) is a
// subtype of b.
int some_alternative_is_subtype(vesk_type *a, vesk_type *b);
}
