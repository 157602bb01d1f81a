// Arrays: ordered, zero-indexed sequences of values. The record and its
// element slots are one heap block. The elements start at item, which may
// move within the slot area, so that an array keeps spare room in front of
// its elements as well as behind them.
//
// Operations whose result may be another record take over the caller's
// reference to the argument and return one reference to the result.
// array_insert, array_shrink, resize_array and array_remove require that the
// caller is the array's only holder. slice_array, friendly_slice_array and
// copy_array leave the argument's reference with the caller and return a new
// reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct array {
    int32_t refs;
    uint32_t serial; // creation serial (container_serial.h); fills the padding after refs
    array *next; // the next (older) array of the list of all arrays, null at the end
    array *prev; // the previous (newer) array, null for the head
    int32_t size;
    int32_t malloced_size; // element slots allocated behind the record
    // The kinds of the elements: a superset, 0xffff (every kind) when new.
    // Bit 0x80 is no kind: the elements are being replaced in place.
    ::type_field type_field;
    uint16_t flags;
    svalue *item; // element 0; item + size never passes the end of the slot area
};

constexpr uint16_t ARRAY_FLAG_WEAK = 1;    // the elements are weak references for the collector
constexpr uint16_t ARRAY_FLAG_LVALUES = 4; // the array holds lvalue pairs

// The most slots an array may have.
constexpr ptrdiff_t MAX_ARRAY_SLOTS = 0x0ffffffc;

static_assert(sizeof(array) % alignof(svalue) == 0);

// The first slot of the slot area behind the record.
inline svalue *array_slots(array *a) { return reinterpret_cast<svalue *>(a + 1); }

// The bytes of the heap block of an array with n slots.
constexpr size_t array_block_size(size_t n) { return sizeof(array) + n * sizeof(svalue); }

extern "C" {
// The two shared empty arrays; every request for an array of no elements
// gets one of them with a reference added. Never freed.
extern array empty_array;
extern array weak_empty_array;
// The head of the list of all arrays, newest first.
extern array *first_array;

// A new array of size elements, all the integer 0, with room for extra more
// (type_field 0xffff, flags 0, refs 1), or empty_array when size + extra is 0.
// Raises "Too large array (size %ld exceeds %ld).\n" beyond MAX_ARRAY_SLOTS
// slots (or for a negative total) and "Out of memory - failed to allocate
// %ld bytes.\n" when the heap is out; nothing is allocated then.
array *real_allocate_array(ptrdiff_t size, ptrdiff_t extra);
// Frees an array whose count reached zero, releasing its elements.
void really_free_array(array *a);
// Releases an array or null; shaped as an error cleanup routine.
void do_free_array(void *a);
// Releases every element and sets them all to the integer 0.
void clear_array(array *a);
// Sets the flags of a non-empty array and returns it; an empty one is
// released and the shared empty array for the flags (weak_empty_array with
// ARRAY_FLAG_WEAK) is returned with a reference added.
array *array_set_flags(array *a, int flags);

// Reads a[index] into a slot that holds no value. An integer index counts
// from the end when negative; outside the array it raises an index error:
// "Attempt to index the empty array with %ld.\n" or "Index %ld is out of
// array range %d..%d.\n". A string index gives array_column (a, index, 0).
// Other indices raise "Array index is neither int nor string.\n".
void simple_array_index_no_free(svalue *to, array *a, const svalue *index);
// Assigns element n to the slot.
void array_index(svalue *to, array *a, INT_TYPE n);
// The array of every element indexed by the index. With may_reuse set and
// a unshared, a itself is changed (and returned with a reference added).
array *array_column(array *a, const svalue *index, int may_reuse);
// a[index] = value: an integer index as for reading (the range errors are
// plain errors); a string index sets that index in every element. The value
// is cleaned first (a reference to a destructed object becomes the
// destructed zero).
void simple_set_index(array *a, const svalue *index, svalue *value);
// Releases element n's value; the slot is to be overwritten.
void array_free_index(array *a, INT_TYPE n);
// The address of element n's payload when the element has tag kind, else null.
short_svalue *low_array_get_item_ptr(array *a, INT_TYPE n, int kind);
// The same for an integer index value (negative from the end); raises
// "Expected integer as array index, got %s.\n" for another kind and the
// range errors as plain errors.
short_svalue *array_get_item_ptr(array *a, const svalue *index, int kind);

// The array with the (cleaned) value inserted before position 0 .. size.
array *array_insert(array *a, svalue *value, INT_TYPE position);
// The array cut to its first n elements.
array *array_shrink(array *a, ptrdiff_t n);
// The array cut or grown to n elements; new elements are the integer 0.
array *resize_array(array *a, ptrdiff_t n);
// The array without the element at position.
array *array_remove(array *a, INT_TYPE position);

// The number of the first element from start on that is_eq the value, or -1.
INT_TYPE array_search(array *a, const svalue *value, INT_TYPE start);
// The elements [start, end) as an array: a itself, sliced in place, when it
// is unshared and the slice is large enough, else a copy.
array *slice_array(array *a, ptrdiff_t start, ptrdiff_t end);
// The elements [start, end) as a new array.
array *friendly_slice_array(array *a, ptrdiff_t start, ptrdiff_t end);
array *copy_array(array *a);

// Replaces every element that refers to a destructed object by the
// destructed zero.
void check_array_for_destruct(array *a);
// The number of the first element that refers to a destructed object, or -1.
INT_TYPE array_find_destructed_object(array *a);
// Recomputes type_field from the elements (0xffff for lvalue arrays) and
// returns it.
::type_field array_fix_type_field(array *a);

// Whether a value refers to a destructed object: an object whose program is
// gone, a function (other than a native one) whose object's program is gone,
// or the call operator of a trampoline whose frame's object is destructed.
// Containers store such a value as the destructed zero.
int svalue_refers_to_destructed(const svalue *v);
// The same without the trampoline test.
int svalue_is_destructed_thing(const svalue *v);
}

// Releases one reference.
inline void free_array(array *a) {
    if (--a->refs <= 0) really_free_array(a);
}

// Element number of an integer index, counted from the end when negative;
// -1 when outside the array.
inline ptrdiff_t element_number(const array *a, INT_TYPE index) {
    ptrdiff_t n = index < 0 ? ptrdiff_t(index) + a->size : index;
    return n >= 0 && n < a->size ? n : -1;
}

inline array *allocate_array(ptrdiff_t size) { return real_allocate_array(size, 0); }
