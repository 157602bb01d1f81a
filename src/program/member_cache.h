// What a string index names in objects of a fixed program seen through one
// of its inherits: the identifier reference it reads and writes, and which
// indexing methods the inherit's program has. Object indexing consults it
// in place of an lfun lookup and a name lookup per access.
//
// Entries are keyed by the name, the program id (never reused) and the
// inherit number; a fixed program's references and methods never change,
// so an entry stays true for as long as it is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"

struct vesk_string;

// The indexing methods of a member entry's inherit program.
constexpr uint16_t MEMBER_HAS_ARROW = 0x1;        // `->
constexpr uint16_t MEMBER_HAS_INDEX = 0x2;        // `[]
constexpr uint16_t MEMBER_HAS_ASSIGN_ARROW = 0x4; // `->=
constexpr uint16_t MEMBER_HAS_ASSIGN_INDEX = 0x8; // `[]=

struct member_entry {
    vesk_string *name; // counted
    int32_t program_id;
    int16_t inherit_number;
    uint16_t methods;
    int32_t ref; // in the object's program, -1 when the name gives nothing
};

constexpr size_t MEMBER_CACHE_SIZE = 4096;
extern member_entry member_cache[MEMBER_CACHE_SIZE];

// Fills the entry for the name in the object; null when the object's
// program is not fixed.
const member_entry *fill_member_entry(member_entry *e, object *o, int inherit_number, vesk_string *name);

// The entry of the name in the object (not destructed) seen through the
// inherit, or null when the object's program is not fixed.
inline const member_entry *member_entry_of(object *o, int inherit_number, vesk_string *name) {
    int32_t id = o->prog->id;
    size_t slot = ((reinterpret_cast<uintptr_t>(name) >> 4) + uint32_t(id) + uint32_t(inherit_number)) &
                  (MEMBER_CACHE_SIZE - 1);
    member_entry *e = &member_cache[slot];
    if (e->name == name && e->program_id == id && e->inherit_number == inherit_number) return e;
    return fill_member_entry(e, o, inherit_number, name);
}

// Whether the slot kind of a cached reference is the value kind (int or
// float) of a typed slot.
inline bool is_number_slot(uint16_t slot_kind, uint16_t kind) {
    return slot_kind == kind || slot_kind == kind + SLOT_NO_THIS_REF;
}

// Reads reference ref of the object (not destructed) into to: number slots
// at once, anything else by object indexing.
inline void read_member_slot(svalue *to, object *o, int ref) {
    identifier_reference *r = &o->prog->identifier_references[ref];
    // Only a variable's position is a storage offset (the storage of an
    // object without variables may be null).
    if (is_number_slot(r->run_time_type, T_FLOAT)) {
        *to = {T_FLOAT, 0, {.float_number = 0}};
        memcpy(&to->u.float_number, o->storage + r->func.integer, sizeof(FLOAT_TYPE));
    } else if (is_number_slot(r->run_time_type, T_INT)) {
        *to = {T_INT, SUBTYPE_NUMBER, {.integer = 0}};
        memcpy(&to->u.integer, o->storage + r->func.integer, sizeof(INT_TYPE));
    } else {
        low_object_index_no_free(to, o, ref);
    }
}

// Reads what the string index (an arrow index when arrow) names in the
// object (not destructed) seen through the inherit into to, when the
// program is fixed and has no indexing method for it; false leaves the
// general path to the caller. Number slots are read at once.
inline bool read_member(svalue *to, object *o, int inherit_number, vesk_string *name, bool arrow) {
    const member_entry *e = member_entry_of(o, inherit_number, name);
    if (!e || (e->methods & (arrow ? MEMBER_HAS_ARROW : MEMBER_HAS_INDEX))) return false;
    if (e->ref < 0) {
        *to = svalue_undefined;
        return true;
    }
    read_member_slot(to, o, e->ref);
    return true;
}

// Stores a copy of the value into reference ref of the object (not
// destructed): a number into a slot of its kind at once, anything else by
// object indexing.
inline void write_member_slot(object *o, int ref, const svalue *from) {
    identifier_reference *r = &o->prog->identifier_references[ref];
    if ((from->type == T_FLOAT || from->type == T_INT) && is_number_slot(r->run_time_type, from->type))
        memcpy(o->storage + r->func.integer, &from->u, sizeof(INT_TYPE));
    else
        object_low_set_index(o, ref, from);
}

// Stores a copy of the value into the variable the string index names in
// the object (not destructed) seen through the inherit, when the program is
// fixed, has no assigning method for it and the name gives an identifier;
// false leaves the general path to the caller. A number into a slot of its
// kind is stored at once.
inline bool write_member(object *o, int inherit_number, vesk_string *name, bool arrow, const svalue *from) {
    const member_entry *e = member_entry_of(o, inherit_number, name);
    if (!e || e->ref < 0 || (e->methods & (arrow ? MEMBER_HAS_ASSIGN_ARROW : MEMBER_HAS_ASSIGN_INDEX)))
        return false;
    write_member_slot(o, e->ref, from);
    return true;
}

// The float slot that the string index names in the object (not
// destructed) seen through the inherit, when reading and storing by the
// index both go straight to it; null otherwise.
inline char *float_member_slot(object *o, int inherit_number, vesk_string *name, bool arrow) {
    const member_entry *e = member_entry_of(o, inherit_number, name);
    uint16_t methods = arrow ? MEMBER_HAS_ARROW | MEMBER_HAS_ASSIGN_ARROW : MEMBER_HAS_INDEX | MEMBER_HAS_ASSIGN_INDEX;
    if (!e || e->ref < 0 || (e->methods & methods)) return nullptr;
    identifier_reference *r = &o->prog->identifier_references[e->ref];
    return is_number_slot(r->run_time_type, T_FLOAT) ? o->storage + r->func.integer : nullptr;
}
