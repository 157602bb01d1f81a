/*
 * Keeps a growable array of imported modules on the compilation and searches it for names. The
 * array is shared by the states of one compilation, while each compiler state counts the entries
 * it pushed, so that the end of its pass can remove just those. Changes to the stack also drop
 * cached lookups, because a module added on top may hide what an older one gave for the same name.
 */
#include "compiler/compiler_modules.h"

#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/compiler_internal.h"
#include "compiler/compiler_messages.h"
#include "compiler/syntax_tree.h"
#include "compiler/value_nodes.h"
#include "program/object_index.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/mapping.h"

namespace {
// The current state, when it builds a program of the compilation.
compiler_state *state_of(compilation *c) {
    compiler_state *s = Vesk_compiler;
    // Null as well when the state builds for another compilation, so that a push is not counted on
    // a state that would later pop it from a different stack.
    return s && s->compilation == c ? s : nullptr;
}

void drop_module_index_cache(compiler_state *s) {
    if (s->module_index_cache) free_mapping(s->module_index_cache);
    s->module_index_cache = nullptr;
}

// What the module gives for the name (script-level indexing), UNDEFINED
// when it has nothing; may raise.
void index_module(svalue *to, const svalue *module, vesk_string *name) {
    svalue key = {T_STRING, 0, {.string = name}};
    *to = svalue_undefined;
    // A value of another type leaves the UNDEFINED set above in place.
    switch (module->type) {
        case T_MAPPING: mapping_index_no_free(to, module->u.mapping, &key); return;
        case T_OBJECT: object_index_no_free(to, module->u.object, module->subtype, &key); return;
        case T_PROGRAM: program_index_no_free(to, module, &key); return;
    }
}

bool is_undefined(const svalue *v) { return v->type == T_INT && v->subtype == UNDEFINED; }

bool is_placeholder(const svalue *v) {
    return (v->type == T_OBJECT && v->u.object == placeholder_object) ||
           (v->type == T_PROGRAM && v->u.program == placeholder_program);
}
} // namespace

extern "C" {

void push_compiler_module(compilation *c, const svalue *module) {
    if (module->type != T_MAPPING && module->type != T_OBJECT && module->type != T_PROGRAM) {
        my_yyerror("Module is neither mapping nor object");
        return;
    }
    // The array starts at 4 and doubles, so the fifth push grows it to 8. Growing may move it, so
    // a pointer to an entry must not be kept across a push.
    if (c->num_used_modules == c->used_modules_capacity) {
        int32_t capacity = c->used_modules_capacity ? 2 * c->used_modules_capacity : 4;
        c->used_modules = static_cast<svalue *>(
            debug_xrealloc(c->used_modules, size_t(capacity) * sizeof(svalue)));
        c->used_modules_capacity = capacity;
    }
    c->used_modules[c->num_used_modules++] = *module;
    add_ref_svalue(module);
    if (compiler_state *s = state_of(c)) {
        s->num_used_modules++;
        drop_module_index_cache(s);
    }
    drop_resolve_cache(c);
}

void pop_compiler_modules(int32_t n) {
    compiler_state *s = Vesk_compiler;
    compilation *c = s->compilation;
    // Clamping protects the modules this state did not push: with 2 of its own and n = 5, only 2
    // are released.
    if (n > s->num_used_modules) n = s->num_used_modules;
    for (int32_t i = 0; i < n; i++) free_svalue(&c->used_modules[--c->num_used_modules]);
    s->num_used_modules -= n;
    drop_module_index_cache(s);
    if (n) drop_resolve_cache(c);
}

void pop_state_modules(void) {
    compiler_state *s = Vesk_compiler;
    // A state outside any compilation has no stack to pop, yet its cache still has to go.
    if (s->compilation) pop_compiler_modules(s->num_used_modules);
    drop_module_index_cache(s);
}

node_s *index_compiler_module(vesk_string *name, mapping **cache, int32_t n, const svalue *last) {
    svalue key = {T_STRING, 0, {.string = name}};
    // A cached UNDEFINED counts as a known absence. The search below stores found values only, so
    // a name it misses is searched again next time.
    if (*cache) {
        if (const svalue *cached = low_mapping_lookup(*cache, &key))
            return is_undefined(cached) ? nullptr : make_node_from_value(cached);
    }
    // Indexing can throw, which lands in the branch below; each way out of the function removes
    // this recovery point before it returns.
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        handle_compile_exception("Couldn't index a module with %S.", name);
        return nullptr;
    }
    for (int32_t i = 0; i < n; i++) {
        svalue found;
        index_module(&found, last - i, name);
        if (is_undefined(&found)) continue;
        UNSETJMP(r);
        // In the first pass a placeholder is cached and returned like any other value.
        if (Vesk_compiler && Vesk_compiler->compiler_pass == 2 && is_placeholder(&found)) {
            my_yyerror("Got placeholder %s (resolver problem) when indexing a module with %S.",
                       get_name_of_type(found.type), name);
            free_svalue(&found);
            return nullptr;
        }
        if (!*cache) *cache = allocate_mapping(10);
        mapping_insert(*cache, &key, &found);
        node_s *node = make_node_from_value(&found);
        free_svalue(&found);
        return node;
    }
    UNSETJMP(r);
    return nullptr;
}
}
