/*
 * Turns inherit statements into do_inherit or low_inherit calls and reports a compile error when
 * no program can be found. A request comes as a syntax tree node, where a constant is inherited
 * directly and a reference into a program being built is looked up along the chain of compiler
 * states, or as a name, which is put to the compiler object. The name route passes its answer on
 * the value stack: call_handle_inherit leaves a value there only on success, and inherit_by_name
 * pops it after use.
 */
#include "compiler/inherit_requests.h"

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_passes.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "strings/stralloc.h"
#include "strings/utf8.h"

namespace {
bool strict_types() {
    compilation *c = Vesk_compiler->compilation;
    return c && (c->pragmas & PRAGMA_STRICT_TYPES);
}

// An identifier of a program being built, inherited as that level's class.
void inherit_external(node_s *n, int flags, vesk_string *name) {
    int levels = 0;
    compiler_state *s = Vesk_compiler;
    // Counts the steps from the current compiler state to the one building the program with the
    // node's id; 0 is the current one.
    for (; s && s->new_program->id != n->u.integer.a; s = s->previous) levels++;
    if (!s) {
        yyerror("Failed to resolv external constant.\n");
        return;
    }
    program *p = s->new_program;
    int ref = n->u.integer.b;
    const identifier *id = ref >= 0 ? ID_FROM_INT(p, ref) : nullptr;
    if (!id || (id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) != IDENTIFIER_CONSTANT ||
        id->func.offset < 0) {
        yyerror("Inherit identifier is not a constant program");
        return;
    }
    // The offset counts in the constants of the program that defined the identifier, which for an
    // inherited one is not p itself.
    const svalue *value = &INHERIT_FROM_INT(p, ref)->prog->constants[id->func.offset].sval;
    if (levels == 1 && name == this_program_string) name = id->name;
    if (value->type == T_PROGRAM)
        low_inherit(value->u.program, nullptr, ref, levels + PARENT_OFFSET_LEVELS, flags, name);
    else
        do_inherit(value, flags, name);
}
} // namespace

extern "C" {

void inherit_from_node(node_s *n, int flags, vesk_string *name) {
    if (!n) {
        yyerror("Unable to inherit");
        return;
    }
    // A mismatch only draws the warning; the inherit is still tried.
    if (n->type && strict_types() && !type_is_subtype(n->type, inheritable_type_string))
        yytype_report(REPORT_WARNING, nullptr, 0, inheritable_type_string, nullptr, 0, n->type, 0,
                      "Program required for inherit.\n");
    if (n->kind == F_EXTERNAL) {
        inherit_external(n, flags, name);
    } else if (n->kind == F_CONSTANT) {
        do_inherit(&n->u.sval, flags, name);
    } else {
        // Nothing evaluates other expressions at compile time yet.
        yyerror("Unable to inherit");
    }
}

int call_handle_inherit(vesk_string *name) {
    compilation *c = Vesk_compiler ? Vesk_compiler->compilation : nullptr;
    if (!c) {
        my_yyerror("Couldn't find program %S", name);
        return 0;
    }
    recovery_context r;
    // Both ways out of the call must run UNSETJMP, since r lives in this function's frame.
    if (SETJMP(r)) {
        UNSETJMP(r);
        handle_compile_exception("Error finding program");
        return 0;
    }
    bool encode = !compat_below(Vesk_compiler, 7, 7);
    push_string(encode ? string_to_utf8(name, 0) : add_ref(name));
    mega_apply(APPLY_LOW, 1, c->self, find_identifier("handle_inherit", c->self->prog));
    UNSETJMP(r);
    const svalue *result = Vesk_sp() - 1;
    // Only the integer 0 means not found. It is popped here so that a failure leaves nothing for
    // the caller to drop.
    if (result->type == T_INT && result->u.integer == 0) {
        pop_stack();
        my_yyerror("Couldn't find program %S", name);
        return 0;
    }
    return 1;
}

void inherit_by_name(vesk_string *name, int flags, vesk_string *alias) {
    if (!call_handle_inherit(name)) return;
    do_inherit(Vesk_sp() - 1, flags, alias ? alias : name);
    pop_stack();
}
}
