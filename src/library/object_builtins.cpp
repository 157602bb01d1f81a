/*
 * Walks the lists of objects and other records, destructs objects and answers questions about
 * their programs. Functions that return a record take a reference to it while the arguments still
 * hold their values, then pop the arguments and push the result. A destructed object can remain in
 * the object list with a null prog, so the walks test prog before they use an entry. f__next and
 * f__prev share walk_list, which picks the record type for neighbour, while the object walks start
 * from first_object and follow next.
 */
#include "library/object_builtins.h"

#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

namespace {

// The program of inherit i of the object's program.
program *program_at_inherit(const object *o, int i) { return o->prog->inherits[i].prog; }

// v must already own its reference, because popping the arguments can free the value it was taken
// from.
void return_value(int args, svalue v) {
    pop_n_elems(args);
    *Vesk_sp()++ = v;
}

// Gives o itself when it is live, otherwise the nearest live object further down the list, or null
// when none is left.
object *live_after(object *o) {
    while (o && !o->prog) o = o->next;
    return o;
}

// Whether q's inherits hold p, looking from the inherit at the position
// that lines up with p's last inherit down to 1.
bool inherits_program(const program *q, const program *p) {
    if (q == p) return true;
    if (q->num_inherits <= p->num_inherits || q->storage_size < p->storage_size) return false;
    // An inherit of p is followed by p's own inherits, so with 5 entries in q and 2 in p the last
    // possible position is 3. Entry 0 stands for q itself, which is compared above.
    for (int i = q->num_inherits - p->num_inherits; i >= 1; i--)
        if (q->inherits[i].prog == p) return true;
    return false;
}

// The record after (next) or before x in the allocation list of its kind,
// as a value with a reference, or the integer 0 at the end; strings (for
// next only) follow the order of the shared string table.
template <typename T> svalue neighbour(uint16_t type, T *record, bool next) {
    T *other = next ? record->next : record->prev;
    // A link that points back to its own record ends the list just as a null link does.
    if (!other || other == record) return svalue{T_INT, SUBTYPE_NUMBER, {.integer = 0}};
    other->refs++;
    // Storing the pointer through the union's refs member lets one template serve the different
    // types; it relies on the count lying at the start of each record.
    svalue v{type, 0, {.integer = 0}};
    v.u.refs = &other->refs;
    return v;
}

void walk_list(const char *name, int args, bool next) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    svalue *x = Vesk_sp() - args;
    svalue result;
    switch (x->type) {
        case T_ARRAY: result = neighbour(T_ARRAY, x->u.array, next); break;
        case T_MAPPING: result = neighbour(T_MAPPING, x->u.mapping, next); break;
        case T_MULTISET: result = neighbour(T_MULTISET, x->u.multiset, next); break;
        case T_OBJECT: result = neighbour(T_OBJECT, x->u.object, next); break;
        case T_PROGRAM: result = neighbour(T_PROGRAM, x->u.program, next); break;
        case T_STRING:
            // Strings have only a forward order, so _prev falls through to the argument error.
            if (next) {
                vesk_string *s = next_shared_string(x->u.string);
                result = s ? svalue{T_STRING, 0, {.string = add_ref(s)}} : svalue{T_INT, SUBTYPE_NUMBER, {.integer = 0}};
                break;
            }
            [[fallthrough]];
        default:
            bad_argument(name, args, 1,
                         next ? "object|array|mapping|multiset|program|string" : "object|array|mapping|multiset|program");
    }
    // result owns its reference by now. Popping earlier could free x while its links were still to
    // be read.
    return_value(args, result);
}

} // namespace

extern "C" {

void f__next(int args) { walk_list("_next", args, true); }
void f__prev(int args) { walk_list("_prev", args, false); }

void f_destruct(int args) {
    object *o;
    if (args > 0) {
        svalue *x = Vesk_sp() - args;
        // The integer 0 is accepted and nothing is destructed.
        if (x->type == T_INT && x->u.integer == 0) {
            pop_n_elems(args);
            return;
        }
        if (x->type != T_OBJECT) bad_argument("destruct", args, 1, "object");
        o = x->u.object;
    } else {
        // Without an argument the target is the object of the running frame, so a call with no
        // frame or no current object has nothing to act on.
        vesk_frame *frame = Vesk_interpreter_pointer->frame_pointer;
        if (!frame || !frame->current_object)
            generic_error("destruct", Vesk_sp() - args, args,
                          "Destruct called without argument from callback function.\n");
        o = frame->current_object;
    }
    // prog is tested first because an object that is already destructed has no program flags to
    // read.
    if (o->prog && (o->prog->flags & PROGRAM_NO_EXPLICIT_DESTRUCT))
        generic_error("destruct", Vesk_sp() - args, args, "Object can't be destructed explicitly.\n");
    o->refs++; // held until the arguments are gone
    destruct_object(o, DESTRUCT_EXPLICIT);
    // No value is pushed in place of the arguments, here or in the early return for 0.
    pop_n_elems(args);
    do_free_object(o);
    destruct_objects_to_destruct();
}

void f_next_object(int args) {
    object *o;
    if (args == 0) {
        // Starting without an argument and passing each result back in walks the live objects
        // until 0 comes back.
        o = live_after(first_object);
    } else {
        svalue *x = Vesk_sp() - args;
        if (x->type != T_OBJECT) bad_argument("next_object", args, 1, "object");
        o = live_after(x->u.object->next);
    }
    if (!o) {
        return_value(args, svalue{T_INT, SUBTYPE_NUMBER, {.integer = 0}});
        return;
    }
    o->refs++;
    return_value(args, svalue{T_OBJECT, 0, {.object = o}});
}

void f_object_program(int args) {
    if (args < 1) wrong_number_of_args_error("object_program", args, 1);
    svalue *x = Vesk_sp() - args;
    // This 0 remains the answer for a value that is not an object and for a destructed object.
    svalue result{T_INT, SUBTYPE_NUMBER, {.integer = 0}};
    if (x->type == T_OBJECT && x->u.object->prog) {
        object *o = x->u.object;
        program *p = program_at_inherit(o, x->subtype);
        // A program that uses its parent is returned as a function in the parent object, so the
        // result keeps hold of the parent too. Only subtype 0, the object as a whole, qualifies;
        // when the parent is missing or destructed, the plain program is returned.
        if (x->subtype == 0 && (p->flags & PROGRAM_USES_PARENT)) {
            parent_info *info = reinterpret_cast<parent_info *>(o->storage + p->parent_info_offset);
            if (info->parent && info->parent->prog) {
                info->parent->refs++;
                return_value(args, svalue{T_FUNCTION, uint16_t(info->parent_identifier), {.object = info->parent}});
                return;
            }
        }
        p->refs++;
        result = svalue{T_PROGRAM, 0, {.program = p}};
    }
    return_value(args, result);
}

void f_object_variablep(int args) {
    svalue *base = Vesk_sp() - args;
    // Tested before get_all_args so that a destructed object gets its own message, and because the
    // lookup below needs prog.
    if (args > 0 && base->type == T_OBJECT && !base->u.object->prog)
        bad_arg_error("variablep", base, args, 1, "object", base, "Called on destructed object.\n");
    object *o;
    vesk_string *name;
    get_all_args("variablep", args, "%o%S", &o, &name);
    int ref = lookup_identifier_cached(name, o->prog);
    bool variable = ref >= 0 && (ID_FROM_INT(o->prog, ref)->identifier_flags & 3) == IDENTIFIER_VARIABLE;
    // o and name are borrowed from the arguments, so the answer is worked out before they are
    // popped.
    pop_n_elems(args);
    push_int(variable);
}

void f__map_all_objects(int args) {
    if (args < 1) wrong_number_of_args_error("_map_all_objects", args, 1);
    svalue *callee = Vesk_sp() - args;
    INT_TYPE visited = 0;
    // Each entry and the one after it are held across the call, so that the
    // walk goes on when the call destructs or frees them.
    object *o = first_object;
    if (o) o->refs++;
    while (o) {
        // Destructed entries are counted but not passed to the callee: three entries with one
        // destructed give 3 after two calls.
        visited++;
        object *next = o->next;
        if (next) next->refs++;
        if (o->prog) {
            // This reference belongs to the value on the stack; the one the walk holds is separate
            // and is dropped by do_free_object below.
            o->refs++;
            *Vesk_sp()++ = svalue{T_OBJECT, 0, {.object = o}};
            safe_apply_svalue(callee, 1, 1);
            pop_stack();
        }
        do_free_object(o);
        o = next;
    }
    pop_n_elems(args);
    push_int(visited);
}

void f__find_all_clones(int args) {
    program *p;
    INT_TYPE include_inheriting = 0;
    get_all_args("Debug.find_all_clones", args, "%p.%i", &p, &include_inheriting);
    INT_TYPE found = 0;
    for (object *o = first_object; o; o = o->next) {
        if (!o->prog || !(o->prog == p || (include_inheriting && inherits_program(o->prog, p)))) continue;
        // Matches gather on the stack because their number is not known until the walk ends.
        o->refs++;
        *Vesk_sp()++ = svalue{T_OBJECT, 0, {.object = o}};
        found++;
    }
    array *result = allocate_array(found);
    // The references move from the stack slots to the array, so the stack pointer is simply set
    // back; popping the slots would free what the array now holds.
    svalue *from = Vesk_sp() - found;
    for (INT_TYPE i = 0; i < found; i++) result->item[i] = from[i];
    result->type_field = found ? BIT_OBJECT : 0;
    Vesk_sp() = from;
    pop_n_elems(args);
    push_array(result);
}

void f_set_weak_flag(int args) {
    svalue *x;
    INT_TYPE flags;
    get_all_args("set_weak_flag", args, "%*%i", &x, &flags);
    // The value 1 is shorthand for weak indices and weak values together.
    if (flags == 1) flags = VESK_WEAK_INDICES | VESK_WEAK_VALUES;
    // A plain copy without a reference; the branches below see to one before the arguments are
    // popped.
    svalue result = *x;
    switch (x->type) {
        case T_ARRAY: {
            array *a = x->u.array;
            // This reference outlives the pop and becomes the result's own, which is why the
            // branch returns without reaching add_ref_svalue. The result uses the pointer that
            // array_set_flags gives back, and of the flags only the one for weak values matters to
            // an array.
            a->refs++;
            int array_flags = (a->flags & ~ARRAY_FLAG_WEAK) | (flags & VESK_WEAK_VALUES ? ARRAY_FLAG_WEAK : 0);
            result.u.array = array_set_flags(a, array_flags);
            pop_n_elems(args);
            *Vesk_sp()++ = result;
            return;
        }
        case T_MAPPING: {
            mapping *m = x->u.mapping;
            // Both weak bits are cleared before the requested ones are set, so flags 0 makes the
            // mapping strong again and its other flag bits survive.
            mapping_set_flags(m, (m->data->flags & ~(VESK_WEAK_INDICES | VESK_WEAK_VALUES)) |
                                     (flags & (VESK_WEAK_INDICES | VESK_WEAK_VALUES)));
            break;
        }
        case T_MULTISET: {
            multiset *m = x->u.multiset;
            multiset_set_flags(m, (m->msd->flags & ~(VESK_WEAK_INDICES | VESK_WEAK_VALUES)) |
                                      (flags & (VESK_WEAK_INDICES | VESK_WEAK_VALUES)));
            break;
        }
        default: bad_argument("set_weak_flag", args, 1, "array|mapping|multiset");
    }
    // Must precede the pop, since the argument slot may hold the last reference to the mapping or
    // multiset.
    add_ref_svalue(&result);
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}
}
