// The types of index, arrow and range expressions from the types of their
// operands, and the type of the indices a type accepts. Problems are
// diagnostics through the reporter; nothing raises. Each entry clears the
// marker tables first.
//
// Objects are indexed through their programs' index operators, which
// cannot be looked up by program id yet: every object type is treated as of
// a program that is not found.
#pragma once

struct type_reporter;
struct vesk_type;

extern "C" {
// 1 when indexing a value of type t with an index of type i may work, 0
// when it cannot, -1 when it can only give zero (a mapping or multiset
// indexed with a key type that does not match).
int index_is_possible(vesk_type *t, vesk_type *i);
// The type of the result of indexing (new reference), or null when indexing
// is impossible. Warns "Indexing the empty string." and, with strict types,
// "Indexing mixed.".
vesk_type *low_index_type(const type_reporter *reporter, vesk_type *t, vesk_type *i);
// As low_index_type, with mixed for null.
vesk_type *index_type(const type_reporter *reporter, vesk_type *t, vesk_type *i);
// The type of a range of a value of type t with bounds of the types low and
// high (null for an open bound), or null when ranging is impossible. A bound
// that is no int warns "Bad argument 1 to range operator on %O." (or
// argument 2 for the high bound); with strict types ranging an object of an
// unknown program or mixed warns "Ranging generic object." or "Ranging
// mixed.".
vesk_type *range_type(const type_reporter *reporter, vesk_type *t, vesk_type *low, vesk_type *high);
// As range_type, but a null result is reported as the error "Invalid range
// operation." and t is given instead.
vesk_type *checked_range_type(const type_reporter *reporter, vesk_type *t, vesk_type *low, vesk_type *high);
// The type of the indices that t accepts (new reference), or null for none.
vesk_type *low_key_type(vesk_type *t);
// As low_key_type, with mixed for null.
vesk_type *key_type(vesk_type *t);
}
