/*
 * Fills and rewrites the inherit and reference tables of the program being compiled. In pass 1
 * low_inherit copies another program's tables in as one consecutive block, and in pass 2 it only
 * checks against that block; do_inherit first finds the program in a value. The other functions
 * find references by name through first_reference_named and next_reference_named, then overwrite
 * them with a new definition or reuse or append local hidden ones. An existing reference is
 * changed in its place and keeps its number, so whatever holds that number follows the new
 * definition.
 */
#include "program/program_inherit.h"

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "program/external_context.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/reference_name_index.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "strings/stralloc.h"

namespace {
void report_cyclic_dependency() {
    my_yyerror("(You probably have a cyclic symbol dependency that the compiler cannot handle.)");
}

// Pass 2: the inherit that pass 1 made here must be of p.
void check_second_pass_inherit(compiler_state *c, program *p, object *parent, int parent_offset) {
    program *self = c->new_program;
    // The counter steps over whole blocks in the order pass 1 added them. From 0, with a program
    // of 3 entries, entry 1 is checked and the counter moves to 3, so the next inherit is expected
    // at entry 4.
    int next = c->inherit_counter + 1;
    if (next >= self->num_inherits || self->inherits[next].prog != p) {
        my_yyerror("Got different program for inherit in second pass (resolver problem).");
        return;
    }
    c->inherit_counter += p->num_inherits;
    if (!(p->flags & PROGRAM_FINISHED)) {
        my_yyerror("Cannot inherit program in pass 2 which is not fully compiled yet.");
        report_cyclic_dependency();
    }
    if ((p->flags & PROGRAM_NEEDS_PARENT) && !parent && parent_offset == INHERIT_NO_PARENT)
        my_yyerror("Parent pointer lost, cannot inherit!");
}

// The object levels parents out from (parent, parent_identifier), and the
// parent identifier there, for a deeper inherit whose parent counted levels
// from the inheriting program.
void follow_parents(object **parent, int *parent_identifier, int levels) {
    // With 0 or 1 levels the parent stays as given, and 3 levels climb 2 further. A destructed
    // object has no program to climb from and is left as it is.
    if (levels <= 1 || !(*parent)->prog) return;
    program *p = (*parent)->prog;
    int ref = *parent_identifier;
    // A parent identifier outside the program's references, such as -1, starts the walk from the
    // program's own inherit entry 0.
    external_variable_context loc = {*parent,
                                     ref >= 0 && ref < p->num_identifier_references ? INHERIT_FROM_INT(p, ref)
                                                                                     : &p->inherits[0],
                                     ref};
    find_external_context(&loc, levels - 1);
    *parent = loc.o;
    *parent_identifier = loc.parent_identifier;
}

bool same_target(const identifier_reference *a, const identifier_reference *b) {
    return a->inherit_offset == b->inherit_offset && a->identifier_offset == b->identifier_offset;
}

bool is_variable(const identifier *id) {
    return (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE;
}
bool strict_types() {
    compilation *c = Vesk_compiler->compilation;
    return c && (c->pragmas & PRAGMA_STRICT_TYPES);
}

// The identifier that reference i of the program being built stood for in
// the direct inherit it came through, when it is used there; else null.
const identifier *used_inherited_identifier(const program *self, int i) {
    for (int k = 1; k < self->num_inherits; k++) {
        const inherit *inh = &self->inherits[k];
        // low_inherit sets identifier_ref_offset to a position in this program for direct inherits
        // only, so deeper entries cannot be used to place i.
        if (inh->inherit_level != 1) continue;
        // With an identifier_ref_offset of 10 and 5 references, i 12 is reference 2 of that
        // inherit, while i 15 lies past its block.
        int there = i - int(inh->identifier_ref_offset);
        if (there < 0 || there >= inh->prog->num_identifier_references) continue;
        if (!(inh->prog->identifier_references[there].id_flags & ID_USED)) return nullptr;
        return ID_FROM_INT(inh->prog, there);
    }
    return nullptr;
}

bool is_function_kind(const identifier *id) {
    uint8_t kind = id->identifier_flags & IDENTIFIER_KIND_MASK;
    return kind == IDENTIFIER_C_FUNCTION || kind == IDENTIFIER_VESK_FUNCTION;
}

void report_overriding_misfit(const identifier *old_id, const identifier *new_id, const char *fmt) {
    yytype_report(REPORT_WARNING, nullptr, 0, old_id->type, nullptr, 0, new_id->type, 0, fmt, new_id->name);
}

// Under strict types, a used inherited identifier other than a function
// that reference nr overrides through reference i must fit it: its type a
// subtype of the new one's or matching it (for constants without run-time
// types, anything). Functions are checked when the program is finished.
void check_overriding_type(program *self, int i, int nr) {
    if ((self->identifier_references[i].id_flags & (ID_INHERITED | ID_USED)) != (ID_INHERITED | ID_USED)) return;
    const identifier *old_id = used_inherited_identifier(self, i);
    if (!old_id || is_function_kind(old_id)) return;
    const identifier *new_id = ID_FROM_INT(self, nr);
    bool fits = type_is_subtype(old_id->type, new_id->type) ||
                (!old_id->run_time_type && !new_id->run_time_type &&
                 (old_id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_CONSTANT) ||
                types_match(old_id->type, new_id->type);
    if (!fits) report_overriding_misfit(old_id, new_id, "Type mismatch when overloading %S.");
}

// A program that uses its parent, inherited from levels out: the programs
// of the levels in between use and need theirs. Also in pass 2, where a
// class may use its parent only since its own second pass.
void mark_levels_using_parent(compiler_state *c, const program *p, int parent_offset) {
    if (parent_offset < PARENT_OFFSET_LEVELS || !(p->flags & (PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT))) return;
    // An offset of 44 means 2 levels, so the current program and the one around it are marked; 42
    // marks none. The walk also stops when there are no more compiler states.
    compiler_state *level = c;
    for (int n = 0; level && n < parent_offset - PARENT_OFFSET_LEVELS; n++, level = level->previous)
        level->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
}
} // namespace

extern "C" {

void low_inherit(program *p, object *parent, int parent_identifier, int parent_offset, int flags,
                 vesk_string *name) {
    compiler_state *c = Vesk_compiler;
    if (!p) {
        my_yyerror("Illegal program pointer.");
        return;
    }
    if (c->compiler_pass == 2) {
        check_second_pass_inherit(c, p, parent, parent_offset);
        mark_levels_using_parent(c, p, parent_offset);
        return;
    }
    if (!(p->flags & (PROGRAM_PASS_1_DONE | PROGRAM_FINISHED))) {
        my_yyerror("Cannot inherit program in pass 1 which is only a placeholder.");
        report_cyclic_dependency();
        return;
    }
    if (p == placeholder_program) {
        my_yyerror("Trying to inherit placeholder program (resolver problem).");
        return;
    }
    program *self = c->new_program;
    self->flags |= p->flags & (PROGRAM_DESTRUCT_IMMEDIATE | PROGRAM_HAS_C_METHODS | PROGRAM_CLEAR_STORAGE);
    // The block must land at the same remainder of the alignment as in p, so that shift is a
    // multiple of it and the variables stay aligned. With own_start 8, storage_size 40 and
    // alignment 16, 32 bytes are asked for at remainder 8; if they land at 56, shift is 48 and an
    // entry at 24 moves to 72. The mask needs the alignment to be a power of two.
    int32_t own_start = p->inherits[0].storage_offset;
    ptrdiff_t alignment = p->max_alignment;
    ptrdiff_t offset = low_add_storage(p->storage_size - own_start, alignment, own_start & (alignment - 1));
    int32_t shift = int32_t(offset) - own_start;
    // Both counts are taken before the loops below add entries, since they say where the copied
    // block begins. With first 4, a reference to p's inherit 2 becomes one to inherit 6.
    uint16_t first = self->num_inherits;
    uint16_t refs_before = self->num_identifier_references;
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        inherit copy = p->inherits[i];
        copy.storage_offset += shift;
        // The new entry holds its own count on the program, and further down on its parent and
        // name, because p keeps the ones it has.
        copy.prog->refs++;
        copy.inherit_level = int16_t(copy.inherit_level + 1);
        copy.identifier_level = uint16_t(copy.identifier_level + refs_before);
        if (i == 0) {
            copy.parent_identifier = int16_t(parent_identifier);
            if (parent) {
                parent->refs++;
                copy.parent = parent;
                copy.parent_offset = INHERIT_PARENT_FIELD;
            } else {
                copy.parent = nullptr;
                // A level count is stored without its bias, so 44 becomes 2; a smaller value such
                // as INHERIT_NO_PARENT is stored unchanged.
                copy.parent_offset =
                    int16_t(parent_offset >= PARENT_OFFSET_LEVELS ? parent_offset - PARENT_OFFSET_LEVELS : parent_offset);
            }
            copy.identifier_ref_offset = refs_before;
            copy.name = name ? add_ref(name) : nullptr;
        } else {
            // Levels counted from the inheriting program can be resolved only when a real parent
            // object is given; otherwise the entry keeps its count.
            if (parent && copy.parent_offset >= 0) {
                object *o = parent;
                int id = parent_identifier;
                follow_parents(&o, &id, copy.parent_offset);
                copy.parent = o;
                copy.parent_identifier = int16_t(id);
                copy.parent_offset = INHERIT_PARENT_FIELD;
            }
            // Covers both the parent just resolved and one copied from p's entry.
            if (copy.parent) copy.parent->refs++;
            // Deeper inherits keep their names only when this inherit has a name itself.
            copy.name = name && copy.name ? add_ref(copy.name) : nullptr;
        }
        add_inherit_entry(&copy);
    }
    for (uint16_t i = 0; i < p->num_identifier_references; i++) {
        identifier_reference ref = p->identifier_references[i];
        ref.inherit_offset = uint16_t(ref.inherit_offset + first);
        ref.run_time_type = REFERENCE_NOT_CACHED;
        uint16_t f = ref.id_flags;
        if (f & ID_FINAL) c->state_flags |= COMPILER_STATE_CHECK_FINAL;
        // What is private in p can no longer be found by name here. The reference is still copied,
        // because the block must match p's numbering one to one, which used_inherited_identifier
        // relies on.
        if (f & ID_PRIVATE) f |= ID_HIDDEN;
        uint16_t given = uint16_t(flags);
        // A private inherit does not make private what p declares public; only this reference is
        // spared, since given is set afresh each turn.
        if (f & ID_PUBLIC) given &= uint16_t(~ID_PRIVATE);
        ref.id_flags = uint16_t(f | given | ID_INHERITED);
        add_identifier_reference(&ref);
    }
    mark_levels_using_parent(c, p, parent_offset);
}

void do_inherit(const svalue *value, int flags, vesk_string *name) {
    program *p = nullptr;
    object *parent = nullptr;
    int parent_identifier = -1;
    if (value->type == T_PROGRAM) {
        p = value->u.program;
    } else if (value->type == T_OBJECT) {
        // A destructed object has no program, so p is null here and low_inherit reports it.
        p = value->u.object->prog;
    } else if (value->type == T_FUNCTION && value->subtype != SUBTYPE_CALLABLE && value->u.object->prog) {
        // A function value that names a class: a constant holding a program,
        // reached through the aliases of outer programs.
        object *o = value->u.object;
        int ref = value->subtype;
        // The alias may lead to another object and reference, so the identifier, the constant and
        // the parent are all taken from the pair it leaves behind.
        resolve_alias(&o, &ref);
        const identifier *id = ID_FROM_INT(o->prog, ref);
        if ((id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) == IDENTIFIER_CONSTANT &&
            id->func.offset >= 0) {
            // The offset counts in the constants of the program that defines the identifier, which
            // may be an inherited one and not o->prog itself.
            const svalue *c = &INHERIT_FROM_INT(o->prog, ref)->prog->constants[id->func.offset].sval;
            if (c->type == T_PROGRAM) {
                p = c->u.program;
                parent = o;
                parent_identifier = ref;
            }
        }
    }
    low_inherit(p, parent, parent_identifier, INHERIT_NO_PARENT, flags, name);
}

int really_low_reference_inherited_identifier(compiler_state *c, int i, int ref) {
    if (ref == -1) return -1;
    if (!c) c = Vesk_compiler;
    program *self = c->new_program;
    const program *q = self->inherits[i].prog;
    const identifier_reference *r = &q->identifier_references[ref];
    identifier_reference wanted = *r;
    // The inherits of q lie consecutively from entry i, so with i 3 an inherit_offset of 2 in q is
    // entry 5 here.
    wanted.inherit_offset = uint16_t(r->inherit_offset + i);
    wanted.id_flags = uint16_t((r->id_flags & ~ID_INHERITED) | ID_LOCAL | ID_HIDDEN);
    // A reference to the same identifier has its name.
    for (int n = first_reference_named(c, ID_FROM_INT(q, ref)->name); n >= 0; n = next_reference_named(c, n)) {
        const identifier_reference *e = &self->identifier_references[n];
        // ID_USED only records use, so a difference in it does not stop an existing reference from
        // being shared.
        if (same_target(e, &wanted) && ((e->id_flags ^ wanted.id_flags) & ~ID_USED) == 0) return n;
    }
    int number = self->num_identifier_references;
    append_identifier_reference(c, &wanted);
    // The count tells whether the append took place; if it did not, number would lie outside the
    // table.
    return number < self->num_identifier_references ? number : -1;
}

int low_reference_inherited_identifier(compiler_state *c, int i, vesk_string *name, int visibility) {
    if (!c) c = Vesk_compiler;
    const program *q = c->new_program->inherits[i].prog;
    int ref = lookup_identifier_cached(name, q);
    // Protected references are not put in the index, so a miss there is followed by the search
    // that takes the visibility into account.
    if (ref < 0) ref = really_low_find_shared_string_identifier(name, q, visibility);
    if (ref < 0) return -1;
    uint16_t flags = q->identifier_references[ref].id_flags;
    if (flags & ID_HIDDEN) return -1;
    if ((flags & ID_PRIVATE) && !(visibility & SEE_PRIVATE)) return -1;
    return really_low_reference_inherited_identifier(c, i, ref);
}

int reference_inherited_identifier(compiler_state *c, vesk_string *inherit_name, vesk_string *name) {
    if (!c) c = Vesk_compiler;
    program *self = c->new_program;
    // Runs from the last entry down to 1, so a later inherit wins over an earlier one, and entry
    // 0, the program itself, is not tried.
    for (int i = self->num_inherits; i-- > 1;) {
        const inherit *inh = &self->inherits[i];
        if (inh->inherit_level != 1) continue;
        // Compares pointers, which works only because equal shared strings are the same string.
        if (inherit_name && inh->name != inherit_name) continue;
        int ref = low_reference_inherited_identifier(c, i, name, SEE_PROTECTED);
        if (ref >= 0) return ref;
    }
    return -1;
}

int override_identifier(int nr, vesk_string *name, int required_flags) {
    program *self = Vesk_compiler->new_program;
    // The pointer can be kept through the loop because entries are rewritten in place and none are
    // added.
    identifier_reference *refs = self->identifier_references;
    bool new_is_variable = is_variable(ID_FROM_INT(self, nr));
    int last = -1;
    compiler_state *c = Vesk_compiler;
    for (int i = first_reference_named(c, name); i >= 0; i = next_reference_named(c, i)) {
        if (i == nr || (refs[i].id_flags & (ID_HIDDEN | ID_VARIANT))) continue;
        if ((refs[i].id_flags & required_flags) != required_flags) continue;
        // Such a reference keeps its old target, so code that uses it by number still gets the
        // inherited definition; only the name gives way to nr.
        if ((refs[i].id_flags & (ID_INHERITED | ID_LOCAL)) == (ID_INHERITED | ID_LOCAL) ||
            (refs[i].id_flags & refs[nr].id_flags & ID_EXTERN)) {
            refs[i].id_flags |= ID_HIDDEN;
            continue;
        }
        if (!new_is_variable && is_variable(ID_FROM_INT(self, i))) {
            // Overwriting would leave code that uses this number as a variable with a function or
            // constant, so the reference keeps its target and only loses its name.
            refs[i].id_flags |= ID_LOCAL | ID_HIDDEN;
            yywarning("Attempt to override a non local variable %S with a non-variable.", name);
            continue;
        }
        // Has to come before the overwrite, since it reads the inherited and used flags of
        // reference i.
        if (strict_types()) check_overriding_type(self, i, nr);
        // The assignment replaces all the flags with those of nr, so the mark is saved and put
        // back. check_overridden_function_types later depends on it to find the overridden
        // functions in use.
        uint16_t used = refs[i].id_flags & ID_USED;
        refs[i] = refs[nr];
        refs[i].id_flags |= used;
        last = i;
    }
    return last;
}

void check_overridden_function_types(void) {
    if (!strict_types()) return;
    program *self = Vesk_compiler->new_program;
    for (int i = 0; i < self->num_identifier_references; i++) {
        const identifier_reference *r = &self->identifier_references[i];
        // An overridden reference points at inherit 0 while its number still lies in an inherit's
        // block, and from that number the old identifier is found. An own reference outside the
        // blocks gives null and is passed over.
        if (r->inherit_offset != 0 || !(r->id_flags & ID_USED)) continue;
        const identifier *old_id = used_inherited_identifier(self, i);
        if (!old_id || !is_function_kind(old_id)) continue;
        const identifier *new_id = ID_FROM_INT(self, i);
        // The reverse of the direction in check_overriding_type: the inherited program calls the
        // function by its old type, so the new one must be usable wherever the old one was.
        if (!type_is_subtype(new_id->type, old_id->type))
            report_overriding_misfit(old_id, new_id, "Type mismatch when overloading function %S.");
    }
}

int make_local_reference(int nr) {
    program *self = Vesk_compiler->new_program;
    identifier_reference *refs = self->identifier_references;
    if (refs[nr].id_flags & ID_LOCAL) return nr;
    if (is_variable(ID_FROM_INT(self, nr))) {
        my_yyerror("Cannot make local references to variables.");
        return nr;
    }
    compiler_state *c = Vesk_compiler;
    // An existing local reference to the same definition is enough, so repeated calls do not make
    // the table grow.
    for (int i = first_reference_named(c, ID_FROM_INT(self, nr)->name); i >= 0; i = next_reference_named(c, i))
        if ((refs[i].id_flags & ID_LOCAL) && same_target(&refs[i], &refs[nr])) return i;
    // Works on a copy because reference nr itself must stay visible and keep its flags.
    identifier_reference copy = refs[nr];
    copy.id_flags = uint16_t((copy.id_flags & ~ID_INHERITED) | ID_LOCAL | ID_HIDDEN);
    int number = self->num_identifier_references;
    add_identifier_reference(&copy);
    // If no reference was added, the caller gets nr back, which still leads to the same definition
    // but is not local.
    return number < self->num_identifier_references ? number : nr;
}
}
