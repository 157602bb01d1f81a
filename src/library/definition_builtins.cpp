/*
 * Finds where a program or function is defined and lists what a program inherits directly. The two
 * place lookups check their arguments, settle on a program and a reference number, and pass both
 * to return_identifier_place, which finds file and line and lets return_place swap the arguments
 * for the text. f_inherit_list works apart from them: it pushes an entry for each direct inherit
 * above its arguments, then moves those entries into an array. The arguments stay on the stack
 * until the answer is worked out, so what they refer to remains alive.
 */
#include "library/definition_builtins.h"

#include "base/fatal.h"
#include "runtime/operators.h"
#include "library/object_builtins.h"
#include "program/external_context.h"
#include "program/line_numbers.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// Replaces the args arguments by the place: file + ":" + line, the file
// alone for line 0, 0 without a file. Takes over the file's reference.
void return_place(int args, vesk_string *file, INT_TYPE line) {
    // The arguments can go first because file is a reference of its own.
    pop_n_elems(args);
    if (!file) {
        push_int(0);
        return;
    }
    push_string(file);
    if (line) {
        push_string(debug_make_shared_binary_string(":", 1));
        push_int(line);
        f_add(3);
    }
}

// The place of reference ref of p (-1 for none): a compiled function's
// code, the program a constant holds, else p itself.
void return_identifier_place(int args, program *p, int ref) {
    INT_TYPE line = 0;
    if (ref >= 0) {
        identifier *id = ID_FROM_INT(p, ref);
        program *defining = INHERIT_FROM_INT(p, ref)->prog;
        int kind = id->identifier_flags & 3;
        if (kind == IDENTIFIER_VESK_FUNCTION && (id->identifier_flags & IDENTIFIER_HAS_BODY) &&
            id->func.offset >= 0) {
            // The offset counts from the start of the defining program's code, so the inherit's
            // program is used here; p may only inherit the function.
            vesk_string *file = low_get_line(defining->program + id->func.offset, defining, &line);
            return_place(args, file, line);
            return;
        }
        // The offset is checked against the constant table before it is used as an index. A
        // constant of another type leaves p alone, so the answer is then p's own place.
        if (kind == IDENTIFIER_CONSTANT && id->func.offset >= 0 && id->func.offset < defining->num_constants &&
            defining->constants[id->func.offset].sval.type == T_PROGRAM)
            p = defining->constants[id->func.offset].sval.u.program;
    }
    vesk_string *file = low_get_program_line(p, &line);
    return_place(args, file, line);
}

// The stack slot owns a reference, hence the raised count. The identifier is stored in a 16-bit
// subtype and must fit there.
void push_function(object *o, int identifier) {
    o->refs++;
    *Vesk_sp()++ = svalue{T_FUNCTION, uint16_t(identifier), {.object = o}};
}

void push_program(program *p) {
    p->refs++;
    *Vesk_sp()++ = svalue{T_PROGRAM, 0, {.program = p}};
}

// One entry of inherit_list: the inherit's program, or for a program that
// uses its parent the function value naming the class in the parent.
void push_inherit_entry(const inherit &in, object *context, int context_identifier) {
    if (!(in.prog->flags & PROGRAM_USES_PARENT)) return push_program(in.prog);
    // Here the inherit itself records the parent object, so no context is needed.
    if (in.parent_offset == INHERIT_PARENT_FIELD)
        return in.parent ? push_function(in.parent, in.parent_identifier) : push_program(in.prog);
    // The remaining cases start from the object of a function value; a plain program gives none.
    if (!context) return push_program(in.prog);
    if (in.parent_offset == INHERIT_NO_PARENT) return push_function(context, context_identifier);
    external_variable_context loc{context, INHERIT_FROM_INT(context->prog, context_identifier), context_identifier};
    find_external_context(&loc, in.parent_offset - 1);
    // The parent identifier is a reference of the program of the inherit
    // reached, which sits at its identifier level in the object's program.
    if (!loc.o || in.parent_identifier >= loc.inherit->prog->num_identifier_references)
        return push_program(in.prog);
    // The parent identifier is relative to the inherit reached: with identifier level 40 and
    // parent identifier 3, the object's reference is 43.
    push_function(loc.o, loc.inherit->identifier_level + in.parent_identifier);
}

} // namespace

extern "C" {

void f_program_identifier_defined(int args) {
    svalue *base = Vesk_sp() - args;
    program *p = args > 0 ? program_from_svalue(&base[0]) : nullptr;
    if (!p) Vesk_error("Illegal argument 1 to defined(program,string)\n");
    if (args < 2 || base[1].type != T_STRING) Vesk_error("Illegal argument 2 to defined(program,string)\n");
    // A negative lookup result makes return_identifier_place skip the identifier and report the
    // program's place.
    return_identifier_place(args, p, lookup_identifier_cached(base[1].u.string, p));
}

void f_function_defined(int args) {
    check_all_args("Function.defined", args, BIT_FUNCTION, 0u);
    svalue *f = Vesk_sp() - args;
    // The subtype is tested first, because u.object is only meaningful when the function is not a
    // native one.
    if (f->subtype == SUBTYPE_CALLABLE || !f->u.object->prog) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    object *o = f->u.object;
    int ref = f->subtype;
    // A trampoline stands for a nested function, so the object and reference are taken from its
    // frame. If a link of that chain is missing, the answer is 0.
    if (o->prog == vesk_trampoline_program) {
        const trampoline_storage *t = static_cast<const trampoline_storage *>(get_storage(o, vesk_trampoline_program));
        if (!t->frame || !t->frame->current_object || !t->frame->current_object->prog) {
            pop_n_elems(args);
            push_int(0);
            return;
        }
        o = t->frame->current_object;
        ref = t->func;
    }
    return_identifier_place(args, o->prog, ref);
}

void f_inherit_list(int args) {
    svalue *x;
    get_all_args("inherit_list", args, "%*", &x);
    if (x->type == T_OBJECT) {
        push_svalue(x);
        f_object_program(1);
        // The result is lifted off the stack without being freed, and its reference moves into the
        // argument's slot once the object there is released.
        svalue replaced = *--Vesk_sp();
        free_svalue(x);
        *x = replaced;
    }
    program *p = program_from_svalue(x);
    if (!p) {
        svalue *base = Vesk_sp() - args;
        bad_arg_error("inherit_list", base, args, 1, "program", x, "Bad argument %d to %s(). Expected %s.\n", 1,
                      "inherit_list", "program");
    }
    object *context = x->type == T_FUNCTION && x->subtype != SUBTYPE_CALLABLE ? x->u.object : nullptr;
    int context_identifier = context ? x->subtype : 0;
    svalue *start = Vesk_sp();
    // Level 1 marks the direct inherits; those that came in through another inherit are passed
    // over.
    for (int i = 1; i < p->num_inherits; i++)
        if (p->inherits[i].inherit_level == 1) push_inherit_entry(p->inherits[i], context, context_identifier);
    ptrdiff_t n = Vesk_sp() - start;
    array *result = allocate_array(n);
    for (ptrdiff_t i = 0; i < n; i++) result->item[i] = start[i];
    // The items were copied without raising their counts, so the stack pointer is simply set back.
    // Popping them would free references the array now owns.
    Vesk_sp() = start;
    array_fix_type_field(result);
    pop_n_elems(args);
    push_array(result);
}
}
