/*
 * Turns syntax nodes into compile-time values on the interpreter's value stack.
 * resolve_constant_node is the base and fills one slot even after an error; resolve_program_node
 * narrows that slot to a program, a function or 0, and resolve_inherit_node narrows it further,
 * both rewriting it in place. index_module_node resolves a module the same way, swaps it for what
 * it holds under a name and wraps the result in a constant node. Several things unresolved in the
 * first pass quietly become 0 or the placeholder object, and are reported in the second.
 */
#include "compiler/constant_resolution.h"

#include <cstring>

#include "compiler/compilation.h"
#include "compiler/constant_evaluation.h"
#include "compiler/compiler_messages.h"
#include "compiler/syntax_tree.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/placeholders.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "program/program.h"
#include "program/program_relations.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/cyclic.h"
#include "values/mapping.h"

namespace {

// Walks outward from the innermost state, so code in a nested program can reach the constants of
// the programs around it that are still being built. Null when none of them has the id.
compiler_state *state_building(int32_t id) {
    for (compiler_state *c = Vesk_compiler; c; c = c->previous)
        if (c->new_program->id == id) return c;
    return nullptr;
}

// Identifier i of the program a state builds: its constant's value pushed,
// or 0 after an error.
void push_identifier_constant(const compiler_state *state, int i) {
    program *p = state->new_program;
    const identifier *id = ID_FROM_INT(p, i);
    // An alias is refused too, even where its kind says constant.
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT ||
        (id->identifier_flags & IDENTIFIER_ALIAS)) {
        my_yyerror("Identifier %S is not a constant", id->name);
        push_int(0);
    } else if (id->func.offset < 0) {
        // A negative offset means the constant has no value yet. That is normal in the first pass,
        // which gets a silent 0, and an error in the second.
        if (Vesk_compiler->compiler_pass == 2) my_yyerror("Constant is not defined yet.");
        push_int(0);
    } else {
        // The offset counts in the constants of the program that the identifier's inherit refers
        // to, which for an inherited constant is not p itself.
        push_svalue(&INHERIT_FROM_INT(p, i)->prog->constants[id->func.offset].sval);
    }
}

void replace_top(const svalue *by) {
    svalue *top = Vesk_sp() - 1;
    // The new value gets its reference before the old one is freed, because the old one may be all
    // that keeps it alive, as when an object is replaced by its own program. It then moves down
    // one slot with no further change to its reference count.
    push_svalue(by);
    free_svalue(top);
    *top = *--Vesk_sp();
}

void illegal_program_identifier() {
    // The message waits for the second pass, but the slot becomes 0 in every pass.
    if (Vesk_compiler->compiler_pass == 2) my_yyerror("Illegal program identifier");
    replace_top(&svalue_int_zero);
}

bool is_undefined(const svalue *v) { return v->type == T_INT && v->subtype == UNDEFINED; }

// A null program counts as not done, so callers looking for an unfinished program test the pointer
// as well.
bool pass_1_done(const program *p) { return p && (p->flags & PROGRAM_PASS_1_DONE); }

// The program of a module value that may still be in its first pass.
program *module_program(const svalue *v) {
    // The program is borrowed from the value, without a reference of its own. It is null for a
    // destructed object and for values that belong to no object or program.
    if (v->type == T_OBJECT) return v->u.object->prog;
    if (v->type == T_PROGRAM) return v->u.program;
    if (v->type == T_FUNCTION && v->subtype != SUBTYPE_CALLABLE) return v->u.object->prog;
    return nullptr;
}

// The recursion guard's key of module lookups.
const char module_lookup_operation = 0;

// Indexes the module value on the top of the stack with the id, leaving the
// result there instead.
void index_module_on_stack(const char *module_name, vesk_string *id) {
    compiler_state *state = Vesk_compiler;
    svalue *module = Vesk_sp() - 1;
    cyclic_record guard;
    // The key is the operation's address, the thread, the module and the name, so only the same
    // lookup inside itself counts as nesting. The outermost lookup reads 0 and stores 1, the next
    // reads 1 and stores 2, and a third reads 2 and is stopped as recursive.
    intptr_t nesting = intptr_t(begin_cyclic(&guard, &module_lookup_operation, current_thread_id(),
                                             module->u.ptr, id));
    if (nesting >= 2) {
        unlink_cyclic(&guard);
        my_yyerror("Recursive module dependency when indexing with '%S'.", id);
        replace_top(&svalue_int_zero);
        return;
    }
    guard.value = reinterpret_cast<void *>(nesting + 1);
    svalue found = svalue_undefined;
    bool failed = false;
    {
        recovery_context r;
        if (SETJMP(r)) {
            UNSETJMP(r);
            // Remembers that an error was already reported, so that the lookup is not also
            // reported as an absent index below.
            failed = true;
            if (module_name)
                handle_compile_exception("Error looking up '%S' in module %s.", id, module_name);
            else
                handle_compile_exception("Error looking up '%S' in module.", id);
        } else {
            index_module_value(&found, module, id);
            UNSETJMP(r);
        }
    }
    // The guard is a local record, so it has to be unlinked before the function returns. Catching
    // the throw above makes sure that this line is reached after a failed lookup too.
    unlink_cyclic(&guard);
    if (!is_undefined(&found)) {
        program *from = module_program(&found);
        if (state->compiler_pass == 1) {
            // The value is kept although its program is unfinished; the call only records that
            // this compilation depends on it.
            if (from && !pass_1_done(from)) report_compile_dependency(from);
        } else if ((found.type == T_OBJECT && found.u.object == placeholder_object) ||
                   (found.type == T_PROGRAM && found.u.program == placeholder_program)) {
            // Placeholders found through the module named predef are accepted without an error.
            if (!module_name || strcmp(module_name, "predef")) {
                const char *kind = get_name_of_type(found.type);
                if (module_name)
                    my_yyerror("Got placeholder %s when indexing module %s with '%S'. (Resolver problem.)",
                               kind, module_name, id);
                else
                    my_yyerror("Got placeholder %s when indexing module with '%S'. (Resolver problem.)",
                               kind, id);
            }
        }
    } else if (state->compiler_pass != 1) {
        if (!failed) {
            if (module_name)
                my_yyerror("Index '%S' not present in module %s.", id, module_name);
            else
                my_yyerror("Index '%S' not present in module.", id);
            // The module is pushed as the argument for %O, and yyreport pops it again, which
            // leaves the module slot on top as before.
            push_svalue(module);
            yyreport(REPORT_ERROR, parser_system_string, 1, "Indexed module was: %O.");
        }
    } else if (!(state->compiler_flags & COMPILER_FORCE_RESOLVE) && placeholder_object) {
        // An absent name or a failed lookup in the first pass becomes the placeholder, so that
        // parsing can go on. With COMPILER_FORCE_RESOLVE set, or before a placeholder object
        // exists, it stays UNDEFINED.
        free_svalue(&found);
        found = {T_OBJECT, 0, {.object = placeholder_object}};
        // found must own what it holds, since it moves onto the stack below without gaining a
        // reference there.
        placeholder_object->refs++;
    }
    free_svalue(module);
    *module = found;
}

} // namespace

extern "C" {

void resolve_constant_node(node_s *n) {
    if (!n) {
        push_int(0);
        return;
    }
    // Cases that return have left their value on the stack; those that break share the push of 0
    // at the end, which keeps the count at one.
    switch (n->kind) {
        case F_UNDEFINED:
            if (Vesk_compiler->compiler_pass == 2) my_yyerror("Expected constant, got undefined identifier.");
            break;
        case F_CONSTANT:
            push_svalue(&n->u.sval);
            return;
        case F_GLOBAL:
            my_yyerror("Expected constant, got global variable.");
            break;
        case F_EXTERNAL:
        case F_GET_SET: {
            // Here a is the id of the program and b the identifier's index in it, with -1 standing
            // for this.
            if (n->u.integer.b == -1) {
                my_yyerror("Expected constant, got reference to this");
                break;
            }
            compiler_state *state = state_building(n->u.integer.a);
            if (!state) {
                my_yyerror("Failed to resolve external constant.");
                break;
            }
            push_identifier_constant(state, n->u.integer.b);
            return;
        }
        case F_LOCAL:
            my_yyerror("Expected constant, got local variable.");
            break;
        default: {
            if (n->tree_info & OPT_NOT_CONSTANT_MASK) {
                my_yyerror("Expected constant expression.");
                break;
            }
            // With reporting on, a throw is described by its own message before the general one
            // below.
            int count = evaluate_constant_node(n, 1);
            if (count == 1) return;
            if (count < 0) {
                my_yyerror("Failed to evaluate constant expression.");
            } else if (count == 0) {
                my_yyerror("Expected constant, got void expression.");
            } else {
                my_yyerror("Possible internal error!!!");
                // Popping count - 1 values keeps the deepest: of 4, 5, 6 the 6 and the 5 go and
                // the 4 stays.
                pop_n_elems(count - 1);
                return;
            }
            break;
        }
    }
    push_int(0);
}

void resolve_program_node(node_s *n) {
    resolve_constant_node(n);
    svalue *top = Vesk_sp() - 1;
    if (top->type == T_OBJECT) {
        object *o = top->u.object;
        svalue p = o->prog ? svalue{T_PROGRAM, 0, {.program = o->prog}} : svalue_int_zero;
        replace_top(&p);
    } else if (top->type != T_FUNCTION && top->type != T_PROGRAM) {
        // Functions are let through unchanged here; resolve_inherit_node is the one that turns
        // them into programs.
        illegal_program_identifier();
    }
}

void resolve_inherit_node(node_s *n) {
    resolve_program_node(n);
    svalue *top = Vesk_sp() - 1;
    // A 0 left by an earlier failure passes through untouched, so the same failure is not reported
    // twice.
    if (top->type == T_FUNCTION) {
        if (program *p = program_from_function(top)) {
            svalue made = {T_PROGRAM, 0, {.program = p}};
            replace_top(&made);
        } else {
            illegal_program_identifier();
        }
    } else if (top->type != T_PROGRAM && !(top->type == T_INT && top->u.integer == 0)) {
        illegal_program_identifier();
    }
}

node_s *index_module_node(node_s *module, const char *module_name, vesk_string *id) {
    compiler_state *state = Vesk_compiler;
    // Below compatibility 7.7 a module that is not constant goes on to resolve_constant_node and
    // fails there. The index node takes a shared reference, so the caller keeps its own on module.
    if (module && (module->tree_info & OPT_NOT_CONSTANT_MASK) && !compat_below(state, 7, 7))
        return make_node(F_INDEX, share_node(module), make_string_node(id));
    // A throw may leave any number of values behind; popping back to this depth and pushing 0
    // gives the code at the end the single value it expects.
    ptrdiff_t depth = vesk_stack_depth();
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        pop_n_elems(vesk_stack_depth() - depth);
        if (module_name)
            handle_compile_exception("Couldn't index module %s.", module_name);
        else
            handle_compile_exception("Couldn't index module.");
        push_int(0);
    } else {
        resolve_constant_node(module);
        svalue *value = Vesk_sp() - 1;
        program *from = module_program(value);
        if (value->type == T_INT && value->u.integer == 0) {
            // A 0 is also what a reported failure leaves, so nothing is added once errors have
            // been counted.
            if (!state->num_parse_error) {
                if (module_name)
                    my_yyerror("Failed to index module %s with '%S'. (Module doesn't exist?)", module_name, id);
                else
                    my_yyerror("Failed to index module with '%S'. (Module doesn't exist?)", id);
            }
        } else if (value->type == T_INT || value->type == T_FLOAT || value->type == T_ARRAY ||
                   value->type == T_STRING) {
            const char *kind = get_name_of_type(value->type);
            if (module_name)
                my_yyerror("Failed to index module %s, got %s. (Not a module?)", module_name, kind);
            else
                my_yyerror("Failed to index a module, got %s. (Not a module?)", kind);
            replace_top(&svalue_int_zero);
        } else if ((value->type == T_OBJECT || value->type == T_PROGRAM) &&
                   !pass_1_done(state->new_program) && from && !pass_1_done(from) &&
                   report_compile_dependency(from) && placeholder_object) {
            // Reached when both programs are still in their first pass and the dependency was
            // accepted, so the unfinished module is not indexed at all. If the report is refused,
            // indexing goes ahead as usual.
            svalue placeholder = {T_OBJECT, 0, {.object = placeholder_object}};
            replace_top(&placeholder);
        } else {
            index_module_on_stack(module_name, id);
        }
        UNSETJMP(r);
    }
    // The node is made while the stack still holds the value, and the pop then restores the
    // starting depth.
    node_s *n = make_constant_node(Vesk_sp() - 1);
    pop_stack();
    return n;
}

void index_module_value(svalue *to, const svalue *module, vesk_string *id) {
    svalue key = {T_STRING, 0, {.string = id}};
    switch (module->type) {
        case T_MAPPING: mapping_index_no_free(to, module->u.mapping, &key); return;
        // The value's own subtype is ignored here; the object is indexed with 0.
        case T_OBJECT: object_index_no_free(to, module->u.object, 0, &key); return;
        default:
            // A false return is turned into UNDEFINED, so that callers can test for absence in one
            // way.
            if (!program_index_no_free(to, module, &key)) *to = svalue_undefined;
            return;
    }
}
}
