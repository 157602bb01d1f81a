/*
 * Turns names met in the source into syntax tree nodes, trying the nearest meaning first.
 * lookup_compiler_identifier walks the compiler states outwards, testing a level's own identifiers
 * before its imported modules, and falls back on resolve_via_handler, which calls the compilation
 * object's resolv and remembers the answer. resolve_program reduces the node from that walk to a
 * program. make_magic_identifier_node builds the special names without the walk. Results depend on
 * the compiler pass, since programs and inherits may still be unfinished when a name is resolved.
 */
#include "compiler/name_resolution.h"

#include <cstring>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/local_scopes.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "compiler/value_nodes.h"
#include "program/builtin_constants.h"
#include "compiler/compiler_modules.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {
// The subtype sets a missing value apart from an ordinary integer 0, which is a valid result.
bool is_undefined(const svalue *v) { return v->type == T_INT && v->subtype == UNDEFINED; }

// The program a resolved value stands for when the compilation must wait
// for its first pass, or null.
program *unfinished_program_of(const svalue *v) {
    program *p = nullptr;
    if (v->type == T_PROGRAM) p = v->u.program;
    // A callable function value is left out because its union member is not an object. An object
    // without a program leaves p null and so counts as nothing to wait for.
    if (v->type == T_OBJECT || (v->type == T_FUNCTION && v->subtype != SUBTYPE_CALLABLE))
        p = v->u.object->prog;
    return p && !(p->flags & PROGRAM_PASS_1_DONE) ? p : nullptr;
}

// Calls resolv of the compiler object with the name, the current file and
// the handler; leaves the result (0 after an error) on the stack.
void call_resolver(compilation *c, vesk_string *name) {
    // An error raised inside resolv lands in the SETJMP branch, so both paths leave one value for
    // the caller to pop.
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        handle_compile_exception("Error resolving '%S'.", name);
        push_int(0);
        return;
    }
    int ref = find_identifier("resolv", c->self->prog);
    push_string(add_ref(name));
    push_string(add_ref(c->current_file));
    if (c->handler) {
        svalue h = {T_OBJECT, 0, {.object = c->handler}};
        push_svalue(&h);
    } else {
        // A missing handler still takes its argument position, since the apply below is told to
        // expect three arguments.
        push_int(0);
    }
    mega_apply(APPLY_LOW, 3, c->self, ref);
    UNSETJMP(r);
}

node_s *constant_of_builtins(vesk_string *name) {
    svalue key = {T_STRING, 0, {.string = name}};
    const svalue *v = low_mapping_lookup(get_builtin_constants(), &key);
    return v ? make_node_from_value(v) : nullptr;
}

// Whether a match in pass 2 comes from an inherit the pass has not come to.
bool from_inherit_not_yet_reached(const compiler_state *s, int ref) {
    if (s->compiler_pass != 2 || !(s->state_flags & COMPILER_STATE_DONE_INHERITS_ONLY)) return false;
    int last = s->new_program->num_inherits - 1;
    // With 4 inherits and the counter at 1, a match at offset 2 is held back. Once the counter is
    // 3, the last index, nothing is.
    return PTR_FROM_INT(s->new_program, ref)->inherit_offset > s->inherit_counter && s->inherit_counter < last;
}

int magic_index_kind(vesk_string *name) {
    static const struct {
        const char *name;
        int kind;
    } forms[] = {{"`->", F_MAGIC_INDEX},        {"`[]", F_MAGIC_INDEX},      {"`->=", F_MAGIC_SET_INDEX},
                 {"`[]=", F_MAGIC_SET_INDEX},   {"_indices", F_MAGIC_INDICES}, {"_values", F_MAGIC_VALUES},
                 {"_types", F_MAGIC_TYPES}};
    // Wide strings cannot be compared bytewise with these narrow names, and none of the forms
    // needs wide characters.
    if (name->size_shift) return 0;
    for (const auto &f : forms)
        if (size_t(name->len) == strlen(f.name) && !memcmp(name->str, f.name, size_t(name->len))) return f.kind;
    return 0;
}

// this_program after `::` at depth 0: the class named through the
// enclosing program's inherits.
node_s *class_in_parent(compiler_state *s) {
    compiler_state *outer = s->previous;
    program *p = outer ? outer->new_program : nullptr;
    // Without an enclosing program ref starts at -1, so the loop is skipped and the error at the
    // end is reported.
    for (int ref = p ? p->num_identifier_references - 1 : -1; ref >= 0; ref--) {
        identifier *id = ID_FROM_INT(p, ref);
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT) continue;
        // The offset counts in the constants of the program that defines the identifier, which may
        // be an inherited one, hence the step through INHERIT_FROM_INT.
        const svalue *v = &INHERIT_FROM_INT(p, ref)->prog->constants[id->func.offset].sval;
        if (v->type != T_PROGRAM || v->u.program != s->new_program) continue;
        int found = reference_inherited_identifier(outer, nullptr, id->name);
        if (found < 0) {
            my_yyerror("Failed to find previous inherited definition of %S in parent.", id->name);
            return nullptr;
        }
        return make_external_node(p, found);
    }
    my_yyerror("Failed to find current class in its parent.");
    return nullptr;
}

// The inherit of p at level 1 that inherit k lies in.
int direct_inherit_containing(const program *p, int k) {
    while (k > 0 && p->inherits[k].inherit_level > 1) k--;
    // Nested inherits follow the level 1 inherit that holds them, so walking back finds it: for
    // levels 0, 1, 2, 1, k = 2 gives 1, while k = 3 and k = 0 stay as they are.
    return k;
}

// ::name through the `-> of the inherit (for -1, of the program itself),
// called with the name, the object seen as that inherit and 1; null when
// there is no such `->.
node_s *call_of_inherited_arrow(compiler_state *s, int inherit, vesk_string *name) {
    program *p = s->new_program;
    int ref = -1, seen_as = inherit;
    if (inherit < 0) {
        ref = low_find_lfun(p, LFUN_ARROW);
        if (ref >= 0) seen_as = direct_inherit_containing(p, PTR_FROM_INT(p, ref)->inherit_offset);
    } else {
        ref = really_low_reference_inherited_identifier(s, inherit, low_find_lfun(p->inherits[inherit].prog, LFUN_ARROW));
    }
    if (ref < 0) return nullptr;
    node_s *args = make_node(F_ARG_LIST, make_string_node(name),
                             make_node(F_ARG_LIST, make_this_node(p, seen_as), make_int_node(1)));
    return make_apply_node(make_external_node(p, ref), args);
}

node_s *this_function_node(compiler_state *s) {
    local_scope *scope = s->local_scopes ? s->local_scopes->current : nullptr;
    // The number is negative (-2 at creation) until the scope's function has been given one.
    if (!scope || scope->current_function_number < 0) return nullptr;
    int number = scope->current_function_number;
    // A scoped function needs the locals around it, so its node also carries the enclosing scope.
    if (ID_FROM_INT(s->new_program, number)->identifier_flags & IDENTIFIER_SCOPED)
        return make_trampoline_node(number, scope->previous);
    return make_identifier_node(number);
}
} // namespace

extern "C" {

node_s *resolve_via_handler(vesk_string *name) {
    if (name == undefined_string) return make_constant_node(&svalue_undefined);
    compilation *c = Vesk_compiler ? Vesk_compiler->compilation : nullptr;
    if (!c) return constant_of_builtins(name);
    svalue key = {T_STRING, 0, {.string = name}};
    if (c->resolve_cache) {
        // A cached UNDEFINED is a hit too: the name is known to resolve to nothing, and resolv is
        // not called again.
        if (const svalue *cached = low_mapping_lookup(c->resolve_cache, &key))
            return is_undefined(cached) ? nullptr : make_node_from_value(cached);
    }
    call_resolver(c, name);
    svalue *result = Vesk_sp() - 1;
    // The first pass accepts an unfinished program and records the dependency. Later passes reject
    // a placeholder, and return before it can enter the cache.
    if (Vesk_compiler->compiler_pass == 1) {
        if (program *p = unfinished_program_of(result)) report_compile_dependency(p);
    } else if ((result->type == T_OBJECT && result->u.object == placeholder_object) ||
               (result->type == T_PROGRAM && result->u.program == placeholder_program)) {
        my_yyerror("Got placeholder %s (resolver problem) when resolving '%S'.",
                   get_name_of_type(result->type), name);
        pop_stack();
        return nullptr;
    }
    if (!c->resolve_cache) c->resolve_cache = allocate_mapping(10);
    // result points into the stack, so the cache entry and the node are both made before the pop.
    mapping_insert(c->resolve_cache, &key, result);
    node_s *n = is_undefined(result) ? nullptr : make_node_from_value(result);
    pop_stack();
    return n;
}

node_s *lookup_compiler_identifier(vesk_string *name, int identifiers_allowed) {
    if (compilation_depth < 0 || !Vesk_compiler) return resolve_via_handler(name);
    compilation *c = Vesk_compiler->compilation;
    int32_t modules = c ? c->num_used_modules : 0;
    compiler_state *s = Vesk_compiler;
    for (int level = 0; s && level <= compilation_depth; level++, s = s->previous) {
        bool skip_modules = false;
        if (identifiers_allowed) {
            int ref = really_low_find_shared_string_identifier(name, s->new_program, SEE_PROTECTED | SEE_PRIVATE);
            if (ref >= 0 && !from_inherit_not_yet_reached(s, ref))
                return level == 0 ? make_identifier_node(ref) : make_external_node(s->new_program, ref);
            // The name exists at this level but its inherit is not reached yet. This level's
            // modules must not answer in its place, so the search moves outwards.
            skip_modules = ref >= 0;
        }
        // The innermost level's modules lie at the end of used_modules, and `modules` counts those
        // not yet passed. With 5 modules, 2 of them innermost, this level searches from index 4
        // and the next one from index 2.
        int32_t own = s->num_used_modules < modules ? s->num_used_modules : modules;
        if (!skip_modules && own > 0) {
            if (node_s *n = index_compiler_module(name, &s->module_index_cache, own, c->used_modules + modules - 1))
                return n;
        }
        // Done even when the modules were skipped, or the next level would search this level's
        // modules as its own.
        modules -= own;
    }
    return resolve_via_handler(name);
}

program *resolve_program(vesk_string *name) {
    node_s *n = lookup_compiler_identifier(name, 1);
    if (!n) {
        my_yyerror("Unknown program identifier '%S'.", name);
        return nullptr;
    }
    program *p = nullptr;
    if (n->kind == F_CONSTANT && n->u.sval.type == T_PROGRAM) {
        p = n->u.sval.u.program;
    } else if (n->kind == F_EXTERNAL && n->u.integer.b >= 0) {
        // The node names its program by id, so the state still building that program is looked up
        // to read the constant's value.
        compiler_state *s = Vesk_compiler;
        while (s && s->new_program->id != n->u.integer.a) s = s->previous;
        svalue v;
        if (s && program_constant_value(&v, s->new_program, n->u.integer.b, nullptr, 0)) {
            if (v.type == T_PROGRAM) p = v.u.program;
            free_svalue(&v);
        }
    }
    // The caller's reference is taken before the node is released, since the node may be what
    // holds the program.
    if (p) p->refs++;
    else my_yyerror("Invalid program identifier '%S'.", name);
    release_node(n);
    return p;
}

node_s *make_magic_identifier_node(compiler_state *s, int depth, int inherit, vesk_string *name,
                                   int after_colons) {
    // Below compatibility 7.7, inherit 0 means the same as no inherit, and the next test keeps the
    // names inside it from inherits above 0.
    if (inherit == 0 && compat_below(s, 7, 7)) inherit = -1;
    if (inherit == -1 || (!compat_below(s, 7, 7) && inherit >= 0)) {
        if (name == this_string) return make_this_node(s->new_program, inherit);
        if (name == this_program_string) {
            if (depth == 0 && inherit == -1 && after_colons && !compat_below(s, 7, 9)) return class_in_parent(s);
            node_s *n = make_efun_call_node("object_program", make_this_node(s->new_program, inherit));
            // Set on both the node and its tree, so that the call is not treated as a constant:
            // the program depends on the object at run time.
            n->node_info |= OPT_NOT_CONST;
            n->tree_info |= OPT_NOT_CONST;
            return n;
        }
        if (name == this_function_string) return this_function_node(s);
    }
    if (!after_colons) return nullptr;
    // The index forms have no notion of -1, so no inherit is stored as 0, the program itself. They
    // are tried before the inherited arrow and in either pass.
    if (int kind = magic_index_kind(name))
        return make_node(kind, make_int_node(inherit < 0 ? 0 : inherit), make_int_node(depth));
    // The arrow call is left for pass 2 and needs at least one real inherit, as entry 0 is the
    // program itself.
    if (compat_below(s, 7, 9) || inherit == 0 || s->new_program->num_inherits <= 1 || s->compiler_pass != 2)
        return nullptr;
    return call_of_inherited_arrow(s, inherit, name);
}
}
