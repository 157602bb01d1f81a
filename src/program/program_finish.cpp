/*
 * Settles the references of the program being built: own definitions take over the references of
 * their name, prototypes are joined with definitions that have code, and the references left
 * standing enter the identifier index. The order of the passes matters, since overriding changes
 * the targets that the settling pass reads, and the final check searches the index and so comes
 * last. Everything works in place on Vesk_compiler->new_program; errors found in the compiled
 * source are reported and the passes go on.
 */
#include "compiler/compiler_messages.h"
#include "program/lfuns.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/reference_name_index.h"

namespace {
bool is_visible(const identifier_reference *r) { return !(r->id_flags & (ID_HIDDEN | ID_VARIANT)); }

// Depends on the numeric order of the kinds: IDENTIFIER_C_FUNCTION and any kind above it counts as
// a function.
bool is_function(const identifier *id) {
    return (id->identifier_flags & IDENTIFIER_KIND_MASK) >= IDENTIFIER_C_FUNCTION;
}

// Kinds other than these two give false, so a caller looking for a function without code must ask
// is_function as well.
bool has_code(const identifier *id) {
    switch (id->identifier_flags & IDENTIFIER_KIND_MASK) {
        case IDENTIFIER_C_FUNCTION: return id->func.c_fun != nullptr;
        case IDENTIFIER_VESK_FUNCTION: return id->func.offset != -1;
    }
    return false;
}

bool is_prototype(const identifier *id) {
    return (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VESK_FUNCTION && id->func.offset == -1;
}

// Points reference to at the definition of from, keeping to's flags.
void take_target(identifier_reference *to, const identifier_reference *from) {
    to->inherit_offset = from->inherit_offset;
    to->identifier_offset = from->identifier_offset;
    // What was cached belonged to the old target.
    to->run_time_type = REFERENCE_NOT_CACHED;
}

// Step 3 for an inherited reference: later visible references of its name
// supersede it unless protected, and a prototype is unified with the
// definition on either side. Whether it is superseded.
bool settle_inherited(program *p, int i) {
    identifier_reference *r = &p->identifier_references[i];
    vesk_string *name = ID_FROM_INT(p, i)->name;
    bool superseded = false;
    compiler_state *c = Vesk_compiler;
    first_reference_named(c, name);
    for (int j = next_reference_named(c, i); j >= 0; j = next_reference_named(c, j)) {
        identifier_reference *later = &p->identifier_references[j];
        if (!is_visible(later)) continue;
        if (!(later->id_flags & ID_PROTECTED)) superseded = true;
        // Read again for each pair, as take_target may have moved reference i to another
        // definition in an earlier turn.
        const identifier *mine = ID_FROM_INT(p, i);
        const identifier *theirs = ID_FROM_INT(p, j);
        // A local reference is not filled in from a later definition, so a local prototype that is
        // not superseded is still there for finish_program_references to report.
        if (!has_code(mine) && is_function(mine) && !(r->id_flags & ID_LOCAL) && has_code(theirs))
            take_target(r, later);
        else if (!has_code(theirs) && is_function(theirs) && has_code(mine))
            take_target(later, r);
    }
    return superseded;
}

// A final reference must still be the one its name finds. The index is asked first, then the
// search that also sees protected references, which the index leaves out. If final reference 3 has
// a name that now finds 9, it was redefined.
void check_final(program *p) {
    for (int i = 0; i < p->num_identifier_references; i++) {
        const identifier_reference *r = &p->identifier_references[i];
        if (!is_visible(r) || !(r->id_flags & ID_FINAL)) continue;
        vesk_string *name = ID_FROM_INT(p, i)->name;
        int found = find_identifier_in_index(name, p);
        if (found < 0) found = really_low_find_shared_string_identifier(name, p, SEE_PROTECTED | SEE_PRIVATE);
        if (found != i) my_yyerror("Illegal to redefine final identifier %S", name);
    }
}
} // namespace

extern "C" {

void finish_program_references(void) {
    program *p = Vesk_compiler->new_program;
    if (p->flags & PROGRAM_FIXED) return;
    for (uint16_t i = 0; i < p->num_identifiers; i++) {
        identifier *id = &p->identifiers[i];
        if (is_function(id) && id->run_time_type == VESK_T_MIXED) id->run_time_type = T_FUNCTION;
    }
    check_overridden_function_types();
    for (int i = 0; i < p->num_identifier_references; i++) {
        const identifier_reference *r = &p->identifier_references[i];
        if (r->inherit_offset == 0 && is_visible(r)) override_identifier(i, ID_FROM_INT(p, i)->name, 0);
    }
    for (int i = 0; i < p->num_identifier_references; i++) {
        identifier_reference *r = &p->identifier_references[i];
        if (!is_visible(r)) continue;
        // A private inherit sets both flags without ID_HIDDEN, so is_visible lets such a reference
        // through and it has to be kept out of the index here.
        if ((r->id_flags & (ID_INHERITED | ID_PRIVATE)) == (ID_INHERITED | ID_PRIVATE)) continue;
        bool superseded = (r->id_flags & ID_INHERITED) && settle_inherited(p, i);
        if (superseded) continue;
        if ((r->id_flags & ID_LOCAL) && is_prototype(ID_FROM_INT(p, i)))
            my_yyerror("Missing definition for local function %S.", ID_FROM_INT(p, i)->name);
        if (!(r->id_flags & ID_PROTECTED)) add_identifier_index_entry(uint16_t(i));
    }
    fix_program_lookups();
    for (int i = 0; i < p->num_identifier_references; i++) {
        const identifier_reference *r = &p->identifier_references[i];
        if (r->inherit_offset == 0 && is_visible(r) && (r->id_flags & (ID_PRIVATE | ID_USED)) == ID_PRIVATE)
            yywarning("%S is private but not used anywhere.", ID_FROM_INT(p, i)->name);
    }
    if (!(p->flags & PROGRAM_LIVE_OBJ)) {
        int destroy = p->lfuns[LFUN_DESTROY];
        if (destroy >= 0 && has_code(ID_FROM_INT(p, destroy))) p->flags |= PROGRAM_LIVE_OBJ;
        // Entry 0 is the program itself, so the inherited ones start at 1.
        for (uint16_t i = 1; i < p->num_inherits; i++)
            if (p->inherits[i].prog->flags & PROGRAM_LIVE_OBJ) p->flags |= PROGRAM_LIVE_OBJ;
    }
    if (Vesk_compiler->state_flags & COMPILER_STATE_CHECK_FINAL) check_final(p);
}
}
