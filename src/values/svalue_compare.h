// The value semantics shared by every operator and container: the hash of a
// value, truth, identity, the equality of `==`, the deep equality of the
// script function equal, and the order behind <, <=, > and >= and every sort.
//
// Hashes depend only on the values, never on where they are stored, so that
// what a script sees of them repeats from run to run.
#pragma once

#include <cstdint>

#include "strings/stralloc.h"
#include "values/svalue.h"

// A pair of containers being compared deeply, linked to the pairs further
// out, so that the container comparisons can stop at cycles (a pair already
// on the chain counts as equal). Records live on their owners' stacks.
struct comparison_chain {
    const comparison_chain *next;
    const void *a;
    const void *b;
};

extern "C" {
// The 32-bit hash of a value: equal values (is_eq) hash alike. An integer
// hashes by its value, a float by its bits (0.0 and -0.0 alike, as 0), a
// string by its characters, a type, array, mapping or multiset by its
// creation serial, a program by its id, a function by its object's serial
// (a native one by its name); then the bits are mixed. An object with __hash
// gives that method's integer result unmixed (0 for another result or an
// error, which is reported); other objects hash by their record, destructed
// ones as 0.
uint32_t hash_svalue(const svalue *s);
// The hash of a string by its characters under a fixed key: the same
// characters hash alike wherever the record lives and whatever seed the
// string table uses. It covers the first string_hash_prefix characters and
// the length, so it costs the same for every long string.
uint32_t string_hash(const vesk_string *s);
}

constexpr size_t string_hash_prefix = 64;

// Whether a string's stored hash is its string_hash but for the length:
// while the string table hashes as string_hash does (seed 0 and the same
// prefix, its start state until a reseed or a longer prefix), for a linked
// string.
inline bool string_hash_is_stored(const vesk_string *s) {
    return shared_string_table.seed == 0 && shared_string_table.hash_prefix == string_hash_prefix &&
           !(s->flags & (STR_NOT_HASHED | STR_NOT_SHARED));
}

// string_hash of a string value, inline so that containers hash string keys
// without a call.
inline uint32_t string_value_hash(const vesk_string *s) {
    if (string_hash_is_stored(s)) return s->hval ^ uint32_t(s->len) * 0x9e3779b1u;
    return string_hash(s);
}

// The mixing of the bits that ends hash_svalue for every kind but objects
// with __hash; inline so that a container can hash an integer key
// (mix_hash(uint32_t(n))) without a call.
inline uint32_t mix_hash(uint32_t h) {
    h ^= (h >> 20) ^ (h >> 12);
    return h ^ (h >> 7) ^ (h >> 4);
}

extern "C" {

// An integer is true when it is not 0; objects and functions as below;
// every other value is true, floats included.
int svalue_is_true(const svalue *s);
// The truth of an object (false when destructed; by its `! when it has one)
// or a function value (false when its object is destructed).
int complex_svalue_is_true(const svalue *s);

// Same tag and same payload; floats compare numerically (0.0 and -0.0 are
// identical, NaN is not identical to itself); objects and functions also
// need the same subtype. A tag that is not a value kind is fatal
// ("Unknown type %x\n").
int is_identical(const svalue *a, const svalue *b);

// The operator `==`: values of different kinds are unequal (1 == 1.0 is
// false); integers and types by value, floats numerically (NaN unequal to
// everything), strings and the other counted kinds by being the same thing.
// Destructed objects and functions of destructed objects read as 0. An
// object equals itself (through the same inherit), else the first of its own
// and the other operand's `== methods decides by the truth of its result.
// Function values are equal when they name the same function.
int is_eq(const svalue *a, const svalue *b);

// The script function equal: is_eq, or, for two values of one kind that
// have contents, equal contents. low_is_equal takes the chain a container
// comparison got, with its own pair in front (null at the top); a kind that
// is not a value kind is fatal ("Unknown type in is_equal.\n").
int is_equal(const svalue *a, const svalue *b);
int low_is_equal(const svalue *a, const svalue *b, const comparison_chain *chain);
// low_is_equal of two short values of one kind: integers by value, floats
// numerically, others as full values (a null pointer reads as the integer 0).
int low_short_is_equal(const short_svalue *a, const short_svalue *b, int kind,
                       const comparison_chain *chain);

// a < b: integers signed, floats numerically (false with NaN), an integer
// and a float exactly (the integer is not rounded), strings in code-point
// order with a proper prefix first. Raises "Cannot compare values of type
// %s.\n" for two values of a kind without an order, and "Cannot compare
// different types.\n" for other mixed kinds. a > b is is_lt(b, a).
int is_lt(const svalue *a, const svalue *b);
// a <= b: is_lt or is_eq; an integer and a float compare exactly, as for
// is_lt, so the four orders agree (16777217 <= 16777216.0 is false, NaN is
// neither). a >= b is is_le(b, a).
int is_le(const svalue *a, const svalue *b);
}
