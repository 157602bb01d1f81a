#include "program/program_passes.h"

#include <cstring>

#include "threads/compiler_lock.h"
#include "compiler/compiler_messages.h"
#include "compiler/finish_function.h"
#include "compiler/local_scopes.h"
#include "compiler/node_kinds.h"
#include "compiler/parser_scopes.h"
#include "compiler/parser_services.h"
#include "compiler/syntax_tree.h"
#include "runtime/error.h"
#include "base/heap.h"
#include "compiler/compiler_modules.h"
#include "program/lfuns.h"
#include "program/line_numbers.h"
#include "types/literal_types.h"
#include "program/object.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "strings/stralloc.h"
#include "base/vesk_memory.h"
#include "types/vesk_types.h"

int compilation_depth = -1;
vesk_string *this_function_string = nullptr;
vesk_string *this_program_string = nullptr;
vesk_string *this_string = nullptr;
vesk_string *undefined_string = nullptr;
vesk_string *parser_system_string = nullptr;
vesk_string *type_check_system_string = nullptr;

namespace {
// A second pass works on the areas of the first, at their current sizes.
void resume_program_areas(compiler_state *c, program *p) {
    memset(c, 0, sizeof *c);
    c->new_program = p;
    c->previous = Vesk_compiler;
    c->capacities = {p->num_program, p->num_relocations, p->num_linenumbers,
                     p->num_identifier_index, p->num_variable_index, p->num_strings,
                     p->num_constants, p->num_identifier_references, p->num_inherits,
                     p->num_identifiers};
    Vesk_compiler = c;
    rebuild_line_number_state();
}

object *make_fake_object(compiler_state *c, int identifier_in_parent) {
    object *o = alloc_stand_alone_object(c->new_program, sizeof(fake_object_storage));
    auto *s = reinterpret_cast<fake_object_storage *>(o->storage);
    compiler_state *outer = c->previous;
    s->enclosing = outer ? outer->fake_object : nullptr;
    if (s->enclosing) s->enclosing->refs++;
    s->identifier_in_parent = identifier_in_parent;
    return o;
}

// Drops what the fake object holds; nodes may keep the record itself, which
// then stands for an object whose program is gone.
void release_fake_object(compiler_state *c) {
    object *o = c->fake_object;
    c->fake_object = nullptr;
    auto *s = reinterpret_cast<fake_object_storage *>(o->storage);
    if (s->enclosing) do_free_object(s->enclosing);
    s->enclosing = nullptr;
    do_free_program(o->prog);
    o->prog = nullptr;
    do_free_object(o);
}

bool has_code(const identifier *id) {
    switch (id->identifier_flags & IDENTIFIER_KIND_MASK) {
        case IDENTIFIER_C_FUNCTION: return id->func.c_fun != nullptr;
        case IDENTIFIER_VESK_FUNCTION: return id->func.offset != -1;
    }
    return false;
}

} // namespace

extern "C" {

vesk_type *begin_program_pass(program *p, int pass, vesk_string *name, int flags, int *out_ref) {
    lock_vesk_compiler();
    compilation_depth++;
    int ref = -1;
    program *enclosing = compilation_depth >= 1 && Vesk_compiler ? Vesk_compiler->new_program : nullptr;
    if (p) {
        p->refs++;
        if (pass == 2 && name) {
            ref = find_identifier_in_compilation(name);
            if (ref < 0) Vesk_fatal("Program constant disappeared in second pass.\n");
        }
    } else {
        p = allocate_program_record();
        if (name) {
            svalue value = {T_PROGRAM, 0, {.program = p}};
            ref = add_constant(name, &value, flags & ~ID_EXTERN);
        }
    }
    if (pass == 1 && enclosing && !p->enclosing_program) {
        enclosing->refs++;
        p->enclosing_program = enclosing;
    }
    p->flags &= uint16_t(~PROGRAM_VIRGIN);
    *out_ref = ref;

    compiler_state *c = static_cast<compiler_state *>(debug_xalloc(sizeof(compiler_state)));
    bool done = p->flags & PROGRAM_FINISHED;
    if (done) {
        // Its areas are packed: nothing may grow them.
        do_free_program(p);
        p = allocate_program_record();
    }
    if (p->program) {
        resume_program_areas(c, p);
    } else {
        start_program_areas(c, p);
        do_free_program(p); // the state holds it
    }
    c->compiler_pass = pass;
    // A nested class belongs to the compilation of its enclosing program.
    compiler_state *outer = c->previous;
    c->compilation = outer ? outer->compilation : nullptr;
    c->compat_major = outer ? outer->compat_major : -1;
    c->compat_minor = outer ? outer->compat_minor : -1;
    c->fake_object = make_fake_object(c, ref);
    if (done) my_yyerror("Pass2: Program already done");
    add_type_ref(void_type_string);
    return void_type_string;
}

namespace {
vesk_string *init_name() {
    static vesk_string *name = make_shared_string("__INIT");
    return name;
}

// The initialisers of the direct inherits run first, in inherit order:
// calls of their __INIT, cast to void, before the program's own. Each call
// goes through a hidden local reference, which the program's own __INIT
// does not override (the inherited reference itself would then call the
// program's own __INIT, for ever).
void prepend_inherited_initialisers(compiler_state *c) {
    program *p = c->new_program;
    for (int i = p->num_inherits - 1; i >= 1; i--) {
        const inherit *inh = &p->inherits[i];
        if (inh->inherit_level != 1 || !inh->prog || inh->prog->lfuns[LFUN___INIT] < 0) continue;
        int ref = really_low_reference_inherited_identifier(c, i, inh->prog->lfuns[LFUN___INIT]);
        if (ref < 0) continue;
        node_s *call = make_apply_node(make_identifier_node(ref), nullptr);
        c->init_node = make_node(F_COMMA_EXPR, make_node(F_POP_VALUE, call, nullptr), c->init_node);
    }
}

void declare_initialiser_prototype() {
    add_type_ref(function_type_string);
    define_function_identifier(init_name(), function_type_string, ID_PROTECTED, IDENTIFIER_VESK_FUNCTION, nullptr,
                               0x24);
}

// __INIT made from the initialisers and a return of 0: its reference.
int make_initialiser(compiler_state *c) {
    node_s *body = make_node(F_COMMA_EXPR, c->init_node, make_node(F_RETURN, make_int_node(0), nullptr));
    c->init_node = nullptr;
    // The parse has ended: the initialiser gets a scope of its own.
    local_scope_chain chain;
    bool own_chain = !c->local_scopes;
    if (own_chain) attach_local_scopes(c, &chain);
    local_scope *scope = current_local_scope();
    int32_t saved = scope->current_function_number;
    scope->current_function_number = -2;
    int ref = finish_function_body(init_name(), body, function_type_string, ID_PROTECTED);
    scope->current_function_number = saved;
    if (own_chain) detach_local_scopes(c);
    return ref;
}
} // namespace

program *finish_program_pass(int finish) {
    compiler_state *c = Vesk_compiler;
    program *p = c->new_program;
    fix_variant_dispatchers();
    if (!(p->flags & PROGRAM_AVOID_CHECK)) prepend_inherited_initialisers(c);
    if (finish == FINISH_PROGRAM && c->compiler_pass == 1 && c->init_node) declare_initialiser_prototype();
    if (finish == FINISH_PROGRAM) c->compiler_pass = 2;
    p->lfuns[LFUN___INIT] = -1;
    if (c->init_node) p->lfuns[LFUN___INIT] = int16_t(make_initialiser(c));
    if (finish == FINISH_DECODED_PROGRAM) {
        int init = low_find_lfun(p, LFUN___INIT);
        if (init >= 0 && has_code(ID_FROM_INT(p, init))) p->lfuns[LFUN___INIT] = int16_t(init);
    }
    program *result = nullptr;
    if (!c->num_parse_error) {
        p->refs++;
        p->flags |= PROGRAM_PASS_1_DONE;
        result = p;
        if (finish != FINISH_PASS_1) {
            // The parent information goes ahead of every inherit, so the
            // storage a class inheriting this one laid out in pass 1 still
            // fits when this class uses its parent only since pass 2.
            p->parent_info_offset = p->flags & PROGRAM_USES_PARENT
                                        ? int32_t(reserve_front_storage(alignof(parent_info), sizeof(parent_info), 0))
                                        : -1;
            finish_program_references();
            if (c->num_parse_error) {
                do_free_program(p);
                result = nullptr;
            } else {
                pack_program_areas(p);
                p->flags |= PROGRAM_FINISHED;
            }
        }
    }
    pop_state_modules();
    release_fake_object(c);
    free_all_nodes();
    destroy_node_allocator(c);
    end_program_areas(c);
    dlfree(c);
    compilation_depth--;
    unlock_vesk_compiler();
    return result;
}

void init_program_support(void) {
    this_function_string = make_shared_string("this_function");
    this_program_string = make_shared_string("this_program");
    this_string = make_shared_string("this");
    undefined_string = make_shared_string("UNDEFINED");
    parser_system_string = make_shared_string("parser");
    type_check_system_string = make_shared_string("type_check");
    init_lfun_tables();
    init_compiler_lock();
}
}
