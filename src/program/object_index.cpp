/*
 * Reads and writes an object's identifiers by number or by name. A name is looked up in one
 * inherit's program and shifted by that inherit's identifier level to give a reference number in
 * the object's own program. A reference that has a cached slot kind is served from it; otherwise
 * it is resolved from the identifier first. Since the cache lies in the program and not in the
 * object, what goes into it has to hold for other objects of that program too. Equality and the
 * in-place pointers work from the identifier itself and leave the cache alone.
 */
#include "program/object_index.h"

#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "values/cyclic.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/external_context.h"
#include "program/lfuns.h"
#include "program/member_cache.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"
#include "types/value_types.h"
#include "types/vesk_types.h"

namespace {
// The keys of the getter and setter recursion guards.
const char getter_operation = 0;
// Its address, not its value, is the key, so a getter and a setter with the same number on the
// same object do not look like a loop of each other.
const char setter_operation = 0;

// The flag is added on top of the plain kind, so a value kind 3 becomes 259, and 259 & 0xff gives
// 3 again where the typed paths strip it.
constexpr uint16_t SLOT_MIXED_NO_THIS_REF = VESK_T_MIXED + SLOT_NO_THIS_REF;
constexpr uint16_t SLOT_OBJECT_NO_THIS_REF = T_OBJECT + SLOT_NO_THIS_REF;

// A function value is an object plus a reference number kept as the subtype; the reference added
// here belongs to the value in to.
void function_of(svalue *to, object *o, int ref) {
    o->refs++;
    *to = {T_FUNCTION, uint16_t(ref), {.object = o}};
}

// A copy of the value in to, with a reference; a destructed thing is
// replaced by integer 0 with subtype SUBTYPE_DESTRUCTED, in the source too.
void copy_cleaned(svalue *to, svalue *from) {
    // The source's reference to the destructed thing is given up before the integer overwrites it,
    // so the copy below sees just the integer.
    if (svalue_is_destructed_thing(from)) {
        free_svalue(from);
        *from = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
    }
    *to = *from;
    add_ref_svalue(to);
}

// Meant for a reference cached as a variable, whose payload is a byte offset; the payload of a
// constant is a pointer and that of a getter and setter a packed pair.
char *slot_of(object *o, const identifier_reference *r) { return o->storage + r->func.integer; }

// The getter and setter reference numbers of a cached pair.
int16_t getter_of(const identifier_reference *r) { return int16_t(uint32_t(r->func.integer) & 0xffff); }
// Narrowing to 16 signed bits brings a missing half, stored as 0xffff, back as -1.
int16_t setter_of(const identifier_reference *r) { return int16_t(uint32_t(r->func.integer) >> 16); }

// The identifier's numbers count within its inherit, and adding the level makes them numbers in
// the object's program. With getter 3, setter -1 and level 10 the word becomes 0xffff000d: getter
// 13 and no setter.
void cache_getter_setter(identifier_reference *r, const identifier *id, const inherit *inh) {
    auto number = [inh](int16_t half) { return half < 0 ? uint32_t(0xffff) : uint32_t(half + inh->identifier_level) & 0xffff; };
    r->func.integer = int32_t(number(id->func.gs_info.getter) | number(id->func.gs_info.setter) << 16);
    r->run_time_type = VESK_T_GET_SET;
}

// The offset is the inherit's place in the storage plus the variable's place in the inherit: 32
// and 8 give 40. Folding the NO_THIS_REF flag into the kind spares the slot routines a look at the
// identifier.
void cache_variable(identifier_reference *r, const identifier *id, const inherit *inh) {
    r->func.integer = inh->storage_offset + id->func.offset;
    r->run_time_type = uint16_t(id->run_time_type + ((id->identifier_flags & IDENTIFIER_NO_THIS_REF) ? SLOT_NO_THIS_REF : 0));
}

void call_getter(svalue *to, object *o, int getter) {
    // A missing getter arrives sign-extended as -1, which has bit 15 set.
    if (getter & 0x8000) Vesk_error("No getter for variable.\n");
    cyclic_record guard;
    // The guard is keyed by operation, thread, object and getter number, so a getter may read
    // other variables of its object, but reading its own variable again in the same thread raises.
    if (begin_cyclic(&guard, &getter_operation, current_thread_id(), o, reinterpret_cast<void *>(intptr_t(getter))))
        Vesk_error("Cyclic loop on getter.\n");
    // The getter's result is moved off the stack into to, so its reference passes to the caller
    // without being counted again.
    mega_apply(APPLY_LOW, 0, o, getter);
    *to = *--Vesk_sp();
    unlink_cyclic(&guard);
}

void call_setter(object *o, int setter, const svalue *value) {
    if (setter < 0) Vesk_error("No setter for variable.\n");
    cyclic_record guard;
    if (begin_cyclic(&guard, &setter_operation, current_thread_id(), o, reinterpret_cast<void *>(intptr_t(setter))))
        Vesk_error("Cyclic loop on setter.\n");
    push_svalue(value);
    mega_apply(APPLY_LOW, 1, o, setter);
    // What the setter returned is dropped.
    pop_stack();
    unlink_cyclic(&guard);
}

// A method of the inherit's program called on the object with the values on
// the stack; its result is left on the stack.
void call_inherit_method(object *o, int inherit_number, int ref, int args) {
    // ref counts within the inherit's program, while the call needs a number in the object's
    // program, hence the added level.
    mega_apply(APPLY_LOW, args, o, ref + o->prog->inherits[inherit_number].identifier_level);
}

// The reference that a string index names in the inherit's program,
// raising the "No such variable" errors when it names nothing.
int variable_reference(object *o, int inherit_number, vesk_string *name) {
    const inherit *inh = &o->prog->inherits[inherit_number];
    int ref = lookup_identifier_cached(name, inh->prog);
    if (ref >= 0) return ref + inh->identifier_level;
    // A name of LONG_IDENTIFIER_LENGTH or more is left out of the message. Both calls raise, so no
    // value is returned after them.
    if (name->len < LONG_IDENTIFIER_LENGTH) Vesk_error("No such variable (%S) in object.\n", name);
    Vesk_error("No such variable in object.\n");
}

// Reads the identifier that the name gives in the inherit's program of the
// object (which is not destructed), or UNDEFINED when it names nothing; a
// cached reference is read at once.
void index_by_name(svalue *to, object *o, const inherit *inh, vesk_string *name) {
    int ref = lookup_identifier_cached(name, inh->prog);
    // A read of an unknown name yields UNDEFINED, whereas a store through variable_reference
    // raises an error for it.
    if (ref < 0) {
        *to = svalue_undefined;
        return;
    }
    ref += inh->identifier_level;
    // The shifted number indexes the reference table of the object's program, not that of the
    // inherit's program in which the name was found.
    identifier_reference *r = &o->prog->identifier_references[ref];
    if (r->run_time_type != REFERENCE_NOT_CACHED)
        low_object_read_slot(to, o, ref, r);
    else
        low_object_index_no_free(to, o, ref);
}

// Indexing through `-> or `[] when the inherit's program has the one the
// index goes through, else without them.
[[gnu::noinline]] void index_with_methods(svalue *to, object *o, int inherit_number, const svalue *index) {
    // A destructed object has no program to search for methods; it falls through to
    // object_index_no_free2, which raises the error.
    if (o->prog) {
        const inherit *inh = &o->prog->inherits[inherit_number];
        int lfun = index->type == T_STRING && index->subtype ? LFUN_ARROW : LFUN_INDEX;
        int ref = lookup_lfun(inh->prog, lfun);
        if (ref >= 0) {
            push_svalue(index);
            // The method leaves its result on the stack, and the next line moves it to the caller.
            call_inherit_method(o, inherit_number, ref, 1);
            *to = *--Vesk_sp();
            return;
        }
        // A string index in a program that is not fixed: looked up at once,
        // without the checks object_index_no_free2 repeats.
        if (index->type == T_STRING) {
            index_by_name(to, o, inh, index->u.string);
            return;
        }
    }
    object_index_no_free2(to, o, inherit_number, index);
}

// The storing counterpart of the choice in index_with_methods: a string with a non-zero subtype
// goes to `->=, and any other index, an obj_index included, to `[]=.
int assigning_lfun(const svalue *index) {
    return index->type == T_STRING && index->subtype ? LFUN_ASSIGN_ARROW : LFUN_ASSIGN_INDEX;
}

// To be called before values are written straight through the stack pointer, as object_values and
// object_types do, since those writes check nothing themselves.
void check_room(int n) {
    custom_check_stack(n, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), long(n));
}

// Gives do_free_program the void pointer signature that set_onerror takes.
void release_program(void *p) { do_free_program(static_cast<program *>(p)); }

// An array of the n topmost values, which it takes over.
array *array_from_stack(int n) {
    array *a = allocate_array(n);
    // The values are moved, not copied: the pointer drops without freeing and no count changes, so
    // the array owns what the stack owned. The deepest of the n values becomes item 0, and the
    // type field is left to the caller.
    Vesk_sp() -= n;
    for (int i = 0; i < n; i++) a->item[i] = Vesk_sp()[i];
    return a;
}

// The result of an _indices, _values or _types method, which must be an array.
array *array_result(const char *message) {
    // On a wrong type the value stays on the stack when the error is raised; otherwise the stack's
    // reference passes to the caller.
    if (Vesk_sp()[-1].type != T_ARRAY) Vesk_error("%s", message);
    return (--Vesk_sp())->u.array;
}
// Reads a reference not yet cached, caching what it resolves to.
[[gnu::noinline]] void resolve_and_read(svalue *to, object *o, int ref) {
    program *p = o->prog;
    identifier_reference *r = &p->identifier_references[ref];
    // An alias is not cached here. Resolving it can change both the object and the number, so the
    // read starts again on the new pair, which uses its own program's cache.
    if (ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_ALIAS) {
        resolve_alias(&o, &ref);
        low_object_index_no_free(to, o, ref);
        return;
    }
    const inherit *inh = INHERIT_FROM_INT(p, ref);
    const identifier *id = ID_FROM_INT(p, ref);
    switch (id->identifier_flags & IDENTIFIER_KIND_MASK) {
        case IDENTIFIER_VARIABLE:
            if (id->run_time_type == VESK_T_GET_SET) {
                cache_getter_setter(r, id, inh);
                // The number is taken back from the cached word because that one already includes
                // the inherit's level; the identifier's own number does not.
                call_getter(to, o, getter_of(r));
                return;
            }
            // These reads give UNDEFINED for an extern variable and 0 otherwise. Nothing is
            // cached, so a read after the program is finished resolves the reference again.
            if (!(p->flags & PROGRAM_FINISHED) || id->run_time_type == VESK_T_NO_STORAGE || !o->storage) {
                *to = id->run_time_type == VESK_T_NO_STORAGE ? svalue_undefined : svalue_int_zero;
                return;
            }
            cache_variable(r, id, inh);
            low_object_read_slot(to, o, ref, r);
            return;
        case IDENTIFIER_CONSTANT: {
            if (id->func.offset < 0) {
                *to = svalue_int_zero;
                return;
            }
            // The constant lies in the table of the inherit's program, which is the one its offset
            // indexes.
            svalue *c = &inh->prog->constants[id->func.offset].sval;
            // The masked test lets a program value through when it is finished and does not use
            // its parent. Otherwise the result is a function value, which carries the object along
            // with the reference number.
            if (c->type == T_PROGRAM &&
                (c->u.program->flags & (PROGRAM_USES_PARENT | PROGRAM_FINISHED)) != PROGRAM_FINISHED) {
                function_of(to, o, ref);
                return;
            }
            copy_cleaned(to, c);
            // Until the program is optimised the constant's address is not cached, and each read
            // finds it anew.
            if (p->flags & PROGRAM_OPTIMIZED) {
                r->func.ptr = c;
                r->run_time_type = SLOT_CONSTANT;
            }
            return;
        }
        default:
            // In a finished program a function of this kind with offset -1 reads as UNDEFINED, and
            // its reference stays uncached.
            if ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VESK_FUNCTION && id->func.offset == -1 &&
                (p->flags & PROGRAM_FINISHED)) {
                *to = svalue_undefined;
                return;
            }
            r->run_time_type = SLOT_FUNCTION;
            r->func.integer = ref;
            function_of(to, o, ref);
    }
}
} // namespace

extern "C" {

void low_object_index_no_free(svalue *to, object *o, int ref) {
    program *p = o->prog;
    // Destruction clears the program pointer, so this test has to come before the reference table
    // is touched.
    if (!p) Vesk_error("Cannot access variables in destructed object.\n");
    identifier_reference *r = &p->identifier_references[ref];
    if (r->run_time_type != REFERENCE_NOT_CACHED) {
        low_object_read_slot(to, o, ref, r);
        return;
    }
    resolve_and_read(to, o, ref);
}

// r must already be resolved, because the cases below know the cached kinds;
// low_object_index_no_free sees to that for uncached references.
void low_object_read_slot(svalue *to, object *o, int ref, identifier_reference *r) {
    uint16_t kind = r->run_time_type;
    switch (kind) {
        // The flagged kind is read like the plain one, since a number carries no reference that
        // could be left uncounted.
        case T_INT: case T_INT + SLOT_NO_THIS_REF:
            *to = {T_INT, SUBTYPE_NUMBER, {.integer = *reinterpret_cast<INT_TYPE *>(slot_of(o, r))}};
            return;
        case T_FLOAT: case T_FLOAT + SLOT_NO_THIS_REF:
            *to = {T_FLOAT, 0, {.float_number = *reinterpret_cast<FLOAT_TYPE *>(slot_of(o, r))}};
            return;
        case SLOT_CONSTANT:
            copy_cleaned(to, static_cast<svalue *>(r->func.ptr));
            return;
        case SLOT_FUNCTION:
            function_of(to, o, ref);
            return;
        case VESK_T_MIXED: case SLOT_MIXED_NO_THIS_REF:
            copy_cleaned(to, reinterpret_cast<svalue *>(slot_of(o, r)));
            return;
        case VESK_T_GET_SET:
            call_getter(to, o, getter_of(r));
            return;
    }
    // What remains are the pointer kinds. Their slot holds a bare pointer with no type beside it,
    // so the type comes from the kind, and a null pointer means that no value is stored.
    short_svalue *s = reinterpret_cast<short_svalue *>(slot_of(o, r));
    if (!s->ptr) {
        *to = svalue_undefined;
        return;
    }
    // The value handed out is counted even when the slot holds its own object uncounted: the
    // exemption covers the variable, not the copies read from it.
    ++*s->refs;
    *to = {uint16_t(kind & 0xff), 0, *s};
}

void object_index_no_free2(svalue *to, object *o, int inherit_number, const svalue *index) {
    if (!o->prog) Vesk_error("Lookup in destructed object.\n");
    if (index->type == T_STRING) {
        index_by_name(to, o, &o->prog->inherits[inherit_number], index->u.string);
        return;
    }
    if (index->type == T_OBJ_INDEX) {
        // An obj_index already counts within the object's program, so neither the inherit nor its
        // level plays a part.
        low_object_index_no_free(to, o, index->u.integer);
        return;
    }
    Vesk_error("Lookup in object with non-string index.\n");
}

void object_index_no_free(svalue *to, object *o, int inherit_number, const svalue *index) {
    // read_member gets the first try at a string index. When it returns 0, and for other indexes
    // or a destructed object, the full path below decides.
    if (o->prog && index->type == T_STRING && read_member(to, o, inherit_number, index->u.string, index->subtype))
        return;
    index_with_methods(to, o, inherit_number, index);
}

void object_low_set_index(object *o, int ref, const svalue *from) {
    program *p = o->prog;
    if (!p) Vesk_error("Lookup in destructed object.\n");
    identifier_reference *r = &p->identifier_references[ref];
    // A shallow copy without a reference of its own. A destructed thing can become 0 here without
    // changing the caller's value, and the slot writer counts what it stores.
    svalue value = *from;
    if (r->run_time_type == REFERENCE_NOT_CACHED) {
        if (ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_ALIAS) {
            // The store starts over on the object and number the alias stands for, with the
            // caller's value.
            resolve_alias(&o, &ref);
            object_low_set_index(o, ref, from);
            return;
        }
        if (svalue_is_destructed_thing(&value)) value = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
        const identifier *id = ID_FROM_INT(p, ref);
        // The kind is tested before the identifier is treated as a variable, and a store refused
        // by this or the next check leaves the reference uncached.
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VARIABLE)
            Vesk_error("Cannot assign functions or constants.\n");
        if (id->run_time_type == VESK_T_NO_STORAGE)
            Vesk_error("Attempt to store data in extern variable %S.\n", id->name);
        if (id->run_time_type == VESK_T_GET_SET)
            cache_getter_setter(r, id, INHERIT_FROM_INT(p, ref));
        else
            cache_variable(r, id, INHERIT_FROM_INT(p, ref));
    }
    low_object_write_slot(o, ref, r, &value);
}

void low_object_write_slot(object *o, int, identifier_reference *r, const svalue *from) {
    uint16_t kind = r->run_time_type;
    // An int into an int slot or a float into a float slot, at once.
    if ((from->type == T_INT || from->type == T_FLOAT) && (kind == from->type || kind == from->type + SLOT_NO_THIS_REF)) {
        // The length serves floats as well, so FLOAT_TYPE has to be as wide as INT_TYPE.
        memcpy(slot_of(o, r), &from->u, sizeof(INT_TYPE));
        return;
    }
    switch (kind) {
        case VESK_T_NO_STORAGE:
            Vesk_error("Attempt to store data in extern variable.\n");
        case SLOT_CONSTANT: case SLOT_FUNCTION:
            Vesk_error("Cannot assign functions or constants.\n");
        case VESK_T_GET_SET:
            call_setter(o, setter_of(r), from);
            return;
        case VESK_T_MIXED: case SLOT_MIXED_NO_THIS_REF: {
            svalue *slot = reinterpret_cast<svalue *>(slot_of(o, r));
            // Storing a slot into itself changes nothing, so the exchange of references is
            // skipped.
            if (slot == from) return;
            bool uncounted = kind == SLOT_MIXED_NO_THIS_REF;
            // The old value is set aside and freed last. If the slot holds an array with the last
            // reference to the new value, freeing that array first would free the new value before
            // it was counted.
            svalue old = *slot;
            *slot = *from;
            // Both tests must follow the same rule or the count drifts. Storing o in its own
            // flagged variable leaves refs at, say, 2; overwriting it with 5 later must then leave
            // refs at 2 as well.
            if (!(uncounted && is_uncounted_self_value(from, o))) add_ref_svalue(slot);
            if (!(uncounted && is_uncounted_self_value(&old, o))) free_svalue(&old);
            return;
        }
    }
    // The typed slots: int, float and the pointer kinds.
    low_assign_to_short_svalue(reinterpret_cast<short_svalue *>(slot_of(o, r)), kind & 0xff, from, 1,
                               kind == SLOT_OBJECT_NO_THIS_REF ? o : nullptr);
}

void object_set_index2(object *o, int inherit_number, const svalue *index, const svalue *from) {
    if (!o->prog) Vesk_error("Lookup in destructed object.\n");
    if (index->type == T_STRING)
        object_low_set_index(o, variable_reference(o, inherit_number, index->u.string), from);
    else if (index->type == T_OBJ_INDEX)
        object_low_set_index(o, index->u.integer, from);
    else
        Vesk_error("Lookup on non-string value.\n");
}

void object_set_index(object *o, int inherit_number, const svalue *index, const svalue *from) {
    if (o->prog) {
        // write_member gets the first try at a string index; when it returns 0, the assigning
        // method is looked for, and then the plain store is made.
        if (index->type == T_STRING && write_member(o, inherit_number, index->u.string, index->subtype, from))
            return;
        int ref = lookup_lfun(o->prog->inherits[inherit_number].prog, assigning_lfun(index));
        if (ref >= 0) {
            // The index is pushed before the value, which makes them the first and second argument
            // of the method.
            push_svalue(index);
            push_svalue(from);
            call_inherit_method(o, inherit_number, ref, 2);
            pop_stack();
            return;
        }
        // The common string index: stored at once, without the checks
        // object_set_index2 repeats.
        if (index->type == T_STRING) {
            object_low_set_index(o, variable_reference(o, inherit_number, index->u.string), from);
            return;
        }
    }
    // Reached by a destructed object, which raises there, and by indexes that are not strings when
    // the program has no assigning method.
    object_set_index2(o, inherit_number, index, from);
}

short_svalue *object_get_pointer_if_this_type(object *o, int inherit_number, const svalue *index, int kind) {
    if (!o->prog) Vesk_error("Lookup in destructed object.\n");
    int ref;
    if (index->type == T_STRING) {
        // A null result sends the caller back to the ordinary store, so that an in-place operator
        // does not bypass the program's own `->= or `[]=.
        if (lookup_lfun(o->prog->inherits[inherit_number].prog, assigning_lfun(index)) >= 0) return nullptr;
        ref = variable_reference(o, inherit_number, index->u.string);
    } else if (index->type == T_OBJ_INDEX) {
        ref = index->u.integer;
    } else {
        return nullptr;
    }
    return low_object_get_pointer_if_this_type(ref, o, kind);
}

short_svalue *low_object_get_pointer_if_this_type(int ref, object *o, int kind) {
    program *p = o->prog;
    if (!p) Vesk_error("Lookup in destructed object.\n");
    if (ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_ALIAS) {
        resolve_alias(&o, &ref);
        return low_object_get_pointer_if_this_type(ref, o, kind);
    }
    const identifier *id = ID_FROM_INT(p, ref);
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VARIABLE)
        Vesk_error("Cannot assign functions or constants.\n");
    // Getter/setter pairs and extern variables have no slot.
    if (id->run_time_type == VESK_T_GET_SET || id->run_time_type == VESK_T_NO_STORAGE || !o->storage) return nullptr;
    char *slot = o->storage + INHERIT_FROM_INT(p, ref)->storage_offset + id->func.offset;
    // A mixed slot carries its type beside the payload, so what it holds at this moment decides;
    // the address returned is that of the payload, not of the slot.
    if (id->run_time_type == VESK_T_MIXED) {
        svalue *s = reinterpret_cast<svalue *>(slot);
        return s->type == kind ? &s->u : nullptr;
    }
    // A typed slot is judged by its declared kind alone, so for a pointer kind the payload found
    // there may be null.
    return id->run_time_type == kind ? reinterpret_cast<short_svalue *>(slot) : nullptr;
}

int object_equal_p(object *a, object *b, const comparison_chain *chain) {
    if (a == b) return 1;
    if (a->prog != b->prog) return 0;
    // A pair already under comparison counts as equal, which ends the recursion on cycles. If a
    // holds itself in x and b holds itself in x, comparing x leads back to a and b and returns 1
    // here.
    for (const comparison_chain *c = chain; c; c = c->next)
        if (c->a == a && c->b == b) return 1;
    program *p = a->prog;
    // Two destructed objects both have a null program and so compare equal.
    if (!p) return 1;
    // Objects with native methods are equal just to themselves, since this walk sees variables and
    // not native data.
    if (p->flags & PROGRAM_HAS_C_METHODS) return 0;
    // The link lives in this call's frame and is reached from the comparisons below, so the chain
    // shrinks by itself on return.
    comparison_chain link = {chain, a, b};
    for (int i = 0; i < p->num_identifier_references; i++) {
        const identifier *id = ID_FROM_INT(p, i);
        if (id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) continue;
        // Getter/setter pairs and extern variables have no slot to compare.
        if (id->run_time_type == VESK_T_GET_SET || id->run_time_type == VESK_T_NO_STORAGE) continue;
        // One offset serves both objects because they have the same program.
        size_t offset = size_t(INHERIT_FROM_INT(p, i)->storage_offset + id->func.offset);
        if (id->run_time_type == VESK_T_MIXED) {
            if (!low_is_equal(reinterpret_cast<svalue *>(a->storage + offset),
                              reinterpret_cast<svalue *>(b->storage + offset), &link))
                return 0;
        } else if (!low_short_is_equal(reinterpret_cast<short_svalue *>(a->storage + offset),
                                       reinterpret_cast<short_svalue *>(b->storage + offset), id->run_time_type,
                                       &link)) {
            return 0;
        }
    }
    return 1;
}

array *object_indices(object *o, int inherit_number) {
    if (!o->prog) Vesk_error("indices() on destructed object.\n");
    program *p = o->prog->inherits[inherit_number].prog;
    int ref = lookup_lfun(p, LFUN__INDICES);
    if (ref >= 0) {
        call_inherit_method(o, inherit_number, ref, 0);
        return array_result("Bad return type from o->_indices()\n");
    }
    array *a = allocate_array(p->num_identifier_index);
    // The index numbers and the identifier lookup both belong to the inherit's program here, so no
    // level is added, unlike in object_values.
    for (int i = 0; i < p->num_identifier_index; i++) {
        vesk_string *name = ID_FROM_INT(p, p->identifier_index[i])->name;
        name->refs++;
        a->item[i] = {T_STRING, 0, {.string = name}};
    }
    a->type_field = BIT_STRING;
    return a;
}

array *object_values(object *o, int inherit_number) {
    if (!o->prog) Vesk_error("values() on destructed object.\n");
    program *p = o->prog->inherits[inherit_number].prog;
    int ref = lookup_lfun(p, LFUN__VALUES);
    if (ref >= 0) {
        call_inherit_method(o, inherit_number, ref, 0);
        return array_result("Bad return type from o->_values()\n");
    }
    int n = p->num_identifier_index;
    check_room(n);
    // Read before the first getter runs, since a getter that destructs the object clears o->prog.
    int level = o->prog->inherits[inherit_number].identifier_level;
    // A getter may destruct the object: its program stays until the end.
    p->refs++;
    // The extra reference is dropped once either way: by the error handler when a read raises,
    // which it does after a getter destructed the object, or by the explicit call after the loop.
    onerror_entry guard;
    set_onerror(&guard, release_program, p);
    for (int i = 0; i < n; i++) {
        // The value is read into the free cell at the top, and the pointer rises after that. A
        // getter's call starts from the same cell and leaves its result there.
        low_object_index_no_free(Vesk_sp(), o, p->identifier_index[i] + level);
        Vesk_sp()++;
    }
    call_and_unset_onerror(&guard);
    array *a = array_from_stack(n);
    // The values can be of different types, so the type field is worked out from the items.
    array_fix_type_field(a);
    return a;
}

array *object_types(object *o, int inherit_number) {
    if (!o->prog) Vesk_error("types() on destructed object.\n");
    program *p = o->prog->inherits[inherit_number].prog;
    int ref = lookup_lfun(p, LFUN__TYPES);
    if (ref >= 0) {
        call_inherit_method(o, inherit_number, ref, 0);
        return array_result("Bad return type from o->_types()\n");
    }
    int n;
    // With a _values method the types are those of the values it returns. Otherwise they are the
    // declared types and no getter runs: a mixed variable holding 5 is listed as mixed, not as an
    // integer.
    if (lookup_lfun(p, LFUN__VALUES) >= 0) {
        array *values = object_values(o, inherit_number);
        n = values->size;
        check_room(n);
        for (int i = 0; i < n; i++)
            *Vesk_sp()++ = {T_TYPE, 0, {.type = type_of_svalue(&values->item[i])}};
        do_free_array(values);
    } else {
        n = p->num_identifier_index;
        check_room(n);
        for (int i = 0; i < n; i++) {
            vesk_type *t = ID_FROM_INT(p, p->identifier_index[i])->type;
            add_type_ref(t);
            *Vesk_sp()++ = {T_TYPE, 0, {.type = t}};
        }
    }
    array *a = array_from_stack(n);
    a->type_field = BIT_TYPE;
    return a;
}
}
