#include <cstring>

#include "compiler/compiler_messages.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "values/stralloc.h"

extern "C" {

void low_inherit(program *p, object *parent, int parent_identifier, int parent_offset, int flags,
                 vesk_string *name) {
    if (!p) {
        my_yyerror("Illegal program pointer.");
        return;
    }
    if (!(p->flags & (PROGRAM_PASS_1_DONE | PROGRAM_FINISHED))) {
        my_yyerror("Cannot inherit program in pass 1 which is only a placeholder.");
        my_yyerror("(You probably have a cyclic symbol dependency that the compiler cannot handle.)");
        return;
    }
    program *self = Vesk_compiler->new_program;
    self->flags |= p->flags & (PROGRAM_DESTRUCT_IMMEDIATE | PROGRAM_HAS_C_METHODS | PROGRAM_CLEAR_STORAGE);
    int32_t own_start = p->inherits[0].storage_offset;
    ptrdiff_t alignment = p->max_alignment;
    ptrdiff_t offset = low_add_storage(p->storage_size - own_start, alignment, own_start & (alignment - 1));
    int32_t shift = int32_t(offset) - own_start;
    uint16_t first = self->num_inherits;
    uint16_t refs_before = self->num_identifier_references;
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        inherit copy = p->inherits[i];
        copy.storage_offset += shift;
        copy.prog->refs++;
        copy.inherit_level = int16_t(copy.inherit_level + 1);
        copy.identifier_level = uint16_t(copy.identifier_level + refs_before);
        if (copy.parent) copy.parent->refs++;
        if (i == 0) {
            copy.parent_identifier = int16_t(parent_identifier);
            if (parent) {
                parent->refs++;
                copy.parent = parent;
                copy.parent_offset = INHERIT_PARENT_FIELD;
            } else {
                copy.parent_offset = int16_t(parent_offset >= 42 ? parent_offset - 42 : parent_offset);
            }
            copy.identifier_ref_offset = refs_before;
            copy.name = name ? add_ref(name) : nullptr;
        } else {
            copy.name = name && copy.name ? add_ref(copy.name) : nullptr;
        }
        add_inherit_entry(&copy);
    }
    for (uint16_t i = 0; i < p->num_identifier_references; i++) {
        identifier_reference ref = p->identifier_references[i];
        ref.inherit_offset = uint16_t(ref.inherit_offset + first);
        ref.run_time_type = REFERENCE_NOT_CACHED;
        uint16_t f = ref.id_flags;
        if (f & ID_PRIVATE) f |= ID_HIDDEN;
        uint16_t given = uint16_t(flags);
        if (f & ID_PUBLIC) given &= uint16_t(~ID_PRIVATE);
        ref.id_flags = uint16_t(f | given | ID_INHERITED);
        add_identifier_reference(&ref);
    }
    // A program that uses its parent, inherited from levels out: the
    // programs of the levels in between use and need theirs.
    if (parent_offset >= 42 && (p->flags & (PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT))) {
        compiler_state *c = Vesk_compiler;
        for (int level = 0; c && level < parent_offset - 42; level++, c = c->previous)
            c->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
    }
}

void do_inherit(const svalue *value, int flags, vesk_string *name) {
    program *p = nullptr;
    object *parent = nullptr;
    int parent_identifier = -1;
    if (value->type == T_PROGRAM) {
        p = value->u.program;
    } else if (value->type == T_OBJECT) {
        p = value->u.object->prog;
    } else if (value->type == T_FUNCTION && value->subtype != SUBTYPE_CALLABLE &&
               value->u.object->prog) {
        // A function value that names a class: a constant holding a program.
        object *o = value->u.object;
        const identifier *id = ID_FROM_INT(o->prog, value->subtype);
        if ((id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) == IDENTIFIER_CONSTANT &&
            id->func.offset >= 0) {
            const svalue *c = &INHERIT_FROM_INT(o->prog, value->subtype)->prog->constants[id->func.offset].sval;
            if (c->type == T_PROGRAM) {
                p = c->u.program;
                parent = o;
                parent_identifier = value->subtype;
            }
        }
    }
    low_inherit(p, parent, parent_identifier, INHERIT_NO_PARENT, flags, name);
}

int override_identifier(int nr, vesk_string *name) {
    program *self = Vesk_compiler->new_program;
    identifier_reference *refs = self->identifier_references;
    int last = -1;
    for (int i = 0; i < self->num_identifier_references; i++) {
        if (i == nr || (refs[i].id_flags & (ID_HIDDEN | ID_VARIANT))) continue;
        if (ID_FROM_INT(self, i)->name != name) continue;
        if ((refs[i].id_flags & (ID_INHERITED | ID_LOCAL)) == (ID_INHERITED | ID_LOCAL) ||
            (refs[i].id_flags & refs[nr].id_flags & ID_EXTERN)) {
            refs[i].id_flags |= ID_HIDDEN;
            continue;
        }
        uint16_t used = refs[i].id_flags & ID_USED;
        refs[i] = refs[nr];
        refs[i].id_flags |= used;
        last = i;
    }
    return last;
}

int make_local_reference(int nr) {
    program *self = Vesk_compiler->new_program;
    identifier_reference *refs = self->identifier_references;
    if (refs[nr].id_flags & ID_LOCAL) return nr;
    if ((ID_FROM_INT(self, nr)->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE) {
        my_yyerror("Cannot make local references to variables.");
        return nr;
    }
    for (int i = 0; i < self->num_identifier_references; i++)
        if ((refs[i].id_flags & ID_LOCAL) && refs[i].inherit_offset == refs[nr].inherit_offset &&
            refs[i].identifier_offset == refs[nr].identifier_offset)
            return i;
    identifier_reference copy = refs[nr];
    copy.id_flags = uint16_t((copy.id_flags & ~ID_INHERITED) | ID_LOCAL | ID_HIDDEN);
    int number = self->num_identifier_references;
    add_identifier_reference(&copy);
    return number < self->num_identifier_references ? number : nr;
}
}
