/*
 * Reference counting for values and runs of values, assignment between full and payload-only
 * slots, and the size query. A release that brings a count to zero ends in one switch over the
 * kind, which passes the thing to its own module. Runs carry a set of kinds as a hint, and the
 * narrower the hint, the fewer tags are read, so a hint that leaves out a present kind corrupts
 * counts. Assignments that replace old values take the new reference before releasing the old one.
 */
#include "values/svalue.h"

#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "program/callable.h"
#include "program/lfuns.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "strings/stralloc.h"
#include "types/vesk_types.h"

const svalue svalue_int_zero = {T_INT, SUBTYPE_NUMBER, {.integer = 0}};
const svalue svalue_int_one = {T_INT, SUBTYPE_NUMBER, {.integer = 1}};
const svalue svalue_undefined = {T_INT, UNDEFINED, {.integer = 0}};

namespace {
// Frees a counted thing whose count reached zero.
void free_thing(short_svalue u, int type, uint16_t subtype) {
    switch (type) {
    case T_STRING:
        really_free_string(u.string);
        return;
    case T_TYPE:
        // The count has already reached zero here, so it is put back to one to give drop_type_ref
        // a reference to take.
        u.type->refs = 1;
        drop_type_ref(u.type);
        return;
    case T_FUNCTION:
        if (subtype == SUBTYPE_CALLABLE) {
            really_free_callable(u.efun);
            return;
        }
        // Any other subtype means that the payload is the object owning the function, so the count
        // that ran out is that object's.
        schedule_really_free_object(u.object);
        return;
    case T_OBJECT:
        schedule_really_free_object(u.object);
        return;
    case T_PROGRAM:
        really_free_program(u.program);
        return;
    case T_ARRAY:
        really_free_array(u.array);
        return;
    case T_MAPPING:
        really_free_mapping(u.mapping);
        return;
    case T_MULTISET:
        really_free_multiset(u.multiset);
        return;
    }
}

// Adds the references the hint calls for to a run and gives its kinds.
type_field add_refs_by_hint(const svalue *s, size_t n, type_field hint) {
    if (!(hint & BIT_COUNTED)) return hint;
    if ((hint & BIT_COUNTED) == hint) {
        for (size_t i = 0; i < n; i++) ++*s[i].u.refs;
        return hint;
    }
    // The hint may name kinds that are absent, so the set is rebuilt from the tags: BIT_MIXED over
    // one int and one string returns 0x4001.
    type_field kinds = 0;
    for (size_t i = 0; i < n; i++) {
        add_ref_svalue(&s[i]);
        kinds |= type_field_of(s[i].type);
    }
    return kinds;
}

[[noreturn]] void wrong_type_in_assignment(int type, const svalue *from) {
    Vesk_error("Wrong type in assignment, expected %s, got %s.\n", get_name_of_type(type),
               get_name_of_type(from->type));
}

// BIT_TYPE is left out, so a run of types alone falls through to the last loop of
// debug_free_svalues.
bool is_single_counted_kind(type_field hint) {
    switch (hint) {
    case BIT_ARRAY: case BIT_MAPPING: case BIT_MULTISET: case BIT_OBJECT: case BIT_FUNCTION:
    case BIT_PROGRAM: case BIT_STRING:
        return true;
    }
    return false;
}

void release_short(short_svalue *slot, int type) {
    // The kind is tested before the pointer because a number's payload would otherwise be taken
    // for an address.
    if (type == T_INT || type == T_FLOAT || !slot->ptr) return;
    if (--*slot->refs <= 0) really_free_short_svalue_ptr(slot, type);
}

// A value that empties a counted slot: false without asking any method.
bool empties_counted_slot(const svalue *v) {
    // The subtype is ignored, so an undefined value empties the slot just as a plain 0 does.
    return (v->type == T_INT && v->u.integer == 0) || svalue_is_destructed_thing(v);
}

// The size of an object: its _sizeof, else its visible identifiers.
INT_TYPE object_sizeof(const svalue *s) {
    object *o = s->u.object;
    if (!o->prog) Vesk_error("sizeof() on destructed object.\n");
    const inherit *seen_as = &o->prog->inherits[s->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN__SIZEOF);
    if (ref < 0) return seen_as->prog->num_identifier_index;
    // The lookup gave a number relative to the inherited program; adding identifier_level turns it
    // into the object's own numbering.
    mega_apply(APPLY_LOW, 0, o, ref + seen_as->identifier_level);
    svalue *r = Vesk_sp() - 1;
    if (r->type != T_INT) Vesk_error("Bad return type from o->_sizeof() (not int)\n");
    // The number is copied out before the pop, since r points into the stack.
    INT_TYPE size = r->u.integer;
    pop_stack();
    return size;
}
} // namespace

extern "C" {

void really_free_svalue(svalue *s) {
    int type = s->type;
    // The slot is marked empty first, so that code reached while freeing does not find a tag
    // naming a dying thing.
    s->type = T_FREE;
    free_thing(s->u, type, s->subtype);
}

void do_free_svalue(void *value) { free_svalue(static_cast<svalue *>(value)); }

void debug_free_svalues(svalue *s, size_t n, type_field hint) {
    if (hint <= (BIT_INT | BIT_FLOAT)) return;
    if (is_single_counted_kind(hint)) {
        // The position of the single bit is the tag itself: BIT_STRING is 0x4000, bit 14, which is
        // T_STRING.
        int type = __builtin_ctz(hint);
        for (size_t i = 0; i < n; i++)
            if (--*s[i].u.refs <= 0) free_thing(s[i].u, type, s[i].subtype);
        return;
    }
    // With array, string and int (0x4101) each tag is tested; with array and string alone (0x4100)
    // the loop below counts down without looking.
    if (hint & (BIT_INT | BIT_FLOAT | 1 << 7)) {
        for (size_t i = 0; i < n; i++) free_svalue(&s[i]);
        return;
    }
    for (size_t i = 0; i < n; i++)
        if (--*s[i].u.refs <= 0) really_free_svalue(&s[i]);
}

void debug_free_mixed_svalues(svalue *s, size_t n) {
    for (size_t i = 0; i < n; i++) free_svalue(&s[i]);
}

type_field assign_svalues_no_free(svalue *to, const svalue *from, size_t n, type_field hint) {
    // The slots hold nothing to release and must not overlap the source; the references are then
    // added through the copies.
    if (n) memcpy(to, from, n * sizeof(svalue));
    return add_refs_by_hint(to, n, hint);
}

void assign_svalues(svalue *to, const svalue *from, size_t n, type_field hint) {
    // References to the new values are taken before the old ones are
    // released, so that runs that share values (or are the same) stay valid.
    add_refs_by_hint(from, n, hint);
    // In overlapping runs, a slot still to be read gained a reference above, so this release
    // cannot bring it to zero and mark it T_FREE before the move.
    if (hint & BIT_COUNTED) debug_free_svalues(to, n, hint);
    if (n) memmove(to, from, n * sizeof(svalue));
}

void assign_from_short_svalue_no_free(svalue *to, const short_svalue *from, int type) {
    to->subtype = SUBTYPE_NUMBER;
    to->u = *from;
    if (type == T_INT || type == T_FLOAT) {
        to->type = uint16_t(type);
    } else if (!from->ptr) {
        // A null pointer in a counted slot stands for 0, so it becomes a plain integer and no
        // count is touched.
        to->type = T_INT;
        to->u.ptr = nullptr;
    } else {
        to->type = uint16_t(type);
        ++*from->refs;
    }
}

void assign_short_svalue_no_free(short_svalue *to, const short_svalue *from, int type) {
    *to = *from;
    if (type != T_INT && type != T_FLOAT && from->ptr) ++*from->refs;
}

void assign_short_svalue(short_svalue *to, const short_svalue *from, int type) {
    // The new reference is taken first: the two slots may hold the same thing.
    short_svalue old = *to;
    assign_short_svalue_no_free(to, from, type);
    // The release works on the local copy, because really_free_short_svalue_ptr nulls the slot it
    // is given and would otherwise wipe the value just stored.
    release_short(&old, type);
}

void really_free_short_svalue_ptr(short_svalue *slot, int type) {
    short_svalue thing = *slot;
    // Cleared before the free, so the slot never points at a thing being torn down.
    slot->ptr = nullptr;
    // Functions are never held in short values.
    if (type != T_FUNCTION) free_thing(thing, type, SUBTYPE_NUMBER);
}

void assign_to_short_svalue(short_svalue *to, int type, const svalue *from) {
    // With a null owner every non-null pointer differs from it, so all references are counted.
    low_assign_to_short_svalue(to, type, from, 1, nullptr);
}

void assign_to_short_svalue_no_free(short_svalue *to, int type, const svalue *from) {
    low_assign_to_short_svalue(to, type, from, 0, nullptr);
}

void low_assign_to_short_svalue(short_svalue *to, int type, const svalue *from, int release_old,
                                const object *owner) {
    // An int or float slot is only as wide and as aligned as its number.
    if (type == T_INT || type == T_FLOAT) {
        // Numbers are not converted: an int stored into a float slot raises the error.
        if (from->type != type) wrong_type_in_assignment(type, from);
        static_assert(sizeof(INT_TYPE) == sizeof(FLOAT_TYPE));
        memcpy(to, &from->u, sizeof(INT_TYPE));
        return;
    }
    if (!refcounted_type(unsigned(type))) wrong_type_in_assignment(type, from);
    // Stays null for an emptying value. Both type errors are raised before the slot is written,
    // which keeps the old value intact on failure.
    short_svalue stored = {.ptr = nullptr};
    if (!empties_counted_slot(from)) {
        if (from->type != type) wrong_type_in_assignment(type, from);
        stored = from->u;
    }
    // The new reference is taken first: the slot may hold the same thing.
    if (stored.ptr && stored.object != owner) ++*stored.refs;
    // The old value is released only after the slot holds the new one. If the slot held owner and
    // receives another object, that object gains one reference and owner's count stays as it was.
    short_svalue old = *to;
    *to = stored;
    if (release_old && old.ptr && old.object != owner && --*old.refs <= 0)
        really_free_short_svalue_ptr(&old, type);
}

INT_TYPE vesk_sizeof(const svalue *s) {
    switch (s->type) {
    case T_STRING:
        return s->u.string->len;
    case T_ARRAY:
        return s->u.array->size;
    case T_MAPPING:
        return s->u.mapping->data->size;
    case T_MULTISET:
        return multiset_sizeof(s->u.multiset);
    case T_OBJECT:
        return object_sizeof(s);
    }
    // Reached by the remaining kinds, numbers and functions included; Vesk_error does not return,
    // so no value is needed here.
    Vesk_error("Bad argument 1 to sizeof().\n");
}
}
