/*
 * Provides two script classes that prepare a string replacement once and then apply it to many
 * subjects. In both, create drops the earlier setup and compiles the new one, and the call
 * operator runs it or leaves the subject as the result when nothing is set up. The multi class
 * keeps paired from and to arrays with a compiled context; the single class keeps one pair of
 * strings with a searcher. Their _decode methods spread the encoded array on the stack and feed it
 * to create as ordinary arguments.
 */
#include "classes/replace_engines.h"

#include <cstddef>
#include <cstring>

#include "classes/builtin_classes_internal.h"
#include "library/memory_builtins.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"
#include "strings/vesk_search.h"

namespace {

constexpr int MULTI_CLASS = 7;
constexpr int SINGLE_CLASS = 8;

constexpr char ARRAY_TYPE[] = "\x00\xfb";
constexpr char STRING_TYPE[] = "\x06";
constexpr char OBJECT_TYPE[] = "\x03\x00\x00\x00\x00\x00";

multi_replace_storage *this_multi() {
    return static_cast<multi_replace_storage *>(builtin_class_this_storage(MULTI_CLASS));
}
single_replace_storage *this_single() {
    return static_cast<single_replace_storage *>(builtin_class_this_storage(SINGLE_CLASS));
}

// An argument that counts as given: present and not UNDEFINED.
svalue *given(svalue *base, int args, int which) {
    // which counts from 1, so with one argument passed, 2 yields null. A plain 0 still counts as
    // given.
    if (which > args) return nullptr;
    svalue *v = base + which - 1;
    return v->type == T_INT && v->subtype == UNDEFINED ? nullptr : v;
}

// A result string too long for a string's length field raises before
// anything is allocated; lengths are computed in 64 bits.
void check_result_length(int64_t length) {
    if (length > MAX_INT_TYPE) Vesk_error("Replace result would be too long.\n");
}

// The string argument of `(), checked.
vesk_string *call_subject(int args) {
    if (args != 1) wrong_number_of_args_error("`()", args, 1);
    if (Vesk_sp()[-1].type != T_STRING) bad_argument("`()", args, 1, "string");
    return Vesk_sp()[-1].u.string;
}

void replace_arguments(int args, vesk_string *result) {
    // The result must be complete before this pop, which may free the subject. It brings its own
    // reference, even when it is the subject itself.
    pop_n_elems(args);
    push_string(result);
}

// multi_string_replace

bool compiled(const replace_many_context *c) { return c->entries || c->empty_to; }

void release_multi(multi_replace_storage *m) {
    if (m->from) free_array(m->from);
    if (m->to) free_array(m->to);
    m->from = m->to = nullptr;
    if (compiled(&m->context)) free_replace_many(&m->context);
}

bool all_strings(array *a) {
    // A type field with no bits beyond BIT_STRING settles it at once. Other bits may be out of
    // date, so the field is recomputed from the items before the array is refused.
    if (!(a->type_field & ~BIT_STRING)) return true;
    return !(array_fix_type_field(a) & ~BIT_STRING);
}

constexpr const char *FROM_EXPECTED = "array(string)|mapping(string:string)";
constexpr const char *TO_EXPECTED = "array(string)|string";

void multi_create(int args) {
    if (args > 2) wrong_number_of_args_error("create", args, 2);
    multi_replace_storage *m = this_multi();
    svalue *base = Vesk_sp() - args;
    svalue *from = given(base, args, 1), *to = given(base, args, 2);
    // The old state goes before the new arguments are checked, so a create that fails below has
    // already dropped it. Without arguments create just empties the object.
    release_multi(m);
    if (from || to) {
        if (!from) Vesk_error("Bad number of arguments to create().\n");
        if (from->type == T_MAPPING) {
            if (to) Vesk_error("Bad number of arguments to create().\n");
            // The two arrays pair up by position and are new, so they are stored without another
            // reference, unlike the caller's arrays below.
            m->from = mapping_indices(from->u.mapping);
            m->to = mapping_values(from->u.mapping);
        } else {
            if (!to) Vesk_error("Bad number of arguments to create().\n");
            if (from->type != T_ARRAY) bad_argument("replace", args, 1, FROM_EXPECTED);
            array *to_array;
            if (to->type == T_STRING) {
                // One string serves for each from: with from "a", "b" and to "x" the array becomes
                // "x", "x", each slot with its own reference.
                to_array = allocate_array(from->u.array->size);
                for (int i = 0; i < to_array->size; i++)
                    to_array->item[i] = {T_STRING, 0, {.string = add_ref(to->u.string)}};
                to_array->type_field = to_array->size ? BIT_STRING : 0;
            } else {
                if (to->type != T_ARRAY) bad_argument("replace", args, 2, TO_EXPECTED);
                to_array = to->u.array;
                to_array->refs++;
            }
            if (to_array->size != from->u.array->size) {
                free_array(to_array);
                Vesk_error("Replace must have equal-sized from and to arrays.\n");
            }
            m->from = from->u.array;
            m->from->refs++;
            m->to = to_array;
        }
        // Empty arrays are kept for _encode but not compiled, so calls return their subject
        // unchanged.
        if (m->from->size) {
            if (!all_strings(m->from)) bad_argument("replace", args, 1, FROM_EXPECTED);
            if (!all_strings(m->to)) bad_argument("replace", args, 2, TO_EXPECTED);
            init_replace_many(&m->context, m->from, m->to, 1);
        }
    }
    pop_n_elems(args);
    push_int(0);
}

void multi_call(int args) {
    vesk_string *s = call_subject(args);
    multi_replace_storage *m = this_multi();
    // Leaving the argument on the stack makes it the result.
    if (!compiled(&m->context)) return;
    replace_arguments(args, execute_replace_many(&m->context, s));
}

void multi_size_object(int args) {
    const replace_many_context *c = &this_multi()->context;
    size_t size = 0;
    for (int i = 0; c->entries && i < c->count; i++) {
        svalue from = {T_STRING, 0, {.string = c->entries[i].from}};
        svalue to = {T_STRING, 0, {.string = c->entries[i].to}};
        size += low_size_svalue(&from, nullptr) + low_size_svalue(&to, nullptr) + 16;
    }
    pop_n_elems(args);
    push_int(INT_TYPE(size > size_t(MAX_INT_TYPE) ? MAX_INT_TYPE : size));
}

void push_array_or_undefined(array *a) {
    if (!a) {
        push_undefined();
        return;
    }
    a->refs++;
    push_array(a);
}

void multi_encode(int args) {
    pop_n_elems(args);
    multi_replace_storage *m = this_multi();
    push_array_or_undefined(m->from);
    push_array_or_undefined(m->to);
    push_array(aggregate_array(2));
}

// Replaces the array on the stack by its elements.
int spread_array() {
    array *a = Vesk_sp()[-1].u.array;
    // Keeps the array alive after pop_stack while its elements are pushed. The number returned
    // becomes the argument count of create.
    a->refs++;
    pop_stack();
    for (int i = 0; i < a->size; i++) push_svalue(&a->item[i]);
    int n = a->size;
    free_array(a);
    return n;
}

void multi_decode(int args) {
    if (args != 1) wrong_number_of_args_error("_decode", args, 1);
    if (Vesk_sp()[-1].type != T_ARRAY) bad_argument("_decode", args, 1, "array(array(string))");
    multi_create(spread_array());
}

void multi_init(object *) { memset(&this_multi()->context, 0, sizeof(replace_many_context)); }

void multi_exit(object *) {
    multi_replace_storage *m = this_multi();
    // from and to are mapped as variables of the object, so just the context, which is not mapped,
    // is released here.
    if (compiled(&m->context)) free_replace_many(&m->context);
}

// single_string_replace

void release_single(single_replace_storage *s) {
    if (s->del) free_string(s->del);
    if (s->to) free_string(s->to);
    if (s->o) do_free_object(s->o);
    s->del = s->to = nullptr;
    s->o = nullptr;
    // o is the owner that simple_compile_memsearcher put in the searcher, so the searcher is
    // cleared together with it and keeps no stale pointer.
    s->searcher = {};
}

void single_create(int args) {
    if (args > 2) wrong_number_of_args_error("create", args, 2);
    svalue *base = Vesk_sp() - args;
    vesk_string *pair[2] = {nullptr, nullptr};
    // Types are checked before release_single, so a wrong type leaves the previous setup in place.
    // A 0 counts as absent, and pair borrows the strings from the stack.
    for (int which = 1; which <= args; which++) {
        svalue *v = &base[which - 1];
        if (v->type == T_INT && v->u.integer == 0) continue;
        if (v->type != T_STRING) bad_argument("create", args, which, "string|void");
        pair[which - 1] = v->u.string;
    }
    single_replace_storage *s = this_single();
    release_single(s);
    if (pair[0]) {
        if (!pair[1]) bad_argument("replace", args, 2, "string");
        // Equal shared strings have equal pointers. Replacing a string by itself stores nothing,
        // and single_call then returns its subject.
        if (pair[0] != pair[1]) {
            s->del = add_ref(pair[0]);
            s->to = add_ref(pair[1]);
            if (s->del->len) {
                simple_compile_memsearcher(&s->searcher, s->del);
                s->o = s->searcher.owner;
            }
        }
    }
    pop_n_elems(args);
    push_int(0);
}

// Copies n characters of from (any width) to position at of the result.
void put_chars(vesk_string *result, ptrdiff_t at, const void *from, int from_shift, ptrdiff_t n) {
    // Positions count characters and the shift turns them into bytes: position 3 at shift 1 is
    // byte 6.
    charspan_memcpy(result->str + (at << result->size_shift), result->size_shift, from, from_shift, n);
}

const char *chars_at(const vesk_string *s, ptrdiff_t i) { return s->str + (i << s->size_shift); }

// The position of the next occurrence of del at or after start, or -1.
ptrdiff_t next_match(const single_replace_storage *r, const vesk_string *s, ptrdiff_t start) {
    CHARSPAN found =
        r->searcher.vtable->funcN(r->searcher.data, chars_at(s, start), s->size_shift, s->len - start);
    if (!found.ptr) return -1;
    // The byte distance becomes a character position again: 6 bytes at shift 1 is 3.
    return (static_cast<const char *>(found.ptr) - s->str) >> s->size_shift;
}

vesk_string *replace_between(const vesk_string *s, const vesk_string *to, int shift) {
    int64_t n = s->len;
    // to goes between the characters, not at the ends: "abc" with "-" gives "a-b-c", 3 + 2 * 1 =
    // 5. The subject must not be empty, which single_call ensures.
    int64_t length = n + (n - 1) * int64_t(to->len);
    check_result_length(length);
    vesk_string *result = begin_wide_shared_string(ptrdiff_t(length), shift);
    ptrdiff_t at = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
        if (i) {
            put_chars(result, at, to->str, to->size_shift, to->len);
            at += to->len;
        }
        put_chars(result, at++, chars_at(s, i), s->size_shift, 1);
    }
    return end_shared_string(result);
}

vesk_string *replace_occurrences(const single_replace_storage *r, vesk_string *s, int shift) {
    const vesk_string *del = r->del, *to = r->to;
    int64_t length = s->len;
    // Equal lengths keep the subject's length, so the counting pass is skipped. Otherwise "aXbX"
    // with "X" replaced by "yy" counts 2 and needs 4 + 2 * (2 - 1) = 6 characters.
    if (del->len != to->len) {
        int64_t count = 0;
        // Resumes behind each match, so matches do not overlap: "aa" is found once in "aaa". The
        // copying loop below must step the same way, or the result would not fit the computed
        // length.
        for (ptrdiff_t at = next_match(r, s, 0); at >= 0; at = next_match(r, s, at + del->len)) {
            count++;
            if (at + del->len > s->len - del->len) break;
        }
        // Without a match the subject itself is the result, with a reference for replace_arguments
        // to hand on.
        if (!count) return add_ref(s);
        length += count * (int64_t(to->len) - del->len);
        check_result_length(length);
    }
    vesk_string *result = begin_wide_shared_string(ptrdiff_t(length), shift);
    ptrdiff_t from = 0, at = 0;
    while (from <= s->len - del->len) {
        ptrdiff_t match = next_match(r, s, from);
        if (match < 0) break;
        put_chars(result, at, chars_at(s, from), s->size_shift, match - from);
        at += match - from;
        put_chars(result, at, to->str, to->size_shift, to->len);
        at += to->len;
        from = match + del->len;
    }
    put_chars(result, at, chars_at(s, from), s->size_shift, s->len - from);
    return end_shared_string(result);
}

void single_call(int args) {
    vesk_string *s = call_subject(args);
    const single_replace_storage *r = this_single();
    if (!s->len || !r->del) return;
    // The result takes the wider of the two character sizes, since it may hold characters of both
    // strings.
    int shift = s->size_shift > r->to->size_shift ? s->size_shift : r->to->size_shift;
    replace_arguments(args, r->del->len ? replace_occurrences(r, s, shift) : replace_between(s, r->to, shift));
}

void single_encode(int args) {
    pop_n_elems(args);
    const single_replace_storage *r = this_single();
    if (!r->del) {
        push_int(0);
        return;
    }
    push_string(add_ref(r->del));
    push_string(add_ref(r->to));
    push_array(aggregate_array(2));
}

void single_decode(int args) {
    if (args != 1) wrong_number_of_args_error("_decode", args, 1);
    // _encode gives 0 for an object without a del, so anything but an array resets this one. The
    // argument is popped first, because single_create(0) pops nothing.
    if (Vesk_sp()[-1].type != T_ARRAY) {
        pop_n_elems(args);
        single_create(0);
        return;
    }
    single_create(spread_array());
}

const builtin_function_row multi_methods[] = {
#include "classes/multi_string_replace_methods.inc"
};

const builtin_function_row single_methods[] = {
#include "classes/single_string_replace_methods.inc"
};

// Declares the field at offset of local class n's storage as a variable.
void map_field(int n, const char *name, ptrdiff_t offset, const char *type, ptrdiff_t type_length,
               int run_time_type, int flags) {
    // The type's length is passed in rather than measured, as type strings can contain zero bytes,
    // at which strlen would stop.
    quick_map_variable(name, ptrdiff_t(strlen(name)), builtin_class_storage_offset(n) + offset, type, type_length,
                       run_time_type, flags);
}

} // namespace

void define_multi_string_replace_class(void) {
    map_field(MULTI_CLASS, "from", offsetof(multi_replace_storage, from), ARRAY_TYPE, 2, T_ARRAY, ID_PROTECTED);
    map_field(MULTI_CLASS, "to", offsetof(multi_replace_storage, to), ARRAY_TYPE, 2, T_ARRAY, ID_PROTECTED);
    set_init_callback(multi_init);
    set_exit_callback(multi_exit);
    add_builtin_methods(multi_methods, sizeof multi_methods / sizeof multi_methods[0]);
}

void define_single_string_replace_class(void) {
    // The three references the object owns are mapped as variables and the searcher's owner is o,
    // so no exit callback is set.
    constexpr int flags = ID_PROTECTED | ID_PRIVATE;
    map_field(SINGLE_CLASS, "del", offsetof(single_replace_storage, del), STRING_TYPE, 1, T_STRING, flags);
    map_field(SINGLE_CLASS, "to", offsetof(single_replace_storage, to), STRING_TYPE, 1, T_STRING, flags);
    map_field(SINGLE_CLASS, "o", offsetof(single_replace_storage, o), OBJECT_TYPE, 6, T_OBJECT, flags);
    add_builtin_methods(single_methods, sizeof single_methods / sizeof single_methods[0]);
}
