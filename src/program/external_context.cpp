/*
 * Finds the object, inherit and reference that lie a number of lexical levels outside a starting
 * point. The context struct is both input and output: walk overwrites it level by level, and
 * callers then add the identifier_level of the inherit reached to turn a reference of the
 * inherited program into one of the whole object. apply_external does this for a call from the
 * current frame, resolve_alias for an alias, repeating until the reference is no alias.
 */
#include "program/external_context.h"

#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
const parent_info *parent_info_of(const object *o, const program *p) {
    // The information lies inside the object's own storage, and walk reads it just for programs
    // flagged PROGRAM_USES_PARENT.
    return reinterpret_cast<const parent_info *>(o->storage + p->parent_info_offset);
}

// The inherit that encloses inherit number i: the nearest before it of a
// lower level.
inherit *enclosing_inherit(program *p, int i) {
    // With levels 0, 1, 2, 1 and i = 3, the loop passes entries 3, 2 and 1, all at level 1 or
    // above, and stops at entry 0.
    int16_t level = p->inherits[i].inherit_level;
    while (i > 0 && p->inherits[i].inherit_level >= level) i--;
    return &p->inherits[i];
}

[[noreturn]] void lost_parent() { Vesk_error("Attempting to access parent of destructed object.\n"); }

program *walk(external_variable_context *loc, int depth, program *p) {
    // Inside the loop depth is the number of levels still to go after this one; a depth of 0
    // returns p with the context unchanged.
    while (depth-- > 0) {
        if (!p) lost_parent();
        inherit *inh = loc->inherit;
        switch (inh->parent_offset) {
            case INHERIT_NO_PARENT:
                if (p->flags & PROGRAM_USES_PARENT) {
                    const parent_info *info = parent_info_of(loc->o, p);
                    loc->parent_identifier = info->parent_identifier;
                    loc->o = info->parent;
                } else {
                    loc->o = nullptr;
                    loc->parent_identifier = -1;
                }
                break;
            case INHERIT_PARENT_FIELD:
                loc->parent_identifier = inh->parent_identifier;
                loc->o = inh->parent;
                break;
            default: {
                // The nested walk starts in the same object and overwrites loc->inherit, so inh
                // keeps the original. Its parent identifier counts from the inherit the nested
                // walk reaches, hence the added identifier_level.
                loc->inherit = enclosing_inherit(p, int(inh - p->inherits));
                if (!walk(loc, inh->parent_offset, p)) {
                    if (depth > 0) lost_parent();
                    return nullptr;
                }
                loc->parent_identifier = inh->parent_identifier + loc->inherit->identifier_level;
                break;
            }
        }
        if (!loc->o) lost_parent();
        p = loc->o->prog;
        if (!p) {
            loc->inherit = nullptr;
            // A missing program is an error only when more levels remain; on the last level the
            // caller gets null and decides.
            if (depth > 0) lost_parent();
            return nullptr;
        }
        // An identifier outside the reference table, such as -1, falls back to the program's first
        // inherit.
        loc->inherit = loc->parent_identifier >= 0 && loc->parent_identifier < p->num_identifier_references
                           ? INHERIT_FROM_INT(p, loc->parent_identifier)
                           : &p->inherits[0];
    }
    return p;
}
} // namespace

extern "C" {

program *find_external_context(external_variable_context *loc, int depth) {
    program *p = loc->o->prog;
    if (!p) p = get_program_for_object_being_destructed(loc->o);
    if (!p) Vesk_error("Cannot access parent of destructed object.\n");
    return walk(loc, depth, p);
}

void apply_external(int depth, int ref, int args) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    if (!f->current_object->prog) Vesk_error("Apply on parent of destructed object.\n");
    external_variable_context loc = {f->current_object, f->context, f->fun};
    if (!find_external_context(&loc, depth)) Vesk_error("Attempting to access parent of destructed object.\n");
    mega_apply(APPLY_LOW, args, loc.o, ref + loc.inherit->identifier_level);
}

void resolve_alias(object **o, int *ref) {
    for (;;) {
        program *p = (*o)->prog;
        if (!p) p = get_program_for_object_being_destructed(*o);
        if (!p) Vesk_error("Cannot access parent of destructed object.\n");
        const identifier *id = ID_FROM_INT(p, *ref);
        if (!(id->identifier_flags & IDENTIFIER_ALIAS)) return;
        // The walk starts from the inherit that supplied the alias, since the alias depth is
        // counted from that class and not from the object's outermost program.
        external_variable_context loc = {*o, INHERIT_FROM_INT(p, *ref), *ref};
        program *reached = find_external_context(&loc, id->func.ext_ref.depth);
        if (!reached) Vesk_error("Attempting to access parent of destructed object.\n");
        *o = loc.o;
        *ref = id->func.ext_ref.id + loc.inherit->identifier_level;
    }
}
}
