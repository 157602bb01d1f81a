// file_line_iterator and string_split_iterator: the lines, or the fields
// split on a set of characters, of text that they pull from a feed function
// as they need more. Both may be created again once their input is used up.
#include <cstring>

#include "base/vesk_memory.h"
#include "gc/gc_native.h"
#include "classes/iterator_methods_internal.h"
#include "classes/iterator_split_optimizer.h"
#include "runtime/operators.h"
#include "program/program_registration.h"
#include "values/array.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {

// Cuts text into lines or fields, one per step, fetching more text only when the buffer does not
// settle where the current piece ends. Both iterators keep a buffer, an offset to the next unread
// character, the current piece and a counter; a null current means the end. Create fills the
// buffer and takes the first step, so the first piece is ready at once. A buffer still in place
// makes create fail, which is why the steps release it when the input ends. This value marks an
// absent feed, and the splitter also uses it for one that has run out.
constexpr svalue empty_feed = {T_FREE, 0, {.integer = 0}};

// The pointer is cleared as well, so a null string always means that no reference is held and a
// repeated release does nothing.
void release(vesk_string *&s) {
    if (s) free_string(s);
    s = nullptr;
}

// The text of s from start to its end (a new reference).
vesk_string *rest_of(vesk_string *s, int32_t start) { return string_slice(s, start, s->len - start); }

// Calls the feed and moves its result to *result.
void call_feed(svalue *feed, svalue *result) {
    // The result is taken off the stack without being freed, so its reference passes to the
    // caller, who must store or free it.
    apply_svalue(feed, 0);
    *result = *--Vesk_sp();
}

// Decides whether a feed result continues the input: an empty string ends it just as a non-string
// does.
bool is_text(const svalue *v) { return v->type == T_STRING && v->u.string->len > 0; }

// head + tail, which must give a string; takes over both references.
vesk_string *concatenate(vesk_string *head, const svalue *tail) {
    // Both operands go on the stack before the addition, so that the stack owns them if it raises
    // an error.
    push_string(head);
    *Vesk_sp()++ = *tail;
    f_add(2);
    svalue *sum = Vesk_sp() - 1;
    if (sum->type != T_STRING) Vesk_error("Bad result from concatenation!\n");
    // Lowers the stack without freeing the sum, whose reference goes to the caller.
    Vesk_sp()--;
    return sum->u.string;
}
} // namespace

// Takes the text up to the next newline, which is left out. With "ab\ncd" the first step gives
// "ab" and sets the offset to 3; the next finds no newline, and if the feed gives "e\n" the buffer
// becomes "cde\n" and the line is "cde".
void file_line_step(file_line_iterator_storage *st) {
    text_iterator_head *h = &st->head;
    release(h->current);
    for (;;) {
        if (!h->buffer) return;
        // The search below works on bytes, so a buffer with wider characters, also one that became
        // wide by joining, ends the iteration with no current line.
        if (h->buffer->size_shift != 0) {
            release(h->buffer);
            return;
        }
        const char *text = h->buffer->str;
        const void *nl = memchr(text + h->offset, '\n', size_t(h->buffer->len - h->offset));
        if (nl) {
            int32_t end = int32_t(static_cast<const char *>(nl) - text);
            h->current = string_slice(h->buffer, h->offset, end - h->offset);
            h->counter++;
            h->offset = end + 1;
            return;
        }
        svalue more;
        call_feed(&st->feed, &more);
        if (!is_text(&more)) {
            free_svalue(&more);
            // Text left without a newline is the last line. When the input ended in a newline the
            // offset equals the length, and no empty line is added.
            if (h->offset < h->buffer->len) {
                h->current = rest_of(h->buffer, h->offset);
                h->counter++;
            }
            release(h->buffer);
            return;
        }
        // The old buffer is released only after the joining has succeeded, so an error there
        // leaves the iterator with its text and offset.
        vesk_string *joined = concatenate(rest_of(h->buffer, h->offset), &more);
        release(h->buffer);
        h->buffer = joined;
        h->offset = 0;
    }
}

namespace {
bool is_split(const string_split_iterator_storage *st, INT_TYPE ch) {
    for (int32_t i = 0; i < st->split_count; i++)
        if (st->split_set[i] == ch) return true;
    return false;
}

int32_t skip_splits(const string_split_iterator_storage *st, const vesk_string *s, int32_t from) {
    while (from < s->len && is_split(st, index_shared_string(s, from))) from++;
    return from;
}

// Gives the index of the first split character at or after from, or the length when there is none:
// for "a b" split on a space, 1 from 0 and 3 from 2.
int32_t field_end(const string_split_iterator_storage *st, const vesk_string *s, int32_t from) {
    // One split character in 8-bit text, the usual case, is searched for by bytes.
    if (st->split_count == 1 && s->size_shift == 0 && uint32_t(st->split_set[0]) < 256) {
        // The range test matters because memchr reduces its argument to a byte: 300 would match
        // character 44. The unsigned cast sends negative codes to the slow loop too.
        const void *hit = memchr(s->str + from, st->split_set[0], size_t(s->len - from));
        return hit ? int32_t(static_cast<const char *>(hit) - s->str) : s->len;
    }
    while (from < s->len && !is_split(st, index_shared_string(s, from))) from++;
    return from;
}

void drop_feed(string_split_iterator_storage *st) {
    svalue feed = st->feed;
    // Emptied before the free, so that anything the free sets off finds no feed in the storage.
    st->feed = empty_feed;
    free_svalue(&feed);
}
} // namespace

// Takes one field and moves the offset past the split character that ends it. "a,,b" split on a
// comma gives "a", "" and "b"; with skip_empty the middle one is passed over.
void split_step(string_split_iterator_storage *st) {
    text_iterator_head *h = &st->head;
    release(h->current);
    if (!h->buffer) return;
    for (;;) {
        if (st->skip_empty) h->offset = skip_splits(st, h->buffer, h->offset);
        if (h->offset < h->buffer->len) {
            h->counter++;
            int32_t end = field_end(st, h->buffer, h->offset);
            // A field that touches the end of the buffer may go on in the next piece, so it is not
            // settled until a split character turns up or the feed runs out.
            while (end == h->buffer->len && st->feed.type != T_FREE) {
                svalue more;
                call_feed(&st->feed, &more);
                if (!is_text(&more)) {
                    free_svalue(&more);
                    drop_feed(st);
                    break;
                }
                vesk_string *pending = rest_of(h->buffer, h->offset);
                // The pending part is known to hold no split character, so the search resumes
                // behind it. With "ab" pending and "c,d" fed, the search starts at 2 and ends at
                // 3, giving "abc".
                int32_t scanned = pending->len;
                vesk_string *joined = concatenate(pending, &more);
                release(h->buffer);
                h->buffer = joined;
                h->offset = 0;
                end = field_end(st, h->buffer, scanned);
            }
            h->current = string_slice(h->buffer, h->offset, end - h->offset);
            h->offset = end + 1;
            // An offset beyond the length means the text itself ended the field, so the input is
            // finished. For "a," the offset after "a" is 2, equal to the length, and the buffer
            // stays because an empty field is still due.
            if (h->offset > h->buffer->len) release(h->buffer);
            return;
        }
        release(h->buffer);
        h->offset = 0;
        if (st->feed.type == T_FREE) break;
        svalue more;
        call_feed(&st->feed, &more);
        if (!is_text(&more)) {
            free_svalue(&more);
            drop_feed(st);
            break;
        }
        // Takes over the reference of the feed's result, so it is neither counted nor freed here.
        h->buffer = more.u.string;
    }
    // Reached only when the input ran out with no field begun: after a final split character, or
    // for empty text. Both give one empty field unless empty fields are skipped; the null buffer
    // then makes the next step the end.
    if (!st->skip_empty) {
        h->current = add_ref(empty_vesk_string);
        h->counter++;
    }
}

namespace {
using F = file_line_iterator_storage;
using SP = string_split_iterator_storage;

template <typename Storage> void text_value(int args) {
    iterator_no_args("value", args);
    text_iterator_head *h = &this_iterator<Storage>()->head;
    // push_string takes over a reference, so one is added for the stack and the iterator keeps its
    // own.
    if (h->current) push_string(add_ref(h->current));
    else push_undefined();
}

template <typename Storage> void text_index(int args) {
    iterator_no_args("index", args);
    text_iterator_head *h = &this_iterator<Storage>()->head;
    if (h->current) push_int(h->counter);
    else push_undefined();
}

template <typename Storage> void text_not(int args) {
    iterator_no_args("`!", args);
    push_int(this_iterator<Storage>()->head.current == nullptr);
}

void step(F *st) { file_line_step(st); }
void step(SP *st) { split_step(st); }

template <typename Storage> void text_next(int args) {
    iterator_no_args("next", args);
    Storage *st = this_iterator<Storage>();
    step(st);
    push_int(st->head.current != nullptr);
}

template <typename Storage> void steps(Storage *st, INT_TYPE n) {
    while (n-- > 0 && st->head.current) step(st);
}

void copy_references(F *copy) { add_ref_svalue(&copy->feed); }
// The split set is duplicated, not shared, because each iterator's exit handler frees its own.
void copy_references(SP *copy) {
    add_ref_svalue(&copy->feed);
    int32_t *set = static_cast<int32_t *>(debug_xalloc(sizeof(int32_t) * size_t(copy->split_count)));
    memcpy(set, copy->split_set, sizeof(int32_t) * size_t(copy->split_count));
    copy->split_set = set;
}

// Leaves this iterator where it is and moves the copy. Both keep calling the same feed, so text
// that one of them fetches is not put into the other's buffer.
template <typename Storage> void text_add(int args) {
    INT_TYPE n = forward_steps("`+", args);
    pop_n_elems(args);
    object *o = fast_clone_object(this_iterator_object()->prog);
    Storage *copy = storage_in_copy<Storage>(o);
    *copy = *this_iterator<Storage>();
    if (copy->head.buffer) add_ref(copy->head.buffer);
    if (copy->head.current) add_ref(copy->head.current);
    copy_references(copy);
    // On the stack before the steps, since a step may call the feed, and an error there must find
    // the copy owned.
    push_iterator_object(o);
    steps(copy, n);
}

template <typename Storage> void text_add_eq(int args) {
    INT_TYPE n = forward_steps("`+=", args);
    steps(this_iterator<Storage>(), n);
    return_this_iterator(args);
}

void file_line_create(int args) {
    iterator_one_arg("create", args);
    if (Vesk_sp()[-1].type != T_FUNCTION) bad_argument("create", args, 1, "function(:string)");
    F *st = this_iterator<F>();
    if (st->head.buffer) Vesk_error("iterators cannot be reused.\n");
    svalue feed = st->feed;
    // The argument moves from the stack into the storage with its reference, so nothing is left to
    // pop. The old feed is freed only once it has been replaced.
    st->feed = *--Vesk_sp();
    free_svalue(&feed);
    release(st->head.current);
    svalue first;
    call_feed(&st->feed, &first);
    // Only the type is tested here: an empty first string is accepted, and the step then simply
    // asks the feed again.
    if (first.type != T_STRING) {
        free_svalue(&first);
        Vesk_error("Feed function returned illegal value\n");
    }
    st->head.buffer = first.u.string;
    st->head.offset = 0;
    // The first step raises the counter, so the first piece has index 0.
    st->head.counter = -1;
    file_line_step(st);
}

// The split set from an integer, an array of integers or a multiset of
// integers; null for anything else.
int32_t *split_codes(const svalue *split, int32_t *count) {
    if (split->type == T_INT) {
        int32_t *set = static_cast<int32_t *>(debug_xalloc(sizeof(int32_t)));
        set[0] = split->u.integer;
        *count = 1;
        return set;
    }
    array *a;
    if (split->type == T_ARRAY) {
        a = split->u.array;
        // Counted so that this branch, like the new index array of a multiset, owns one reference
        // for the single free_array below.
        a->refs++;
    } else if (split->type == T_MULTISET) {
        a = multiset_index_array(split->u.multiset);
    } else {
        return nullptr;
    }
    int32_t *set = nullptr;
    // An empty container gives null as well, so a returned set has at least one code. The caller
    // owns the set, and the count is written only on success.
    bool all_ints = a->size > 0;
    for (int32_t i = 0; i < a->size; i++) all_ints = all_ints && a->item[i].type == T_INT;
    if (all_ints) {
        set = static_cast<int32_t *>(debug_xalloc(sizeof(int32_t) * size_t(a->size)));
        for (int32_t i = 0; i < a->size; i++) set[i] = a->item[i].u.integer;
        *count = a->size;
    }
    free_array(a);
    return set;
}

void split_create(int args) {
    if (args < 2 || args > 4) wrong_number_of_args_error("create", args, args < 2 ? 2 : 4);
    svalue *base = Vesk_sp() - args;
    if (base[0].type != T_STRING) bad_argument("create", args, 1, "string");
    // An undefined third argument counts as not given, and an integer 0 as the fourth means no
    // feed.
    bool has_flags = args >= 3 && !(base[2].type == T_INT && base[2].subtype == UNDEFINED);
    if (args >= 3 && base[2].type != T_INT) bad_argument("create", args, 3, "int|void");
    bool has_feed = args == 4 && !(base[3].type == T_INT && base[3].u.integer == 0);
    if (args == 4 && base[3].type != T_FUNCTION && !(base[3].type == T_INT && base[3].u.integer == 0))
        bad_argument("create", args, 4, "function(:string)|void");
    SP *st = this_iterator<SP>();
    if (st->head.buffer) Vesk_error("String.split() iterators cannot be reused.\n");
    int32_t count = 0;
    // Built before the storage is changed, so a bad second argument leaves the iterator as it was.
    int32_t *set = split_codes(&base[1], &count);
    if (!set) bad_argument("create", args, 2, "int|array(int)|multiset(int)");
    if (st->split_set) debug_xfree(st->split_set);
    st->split_set = set;
    st->split_count = count;
    release(st->head.current);
    st->head.buffer = add_ref(base[0].u.string);
    st->skip_empty = has_flags ? base[2].u.integer : 0;
    svalue old_feed = st->feed;
    st->feed = empty_feed;
    free_svalue(&old_feed);
    if (has_feed) {
        st->feed = base[3];
        // The pop below frees the arguments, so the feed needs its own reference, as does the
        // string put into the buffer.
        add_ref_svalue(&st->feed);
    }
    st->head.offset = 0;
    st->head.counter = -1;
    // The arguments go before the step, which may call the feed; base must not be used after this.
    pop_n_elems(args);
    split_step(st);
}

// Fields still to come, the current one included; reads all the input.
void split_sizeof(int args) {
    iterator_no_args("_sizeof", args);
    SP *st = this_iterator<SP>();
    text_iterator_head *h = &st->head;
    int32_t current = h->current != nullptr;
    // Without a buffer the feed is finished too, since a step releases the buffer for good only
    // after the feed has run out. Only the current field can remain.
    if (!h->buffer) {
        push_int(current);
        return;
    }
    vesk_string *text = rest_of(h->buffer, h->offset);
    while (st->feed.type != T_FREE) {
        svalue more;
        call_feed(&st->feed, &more);
        if (!is_text(&more)) {
            free_svalue(&more);
            drop_feed(st);
            break;
        }
        text = concatenate(text, &more);
    }
    release(h->buffer);
    // The text that was read replaces the buffer, so the steps after this still deliver the fields
    // counted here.
    h->buffer = text;
    h->offset = 0;
    int32_t count = 0, pos = 0;
    // Stays true when the scan stops right behind a split character or the text is empty, where a
    // step would still give an empty field. After "a" of "a,b,,", the rest "b,," gives 2 fields,
    // the trailing one and the current one: 4.
    bool trailing_empty = true;
    for (;;) {
        if (st->skip_empty) pos = skip_splits(st, text, pos);
        if (pos >= text->len) break;
        int32_t end = field_end(st, text, pos);
        count++;
        if (end >= text->len) {
            trailing_empty = false;
            break;
        }
        pos = end + 1;
    }
    if (!st->skip_empty && trailing_empty) count++;
    push_int(count + current);
}

void exit_file_line_iterator(object *) {
    F *st = this_iterator<F>();
    release(st->head.buffer);
    release(st->head.current);
    free_svalue(&st->feed);
    st->feed = empty_feed;
}

void exit_split_iterator(object *) {
    SP *st = this_iterator<SP>();
    release(st->head.buffer);
    release(st->head.current);
    if (st->split_set) debug_xfree(st->split_set);
    st->split_set = nullptr;
    drop_feed(st);
}

// The collector sees the feed function.
template <typename Storage> void text_iterator_gc_event(object *) {
    gc_report_svalues(&this_iterator<Storage>()->feed, 1);
}

void add(const char *name, identifier_native_function *f, const char *type, int flags = 0) {
    vesk_add_function2(name, f, type, flags, ITERATOR_METHOD_FLAGS);
}
} // namespace

void add_file_line_iterator_methods() {
    // Runs before create, so that freeing the old feed in create or at exit meets the empty marker
    // even on first use.
    set_init_callback([](object *) { this_iterator<F>()->feed = empty_feed; });
    set_exit_callback(exit_file_line_iterator);
    set_gc_check_callback(text_iterator_gc_event<F>);
    set_gc_recurse_callback(text_iterator_gc_event<F>);
    add("value", text_value<F>, "function(:string)");
    add("index", text_index<F>, "function(:int)");
    add("`+", text_add<F>, "function(int(0..):object)");
    add("`+=", text_add_eq<F>, "function(int(0..):object)");
    add("next", text_next<F>, "function(:int(0..1))");
    add("`!", text_not<F>, "function(:int(0..1))");
    add("create", file_line_create, "function(function(:string):void)");
}

void add_string_split_iterator_methods() {
    set_init_callback([](object *) { this_iterator<SP>()->feed = empty_feed; });
    set_exit_callback(exit_split_iterator);
    set_gc_check_callback(text_iterator_gc_event<SP>);
    set_gc_recurse_callback(text_iterator_gc_event<SP>);
    // The hook turns some calls into ones whose second argument is an array of character codes, so
    // split_codes has to go on accepting arrays.
    vesk_set_prog_optimize_callback(split_iterator_optimizer);
    add("value", text_value<SP>, "function(:string)");
    add("index", text_index<SP>, "function(:int)");
    add("`+", text_add<SP>, "function(int(0..):object)");
    add("`+=", text_add_eq<SP>, "function(int(0..):object)");
    add("next", text_next<SP>, "function(:int(0..1))");
    add("`!", text_not<SP>, "function(:int(0..1))");
    add("_sizeof", split_sizeof, "function(:int)", ID_PROTECTED);
    add("create", split_create, "function(string,int|array(int)|multiset(int),int|void,function(:string)|void:void)");
}
