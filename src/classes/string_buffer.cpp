/*
 * Collects text in a string builder that exists only while there is text to gather, and gives it
 * out as shared strings. Arguments lie on the interpreter's stack: a method reads them, works on
 * the storage of the current object, pops them and pushes one result. Appended strings and buffers
 * pass check_pieces first and then add_pieces, which relies on that check. Text leaves through
 * take_text, which empties the buffer, or copy_text, which keeps it. A null builder.s is a normal
 * empty state, so it is tested before the text is touched.
 */
#include "classes/string_buffer.h"

#include <cstring>

#include "gc/count_memory.h"
#include "gc/gc_visit.h"
#include "classes/builtin_classes_internal.h"
#include "library/sprintf.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/cast.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/format.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {

// The class's number in the module's type strings.
constexpr int BUFFER_CLASS = 6;

string_buffer_storage *storage_of(char *storage) {
    return reinterpret_cast<string_buffer_storage *>(storage + builtin_class_storage_offset(BUFFER_CLASS));
}

string_buffer_storage *this_buffer() {
    return static_cast<string_buffer_storage *>(builtin_class_this_storage(BUFFER_CLASS));
}

object *this_buffer_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }

bool wipes(const object *o) { return o->flags & OBJECT_CLEAR_ON_EXIT; }

ptrdiff_t buffer_length(const string_buffer_storage *b) { return b->builder.s ? b->builder.s->len : 0; }

// A Buffer piece: an object of exactly the Buffer class.
string_buffer_storage *piece_buffer(const svalue *v) {
    // The null test turns away an object that has no program before get_storage needs one. The
    // comparison is by identity, so an object of a program that inherits Buffer is refused too.
    if (v->type != T_OBJECT || !v->u.object->prog || v->u.object->prog != builtin_class_program(BUFFER_CLASS))
        return nullptr;
    return storage_of(static_cast<char *>(get_storage(v->u.object, v->u.object->prog)));
}

// Runs over all the pieces before any is appended, so a bad third argument leaves the buffer as it
// was. add_pieces uses the result of piece_buffer without a null test and must therefore only get
// pieces that passed here.
void check_pieces(svalue *pieces, int n) {
    for (int i = 0; i < n; i++)
        if (pieces[i].type != T_STRING && !piece_buffer(&pieces[i]))
            bad_arg_error("add", pieces, n, i + 1, "string|String.Buffer", &pieces[i],
                          "Bad argument %d to %s(). Expected %s.\n", i + 1, "add", "string|String.Buffer");
}

void start_builder(string_buffer_storage *b, ptrdiff_t capacity, int shift) {
    init_string_builder_alloc(&b->builder, capacity, shift);
}

// Appends the n checked pieces; the new length. Room for all of them is made
// first and a buffer's text is read afterwards, so a buffer may be a piece of
// itself.
ptrdiff_t add_pieces(string_buffer_storage *b, svalue *pieces, int n) {
    if (!n) return buffer_length(b);
    int64_t total = 0;
    int shift = b->builder.known_shift;
    int piece_shift = 0;
    for (int i = 0; i < n; i++) {
        const vesk_string *s = pieces[i].type == T_STRING ? pieces[i].u.string : piece_buffer(&pieces[i])->builder.s;
        if (!s) continue;
        total += s->len;
        if (s->size_shift > piece_shift) piece_shift = s->size_shift;
    }
    if (piece_shift > shift) shift = piece_shift;
    // Checked before room is made, so the error leaves the buffer unchanged.
    if (total + buffer_length(b) > MAX_INT_TYPE) Vesk_error("String.Buffer: text too long.\n");
    if (b->builder.s) {
        string_build_mkspace(&b->builder, ptrdiff_t(total), shift);
    } else {
        // A first builder gets the initial capacity, or twice the new text when that text exceeds
        // it: with initial 256, 100 characters ask for 256 and 300 ask for 600. The kept width
        // serves once as the starting width; known_shift then restarts at 0 and follows the
        // pieces.
        start_builder(b, b->initial < total ? ptrdiff_t(total) * 2 : b->initial, shift);
        b->builder.known_shift = 0;
    }
    if (piece_shift > b->builder.known_shift) b->builder.known_shift = piece_shift;
    vesk_string *to = b->builder.s;
    // to->len keeps the old length until the loop is over, so a buffer that is its own piece
    // contributes just its old text: holding "ab", it copies "ab" twice when added to itself
    // twice, and ends at 6.
    ptrdiff_t at = to->len;
    for (int i = 0; i < n; i++) {
        const vesk_string *s = pieces[i].type == T_STRING ? pieces[i].u.string : piece_buffer(&pieces[i])->builder.s;
        if (!s) continue;
        ptrdiff_t len = s == to ? to->len : s->len;
        vesk_string_cpy(to->str + (at << to->size_shift), to->size_shift, s);
        at += len;
    }
    to->len = int32_t(at);
    return at;
}

// The text handed over, the buffer left without a builder; the width it
// needed is kept for the next builder.
vesk_string *take_text(string_buffer_storage *b, const object *o) {
    if (!b->builder.s) return add_ref(empty_vesk_string);
    // The width is read before finish_string_builder consumes the builder. A text that ended at
    // shift 1 makes add_pieces open the next builder at shift 1 or wider, which spares a later
    // widening.
    int shift = b->builder.s->size_shift;
    if (b->builder.known_shift > shift) shift = b->builder.known_shift;
    vesk_string *s = finish_string_builder(&b->builder);
    // Without the null the next append would write into a string that now belongs to the caller.
    b->builder.s = nullptr;
    b->builder.malloced = 0;
    b->builder.known_shift = shift;
    if (wipes(o)) s->flags |= STR_WIPE_ON_FREE;
    return s;
}

vesk_string *copy_text(const string_buffer_storage *b, const object *o) {
    const vesk_string *from = b->builder.s;
    // The shared empty string is returned before the wipe flag is set, so the flag does not land
    // here on a string that others hold too.
    if (!from || !from->len) return add_ref(empty_vesk_string);
    vesk_string *s = begin_wide_shared_string(from->len, from->size_shift);
    memcpy(s->str, from->str, size_t(from->len) << from->size_shift);
    s = end_shared_string(s);
    if (wipes(o)) s->flags |= STR_WIPE_ON_FREE;
    return s;
}

// The 's' conversion: the text taken when nothing else holds the buffer
// (the value it was called through and the running method's frame hold the
// two references counted here), else a copy.
vesk_string *string_conversion() {
    object *o = this_buffer_object();
    return o->refs <= 2 ? take_text(this_buffer(), o) : copy_text(this_buffer(), o);
}

void check_count(const char *name, int args, int expected) {
    if (args != expected) wrong_number_of_args_error(name, args, expected);
}

void buffer_size_object(int args) {
    const string_buffer_storage *b = this_buffer();
    // malloced counts characters, so the shift turns it into bytes: 256 at shift 1 gives 512. A
    // buffer without a builder gives 0.
    INT_TYPE size = b->builder.s ? INT_TYPE(b->builder.malloced << b->builder.s->size_shift) : 0;
    pop_n_elems(args);
    push_int(size);
}

void buffer_create(int args) {
    if (args > 1) wrong_number_of_args_error("create", args, 1);
    string_buffer_storage *b = this_buffer();
    svalue *size = args ? Vesk_sp() - 1 : nullptr;
    if (size && size->type == T_INT && size->subtype == UNDEFINED) size = nullptr;
    if (size && size->type != T_INT) bad_argument("create", args, 1, "int|void");
    // Omitted gives 256, a number below 512 is raised to 512, and 1000 stays 1000. Only the next
    // builder uses it; one that already exists keeps its room.
    b->initial = size ? (size->u.integer > 512 ? size->u.integer : 512) : 256;
    pop_n_elems(args);
    push_int(0);
}

void buffer_sprintf_lfun(int args) {
    check_count("_sprintf", args, 2);
    if (Vesk_sp()[-2].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (Vesk_sp()[-1].type != T_MAPPING) bad_argument("_sprintf", args, 2, "mapping(mixed:mixed)");
    INT_TYPE conversion = Vesk_sp()[-2].u.integer;
    pop_n_elems(args);
    const string_buffer_storage *b = this_buffer();
    switch (conversion) {
    case 'O': {
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_sprintf(&sb, "Buffer(%ld /* %ld */)", long(buffer_length(b)),
                               long(b->builder.s ? b->builder.malloced : 0));
        push_string(finish_string_builder(&sb));
        return;
    }
    case 's':
        push_string(string_conversion());
        return;
    case 't':
        push_string(make_shared_string("Buffer"));
        return;
    default:
        push_undefined();
    }
}

void buffer_cast(int args) {
    check_count("cast", args, 1);
    if (Vesk_sp()[-1].type != T_STRING) bad_argument("cast", args, 1, "string");
    vesk_string *type = Vesk_sp()[-1].u.string;
    // Both comparisons come before the pop, because the pop may release the type string.
    bool to_string = c_compare_string(type, "string", 6);
    bool to_int = c_compare_string(type, "int", 3);
    pop_n_elems(args);
    if (!to_string && !to_int) {
        push_undefined();
        return;
    }
    // An unknown type has already returned, so a cast that yields undefined does not take the
    // text. For int the text goes on the stack first and o_cast_to_int converts it there.
    push_string(string_conversion());
    if (to_int) o_cast_to_int();
}

void buffer_add_operator(int args) {
    check_count("`+", args, 1);
    check_pieces(Vesk_sp() - 1, 1);
    object *self = this_buffer_object();
    const string_buffer_storage *b = this_buffer();
    object *o = fast_clone_object(builtin_class_program(BUFFER_CLASS));
    string_buffer_storage *n = storage_of(static_cast<char *>(get_storage(o, o->prog)));
    // The new buffer has no builder yet when this one has none; add_pieces then opens it with this
    // initial capacity.
    n->initial = b->initial;
    if (b->builder.s) init_string_builder_copy(&n->builder, &b->builder);
    if (wipes(self)) o->flags |= OBJECT_CLEAR_ON_EXIT;
    add_pieces(n, Vesk_sp() - 1, 1);
    pop_n_elems(args);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

void buffer_add_assign(int args) {
    check_count("`+=", args, 1);
    check_pieces(Vesk_sp() - 1, 1);
    add_pieces(this_buffer(), Vesk_sp() - 1, 1);
    pop_n_elems(args);
    object *self = this_buffer_object();
    // The stack slot owns a reference of its own, which popping the result gives back.
    self->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = self}};
}

void buffer_add(int args) {
    check_pieces(Vesk_sp() - args, args);
    ptrdiff_t length = add_pieces(this_buffer(), Vesk_sp() - args, args);
    pop_n_elems(args);
    push_int(INT_TYPE(length));
}

void buffer_putchar(int args) {
    check_count("putchar", args, 1);
    if (Vesk_sp()[-1].type != T_INT) bad_argument("putchar", args, 1, "int");
    string_buffer_storage *b = this_buffer();
    if (!b->builder.s) start_builder(b, b->initial, 0);
    string_builder_putchar(&b->builder, Vesk_sp()[-1].u.integer);
    pop_n_elems(args);
    push_int(0);
}

// Formats into the buffer and gives its new length, as add does.
void buffer_sprintf(int args) {
    string_buffer_storage *b = this_buffer();
    if (!b->builder.s) start_builder(b, b->initial, 0);
    low_sprintf_into_builder(args, 0, &b->builder);
    pop_n_elems(args);
    push_int(INT_TYPE(buffer_length(b)));
}

void buffer_get_copy(int args) {
    pop_n_elems(args);
    push_string(copy_text(this_buffer(), this_buffer_object()));
}

void buffer_get(int args) {
    pop_n_elems(args);
    push_string(take_text(this_buffer(), this_buffer_object()));
}

void buffer_clear(int args) {
    pop_n_elems(args);
    string_buffer_storage *b = this_buffer();
    if (b->builder.s) {
        free_string_builder(&b->builder);
        b->builder.s = nullptr;
        b->builder.malloced = 0;
    }
    push_int(0);
}

void buffer_sizeof(int args) {
    pop_n_elems(args);
    push_int(INT_TYPE(buffer_length(this_buffer())));
}

void buffer_exit(object *o) {
    string_buffer_storage *b = this_buffer();
    if (!b->builder.s) return;
    // Wiping comes before the free, as the memory must not be touched afterwards.
    if (wipes(o)) memset(b->builder.s->str, 0, size_t(b->builder.s->len) << b->builder.s->size_shift);
    free_string_builder(&b->builder);
    b->builder.s = nullptr;
}

void buffer_gc_recurse(object *o) {
    const string_buffer_storage *b = this_buffer();
    // Counts the builder's room in bytes, by the same shift as buffer_size_object, and only when
    // mc_count_bytes asks for this object.
    if (b->builder.s && mc_count_bytes(o)) mc_counted_bytes += size_t(b->builder.malloced) << b->builder.s->size_shift;
}

const builtin_function_row buffer_methods[] = {
#include "classes/string_buffer_methods.inc"
};

} // namespace

void define_string_buffer_class(void) {
    // The exit callback frees a builder that is still open when its object goes; without it that
    // memory would be lost.
    set_exit_callback(buffer_exit);
    set_gc_recurse_callback(buffer_gc_recurse);
    add_builtin_methods(buffer_methods, sizeof buffer_methods / sizeof buffer_methods[0]);
}
