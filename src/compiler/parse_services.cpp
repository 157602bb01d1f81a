/*
 * Supplies the lexer with a table of callbacks for making constant nodes and for consulting the
 * running compile. Three entries are the tree's node builders; the other three read Vesk_compiler
 * when called, and each of them copes with there being no compiler state.
 */
#include "compiler/parser_services.h"

#include "compiler/compilation.h"
#include "compiler/syntax_tree.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "values/stralloc.h"

namespace {

void compatibility(INT_TYPE *major, INT_TYPE *minor) {
    const compiler_state *state = Vesk_compiler;
    // Without a state, or while its major level is negative, the answer is 8.0.
    if (!state || state->compat_major < 0) {
        *major = 8;
        *minor = 0;
        return;
    }
    *major = state->compat_major;
    *minor = state->compat_minor;
}

// The compiler object's change_compiler_compatibility, as a script would
// call it, so that its handler and default module follow.
void change_compiler_compatibility(INT_TYPE major, INT_TYPE minor) {
    compilation *c = Vesk_compiler ? Vesk_compiler->compilation : nullptr;
    if (!c || !c->self || !c->self->prog) return;
    vesk_string *name = make_shared_string("change_compiler_compatibility");
    int ref = find_reference_by_name(c->self->prog, name);
    free_string(name);
    // An object without this function leaves the level unchanged and reports nothing.
    if (ref < 0) return;
    push_int(major);
    push_int(minor);
    svalue method = {T_FUNCTION, uint16_t(ref), {.object = c->self}};
    safe_apply_svalue(&method, 2, 1);
    pop_stack();
}

void record_first_file(vesk_string *file) {
    const compiler_state *state = Vesk_compiler;
    // Once the program has any line number entry, further calls do nothing.
    if (state && state->new_program && !state->new_program->num_linenumbers)
        record_line_number(0, file);
}

} // namespace

const lexer_services compiler_lexer_services = {
    make_string_node, make_constant_node, make_version_node,
    compatibility,    change_compiler_compatibility, record_first_file,
};
