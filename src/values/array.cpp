/*
 * Manages reference-counted arrays. The elements are a window, item and size, in a block of
 * malloced_size slots, so a slice can narrow the window in place and an insert can use room at
 * either end. type_field tells which kinds may occur; it may name too many but must not miss one,
 * since release and search rely on it to skip work. Inserting, removing and resizing may consume
 * the caller's reference and return another record, so callers go on with the result. Live arrays
 * form a linked list that starts out with two static empty arrays.
 */
#include "values/array.h"

#include <cstring>

#include "values/container_serial.h"
#include "values/cyclic.h"
#include "base/fatal.h"
#include "runtime/errors.h"
#include "gc/gc_alloc.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "runtime/index_value.h"
#include "values/mapping.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "values/svalue_compare.h"
#include "types/vesk_types.h"
#include "values/flat_release.h"

namespace {
// Gives the static empty arrays a valid item pointer although they have no slots of their own.
svalue spare_slot = {T_FREE, 0, {.ptr = nullptr}};
} // namespace

extern "C" {
array empty_array = {1, 0, &weak_empty_array, nullptr, 0, 0, 0, 0, &spare_slot};
array weak_empty_array = {1, 0, nullptr, &empty_array, 0, 0, 0, ARRAY_FLAG_WEAK, &spare_slot};
// The two empty arrays are linked to each other from the start, so link_array can write
// first_array->prev without testing for null.
array *first_array = &empty_array;
}

namespace {
svalue array_value(array *a) { return {T_ARRAY, 0, {.array = a}}; }

// Copies one value into a slot that holds none, adding a reference.
inline void copy_value_no_free(svalue *to, const svalue *from) {
    *to = *from;
    add_ref_svalue(to);
}

array *shared_empty_array(int flags) {
    // Of the flags only weak survives on an empty array, as there are just these two shared
    // records.
    array *e = (flags & ARRAY_FLAG_WEAK) ? &weak_empty_array : &empty_array;
    e->refs++;
    return e;
}

void link_array(array *a) {
    a->prev = nullptr;
    a->next = first_array;
    first_array->prev = a;
    first_array = a;
}

void unlink_array(array *a) {
    if (a->prev)
        a->prev->next = a->next;
    else
        first_array = a->next;
    if (a->next) a->next->prev = a->prev;
}

// A new array of size elements whose slots the caller fills (they hold no
// values yet), with room for extra more, the flags of another and the given
// kinds; size + extra > 0.
array *allocate_like(const array *model, ptrdiff_t size, ptrdiff_t extra, ::type_field kinds) {
    // Asking for size 0 and all slots as extra skips the zero filling, as the caller overwrites
    // the slots anyway. A total of 0 would return the shared empty array, and the lines below
    // would then change it for everybody.
    array *b = real_allocate_array(0, size + extra);
    b->size = int32_t(size);
    b->flags = model->flags;
    b->type_field = kinds;
    return b;
}

// Hands a's elements over to nobody: a is about to be released after its
// values were moved elsewhere.
void forget_elements(array *a) { a->size = 0; }

// The bits are moved with the references they own, so no counts change and the source slots must
// be treated as empty afterwards. memmove allows the overlap that shifting within one block
// causes.
void move_values(svalue *to, const svalue *from, ptrdiff_t n) {
    if (n) memmove(to, from, size_t(n) * sizeof(svalue));
}

// Makes a value fit to be stored in a container: a reference to a
// destructed object becomes the destructed zero.
void clean_value(svalue *v) {
    // Must run before the kind of the value is added to a type field, because the replacement is
    // an integer.
    if (!svalue_refers_to_destructed(v)) return;
    free_svalue(v);
    *v = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
}

::type_field exact_kinds(const array *a) {
    ::type_field kinds = 0;
    for (INT_TYPE i = 0; i < a->size; i++) kinds |= type_field_of(a->item[i].type);
    return kinds;
}

// Pushes an lvalue pair of an empty container slot and the index, and
// returns it; the elements are put into the slot one by one.
svalue *push_lvalue_pair(const svalue *index) {
    // Room for both values is checked before the first push. The returned pointer refers to the
    // stack itself, so the caller pops the two values when done.
    custom_check_stack(2, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size),
                       2L);
    push_int(0);
    push_svalue(index);
    return Vesk_sp() - 2;
}

// element[index] into a slot that holds no value, for a column; the pair
// (element, index) is on the stack.
void index_element_no_free(svalue *to, const svalue *pair) { index_value_no_free(to, &pair[0], &pair[1]); }

// element[index] = value, the same way.
void set_element_index(svalue *pair, svalue *value) {
    // Arrays and mappings are set directly; other containers go through the general lvalue
    // assignment on the pair.
    switch (pair[0].type) {
    case T_ARRAY: simple_set_index(pair[0].u.array, &pair[1], value); return;
    case T_MAPPING: mapping_insert(pair[0].u.mapping, &pair[1], value); return;
    }
    assign_lvalue(pair, value);
}

// The key of array_column's recursion guard.
const char column_operation = 0;

const char empty_range_message[] = "Attempt to index the empty array with %ld.\n";
const char range_message[] = "Index %ld is out of array range %d..%d.\n";
const char index_kind_message[] = "Array index is neither int nor string.\n";

// The index errors of reading, naming the array and the index.
VESK_NORETURN void raise_read_range_error(array *a, const svalue *index) {
    svalue indexed = array_value(a), index_copy = *index;
    long i = index->u.integer;
    if (!a->size) index_error(nullptr, nullptr, 0, &indexed, &index_copy, empty_range_message, i);
    // Negative indices count from the end, so three elements accept -3..2, the bounds the message
    // shows.
    index_error(nullptr, nullptr, 0, &indexed, &index_copy, range_message, i, -a->size, a->size - 1);
}

VESK_NORETURN void raise_index_kind_error(array *a, const svalue *index) {
    svalue indexed = array_value(a), index_copy = *index;
    index_error(nullptr, nullptr, 0, &indexed, &index_copy, index_kind_message);
}

// The range errors of writing, which are plain errors.
VESK_NORETURN void raise_range_error(const array *a, INT_TYPE index) {
    if (!a->size) Vesk_error(empty_range_message, long(index));
    Vesk_error(range_message, long(index), -a->size, a->size - 1);
}
} // namespace

extern "C" {

int svalue_is_destructed_thing(const svalue *v) {
    if (v->type == T_OBJECT) return !v->u.object->prog;
    // A callable is excluded because its union member is not an object, so reading prog through it
    // would be wrong.
    if (v->type == T_FUNCTION && v->subtype != SUBTYPE_CALLABLE) return !v->u.object->prog;
    return 0;
}

int svalue_refers_to_destructed(const svalue *v) {
    return svalue_is_destructed_thing(v) || is_destructed_trampoline_call(v);
}

array *real_allocate_array(ptrdiff_t size, ptrdiff_t extra) {
    ptrdiff_t total = size + extra;
    if (!total) {
        empty_array.refs++;
        return &empty_array;
    }
    // The unsigned comparison rejects negative totals too: -1 becomes a huge number. Zero was
    // handled above.
    if (size_t(total - 1) > size_t(MAX_ARRAY_SLOTS - 1))
        Vesk_error("Too large array (size %ld exceeds %ld).\n", long(total - 1),
                   long(MAX_ARRAY_SLOTS - 1));
    size_t bytes = array_block_size(size_t(total));
    array *a = static_cast<array *>(dlmalloc(bytes));
    if (!a) Vesk_error("Out of memory - failed to allocate %ld bytes.\n", long(bytes));
    count_collectable_allocation(a);
    a->refs = 1;
    a->serial = new_container_serial();
    a->size = int32_t(size);
    a->malloced_size = int32_t(total);
    // Mixed is the cautious start: it covers whatever is stored next, and a caller that knows its
    // elements narrows it.
    a->type_field = BIT_MIXED;
    a->flags = 0;
    a->item = array_slots(a);
    // Slots from size up to the total stay uninitialized, so they must be written without
    // releasing an old value.
    for (ptrdiff_t i = 0; i < size; i++) a->item[i] = svalue_int_zero;
    link_array(a);
    return a;
}

namespace {
void release_array_now(void *thing) {
    array *a = static_cast<array *>(thing);
    // Held while the elements go, so that a release reaching a again
    // cannot free it twice.
    a->refs++;
    debug_free_svalues(a->item, size_t(a->size), a->type_field);
    a->refs--;
    unlink_array(a);
    dlfree(a);
    count_collectable_release();
}
} // namespace

void really_free_array(array *a) {
    // An array that holds no counted values releases nothing more: no
    // nesting can build up, so it goes at once.
    if (!(a->type_field & BIT_COUNTED)) {
        release_array_now(a);
        return;
    }
    release_flat(release_array_now, a);
}

void do_free_array(void *a) {
    if (a) free_array(static_cast<array *>(a));
}

void clear_array(array *a) {
    if (!a->size) return;
    debug_free_svalues(a->item, size_t(a->size), a->type_field);
    for (INT_TYPE i = 0; i < a->size; i++) a->item[i] = svalue_int_zero;
    // The slots now hold plain zeros, so the integer bit alone is exact.
    a->type_field = BIT_INT;
}

array *array_set_flags(array *a, int flags) {
    if (a->size) {
        a->flags = uint16_t(flags);
        return a;
    }
    // An empty array may be a record shared by unrelated holders, so its flags are not written;
    // the matching shared record replaces it and the caller's reference to the old one is given
    // up.
    array *e = shared_empty_array(flags);
    free_array(a);
    return e;
}

void simple_array_index_no_free(svalue *to, array *a, const svalue *index) {
    switch (index->type) {
    case T_INT: {
        ptrdiff_t n = element_number(a, index->u.integer);
        if (n < 0) raise_read_range_error(a, index);
        copy_value_no_free(to, &a->item[n]);
        return;
    }
    case T_STRING: {
        // The column arrives with a reference of its own, which passes to the slot without another
        // count.
        array *column = array_column(a, index, 0);
        *to = array_value(column);
        return;
    }
    }
    raise_index_kind_error(a, index);
}

array *array_column(array *a, const svalue *index, int may_reuse) {
    if (a->refs == 1 && may_reuse) {
        // During the loop the array mixes old elements with results, so the field must cover any
        // kind until the new kinds are known.
        a->type_field = BIT_MIXED;
        svalue *place = push_lvalue_pair(index);
        ::type_field kinds = 0;
        for (INT_TYPE i = 0; i < a->size; i++) {
            // The stack slot takes its own reference, which keeps the element alive while it is
            // indexed; the next round or the final pop releases it.
            assign_svalues(place, &a->item[i], 1, BIT_MIXED);
            svalue indexed;
            index_element_no_free(&indexed, place);
            // The old element goes only after indexing has succeeded, so an error leaves this slot
            // intact.
            free_svalue(&a->item[i]);
            a->item[i] = indexed;
            kinds |= type_field_of(indexed.type);
        }
        pop_n_elems(2);
        a->type_field = kinds;
        // The caller keeps its reference to a and gets a second one as the result.
        a->refs++;
        return a;
    }
    if (!a->size) return shared_empty_array(0);

    // An array that holds itself through the indexing meets the guard again
    // and gets the column being built.
    cyclic_record guard;
    if (array *building = static_cast<array *>(
            begin_cyclic(&guard, &column_operation, current_thread_id(), a, nullptr))) {
        unlink_cyclic(&guard);
        building->refs++;
        return building;
    }
    array *column = allocate_array(a->size);
    // Set before the loop, because a nested call on the same array finds the column through the
    // guard.
    guard.value = column;
    // On the stack, so that an error releases it.
    svalue column_value = array_value(column);
    move_svalue_to_stack(&column_value);
    svalue *place = push_lvalue_pair(index);
    ::type_field kinds = 0;
    for (INT_TYPE i = 0; i < column->size; i++) {
        assign_svalues(place, &a->item[i], 1, BIT_MIXED);
        index_element_no_free(&column->item[i], place);
        kinds |= type_field_of(column->item[i].type);
    }
    pop_n_elems(2);
    column->type_field = kinds;
    // Takes the column off the stack without releasing it: the stack's reference becomes the
    // caller's.
    Vesk_sp()--;
    unlink_cyclic(&guard);
    return column;
}

void simple_set_index(array *a, const svalue *index, svalue *value) {
    switch (index->type) {
    case T_INT: {
        INT_TYPE i = index->u.integer;
        ptrdiff_t n = element_number(a, i);
        if (n < 0) raise_range_error(a, i);
        clean_value(value);
        // The field is widened before the store, so it covers the new value at every moment. The
        // old kind is not removed, as other elements may still have it.
        a->type_field |= type_field_of(value->type);
        assign_svalues(&a->item[n], value, 1, BIT_MIXED);
        return;
    }
    case T_STRING: {
        svalue *place = push_lvalue_pair(index);
        // The array's own elements stay the same; the value is stored inside each of them. That is
        // why a's type field is left alone in this branch.
        for (INT_TYPE i = 0; i < a->size; i++) {
            assign_svalues(place, &a->item[i], 1, BIT_MIXED);
            set_element_index(place, value);
        }
        pop_n_elems(2);
        return;
    }
    }
    raise_index_kind_error(a, index);
}

void array_index(svalue *to, array *a, INT_TYPE n) {
    // The assignment releases what was in the target, which may have held the last other reference
    // to a; this extra one keeps the array alive until the element is copied.
    a->refs++;
    assign_svalues(to, &a->item[n], 1, BIT_MIXED);
    free_array(a);
}

// The slot keeps its stale bits, so the caller must overwrite it or take it out of the window
// before it can be released again.
void array_free_index(array *a, INT_TYPE n) { free_svalue(&a->item[n]); }

short_svalue *low_array_get_item_ptr(array *a, INT_TYPE n, int kind) {
    // Null tells the caller that the element is of another kind. The result points into the array
    // and is good only while the element stays in place.
    return a->item[n].type == kind ? &a->item[n].u : nullptr;
}

short_svalue *array_get_item_ptr(array *a, const svalue *index, int kind) {
    if (index->type != T_INT)
        Vesk_error("Expected integer as array index, got %s.\n", get_name_of_type(index->type));
    ptrdiff_t n = element_number(a, index->u.integer);
    if (n < 0) raise_range_error(a, index->u.integer);
    return low_array_get_item_ptr(a, INT_TYPE(n), kind);
}

array *array_insert(array *a, svalue *value, INT_TYPE position) {
    // Values are shifted in place only for a sole holder with a free slot somewhere in the block.
    if (a->refs <= 1 && a->malloced_size > a->size) {
        svalue *slots = array_slots(a);
        bool reaches_end = a->item + a->size == slots + a->malloced_size;
        // Free slots before the window can take the front part. With 4 elements and position 1,
        // one value moves down instead of three up. If the window touches the end of the block,
        // moving down is the only choice.
        if (a->item != slots && (2 * position < a->size || reaches_end)) {
            move_values(a->item - 1, a->item, position);
            a->item--;
        } else {
            move_values(a->item + position + 1, a->item + position, a->size - position);
        }
        a->size++;
    } else {
        // Room doubles with each new record: from 3 elements to 4 used slots of 8, so repeated
        // inserts seldom copy.
        array *b = allocate_like(a, a->size + 1, a->size + 1, a->type_field);
        // A sole holder's values are moved and the old record emptied. A shared array keeps its
        // values, so the copies get references of their own.
        if (a->refs == 1) {
            move_values(b->item, a->item, position);
            move_values(b->item + position + 1, a->item + position, a->size - position);
            forget_elements(a);
        } else {
            assign_svalues_no_free(b->item, a->item, size_t(position), a->type_field);
            assign_svalues_no_free(b->item + position + 1, a->item + position,
                                   size_t(a->size - position), a->type_field);
        }
        free_array(a);
        a = b;
    }
    clean_value(value);
    a->type_field |= type_field_of(value->type);
    // The gap holds leftover bits of a shifted value or nothing at all, so it is filled without
    // releasing anything.
    copy_value_no_free(&a->item[position], value);
    return a;
}

array *array_shrink(array *a, ptrdiff_t n) {
    if (!n) {
        if (a == &empty_array || a == &weak_empty_array) return a;
        array *e = shared_empty_array(a->flags);
        free_array(a);
        return e;
    }
    if (n == a->size) return a;
    // The tail is released in either case; what remains to decide is whether the block has become
    // too large.
    debug_free_svalues(a->item + n, size_t(a->size - n), a->type_field);
    a->size = int32_t(n);
    // With 20 slots, 6 elements stay because 24 >= 24, while 5 move to a block of their own size
    // because 20 < 24.
    if (4 * n >= ptrdiff_t(a->malloced_size) + 4) return a;
    array *b = allocate_like(a, n, 0, a->type_field);
    move_values(b->item, a->item, n);
    forget_elements(a);
    free_array(a);
    return b;
}

array *resize_array(array *a, ptrdiff_t n) {
    if (!n && a->malloced_size) return array_shrink(a, 0);
    if (n == a->size) return a;
    if (n < a->size) return array_shrink(a, n);
    // The number of slots alone is not enough: a slice may have advanced item, so the enlarged
    // window must also end inside the block.
    if (a->malloced_size >= n && a->item + n <= array_slots(a) + a->malloced_size) {
        for (ptrdiff_t i = a->size; i < n; i++) a->item[i] = svalue_int_zero;
        a->size = int32_t(n);
        a->type_field |= BIT_INT;
        return a;
    }
    // Growing from 3 to 10 elements allocates 21 slots, leaving room for later growth. Allocation
    // precedes any change, so a failure leaves a intact.
    array *b = allocate_like(a, n, n + 1, a->type_field | BIT_INT);
    move_values(b->item, a->item, a->size);
    for (ptrdiff_t i = a->size; i < n; i++) b->item[i] = svalue_int_zero;
    // The values now belong to b, so a is emptied before its reference is dropped; another holder
    // of a would see it empty.
    forget_elements(a);
    free_array(a);
    return b;
}

array *array_remove(array *a, INT_TYPE position) {
    if (a->size == 1) {
        free_svalue(&a->item[0]);
        a->size = 0;
        // The array is empty now, so this swaps it for the shared empty array that matches its
        // weak flag.
        return array_set_flags(a, a->flags);
    }
    // With 16 slots, removing from 2 elements moves the rest because 12 < 16, while 3 elements
    // stay in place because 16 is not less than 16.
    if (4 * ptrdiff_t(a->size) + 4 < a->malloced_size) {
        // The new record is made before anything changes, so that running
        // out of memory leaves the array as it was.
        array *b = allocate_like(a, a->size - 1, 0, a->type_field);
        free_svalue(&a->item[position]);
        move_values(b->item, a->item, position);
        move_values(b->item + position, a->item + position + 1, a->size - position - 1);
        forget_elements(a);
        free_array(a);
        return b;
    }
    free_svalue(&a->item[position]);
    move_values(a->item + position, a->item + position + 1, a->size - position - 1);
    a->size--;
    return a;
}

INT_TYPE array_search(array *a, const svalue *value, INT_TYPE start) {
    // A destructed thing is searched for as the zero it now stands for.
    svalue wanted = svalue_refers_to_destructed(value) ? svalue_int_zero : *value;
    if (start >= a->size) return -1;
    ::type_field kind = type_field_of(wanted.type);
    // The scan is skipped when the type field rules out a match, such as a string sought among
    // integers. An object on either side forces the scan. Object and function elements may be
    // destructed and so equal zero, which is why a false wanted value is looked for among them
    // too.
    bool may_hold = (a->type_field & kind) || ((a->type_field | kind) & BIT_OBJECT) ||
                    ((a->type_field & (BIT_OBJECT | BIT_FUNCTION)) && !svalue_is_true(&wanted));
    if (!may_hold) return -1;
    for (INT_TYPE i = start; i < a->size; i++)
        if (is_eq(&a->item[i], &wanted)) return i;
    return -1;
}

array *slice_array(array *a, ptrdiff_t start, ptrdiff_t end) {
    ptrdiff_t n = end - start;
    // With 10 slots, a slice of 3 is made in place because 12 > 10; a slice of 2 is copied, so a
    // few elements do not hold on to a large block.
    if (a->refs == 1 && 4 * n > a->malloced_size) {
        // One reference remains the caller's and the other is the result. It is taken before the
        // outer elements are released, so a release that reaches a cannot free it.
        a->refs = 2;
        debug_free_svalues(a->item + end, size_t(a->size - end), a->type_field);
        debug_free_svalues(a->item, size_t(start), a->type_field);
        // The slots in front of the window become free room, which array_insert can use later.
        a->item += start;
        a->size = int32_t(n);
        return a;
    }
    return friendly_slice_array(a, start, end);
}

array *friendly_slice_array(array *a, ptrdiff_t start, ptrdiff_t end) {
    array *b = allocate_array(end - start);
    // Returning here keeps the type field of the shared empty record from being overwritten below.
    if (b == &empty_array) return b;
    assign_svalues_no_free(b->item, a->item + start, size_t(end - start), a->type_field);
    b->type_field = a->type_field;
    return b;
}

array *copy_array(array *a) { return friendly_slice_array(a, 0, a->size); }

void check_array_for_destruct(array *a) {
    // If no objects or functions can occur, nothing can be destructed and the elements need not be
    // read.
    if (!(a->type_field & (BIT_OBJECT | BIT_FUNCTION))) return;
    for (INT_TYPE i = 0; i < a->size; i++) {
        if (!svalue_is_destructed_thing(&a->item[i])) continue;
        free_svalue(&a->item[i]);
        a->item[i] = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
    }
    // Replacing things by zeros may have removed kinds and added integers, so the field is
    // computed afresh.
    a->type_field = exact_kinds(a);
}

INT_TYPE array_find_destructed_object(array *a) {
    if (!(a->type_field & (BIT_OBJECT | BIT_FUNCTION))) return -1;
    for (INT_TYPE i = 0; i < a->size; i++)
        if (svalue_is_destructed_thing(&a->item[i])) return i;
    // The whole array was read without a find, so the field can be made exact; if no object or
    // function is left, the next call returns at once.
    a->type_field = exact_kinds(a);
    return -1;
}

::type_field array_fix_type_field(array *a) {
    // An array flagged as holding lvalues keeps the mixed field instead of the kinds read from its
    // slots.
    a->type_field = (a->flags & ARRAY_FLAG_LVALUES) ? BIT_MIXED : exact_kinds(a);
    return a->type_field;
}
}
