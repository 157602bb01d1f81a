/*
 * Merges an inherited program into the one being compiled and redirects references when a name is
 * redefined. low_inherit reserves storage, then appends copies of the program's inherits and
 * references, rebased to their new positions. override_identifier later overwrites such references
 * in place, so their numbers stay valid and lead to the new definition.
 */
#include <cstring>

#include "compiler_messages.h"
#include "object.h"
#include "program_registration.h"
#include "stralloc.h"

extern "C" {

void low_inherit(program *p, object *, int parent_identifier, int parent_offset, int flags,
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
    // The block keeps own_start's remainder modulo the alignment, so one shift fits every inherit:
    // with own_start 8 and a new offset of 40, the shift is 32 and an inherit at 16 moves to 48.
    ptrdiff_t offset = low_add_storage(p->storage_size - own_start, alignment, own_start & (alignment - 1));
    int32_t shift = int32_t(offset) - own_start;
    uint16_t first = self->num_inherits;
    uint16_t refs_before = self->num_identifier_references;
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        inherit copy = p->inherits[i];
        copy.storage_offset += shift;
        // Each copied entry holds its own references to its program, parent and name.
        copy.prog->refs++;
        copy.inherit_level = int16_t(copy.inherit_level + 1);
        copy.identifier_level = uint16_t(copy.identifier_level + refs_before);
        if (copy.parent) copy.parent->refs++;
        if (i == 0) {
            copy.parent_identifier = int16_t(parent_identifier);
            copy.parent_offset = int16_t(parent_offset >= 42 ? parent_offset - 42 : parent_offset);
            copy.identifier_ref_offset = refs_before;
            copy.name = name ? add_ref(name) : nullptr;
        } else {
            copy.name = name && copy.name ? add_ref(copy.name) : nullptr;
        }
        add_inherit_entry(&copy);
    }
    for (uint16_t i = 0; i < p->num_identifier_references; i++) {
        identifier_reference ref = p->identifier_references[i];
        // The copied inherits start at index first: with first 5, inherit 2 of p becomes 7.
        ref.inherit_offset = uint16_t(ref.inherit_offset + first);
        ref.run_time_type = REFERENCE_NOT_CACHED;
        uint16_t f = ref.id_flags;
        if (f & ID_PRIVATE) f |= ID_HIDDEN;
        uint16_t given = uint16_t(flags);
        // A private inherit does not make a public reference private.
        if (f & ID_PUBLIC) given &= uint16_t(~ID_PRIVATE);
        ref.id_flags = uint16_t(f | given | ID_INHERITED);
        add_identifier_reference(&ref);
    }
}

// Returns the highest reference replaced by nr, or -1 if none was.
int override_identifier(int nr, vesk_string *name) {
    program *self = Vesk_compiler->new_program;
    identifier_reference *refs = self->identifier_references;
    int last = -1;
    for (int i = 0; i < self->num_identifier_references; i++) {
        if (i == nr || (refs[i].id_flags & (ID_HIDDEN | ID_VARIANT))) continue;
        if (ID_FROM_INT(self, i)->name != name) continue;
        // An inherited local reference keeps its definition for existing users and is only hidden
        // from lookup by name, as is an extern when nr is extern too.
        if ((refs[i].id_flags & (ID_INHERITED | ID_LOCAL)) == (ID_INHERITED | ID_LOCAL) ||
            (refs[i].id_flags & refs[nr].id_flags & ID_EXTERN)) {
            refs[i].id_flags |= ID_HIDDEN;
            continue;
        }
        // The copy replaces all flags, so the mark that reference i was used is carried over.
        uint16_t used = refs[i].id_flags & ID_USED;
        refs[i] = refs[nr];
        refs[i].id_flags |= used;
        last = i;
    }
    return last;
}
}
