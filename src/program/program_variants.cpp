/*
 * Builds and runs functions that have several variants under one name. Defining a variant makes
 * sure that a dispatcher, an ordinary native function, holds the name, and then adds the variant
 * as a separate reference that carries the variant flag. Once the variants are in place, a fixing
 * pass gives each dispatcher of the program itself the union of their types. At run time the
 * dispatcher walks the variants from the last reference down, calls the first that accepts the
 * arguments, and otherwise builds an error from those that got furthest.
 */
#include "program/program_inherit.h"

#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/function_types.h"
#include "types/type_match.h"
#include "types/type_union.h"
#include "types/value_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {
// Appends a variant: an identifier and a reference flagged ID_VARIANT.
// Takes over the type's reference.
int append_variant(vesk_string *name, vesk_type *type, int flags, int kind_and_flags,
                   const identifier_func *func, int opt_flags) {
    program *p = Vesk_compiler->new_program;
    identifier id = {};
    id.name = add_ref(name);
    id.type = type;
    current_definition_position(&id.filename_strno, &id.linenumber);
    id.identifier_flags = uint8_t(kind_and_flags);
    id.run_time_type = T_FUNCTION;
    id.opt_flags = uint16_t(opt_flags);
    id.func = *func;
    uint16_t number = p->num_identifiers;
    add_identifier_entry(&id);
    // An unchanged count means that the entry was dropped, so there is no identifier for a
    // reference to point at.
    if (p->num_identifiers == number) return -1;
    // Private implies protected and local, so code that tests only those flags still restricts a
    // private variant.
    if (flags & ID_PRIVATE) flags |= ID_PROTECTED | ID_LOCAL;
    identifier_reference ref = {};
    ref.identifier_offset = number;
    ref.id_flags = uint16_t(flags | ID_VARIANT);
    ref.run_time_type = REFERENCE_NOT_CACHED;
    uint16_t refno = p->num_identifier_references;
    add_identifier_reference(&ref);
    return p->num_identifier_references > refno ? refno : -1;
}

// Takes its own reference to the type, because define_function_identifier consumes one and the
// caller still needs the type for the variant. The type and the optimiser flags of 0 are
// provisional until fix_variant_dispatchers replaces them.
void define_dispatcher(vesk_string *name, vesk_type *type, int flags) {
    identifier_func dispatcher;
    dispatcher.c_fun = dispatch_variant_call;
    add_type_ref(type);
    define_function_identifier(name, type, flags & ~(ID_VARIANT | ID_LOCAL), IDENTIFIER_C_FUNCTION, &dispatcher, 0);
}

// How far a variant's type accepts the arguments: the position of the
// first argument it refuses, or args when it takes them all; *callable
// when it then wants no more.
int accepted_arguments(vesk_type *t, const svalue *argv, int args, bool *callable) {
    // A negative count marks a function that takes further arguments without limit, with the fixed
    // count as its complement: -3 stands for 2 fixed ones.
    INT_TYPE declared = count_function_arguments(t);
    bool more = declared < 0;
    int count = more ? ~declared : declared;
    int i = 0;
    for (; i < args; i++) {
        if (!more && i >= count) break;
        vesk_type *wanted = get_argument_type(t, i);
        vesk_type *got = type_of_svalue(&argv[i]);
        bool ok = types_match(wanted, got);
        drop_type_ref(wanted);
        drop_type_ref(got);
        if (!ok) break;
    }
    *callable = i == args && args >= count_required_arguments(t);
    return i;
}

// The type a variant wants at position i, or null when it takes no more.
vesk_type *expected_at(vesk_type *t, int i) {
    INT_TYPE declared = count_function_arguments(t);
    if (declared >= 0 && i >= declared) return nullptr;
    return get_argument_type(t, i);
}
} // namespace

extern "C" {

int is_variant_dispatcher(const identifier *id) {
    return (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_C_FUNCTION &&
           id->func.c_fun == dispatch_variant_call;
}

int ref_is_variant_dispatcher(const program *p, int ref) { return is_variant_dispatcher(ID_FROM_INT(p, ref)); }

// Searches downwards from start, so later references win and a caller can resume at the result
// minus one. Names and types are compared by pointer, and a null type accepts any variant of the
// name.
int find_variant(vesk_string *name, program *p, vesk_type *t, int start, int visibility) {
    for (int i = start; i >= 0; i--) {
        uint16_t flags = p->identifier_references[i].id_flags;
        if ((flags & ID_HIDDEN) || !(flags & ID_VARIANT)) continue;
        if ((flags & ID_PROTECTED) && !(visibility & SEE_PROTECTED)) continue;
        const identifier *id = ID_FROM_INT(p, i);
        if (id->name != name) continue;
        if (!t || id->type == t) return i;
    }
    return -1;
}

int define_variant_function(vesk_string *name, vesk_type *type, int flags, int kind_and_flags,
                            const identifier_func *func, int opt_flags) {
    program *p = Vesk_compiler->new_program;
    int existing = really_low_find_shared_string_identifier(name, p, SEE_PROTECTED | SEE_PRIVATE);
    if (existing < 0) {
        define_dispatcher(name, type, flags);
    } else if (!ref_is_variant_dispatcher(p, existing)) {
        // The old definition becomes a variant behind a new dispatcher.
        p->identifier_references[existing].id_flags |= ID_VARIANT;
        define_dispatcher(name, type, flags);
    } else if (p->identifier_references[existing].inherit_offset != 0) {
        define_dispatcher(name, type, flags);
    }
    // The same type defined again in this program, such as a prototype followed by its body,
    // updates the existing variant and keeps its reference number. A null func leaves the earlier
    // function in place.
    int same = find_variant(name, p, type, p->num_identifier_references - 1, SEE_PROTECTED | SEE_PRIVATE);
    if (same >= 0 && p->identifier_references[same].inherit_offset == 0) {
        identifier *id = ID_FROM_INT(p, same);
        if (func) id->func = *func;
        id->identifier_flags = uint8_t(kind_and_flags);
        id->opt_flags = uint16_t(opt_flags);
        // Nothing takes over the caller's type reference on this path, so it is released here.
        drop_type_ref(type);
        return same;
    }
    // An inherited variant of the same type is hidden, so that find_variant skips it and the new
    // one replaces it.
    if (same >= 0) p->identifier_references[same].id_flags |= ID_HIDDEN;
    identifier_func none;
    if ((kind_and_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_C_FUNCTION)
        none.c_fun = nullptr;
    else
        none.offset = -1;
    return append_variant(name, type, flags, kind_and_flags, func ? func : &none, opt_flags);
}

// Must run after the last variant is defined, since the union covers only the variants present
// now. The variants' optimiser flags are merged as well.
void fix_variant_dispatchers(void) {
    program *p = Vesk_compiler->new_program;
    for (int d = 0; d < p->num_identifier_references; d++) {
        identifier_reference *r = &p->identifier_references[d];
        if (r->inherit_offset != 0 || (r->id_flags & (ID_VARIANT | ID_HIDDEN)) || !ref_is_variant_dispatcher(p, d))
            continue;
        identifier *dispatcher = ID_FROM_INT(p, d);
        vesk_type *type = nullptr;
        uint16_t opt_flags = 0, ref_flags = r->id_flags;
        for (int v = 0; v < p->num_identifier_references; v++) {
            identifier_reference *vr = &p->identifier_references[v];
            if (!(vr->id_flags & ID_VARIANT) || ID_FROM_INT(p, v)->name != dispatcher->name) continue;
            const identifier *variant = ID_FROM_INT(p, v);
            // The union comes with a reference of its own and does not consume its operands, so
            // the previous partial union is dropped after each step.
            vesk_type *joined = or_types(type, variant->type, UNION_ABSORBS_ZERO);
            if (type) drop_type_ref(type);
            type = joined;
            opt_flags |= variant->opt_flags;
            ref_flags |= vr->id_flags & uint16_t(~(ID_VARIANT | ID_LOCAL));
            vr->id_flags |= ID_LOCAL;
        }
        // Without variants the dispatcher keeps the type it was defined with.
        if (!type) continue;
        drop_type_ref(dispatcher->type);
        dispatcher->type = type;
        dispatcher->opt_flags = opt_flags;
        r->id_flags = ref_flags;
    }
}

void dispatch_variant_call(int args) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    program *p = f->current_program;
    uint16_t own_flags = p->identifier_references[f->fun].id_flags;
    vesk_string *name = ID_FROM_INT(p, f->fun)->name;
    // A dispatcher that is itself protected or private may reach protected variants; a public one
    // passes over them.
    int visibility = (own_flags & (ID_PROTECTED | ID_PRIVATE)) ? SEE_PROTECTED : 0;
    if (own_flags & ID_PRIVATE) visibility |= SEE_PRIVATE;
    svalue *argv = Vesk_sp() - args;
    int furthest = -1;
    vesk_type *expected = nullptr;
    bool expects_nothing = true;
    for (int v = find_variant(name, p, nullptr, p->num_identifier_references - 1, visibility); v >= 0;
         v = find_variant(name, p, nullptr, v - 1, visibility)) {
        // find_variant tests only for protected access, so inherited private variants are filtered
        // here.
        if ((p->identifier_references[v].id_flags & (ID_INHERITED | ID_PRIVATE)) == (ID_INHERITED | ID_PRIVATE) &&
            !(visibility & SEE_PRIVATE))
            continue;
        vesk_type *t = ID_FROM_INT(p, v)->type;
        bool callable;
        int reached = accepted_arguments(t, argv, args, &callable);
        if (callable) {
            // Released before the call, because control may leave through an error thrown by the
            // variant.
            if (expected) drop_type_ref(expected);
            mega_apply(APPLY_LOW, args, f->current_object, v);
            return;
        }
        // Only variants that got furthest shape the message. Called with an int and a float,
        // variants taking (int, string) and (int, int) both reach 1 and give string or int as
        // expected, while one taking (string) stops at 0 and is ignored.
        if (reached < furthest) continue;
        if (reached > furthest) {
            if (expected) drop_type_ref(expected);
            expected = nullptr;
            expects_nothing = true;
            furthest = reached;
        }
        vesk_type *next = expected_at(t, reached);
        if (!next) continue;
        expects_nothing = false;
        vesk_type *joined = or_types(expected, next, UNION_ABSORBS_ZERO);
        drop_type_ref(next);
        if (expected) drop_type_ref(expected);
        expected = joined;
    }
    // Any variant that was tried reaches at least 0, so -1 means that none was visible.
    if (furthest < 0) Vesk_error("No variants of %S() to dispatch to!\n", name);
    // None of the furthest variants takes another argument, as when one taking (int) gets two
    // ints. No expected type is held at this point.
    if (expects_nothing) Vesk_error("Too many arguments to %S().\n", name);
    // On the stack, so that the throw releases it.
    svalue *type_value = Vesk_sp()++;
    *type_value = {T_TYPE, 0, {.type = expected}};
    // Stopping before the last argument means that one was refused, and its position is reported
    // counting from 1. Otherwise all were accepted and more are needed.
    if (furthest < args) Vesk_error("Bad argument %d to %S(). Expected %O.\n", furthest + 1, name, type_value);
    Vesk_error("Too few arguments to %S(). Expected %O.\n", name, type_value);
}
}
