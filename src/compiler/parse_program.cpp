// The actions of the program level: modifiers and modifier blocks,
// attributes, inherits, imports, constants, position markers, reserved words used as
// names and the top-level error forms.
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/constant_evaluation.h"
#include "compiler/constant_resolution.h"
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"
#include "compiler/value_nodes.h"
#include "compiler/compiler_modules.h"
#include "compiler/inherit_requests.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// The pragma bits that double as modifiers.
constexpr int32_t PRAGMA_MODIFIER_BITS = 0x7ff;
constexpr int32_t MODIFIER_EXTERN = 0x200;

// The deprecation warning of an old modifier keyword, given in pass 1 from
// the compatibility level major.minor on.
int32_t deprecated_modifier(int32_t bits, int major, int minor, const char *warning) {
    compiler_state *state = Vesk_compiler;
    compilation *c = Vesk_compiler->compilation;
    // Limiting the warning to pass 1 keeps a second pass over the same text from repeating it. The
    // bits are returned whether or not a warning is given.
    if (state && state->compiler_pass == 1 && !compat_below(state, major, minor) && c &&
        !(c->pragmas & PRAGMA_NO_DEPRECATION_WARNINGS))
        yywarning(warning);
    return bits;
}

} // namespace

int32_t begin_modifier_block(int32_t block_modifiers) {
    compilation *c = Vesk_compiler->compilation;
    int32_t saved = c->pragmas;
    c->pragmas |= block_modifiers;
    return saved;
}

void end_modifier_block(int32_t saved_pragmas) {
    Vesk_compiler->compilation->pragmas = saved_pragmas;
}

int32_t set_current_modifiers(int32_t modifier_list) {
    int32_t modifiers = (Vesk_compiler->compilation->pragmas & PRAGMA_MODIFIER_BITS) | modifier_list;
    Vesk_compiler->current_modifiers = modifiers;
    return modifiers;
}

int32_t modifier_nomask(void) {
    return deprecated_modifier(0x24, 7, 7, "Keyword nomask is deprecated in favour of 'final'.");
}

int32_t modifier_static(void) {
    return deprecated_modifier(0x1, 7, 9, "Keyword static is deprecated in favour of 'protected'.");
}

int32_t reserved_word(const char *spelling) {
    my_yyerror("%s is a reserved word.", spelling);
    return 0;
}

int32_t unknown_reserved_symbol(node_s *name) {
    // The message borrows the node's string, so the node may only be released afterwards.
    my_yyerror("Unknown reserved symbol %S.", name->u.sval.u.string);
    release_node(name);
    return 0;
}

// Has to run before the add_attribute calls of a declaration: it drops the previous declaration's
// list and starts again from a shared reference to the compilation's own attributes.
void begin_attribute_list(void) {
    compiler_state *state = Vesk_compiler;
    release_node(state->current_attributes);
    state->current_attributes = share_node(Vesk_compiler->compilation->attributes);
}

void add_attribute(node_s *name) {
    if (!name) return;
    compiler_state *state = Vesk_compiler;
    // The list so far becomes the first child and the new name the second, so attributes keep
    // their source order behind the compilation's.
    state->current_attributes = make_node(F_ARG_LIST, state->current_attributes, name);
}

node_s *deprecated_attribute(void) {
    vesk_string *text = make_shared_string("deprecated");
    node_s *n = make_string_node(text);
    free_string(text);
    return n;
}

int32_t begin_force_resolve(void) {
    compiler_state *state = Vesk_compiler;
    int32_t saved = state->compiler_flags;
    state->compiler_flags |= COMPILER_FORCE_RESOLVE;
    return saved;
}

// Restores only the force bit, so other flags changed since begin_force_resolve survive. If the
// bit was already set in saved_flags, it stays set, which lets these pairs nest.
node_s *end_force_resolve(int32_t saved_flags, node_s *specifier) {
    compiler_state *state = Vesk_compiler;
    state->compiler_flags =
        (state->compiler_flags & ~COMPILER_FORCE_RESOLVE) | (saved_flags & COMPILER_FORCE_RESOLVE);
    return specifier;
}

// Leaves the inherit's name on the value stack, where declare_inherit reads it or abandon_inherit
// drops it. A successful handler call puts its result above that name, and only the result is
// popped here. On failure the integer 0 node takes the program's place.
node_s *inherit_by_string(node_s *name) {
    vesk_string *text = name->u.sval.u.string;
    push_string(add_ref(text));
    node_s *found;
    if (call_handle_inherit(text)) {
        found = make_node_from_value(Vesk_sp() - 1);
        pop_stack();
    } else {
        found = make_int_node(0);
    }
    if (!found->name) found->name = add_ref(text);
    release_node(name);
    return found;
}

node_s *inherit_by_identifier(node_s *identifier) {
    vesk_string *last = Vesk_compiler->last_identifier;
    // One string is pushed even without a last identifier, because declare_inherit and
    // abandon_inherit each pop one entry unconditionally.
    push_string(last ? add_ref(last) : make_shared_string(""));
    return identifier;
}

void declare_inherit(int32_t modifiers, node_s *source, node_s *explicit_name) {
    compiler_state *state = Vesk_compiler;
    if ((modifiers & MODIFIER_EXTERN) && state->compiler_pass == 1) yywarning("Extern declared inherit.");
    if (source) {
        // An explicit name wins over the one on the stack. Either is only borrowed, so the nodes
        // are released and the stack popped after inherit_from_node has finished with it.
        vesk_string *name = explicit_name ? explicit_name->u.sval.u.string : Vesk_sp()[-1].u.string;
        inherit_from_node(source, modifiers, name);
    }
    release_node(source);
    release_node(explicit_name);
    pop_stack();
}

void abandon_inherit(node_s *source) {
    release_node(source);
    pop_stack();
}

void import_by_identifier(node_s *module) {
    // Resolving leaves the module's value on the stack; it is pushed as a module from there and
    // then popped.
    resolve_constant_node(module);
    push_compiler_module(Vesk_compiler->compilation, Vesk_sp() - 1);
    pop_stack();
    release_node(module);
}

// Asks handle_import with the name, the current file and, when the handler still has a program,
// the handler object as a third argument. Returns a constant node that the caller must release, or
// null once an error has been reported.
node_s *find_import_module(vesk_string *name) {
    compilation *c = Vesk_compiler->compilation;
    push_string(add_ref(name));
    push_string(add_ref(c->current_file));
    int args = 2;
    if (c->handler && c->handler->prog) {
        svalue h = {T_OBJECT, 0, {.object = c->handler}};
        push_svalue(&h);
        args = 3;
    }
    constexpr unsigned modules = BIT_PROGRAM | BIT_OBJECT | BIT_MAPPING | 0x40;
    // A failed call returns at once without popping, while the success path below removes exactly
    // one result.
    if (!safe_apply_handler("handle_import", c->handler, c->compat_handler, args, modules)) {
        handle_compile_exception("Error finding module to import");
        return nullptr;
    }
    node_s *found = nullptr;
    const svalue *module = Vesk_sp() - 1;
    // An integer 0 is the answer for a module that was not found, as distinct from a call that
    // failed.
    if (module->type == T_INT && module->u.integer == 0)
        my_yyerror("Couldn't find module to import: %S", name);
    else
        found = make_constant_node(module);
    pop_stack();
    return found;
}

void import_by_string(node_s *name) {
    // Null means the error is already reported, so nothing is imported and only the name node is
    // left to release.
    if (node_s *module = find_import_module(name->u.sval.u.string)) {
        push_compiler_module(Vesk_compiler->compilation, &module->u.sval);
        release_node(module);
    }
    release_node(name);
}

namespace {

// An extern constant names an identifier of an enclosing class: it becomes
// an alias of it there. False when the value names none.
bool define_extern_alias(vesk_string *name, node_s *value, int32_t modifiers) {
    node_s *n = value;
    // Peels off list nodes that have exactly one child. A node with two children stops the loop
    // and then fails the F_EXTERNAL test.
    while (n && (n->kind == F_COMMA_EXPR || n->kind == F_ARG_LIST) && (!CAR(n) != !CDR(n)))
        n = CAR(n) ? CAR(n) : CDR(n);
    if (!n || n->kind != F_EXTERNAL) return false;
    int levels = 0;
    compiler_state *s = Vesk_compiler;
    // Counts how many classes out the identifier's program lies: 1 for the directly enclosing
    // class, 2 for the one around that. Level 0 is the class itself, which is not an enclosing
    // one, and running out of states means no match.
    for (; s && s->new_program->id != n->u.integer.a; s = s->previous) levels++;
    if (!s || levels == 0) return false;
    define_alias(name, nullptr, modifiers, levels, n->u.integer.b);
    return true;
}

} // namespace

void define_constant_from_tree(node_s *name, node_s *value) {
    compiler_state *state = Vesk_compiler;
    vesk_string *text = name->u.sval.u.string;
    bool is_extern = state->current_modifiers & MODIFIER_EXTERN;
    int32_t modifiers = state->current_modifiers & ~MODIFIER_EXTERN;
    // From level 7.7 on, extern asks for an alias. Below that it earns a warning in pass 1 and the
    // value is defined like any other constant.
    if (is_extern && !compat_below(state, 7, 7)) {
        if (!define_extern_alias(text, value, modifiers)) {
            if (state->compiler_pass == 1) my_yyerror("Invalid extern declared constant.");
            // The name is still declared, with an undefined value, so later uses of it find a
            // constant.
            add_constant(text, &svalue_undefined, modifiers);
        }
    } else {
        if (is_extern && state->compiler_pass == 1) yywarning("Extern declared constant.");
        if (value && value->kind == F_CONSTANT) {
            add_constant(text, state->num_parse_error ? &svalue_undefined : &value->u.sval, modifiers);
        } else if (node_is_constant(value)) {
            // After a parse error the value is not evaluated: -1 skips both the message and the
            // stack handling, and the constant becomes undefined.
            int count = state->num_parse_error ? -1 : evaluate_constant_node(value, 1);
            if (count == 0) my_yyerror("Error in constant definition.");
            if (count > 0) {
                // Keeps the first of several results: with a count of 3, two are popped and the
                // lowest one is stored.
                pop_n_elems(count - 1);
                add_constant(text, Vesk_sp() - 1, modifiers);
                pop_stack();
            } else {
                add_constant(text, &svalue_undefined, modifiers);
            }
        } else {
            // In pass 1 the constant is recorded silently without a value; only in pass 2 is an
            // expression that is still not constant an error.
            if (state->compiler_pass == 2) my_yyerror("Constant definition is not constant.");
            add_constant(text, nullptr, modifiers);
        }
    }
    release_node(value);
    release_node(name);
}

// Only the file and line that the new node records matter, not its value; position_at copies them
// and releases the node.
node_s *make_position_marker(void) { return make_new_int_node(0); }

// Consumes the marker even when n is null, so a caller that needs it again has to share it first.
node_s *position_at(node_s *n, node_s *marker) {
    if (n && marker) {
        n->line_number = marker->line_number;
        // The file string is reference counted: the old one is freed and the new one gains a
        // reference, and identical pointers need neither.
        if (n->current_file != marker->current_file) {
            if (n->current_file) free_string(n->current_file);
            n->current_file = marker->current_file ? add_ref(marker->current_file) : nullptr;
        }
    }
    release_node(marker);
    return n;
}

void clear_type_stack(void) {
    // Types abandoned by error recovery may have left marks of their own.
    type_stack_pop_to_mark_count(Vesk_compiler->compilation->type_marks);
}

void top_level_error_at_end(void) {
    clear_type_stack();
    my_yyerror("Missing ';'.");
    my_yyerror("Unexpected end of file");
}

void top_level_error_at_semicolon(void) { clear_type_stack(); }

void top_level_error_at_brace(void) {
    clear_type_stack();
    my_yyerror("Missing ';'.");
}

void missing_semicolon_at_end(void) { missing_close_at_end("Missing ';'."); }

void missing_close_at_end(const char *message) {
    // The message is passed as an argument, not as the format, so a percent sign in it is printed
    // as it stands.
    my_yyerror("%s", message);
    my_yyerror("Unexpected end of file.");
}
