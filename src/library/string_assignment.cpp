/*
 * Implements an object that stands for a string stored in some container, so single characters can
 * be read and replaced through it. make_string_assignment fills the object with the lvalue and the
 * string; `[] reads the held string, and `[]= stores a changed string back through the lvalue. The
 * program must be set up by init_string_assignment_program before an object is made, since that
 * also determines storage_offset.
 */
#include "library/string_assignment.h"

#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "base/fatal.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {
// Holds counted references to all three values, given up in exit_storage.
struct string_assignment_storage {
    svalue lval[2]; // the container and the index, as assign_lvalue takes them
    vesk_string *s; // the string read through it, or null
};

ptrdiff_t storage_offset;

string_assignment_storage *storage_of(object *o) {
    return reinterpret_cast<string_assignment_storage *>(o->storage + storage_offset);
}
// Valid only inside a method or callback of the object, where the current frame points at its
// storage.
string_assignment_storage *this_storage() {
    return reinterpret_cast<string_assignment_storage *>(
        Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// The position i (negative from the end) checked against the string.
ptrdiff_t position_in(const vesk_string *s, INT_TYPE i) {
    // In a string of 5 characters, -1 becomes 4 and -6 becomes -1, which is refused. An empty
    // string accepts no index.
    INT64 at = i < 0 ? INT64(i) + s->len : i;
    if (at < 0 || at >= s->len)
        Vesk_error("Index %ld is out of string range %d..%d.\n", long(i), -int(s->len), int(s->len) - 1);
    return ptrdiff_t(at);
}

void string_index(int args) {
    INT_TYPE i;
    get_all_args("string[]", args, "%i", &i);
    string_assignment_storage *st = this_storage();
    if (!st->s) Vesk_error("Indexing uninitialized string_assignment.\n");
    INT_TYPE ch = index_shared_string(st->s, position_in(st->s, i));
    pop_n_elems(args);
    push_int(ch);
}

void string_index_assign(int args) {
    INT_TYPE i, ch;
    get_all_args("string[]=", args, "%i%i", &i, &ch);
    string_assignment_storage *st = this_storage();
    short_svalue *slot = get_pointer_if_this_type(st->lval, T_STRING);
    if (slot) {
        // Checked before anything is changed, so a bad index leaves the object as it was.
        ptrdiff_t at = position_in(slot->string, i);
        // The object gives up its own reference before the slot's string is changed. Clearing s
        // keeps exit_storage from releasing it again should the change raise an error.
        if (st->s) free_string(st->s);
        st->s = nullptr;
        slot->string = set_shared_string_char(slot->string, at, ch);
        st->s = slot->string;
        add_ref(st->s);
    } else {
        svalue current;
        lvalue_to_svalue_no_free(&current, st->lval);
        if (current.type != T_STRING) {
            free_svalue(&current);
            Vesk_error("string[]= failed.\n");
        }
        // The value read is released by the stack if the position is bad.
        *Vesk_sp()++ = current;
        ptrdiff_t at = position_in(current.u.string, i);
        // Takes the string off the stack because set_shared_string_char takes over its reference;
        // leaving it there would release it twice on an error.
        Vesk_sp()--;
        svalue replaced = {T_STRING, 0, {.string = set_shared_string_char(current.u.string, at, ch)}};
        *Vesk_sp()++ = replaced;
        // The new string is on the stack during the store, so an error raised here still releases
        // it.
        assign_lvalue(st->lval, Vesk_sp() - 1);
        pop_stack();
    }
    pop_n_elems(args);
    push_int(ch);
}

void init_storage(object *) {
    string_assignment_storage *st = this_storage();
    // Plain integers make the later free_svalue calls valid even if no lvalue was ever stored.
    st->lval[0] = st->lval[1] = {T_INT, 19, {.integer = 0}};
    st->s = nullptr;
}

void exit_storage(object *) {
    string_assignment_storage *st = this_storage();
    free_svalue(&st->lval[0]);
    free_svalue(&st->lval[1]);
    if (st->s) free_string(st->s);
    st->s = nullptr;
}
} // namespace

extern "C" {

program *string_assignment_program = nullptr;

void init_string_assignment_program(void) {
    debug_start_new_program(__LINE__, __FILE__);
    storage_offset = low_add_storage(sizeof(string_assignment_storage), alignof(string_assignment_storage), 0);
    vesk_add_function2("`[]", string_index, "function(int:int)", 0, 0x20);
    vesk_add_function2("`[]=", string_index_assign, "function(int,int:int)", 0, 0x04);
    set_init_callback(init_storage);
    set_exit_callback(exit_storage);
    string_assignment_program = debug_end_program();
}

void exit_string_assignment_program(void) {
    if (string_assignment_program) do_free_program(string_assignment_program);
    string_assignment_program = nullptr;
}

object *make_string_assignment(const svalue *lval, vesk_string *s) {
    object *o = fast_clone_object(string_assignment_program);
    string_assignment_storage *st = storage_of(o);
    for (int i = 0; i < 2; i++) {
        // Releases the placeholder from init_storage, then takes a reference of its own; the
        // caller keeps its references to lval and s.
        free_svalue(&st->lval[i]);
        st->lval[i] = lval[i];
        add_ref_svalue(&st->lval[i]);
    }
    st->s = s;
    add_ref(s);
    return o;
}
}
