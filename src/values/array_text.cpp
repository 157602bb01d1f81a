/*
 * Turns arrays into text and strings into arrays, and splits, joins, reverses and edits arrays by
 * value. With a non-empty delimiter the splitters cannot know the number of pieces beforehand: one
 * doubles its result as it fills, the other gathers pieces on the value stack and moves them over
 * in batches. The joiners check and measure their elements in a first pass and fill a result of
 * the exact size in a second. While a splitter works, its partial result belongs to an onerror
 * entry or to the value stack, so a raised error releases it.
 */
#include "values/array_text.h"

#include <cstdio>
#include <cstring>

#include "values/array.h"
#include "values/describe_svalue.h"
#include "base/dynamic_buffer.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"
#include "strings/vesk_search.h"

namespace {
// Pieces of explode_array waiting on the value stack before they move into
// the result.
constexpr ptrdiff_t PENDING_PIECES = 120;

// A zero or negative n appends nothing; describe_array relies on this when it closes at indent - 2
// with an indent below 2.
void append_spaces(int n) {
    for (int i = 0; i < n; i++) my_putchar(' ');
}

// What explode holds while it works; released on an error.
struct explode_state {
    // Must be stored again after every resize, since the cleanup frees whatever this points to.
    array *result;
    // Null until the searcher is compiled, and afterwards if the searcher has no owner.
    object *owner;
};

void release_explode_state(void *arg) {
    explode_state *state = static_cast<explode_state *>(arg);
    free_array(state->result);
    if (state->owner) do_free_object(state->owner);
}

// One string per character.
array *explode_characters(vesk_string *str) {
    array *a = allocate_array(str->len);
    onerror_entry cleanup;
    set_onerror(&cleanup, do_free_array, a);
    for (ptrdiff_t i = 0; i < str->len; i++) a->item[i] = {T_STRING, 0, {.string = string_slice(str, i, 1)}};
    unset_onerror(&cleanup);
    a->type_field = BIT_STRING;
    return a;
}

void check_room(ptrdiff_t n) {
    custom_check_stack(n, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), long(n));
}

// Moves the pieces above the result slot into the result.
void move_pieces(svalue *result_slot) {
    ptrdiff_t pending = Vesk_sp() - (result_slot + 1);
    if (!pending) return;
    array *r = result_slot->u.array;
    ptrdiff_t old = r->size;
    // The resize comes while the stack still owns the pieces, and the slot gets the resized array
    // at once, so one owner is on record for everything.
    r = resize_array(r, old + pending);
    result_slot->u.array = r;
    for (ptrdiff_t i = 0; i < pending; i++) r->item[old + i] = result_slot[1 + i];
    // The pieces were copied without adding references; lowering the stack pointer gives up the
    // stack's claim, leaving the result as their owner.
    Vesk_sp() = result_slot + 1;
}

// Pushes the elements [from, to) of a as a new array.
void push_piece(array *a, ptrdiff_t from, ptrdiff_t to) {
    // Room is secured before the slice exists, so a failing check has no new array to lose.
    check_room(1);
    push_array(friendly_slice_array(a, from, to));
}
} // namespace

extern "C" {

void describe_array(array *a, const comparison_chain *chain, int indent) {
    if (!a->size) {
        my_strcat("({ })");
        return;
    }
    if (describe_cycle(a, chain)) return;
    char header[48];
    if (a->size == 1)
        my_strcat("({ /* 1 element */\n");
    else {
        snprintf(header, sizeof header, "({ /* %ld elements */\n", long(a->size));
        my_strcat(header);
    }
    // The link lives in this call's frame and marks a as being described, so a nested container
    // that leads back to a ends in describe_cycle instead of recursing forever.
    const comparison_chain link = {chain, a, nullptr};
    // An element's _sprintf may shrink the array: the size is read afresh.
    for (INT_TYPE i = 0; i < a->size; i++) {
        if (i) my_strcat(",\n");
        append_spaces(indent + 2);
        describe_svalue(&a->item[i], indent + 2, &link);
    }
    my_putchar('\n');
    append_spaces(indent - 2);
    my_strcat("})");
}

array *explode(vesk_string *str, vesk_string *delimiter) {
    if (!delimiter->len) return explode_characters(str);
    explode_state state = {real_allocate_array(0, 2), nullptr};
    onerror_entry cleanup;
    set_onerror(&cleanup, release_explode_state, &state);
    memsearcher_head searcher;
    compile_memsearcher(&searcher, delimiter->str, delimiter->size_shift, delimiter->len, str->len,
                        delimiter);
    state.owner = searcher.owner;
    const int shift = str->size_shift;
    // Both count characters, not bytes; shift converts where pointers are involved. Splitting
    // "a,b,,c" at "," finds ends 1, 3 and 4, then none, giving "a", "b", "" and "c".
    ptrdiff_t count = 0, position = 0;
    for (;;) {
        const char *rest = str->str + (position << shift);
        CHARSPAN found = searcher.vtable->funcN(searcher.data, rest, shift, str->len - position);
        ptrdiff_t end = found.ptr ? (static_cast<const char *>(found.ptr) - str->str) >> shift : str->len;
        // The size serves as capacity here and goes 0, 2, 4, 8; count tells how many slots are
        // filled.
        if (count == state.result->size) state.result = resize_array(state.result, count ? 2 * count : 2);
        state.result->item[count++] = {T_STRING, 0, {.string = string_slice(str, position, end - position)}};
        // The piece is stored before this test, so the text after the last delimiter is kept, even
        // when it is empty.
        if (!found.ptr) break;
        position = end + delimiter->len;
    }
    // From here the result and owner are released or handed on by hand; a cleanup left in place
    // would free them a second time.
    unset_onerror(&cleanup);
    if (state.owner) do_free_object(state.owner);
    array *result = array_shrink(state.result, count);
    result->type_field = BIT_STRING;
    return result;
}

vesk_string *implode(array *a, vesk_string *delimiter) {
    // The first pass raises for a bad element before anything is allocated, and finds the widest
    // character size among the delimiter and the strings.
    ptrdiff_t strings = 0, length = 0;
    int shift = delimiter->size_shift;
    vesk_string *only = nullptr;
    for (INT_TYPE i = 0; i < a->size; i++) {
        const svalue *item = &a->item[i];
        if (item->type == T_INT && !item->u.integer) continue;
        if (item->type != T_STRING) Vesk_error("Array element %d is not a string\n", int(i));
        only = item->u.string;
        strings++;
        length += only->len;
        if (only->size_shift > shift) shift = only->size_shift;
    }
    if (strings == 1) return add_ref(only);
    // Three strings of 1, 2 and 1 characters with a 2-character delimiter need 4 + 2 * 2 = 8. With
    // no strings the length stays 0, as the subtraction would make it negative.
    if (strings) length += (strings - 1) * ptrdiff_t(delimiter->len);
    vesk_string *result = begin_wide_shared_string(length, shift);
    ptrdiff_t at = 0;
    // A piece of the result's width, the usual case, is copied as it is.
    auto put = [&](const vesk_string *piece) {
        char *to = result->str + (at << shift);
        if (piece->size_shift != shift)
            vesk_string_cpy(to, shift, piece);
        else
            copy_bytes(to, piece->str, size_t(piece->len) << shift);
        at += piece->len;
    };
    // A flag rather than i, because leading elements may be skipped zeros that must not bring a
    // delimiter with them.
    bool first = true;
    for (INT_TYPE i = 0; i < a->size; i++) {
        const svalue *item = &a->item[i];
        if (item->type != T_STRING) continue;
        if (!first) put(delimiter);
        first = false;
        put(item->u.string);
    }
    return end_shared_string(result);
}

array *explode_array(array *a, array *delimiter) {
    if (!delimiter->size) {
        check_room(PENDING_PIECES);
        array *result = allocate_array(a->size);
        onerror_entry cleanup;
        set_onerror(&cleanup, do_free_array, result);
        for (INT_TYPE i = 0; i < a->size; i++)
            result->item[i] = {T_ARRAY, 0, {.array = friendly_slice_array(a, i, i + 1)}};
        unset_onerror(&cleanup);
        if (result->size) result->type_field = BIT_ARRAY;
        return result;
    }
    // The result stays on the stack below the pending pieces, so that an
    // error releases them all with the stack.
    check_room(1);
    svalue *result_slot = Vesk_sp();
    push_array(allocate_array(0));
    // Start of the piece not yet pushed. Splitting ({ 1, 0, 2, 0 }) at ({ 0 }) pushes [0, 1) and
    // [2, 3), and the last push adds the empty [4, 4).
    ptrdiff_t cut = 0;
    // is_eq may run `== methods that change the array: sizes are read afresh.
    for (ptrdiff_t p = 0; p + delimiter->size <= a->size;) {
        INT_TYPE j = 0;
        while (j < delimiter->size && p + j < a->size && is_eq(&a->item[p + j], &delimiter->item[j])) j++;
        // After a partial match the search resumes one element further on, not behind the elements
        // compared, so a match starting among them is still found.
        if (j < delimiter->size) {
            p++;
            continue;
        }
        push_piece(a, cut, p);
        // Flushing past the limit keeps the stack use bounded however many pieces there are.
        if (Vesk_sp() - (result_slot + 1) > PENDING_PIECES) move_pieces(result_slot);
        p += delimiter->size;
        cut = p;
    }
    // The cut is clamped because a method run by is_eq may have shrunk the array below it.
    push_piece(a, cut < a->size ? cut : a->size, a->size);
    move_pieces(result_slot);
    // Popping without freeing passes the slot's reference to the caller.
    array *result = (--Vesk_sp())->u.array;
    result->type_field = BIT_ARRAY;
    return result;
}

array *implode_array(array *a, array *delimiter) {
    if (!a->size) {
        a->refs++;
        return a;
    }
    // Joining ({ ({ 1 }), ({ 2, 3 }) }) with ({ 0 }) needs 1 * 1 for the delimiter plus 1 + 2 for
    // the parts, 4 in all.
    ptrdiff_t size = ptrdiff_t(a->size - 1) * delimiter->size;
    for (INT_TYPE i = 0; i < a->size; i++) {
        if (a->item[i].type != T_ARRAY) Vesk_error("Implode array contains non-arrays.\n");
        size += a->item[i].u.array->size;
    }
    array *result = allocate_array(size);
    type_field kinds = 0;
    ptrdiff_t at = 0;
    for (INT_TYPE i = 0; i < a->size; i++) {
        if (i) {
            kinds |= assign_svalues_no_free(result->item + at, delimiter->item, size_t(delimiter->size),
                                            delimiter->type_field);
            at += delimiter->size;
        }
        array *part = a->item[i].u.array;
        kinds |= assign_svalues_no_free(result->item + at, part->item, size_t(part->size), part->type_field);
        at += part->size;
    }
    if (size) result->type_field = kinds;
    return result;
}

array *reverse_array(array *a, INT_TYPE start, INT_TYPE end) {
    if (start < 0) start = 0;
    if (start >= end || start >= a->size) {
        a->refs++;
        return a;
    }
    // Inclusive, so an end beyond the array becomes the last element's number.
    INT_TYPE last = end < a->size - 1 ? end : a->size - 1;
    if (a->refs == 1) {
        // Swapping whole values leaves every reference count as it was.
        for (INT_TYPE lo = start, hi = last; lo < hi; lo++, hi--) {
            svalue t = a->item[lo];
            a->item[lo] = a->item[hi];
            a->item[hi] = t;
        }
        a->refs++;
        return a;
    }
    array *r = allocate_array(a->size);
    assign_svalues_no_free(r->item, a->item, size_t(start), a->type_field);
    // Mirrors the index within the range: with start 1 and last 3, elements 1, 2, 3 come from 3,
    // 2, 1.
    for (INT_TYPE i = start; i <= last; i++) assign_svalues_no_free(&r->item[i], &a->item[start + last - i], 1, a->type_field);
    assign_svalues_no_free(r->item + last + 1, a->item + last + 1, size_t(a->size - last - 1), a->type_field);
    r->type_field = a->type_field;
    return r;
}

void array_replace_in_place(array *a, const svalue *from, const svalue *to) {
    check_array_for_destruct(a);
    svalue replacement = *to;
    if (svalue_refers_to_destructed(&replacement)) replacement = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
    // is_eq may run `== methods that change the array: the size is read afresh.
    for (INT_TYPE i = 0; i < a->size; i++) {
        if (!is_eq(&a->item[i], from)) continue;
        // The new kind is added before the value is stored, so the field covers it at once; bits
        // of replaced kinds may remain.
        a->type_field |= type_field_of(replacement.type);
        add_ref_svalue(&replacement);
        svalue old = a->item[i];
        a->item[i] = replacement;
        // The old value is released last, when the slot already holds a counted replacement, so
        // freeing it cannot expose a dead value in the array.
        free_svalue(&old);
    }
}
}
