// The actions of names and string constants: plain, dotted, global, predef
// and current-directory names, the joining of string pieces and __func__.
#include <cstring>

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "compiler/constant_resolution.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_services.h"
#include "compiler/value_nodes.h"
#include "program/program_inherit.h"
#include "compiler/name_resolution.h"
#include "program/program_lookup.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "program/program.h"
#include "strings/string_ops.h"
#include "strings/stralloc.h"

namespace {

// The old name is freed before the new reference is taken, so the caller must hold one of its own.
// The callers do, through the name node, and release that node only later.
void set_last_identifier(vesk_string *name) {
    compiler_state *state = Vesk_compiler;
    if (state->last_identifier) free_string(state->last_identifier);
    state->last_identifier = add_ref(name);
}

// Takes over the caller's reference to s; the node keeps its own.
node_s *string_node(vesk_string *s) {
    node_s *n = make_string_node(s);
    free_string(s);
    return n;
}

// The text of a name for module messages: 8-bit names only.
const char *message_text(const vesk_string *name) {
    return name && name->size_shift == 0 ? name->str : nullptr;
}

} // namespace


node_s *resolve_plain_identifier(node_s *name) {
    compiler_state *state = Vesk_compiler;
    vesk_string *text = name->u.sval.u.string;
    set_last_identifier(text);
    // The nearest meaning wins: a local of this or an enclosing function, then an identifier known
    // to the compiler, then a magic identifier.
    node_s *found = state->local_scopes ? find_lexical_local(state->local_scopes, text) : nullptr;
    if (!found) found = lookup_compiler_identifier(text, 1);
    if (!found) found = make_magic_identifier_node(state, 0, -1, text, 0);
    if (!found) {
        // In the first pass an unknown name becomes an F_UNDEFINED node carrying the name. In the
        // second pass, or when resolving is forced, it is an error and the result is null.
        if (state->compiler_pass == 1 && !(state->compiler_flags & COMPILER_FORCE_RESOLVE)) {
            // It may be defined further down the text.
            found = make_node(F_UNDEFINED, nullptr, nullptr);
            found->name = add_ref(text);
        } else {
            my_yyerror("Undefined identifier %S.", text);
        }
    }
    release_node(name);
    return found;
}

node_s *index_dotted_name(node_s *module, node_s *name) {
    compiler_state *state = Vesk_compiler;
    // Held across the lookup because set_last_identifier replaces it. For a.b.c, the step to c
    // passes "b" as the module's name for messages, and then c becomes the last identifier.
    vesk_string *previous = state->last_identifier ? add_ref(state->last_identifier) : nullptr;
    vesk_string *text = name->u.sval.u.string;
    node_s *found = index_module_node(module, message_text(previous), text);
    set_last_identifier(text);
    if (previous) free_string(previous);
    release_node(module);
    release_node(name);
    return found;
}

// Unlike index_dotted_name, this leaves last_identifier alone and gives the result the marker's
// position.
node_s *index_module_at(node_s *module, node_s *marker, node_s *name) {
    node_s *found = index_module_node(module, ".", name->u.sval.u.string);
    release_node(module);
    release_node(name);
    return position_at(found, marker);
}

node_s *resolve_predef_name(node_s *name) {
    vesk_string *text = name->u.sval.u.string;
    set_last_identifier(text);
    node_s *module = make_constant_node(&Vesk_compiler->compilation->default_module);
    node_s *found = index_module_node(module, "predef", text);
    release_node(module);
    // A node that came back without a name gets the one written in the source.
    if (!found->name) found->name = add_ref(text);
    release_node(name);
    return found;
}

node_s *resolve_current_directory_name(node_s *name) {
    vesk_string *text = name->u.sval.u.string;
    set_last_identifier(text);
    vesk_string *dot = make_shared_string(".");
    node_s *module = find_import_module(dot);
    free_string(dot);
    // Without a module for the current directory the result is the constant 0, and no error is
    // given here.
    node_s *found = module ? index_module_node(module, ".", text) : make_int_node(0);
    release_node(module);
    release_node(name);
    return found;
}

namespace {

// The default module's value for the name, or null; an error while
// indexing it is reported.
node_s *default_module_value(vesk_string *name, int major, int minor) {
    const svalue *module = &Vesk_compiler->compilation->default_module;
    svalue key = {T_STRING, 0, {.string = name}};
    // A mapping is looked up directly, which can't run code or throw, so it needs no recovery
    // context. A missing key gives null.
    if (module->type == T_MAPPING) {
        const svalue *v = low_mapping_lookup(module->u.mapping, &key);
        return v ? make_node_from_value(v) : nullptr;
    }
    // An integer in place of the module means there is nothing to index.
    if (module->type == T_INT) return nullptr;
    node_s *found = nullptr;
    recovery_context r;
    // Reached when indexing throws. The context is removed on this path as well as on the normal
    // one, and the null result lets resolve_versioned_name go on to the handler.
    if (SETJMP(r)) {
        UNSETJMP(r);
        handle_compile_exception("Couldn't index %d.%d default module with \"%S\".", major, minor, name);
        return nullptr;
    }
    svalue value = svalue_undefined;
    index_module_value(&value, module, name);
    UNSETJMP(r);
    // Only the undefined zero means that the name is missing; an ordinary 0 is a value and gets a
    // node.
    if (!(value.type == T_INT && value.subtype == UNDEFINED)) found = make_node_from_value(&value);
    free_svalue(&value);
    return found;
}

} // namespace

node_s *resolve_versioned_name(node_s *version, node_s *name) {
    compiler_state *state = Vesk_compiler;
    vesk_string *text = name->u.sval.u.string;
    int major = version->u.integer.a, minor = version->u.integer.b;
    int32_t saved_major = state->compat_major, saved_minor = state->compat_minor;
    // For 7.8::foo the lookups run as if the source were compiled for 7.8. There must be no return
    // between here and the restore below, or the rest of the file would be compiled with that
    // compatibility.
    compiler_lexer_services.change_compiler_compatibility(major, minor);
    set_last_identifier(text);
    node_s *found = default_module_value(text, major, minor);
    if (!found) found = resolve_via_handler(text);
    if (!found) {
        if (state->compiler_pass == 2 || (state->compiler_flags & COMPILER_FORCE_RESOLVE)) {
            my_yyerror("Undefined identifier %d.%d::%S.", major, minor, text);
        } else {
            found = make_node(F_UNDEFINED, nullptr, nullptr);
            found->name = add_ref(text);
        }
    }
    compiler_lexer_services.change_compiler_compatibility(saved_major, saved_minor);
    // The two fields are also set directly, so they end at the saved values whatever the call
    // leaves in them.
    state->compat_major = saved_major;
    state->compat_minor = saved_minor;
    release_node(version);
    release_node(name);
    return found;
}

node_s *resolve_direct_inherits_name(node_s *name) {
    compiler_state *state = Vesk_compiler;
    vesk_string *text = name->u.sval.u.string;
    program *p = state->new_program;
    node_s *list = nullptr;
    int count = 0;
    node_s *first = nullptr;
    // Entry 0 is the program itself, so the search starts at 1. Inherits of inherits have a level
    // other than 1 and are skipped.
    for (int i = 1; i < p->num_inherits; i++) {
        if (p->inherits[i].inherit_level != 1) continue;
        int ref = low_reference_inherited_identifier(state, i, text, SEE_PROTECTED);
        if (ref < 0) continue;
        node_s *n = make_identifier_node(ref);
        if (count++ == 0) {
            first = n;
        } else {
            // The list starts only with the second match: a alone stays a plain identifier, a and
            // b give (a, b), and a third gives ((a, b), c). With more than one match the result is
            // an array of all of them, made by aggregate.
            if (count == 2) list = first;
            list = make_node(F_ARG_LIST, list, n);
        }
    }
    node_s *found = count > 1 ? make_efun_call_node("aggregate", list) : first;
    if (!found) found = make_magic_identifier_node(state, 0, -1, text, 1);
    if (!found) {
        // The first pass stays silent, as the name may still turn up, and both passes go on with
        // the constant 0.
        if (state->compiler_pass == 2) my_yyerror("Undefined identifier ::%S.", text);
        found = make_int_node(0);
    }
    release_node(name);
    return found;
}

namespace {

// The class a scope:: form found and how many classes out it is; set by the
// inherit_scope rules and read by the rule that consumes them, under the
// compiler lock.
compiler_state *inherit_state;
// 0 means the class being compiled, for which resolve_inherited_name makes a plain identifier
// node; a larger depth makes an external one.
int inherit_depth;

// Whether the program the state builds is the class the enclosing program
// defines under the name.
bool class_is_named(const compiler_state *s, vesk_string *name) {
    const compiler_state *outer = s->previous;
    // A compilation started from within another one also has a previous state, but that one
    // doesn't enclose this class.
    if (!outer || outer->compilation != s->compilation) return false;
    program *enclosing = outer->new_program;
    int ref = really_low_find_shared_string_identifier(name, enclosing, SEE_PROTECTED | SEE_PRIVATE);
    if (ref < 0) return false;
    const identifier *id = ID_FROM_INT(enclosing, ref);
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT || id->func.offset < 0)
        return false;
    // The constant's offset counts in the program that defines it, which may be an inherit of the
    // enclosing one. The value has to be the very program being built, not just one of the same
    // name.
    const svalue *v = &INHERIT_FROM_INT(enclosing, ref)->prog->constants[id->func.offset].sval;
    return v->type == T_PROGRAM && v->u.program == s->new_program;
}

bool spells(const vesk_string *s, const char *text) {
    return s->size_shift == 0 && size_t(s->len) == strlen(text) && !memcmp(s->str, text, s->len);
}

} // namespace

node_s *resolve_local_name(node_s *name_node) {
    compiler_state *state = Vesk_compiler;
    vesk_string *name = name_node->u.sval.u.string;
    set_last_identifier(name);
    program *p = state->new_program;
    int ref = really_low_find_shared_string_identifier(name, p, SEE_PROTECTED | SEE_PRIVATE);
    node_s *found = nullptr;
    // A missing name is left as F_UNDEFINED in the first pass and is an error in the second. That
    // error and the one for variables both leave the result null.
    if (ref < 0) {
        if (state->compiler_pass == 2) {
            my_yyerror("%S not defined in local scope.", name);
        } else {
            found = make_node(F_UNDEFINED, nullptr, nullptr);
            found->name = add_ref(name);
        }
    } else if ((ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE) {
        my_yyerror("Cannot make local references to variables.");
    } else {
        found = make_identifier_node(make_local_reference(ref));
    }
    release_node(name_node);
    return found;
}

int32_t find_scope_by_name(node_s *name_node) {
    vesk_string *name = name_node->u.sval.u.string;
    // Until something is found: the current class (never the state of an
    // earlier compilation).
    inherit_state = Vesk_compiler;
    inherit_depth = 0;
    int32_t found = -1;
    int depth = 0;
    // Goes from the current class outwards. A direct inherit ends the search at once, while a
    // deeper one is only remembered: if this class has X at level 2 and the enclosing class
    // inherits X directly, the enclosing one wins with depth 1. Without a direct one the innermost
    // deeper match stays.
    for (compiler_state *s = Vesk_compiler; s; s = s->previous, depth++) {
        int i = find_inherit_by_name(s->new_program, name);
        if (i > 0 && (found < 0 || s->new_program->inherits[i].inherit_level == 1)) {
            found = i;
            inherit_state = s;
            inherit_depth = depth;
            if (s->new_program->inherits[i].inherit_level == 1) break;
        }
        // 0 stands for the class itself. A class name counts only while no inherit has been found.
        if (found < 0 && class_is_named(s, name)) {
            found = 0;
            inherit_state = s;
            inherit_depth = depth;
            break;
        }
        if (!s->previous || s->previous->compilation != s->compilation) break;
    }
    if (found < 0) {
        // Tried last, so an inherit or a class with one of these names comes first. Both mean the
        // current class, which inherit_state was set to at the start.
        if (spells(name, "this_program") || spells(name, "this"))
            found = 0;
        else
            my_yyerror("No inherit or surrounding class %S.", name);
    }
    release_node(name_node);
    return found;
}

int32_t find_outermost_scope(void) {
    compiler_state *s = Vesk_compiler;
    int depth = 0;
    while (s->previous && s->previous->compilation == s->compilation) {
        s = s->previous;
        depth++;
    }
    inherit_state = s;
    inherit_depth = depth;
    // -1 is no failure here: resolve_inherited_name takes any number below 1 as the class in
    // inherit_state itself.
    return -1;
}

int32_t find_nested_inherit(int32_t outer, node_s *name_node) {
    vesk_string *name = name_node->u.sval.u.string;
    // Works on the class that find_scope_by_name or find_outermost_scope left in inherit_state, so
    // one of them must have run before. -1 counts as the class itself, entry 0.
    if (outer < 0) outer = 0;
    const inherit *in = &inherit_state->new_program->inherits[outer];
    int i = find_inherit_by_name(in->prog, name);
    int32_t found = -1;
    if (i > 0) {
        // An inherit's own inherits follow it in the table in the same order, so number 2 within
        // the inherit at 3 is number 5 of the class. The result can be passed in again for a
        // longer chain.
        found = outer + i;
    } else if (in->name) {
        my_yyerror("No such inherit %S::%S.", in->name, name);
    } else {
        my_yyerror("No such inherit %S.", name);
    }
    release_node(name_node);
    return found;
}

node_s *resolve_inherited_name(int32_t inherit_number, node_s *name_node) {
    compiler_state *state = Vesk_compiler;
    vesk_string *name = name_node->u.sval.u.string;
    set_last_identifier(name);
    compiler_state *scope = inherit_state;
    program *p = scope->new_program;
    // The class's own table is searched with private names visible; through an inherit only
    // protected ones are.
    int ref = inherit_number < 1
                  ? really_low_find_shared_string_identifier(name, p, SEE_PROTECTED | SEE_PRIVATE)
                  : low_reference_inherited_identifier(scope, inherit_number, name, SEE_PROTECTED);
    node_s *found = nullptr;
    if (ref >= 0) {
        found = inherit_depth == 0 ? make_identifier_node(ref) : make_external_node(p, ref);
    } else {
        found = make_magic_identifier_node(scope, inherit_depth, inherit_number, name, 0);
    }
    if (!found) {
        // After a failed lookup in the first pass the name is left open. Later errors name the
        // inherit when the number is valid and it has a name, and leave the result null.
        if (state->compiler_pass == 1 && !(state->compiler_flags & COMPILER_FORCE_RESOLVE)) {
            found = make_node(F_UNDEFINED, nullptr, nullptr);
            found->name = add_ref(name);
        } else if (inherit_number >= 0 && p->inherits[inherit_number].name) {
            my_yyerror("Undefined identifier %S::%S.", p->inherits[inherit_number].name, name);
        } else {
            my_yyerror("Undefined identifier %S.", name);
        }
    }
    release_node(name_node);
    return found;
}

node_s *resolve_global_name(node_s *name) {
    vesk_string *text = name->u.sval.u.string;
    set_last_identifier(text);
    // Goes straight to the handler, without looking at locals or the program's own identifiers. A
    // failed lookup is handed back as it is, with no message from here.
    node_s *found = resolve_via_handler(text);
    release_node(name);
    return found;
}

node_s *make_text_node(const char *text) { return string_node(make_shared_string(text)); }

node_s *join_string_nodes(node_s *left, node_s *right) {
    node_s *joined = string_node(add_shared_strings(left->u.sval.u.string, right->u.sval.u.string));
    release_node(left);
    release_node(right);
    return joined;
}

node_s *current_function_name_node(void) {
    compiler_state *state = Vesk_compiler;
    local_scope *scope = state->local_scopes ? state->local_scopes->current : nullptr;
    // Code outside any function, or in one whose prototype has no identifier number, belongs to
    // __INIT.
    if (!scope || scope->current_function_number < 0) return make_text_node("__INIT");
    vesk_string *name = ID_FROM_INT(state->new_program, scope->current_function_number)->name;
    // A named local function's name is its own name, a NUL and the generated part.
    ptrdiff_t length = 0;
    while (length < name->len && index_shared_string(name, length) != 0) length++;
    // For "foo", NUL, "__lambda_5_3_line_12" the length is 3 and the result "foo". A name without
    // a NUL is taken whole.
    return string_node(string_slice(name, 0, length));
}
