/*
 * Keeps a chain of local variable scopes, innermost first, each with its own table of numbered
 * slots filled from the bottom. Declarations take the next slot and lookups run from the newest
 * slot down, going on to enclosing scopes where a scope's flags allow it. Lookups also set the
 * flags that later decide the unused warnings and which slots must outlive their block. Leaving a
 * block pops the table back to an earlier level, which releases what the slots own, so lookups
 * have to come before that.
 */
#include "compiler/local_scopes.h"

#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "program/program.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {
// False when no compilation is in progress, so !in_pass(1) holds then as well as in later passes.
bool in_pass(int pass) { return Vesk_compiler && Vesk_compiler->compiler_pass == pass; }

void release_type(vesk_type *t) {
    if (t) drop_type_ref(t);
}

// The newest local of the name among the scope's locals, or -1.
int32_t search_scope(const local_scope *scope, const vesk_string *name) {
    // Searching downwards makes an inner declaration hide an older one of the same name. Names are
    // compared by pointer, which relies on equal strings being shared.
    for (int32_t i = scope->current_number_of_locals - 1; i >= 0; i--)
        if (scope->variable[i].name == name) return i;
    return -1;
}

void warn_if_unused(const local_scope_chain *chain, const local_variable *v) {
    // Limited to one pass so that a variable is not reported twice, and placed at its declaration,
    // not where the scanner is now.
    if (in_pass(2) && !(v->flags & LOCAL_VARIABLE_USED))
        chain->services->warning_at(v->file, v->line, "Unused local variable %S.", v->name);
}
} // namespace

extern "C" {

local_scope *push_local_scope(local_scope_chain *chain, int32_t lexical_flags) {
    auto *scope = static_cast<local_scope *>(debug_xcalloc(1, sizeof(local_scope)));
    scope->previous = chain->current;
    // With -1, every existing slot counts as part of the current block in the duplicate check
    // until a block sets its own level.
    scope->last_block_level = -1;
    scope->num_args = -1;
    scope->lexical_scope = lexical_flags;
    scope->current_function_number = -2;
    scope->recur_label = -1;
    scope->recur_copy = 0;
    scope->entry_label = -1;
    scope->opt_flags = INITIAL_SCOPE_OPT_FLAGS;
    chain->current = scope;
    return scope;
}

void pop_local_scope(local_scope_chain *chain) {
    local_scope *scope = chain->current;
    // Must run while the scope is still current, since it works on chain->current. The null node
    // means no clearing code is built.
    pop_local_variables(chain, 0, nullptr);
    release_type(scope->current_type);
    release_type(scope->current_return_type);
    chain->current = scope->previous;
    debug_xfree(scope);
}

// Takes over the references to type and def, even when it fails with -1; of name it takes a
// reference of its own. On success it returns the slot number.
int32_t low_add_local_name(local_scope_chain *chain, local_scope *scope, vesk_string *name,
                           vesk_type *type, node_s *def) {
    const local_scope_services *services = chain->services;
    if (name->len) {
        int32_t old = search_scope(scope, name);
        if (old >= 0) {
            local_variable *previous = &scope->variable[old];
            // The older variable can no longer be reached by name while the new one exists, so it
            // is kept out of the unused warnings.
            previous->flags |= LOCAL_VARIABLE_USED;
            // Only slots at or above the block level clash: with level 2, a new name may hide slot
            // 1 but duplicates slot 3. After the message the variable is still added.
            if (old >= scope->last_block_level)
                my_yyerror("Duplicate local variable %S, previous declaration on line %d\n", name,
                           int(previous->line));
        }
        if (type == void_type_string) my_yyerror("Local variable %S is void.\n", name);
    }
    if (scope->current_number_of_locals >= MAX_LOCALS) {
        my_yyerror("Too many local variables: no space for local variable %S.", name);
        release_type(type);
        if (def) services->free_node(def);
        return -1;
    }
    if (services->type_is_subtype(type, void_type_string)) {
        if (!in_pass(1))
            yywarning("Declaring local variable %S with type void (converted to type zero).", name);
        drop_type_ref(type);
        add_type_ref(zero_type_string);
        type = zero_type_string;
    }
    int32_t number = scope->current_number_of_locals;
    local_variable *v = &scope->variable[number];
    v->name = add_ref(name);
    v->type = type;
    v->def = def;
    // Where the scanner is: the compilation's position, else the program's.
    const compilation *c = Vesk_compiler ? Vesk_compiler->compilation : nullptr;
    vesk_string *file = c ? c->current_file : Vesk_compiler ? Vesk_compiler->current_file : nullptr;
    // A file is stored even when none is known, so popping can release it without a check.
    v->file = add_ref(file ? file : empty_vesk_string);
    v->line = c ? c->current_line : Vesk_compiler ? Vesk_compiler->current_line : 0;
    // A variable whose type admits void starts as used and so never draws the unused warning.
    v->flags = services->type_is_subtype(void_type_string, type) ? LOCAL_VARIABLE_USED : 0;
    scope->current_number_of_locals = number + 1;
    // A high-water mark: popping from 5 locals to 3 and adding one leaves it at 5.
    if (scope->max_number_of_locals < number + 1) scope->max_number_of_locals = number + 1;
    return number;
}

int32_t add_local_name(local_scope_chain *chain, vesk_string *name, vesk_type *type, node_s *def) {
    return low_add_local_name(chain, chain->current, name, type, def);
}

int32_t find_local_name(local_scope_chain *chain, vesk_string *name) {
    if (!chain->current) return -1;
    int32_t number = search_scope(chain->current, name);
    if (number >= 0) chain->current->variable[number].flags |= LOCAL_VARIABLE_USED;
    return number;
}

node_s *find_lexical_local(local_scope_chain *chain, vesk_string *name) {
    int32_t depth = 0;
    for (local_scope *scope = chain->current; scope; scope = scope->previous, depth++) {
        int32_t number = search_scope(scope, name);
        if (number >= 0) {
            local_variable *v = &scope->variable[number];
            v->flags |= LOCAL_VARIABLE_USED;
            // Marks the scopes between the use and the declaration. A variable found two scopes
            // out has depth 2 and marks two scopes.
            for (local_scope *inner = chain->current; inner != scope; inner = inner->previous)
                inner->lexical_scope |= SCOPE_USES_OUTER_LOCAL;
            if (depth) {
                scope->lexical_scope |= SCOPE_LOCAL_USED_INSIDE;
                // Slots below this count are preserved by pop_local_variables_keeping: use of slot
                // 3 from an inner scope raises it to at least 4.
                if (scope->min_number_of_locals < number + 1) scope->min_number_of_locals = number + 1;
            }
            // A variable with a definition is replaced by a copy of it; the original stays owned
            // by the slot.
            if (v->def) return chain->services->copy_node(v->def);
            return chain->services->make_local_node(number, depth);
        }
        // Tested after the search, so a scope that does not look outward is still searched itself.
        if (!(scope->lexical_scope & SCOPE_LOOKS_OUTWARD)) break;
    }
    return nullptr;
}

node_s *pop_local_variables(local_scope_chain *chain, int32_t level, node_s *n) {
    local_scope *scope = chain->current;
    while (scope->current_number_of_locals > level) {
        int32_t number = --scope->current_number_of_locals;
        local_variable *v = &scope->variable[number];
        if (n) n = chain->services->append_local_clear(n, number);
        // Comes before the releases because the warning uses the name and file.
        warn_if_unused(chain, v);
        free_string(v->name);
        release_type(v->type);
        if (v->def) chain->services->free_node(v->def);
        free_string(v->file);
        *v = local_variable{};
    }
    return n;
}

// Ends a block without giving up slots that inner scopes refer to. With level 2, minimum 4 and 6
// locals, slots 5 and 4 are popped, while 3 and 2 stay occupied but nameless.
node_s *pop_local_variables_keeping(local_scope_chain *chain, int32_t level, node_s *n) {
    local_scope *scope = chain->current;
    int32_t kept = scope->min_number_of_locals;
    if (kept > scope->current_number_of_locals) kept = scope->current_number_of_locals;
    for (int32_t i = level; i < kept; i++) {
        local_variable *v = &scope->variable[i];
        warn_if_unused(chain, v);
        // The warning for this slot has been given if it was due; the flag stops a second one when
        // the slot is finally popped.
        v->flags |= LOCAL_VARIABLE_USED;
        free_string(v->name);
        // An empty name hides the variable from lookups by its old name, while its type and slot
        // number stay valid.
        v->name = add_ref(empty_vesk_string);
    }
    return pop_local_variables(chain, level > scope->min_number_of_locals ? level : scope->min_number_of_locals, n);
}
}
