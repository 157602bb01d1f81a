// Markers and type matching: whether two types have any value in common.
//
// Markers ('0' to '9') are placeholders bound while two types are compared:
// assign(m, T) binds marker m to what T was matched against, and a later
// marker m stands for that binding. The first type of a comparison binds in
// left_marker_types, the second in right_marker_types. The tables are
// process-wide and unlocked (compiler lock, or interpreter lock at run time).
// Matching needs the literal types.
#pragma once

struct vesk_type;

// Flags of low_types_match.
enum : int {
    // The second type is taken strictly: an object type without a call
    // operator does not match a function type, and zero or mixed in the
    // second type is no free pass.
    MATCH_SECOND_STRICT = 1,
    MATCH_FIRST_STRICT = 2, // the same for the first type
    // Set for the inner matches of arguments and negations; matching itself
    // only passes it on.
    MATCH_NESTED = 4,
    // An or is matched alternative by alternative even after one succeeded,
    // so that markers are bound from all of them.
    MATCH_ALL_ALTERNATIVES = 8,
};

// Bits of the keep argument of push_type_substituting_markers.
constexpr unsigned KEEP_MARKER_USES = 0x3ff; // bit m: uses of marker m stay
constexpr unsigned KEEP_ASSIGNS_SHIFT = 12;  // bit 12 + m: assign nodes of marker m stay
constexpr unsigned KEEP_IN_STRING_RANGE = 1u << 24; // inside a string's character range

extern "C" {
// Slot m: the binding of marker m (a counted reference), or null.
extern vesk_type *left_marker_types[10];
extern vesk_type *right_marker_types[10];

// Empties both tables, releasing their bindings.
void clear_marker_types(void);

// Binds marker m of the table to the union (zero kept) of its binding and
// the value, whose markers are substituted from the other table.
void bind_marker_type(vesk_type **table, int m, vesk_type *value, vesk_type **other);

// 1 when a value can be of both types, else 0; clears the markers first
// and leaves the bindings the match made.
int types_match(vesk_type *a, vesk_type *b);
// The match without clearing: a (no reference added) on success, else null.
vesk_type *low_types_match(vesk_type *a, vesk_type *b, int flags);

// Pushes t with its markers replaced by their bindings in the table: a
// bound marker by its (substituted) binding, an unbound one by zero, unless
// keep names it; assign nodes are dropped unless keep names them; name
// nodes are dropped. A marker assigned and used within one type stays.
// Inside a string's character range a type that is not int-like becomes int.
void push_type_substituting_markers(vesk_type *t, vesk_type **table, unsigned keep);
}
