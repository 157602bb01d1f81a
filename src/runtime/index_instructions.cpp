#include "runtime/index_instructions.h"

#include "base/fatal.h"
#include "program/lfuns.h"
#include "program/member_cache.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/call_instructions.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/global_instructions.h"
#include "runtime/index_value.h"
#include "runtime/interpret.h"
#include "runtime/int_overflow.h"
#include "runtime/operators.h"
#include "strings/stralloc.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {
vesk_frame *current_frame() { return Vesk_interpreter_pointer->frame_pointer; }

svalue *local_slot(int32_t local) { return &current_frame()->locals[local]; }

// The local as a bracket index.
svalue *local_index(int32_t local) {
    svalue *s = local_slot(local);
    if (s->type == T_STRING) s->subtype = 0;
    return s;
}

svalue program_string(int32_t string, uint16_t subtype) {
    return {T_STRING, subtype, {.string = current_frame()->context->prog->strings[string]}};
}

using index_function = void (*)(svalue *to, const svalue *what, const svalue *index);

// What indexed by a bracket index: an array element by an int index from
// the start, the common case, is copied at once, and a mapping goes to the
// mapping lookup at once.
void bracket_indexed(svalue *to, const svalue *what, const svalue *index) {
    if (what->type == T_ARRAY && index->type == T_INT) {
        const array *a = what->u.array;
        if (uint32_t(index->u.integer) < uint32_t(a->size)) {
            *to = a->item[index->u.integer];
            add_ref_svalue(to);
            return;
        }
    }
    if (what->type == T_MAPPING) {
        mapping_index_no_free(to, what->u.mapping, index);
        return;
    }
    index_value_no_free(to, what, index);
}

// What indexed by an arrow's index: objects, its common case, go to object
// indexing at once, and their remembered members are read in place.
[[gnu::always_inline]] inline void arrow_indexed(svalue *to, const svalue *what, const svalue *index) {
    if (what->type == T_OBJECT) {
        object *o = what->u.object;
        if (o->prog && read_member(to, o, what->subtype, index->u.string, true)) return;
        object_index_no_free(to, o, what->subtype, index);
    } else {
        index_value_no_free(to, what, index);
    }
}

// Replaces the top value by itself indexed by the index.
template <index_function indexed = bracket_indexed> void index_top(const svalue *index) {
    svalue *s = Vesk_sp() - 1, result;
    indexed(&result, s, index);
    free_svalue(s);
    *s = result;
}

// Pushes what indexed by the index.
template <index_function indexed = bracket_indexed> void push_indexed(const svalue *what, const svalue *index) {
    svalue result;
    indexed(&result, what, index);
    *Vesk_sp()++ = result;
}

// The program and member reference of a typed member argument.
struct typed_member {
    program *prog;
    int ref;
};

// Raises for an argument that names no program constant and member of it,
// which only a corrupt stream carries.
[[gnu::always_inline]] inline typed_member typed_member_of(int32_t member) {
    const program *context = current_frame()->context->prog;
    uint32_t constant = uint32_t(member) >> 16, ref = uint32_t(member) & 0xffff;
    if (constant < context->num_constants) {
        const svalue &k = context->constants[constant].sval;
        if (k.type == T_PROGRAM && ref < k.u.program->num_identifier_references) return {k.u.program, int(ref)};
    }
    Vesk_error("Bad typed member argument %d.\n", int(member));
}

// The member's name as an arrow index.
svalue arrow_name(typed_member m) { return {T_STRING, 1, {.string = ID_FROM_INT(m.prog, m.ref)->name}}; }

// The object of the value when its members can be read from their slots:
// not destructed, seen as itself and of the expected program.
[[gnu::always_inline]] inline object *typed_object(const svalue *v, const program *expected) {
    if (v->type != T_OBJECT || v->subtype != 0 || v->u.object->prog != expected) return nullptr;
    return v->u.object;
}

// Where a member holds a number of a kind: a typed slot of the kind, or a
// full value that holds one (an int variable's slot), not UNDEFINED.
struct number_place {
    char *slot;
    bool full;
};

[[gnu::always_inline]] inline number_place number_place_of(object *o, typed_member m, int kind) {
    const identifier_reference *r = &m.prog->identifier_references[m.ref];
    if (kind != T_FLOAT && kind != T_INT) return {nullptr, false};
    if (is_number_slot(r->run_time_type, uint16_t(kind))) return {o->storage + r->func.integer, false};
    if (!is_number_slot(r->run_time_type, VESK_T_MIXED)) return {nullptr, false};
    char *slot = o->storage + r->func.integer;
    const svalue *v = reinterpret_cast<const svalue *>(slot);
    bool number = v->type == kind && (kind == T_FLOAT || v->subtype == SUBTYPE_NUMBER);
    return number ? number_place{slot, true} : number_place{nullptr, false};
}

// The number at the place, of the kind it was found for.
[[gnu::always_inline]] inline svalue number_at(number_place p, int kind) {
    if (p.full) return *reinterpret_cast<const svalue *>(p.slot);
    svalue v = {uint16_t(kind), uint16_t(kind == T_INT ? SUBTYPE_NUMBER : 0), {.integer = 0}};
    memcpy(&v.u, p.slot, sizeof(INT_TYPE));
    return v;
}

// Stores a number of the place's kind (a full value there holds no reference).
[[gnu::always_inline]] inline void store_number(number_place p, const svalue *v) {
    static_assert(sizeof(INT_TYPE) == sizeof(FLOAT_TYPE));
    if (p.full)
        *reinterpret_cast<svalue *>(p.slot) = *v;
    else
        memcpy(p.slot, &v->u, sizeof(INT_TYPE));
}

// The native function of the constant when it is `+, `- or `*.
vesk_native_function *plain_arithmetic(int32_t constant) {
    const program *context = current_frame()->context->prog;
    if (constant < 0 || constant >= context->num_constants) return nullptr;
    const svalue &k = context->constants[constant].sval;
    if (k.type != T_FUNCTION || k.subtype != SUBTYPE_CALLABLE) return nullptr;
    vesk_native_function *f = k.u.efun->function;
    return f == f_add || f == f_minus || f == f_multiply ? f : nullptr;
}

// The member's number combined with the operand of its kind, as the
// operator computes it; false when an int result overflows.
[[gnu::always_inline]] inline bool combined(const svalue *member, const svalue *operand, vesk_native_function *f,
                                            svalue *to) {
    if (operand->type == T_FLOAT) {
        double a = member->u.float_number, b = operand->u.float_number;
        *to = {T_FLOAT, 0, {.float_number = FLOAT_TYPE(f == f_add ? a + b : f == f_minus ? a - b : a * b)}};
        return true;
    }
    INT_TYPE a = member->u.integer, b = operand->u.integer, r;
    if (f == f_add ? int_add_overflow(a, b, &r) : f == f_minus ? int_sub_overflow(a, b, &r) : int_mul_overflow(a, b, &r))
        return false;
    *to = {T_INT, SUBTYPE_NUMBER, {.integer = r}};
    return true;
}

// Updates the member in place, with the call's thread check first, when
// the guard holds, the member holds a number of the operand's kind and the
// operator gives one.
bool update_in_slot(typed_member m, int32_t constant, bool pop) {
    svalue *s = Vesk_sp() - 2, result;
    object *o = typed_object(s, m.prog);
    bool number = s[1].type == T_FLOAT || (s[1].type == T_INT && s[1].subtype == SUBTYPE_NUMBER);
    vesk_native_function *f = o && number ? plain_arithmetic(constant) : nullptr;
    number_place p = f ? number_place_of(o, m, s[1].type) : number_place{nullptr, false};
    if (!p.slot) return false;
    svalue member = number_at(p, s[1].type);
    // A float result is always a float; an int one only without overflow.
    if (s[1].type == T_INT && !combined(&member, s + 1, f, &result)) return false;
    check_threads_on_call();
    // Another thread may have run: the object may be destructed or a full
    // value changed (an int that overflows now goes the general way, whose
    // check then counts once more).
    if (o->prog != m.prog || (p.full && !(p = number_place_of(o, m, s[1].type)).slot)) return false;
    member = number_at(p, s[1].type);
    if (!combined(&member, s + 1, f, &result)) return false;
    store_number(p, &result);
    free_svalue(s);
    if (pop) {
        Vesk_sp() = s;
    } else {
        *s = result;
        Vesk_sp() = s + 1;
    }
    return true;
}

// The update the way of an in-place operator call on the lvalue pair of
// the object and the member's name: the pair, a mark, the place of the
// member's value and the operand.
void update_through_lvalue(typed_member m, int32_t constant, bool pop) {
    svalue *s = Vesk_sp() - 2;
    svalue operand = s[1];
    s[1] = arrow_name(m);
    add_ref(s[1].u.string);
    Vesk_sp() = s + 2;
    push_mark();
    *Vesk_sp()++ = svalue_int_zero;
    *Vesk_sp()++ = operand;
    if (pop)
        instr_ltosval_call_builtin_and_assign_pop(constant);
    else
        instr_ltosval_call_builtin_and_assign(constant);
}

void typed_member_assign(int32_t member, bool pop) {
    typed_member m = typed_member_of(member);
    svalue *s = Vesk_sp() - 2;
    if (object *o = typed_object(s, m.prog)) {
        write_member_slot(o, m.ref, s + 1);
        free_svalue(s);
        if (pop) {
            free_svalue(s + 1);
            Vesk_sp() = s;
        } else {
            *s = s[1];
            Vesk_sp() = s + 1;
        }
        return;
    }
    // The lvalue pair of the object and the member's name, then the value.
    s[2] = s[1];
    s[1] = arrow_name(m);
    add_ref(s[1].u.string);
    Vesk_sp() = s + 3;
    if (pop)
        instr_assign_and_pop();
    else
        instr_assign();
}

enum step_form { STEP_NEW_VALUE, STEP_OLD_VALUE, STEP_NO_VALUE };

void typed_member_step(int32_t member, int32_t step, step_form form) {
    typed_member m = typed_member_of(member);
    if (step != 1 && step != -1) Vesk_error("Bad typed member step %d.\n", int(step));
    svalue *s = Vesk_sp() - 1;
    object *o = typed_object(s, m.prog);
    number_place p = o ? number_place_of(o, m, T_INT) : number_place{nullptr, false};
    INT_TYPE old = p.slot ? number_at(p, T_INT).u.integer : 0, stepped;
    if (p.slot && !int_add_overflow(old, step, &stepped)) {
        svalue result = {T_INT, SUBTYPE_NUMBER, {.integer = stepped}};
        store_number(p, &result);
        free_svalue(s);
        if (form == STEP_NO_VALUE)
            Vesk_sp() = s;
        else
            *s = {T_INT, SUBTYPE_NUMBER, {.integer = form == STEP_NEW_VALUE ? stepped : old}};
        return;
    }
    // The lvalue pair of the object and the member's name.
    s[1] = arrow_name(m);
    add_ref(s[1].u.string);
    Vesk_sp() = s + 2;
    bool up = step == 1;
    switch (form) {
    case STEP_NEW_VALUE: up ? instr_inc() : instr_dec(); return;
    case STEP_OLD_VALUE: up ? instr_post_inc() : instr_post_dec(); return;
    case STEP_NO_VALUE: up ? instr_post_inc_and_pop() : instr_post_dec_and_pop(); return;
    }
}

void typed_member_update(int32_t member, int32_t constant, bool pop) {
    typed_member m = typed_member_of(member);
    if (!update_in_slot(m, constant, pop)) update_through_lvalue(m, constant, pop);
}

constexpr uint16_t HIDDEN_FROM_LOOKUP = ID_PROTECTED | ID_PRIVATE | ID_HIDDEN;
} // namespace

extern "C" {

void instr_pos_int_index(int32_t n) {
    // An element of an array that another holder keeps alive replaces the
    // array at once.
    svalue *s = Vesk_sp() - 1;
    if (s->type == T_ARRAY) {
        array *a = s->u.array;
        if (uint32_t(n) < uint32_t(a->size) && a->refs > 1) {
            a->refs--;
            *s = a->item[n];
            add_ref_svalue(s);
            return;
        }
    }
    svalue index = {T_INT, SUBTYPE_NUMBER, {.integer = n}};
    index_top(&index);
}

void instr_neg_int_index(int32_t n) {
    svalue index = {T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(0u - uint32_t(n))}};
    index_top(&index);
}

void instr_string_index(int32_t string) {
    svalue index = program_string(string, 0);
    index_top(&index);
}

void instr_arrow(int32_t string) {
    svalue index = program_string(string, 1);
    index_top<arrow_indexed>(&index);
}

void instr_local_arrow(int32_t string, int32_t local) {
    svalue index = program_string(string, 1);
    push_indexed<arrow_indexed>(local_slot(local), &index);
}

void instr_typed_arrow(int32_t member) {
    typed_member m = typed_member_of(member);
    svalue *s = Vesk_sp() - 1;
    if (object *o = typed_object(s, m.prog)) {
        svalue result;
        read_member_slot(&result, o, m.ref);
        free_svalue(s);
        *s = result;
        return;
    }
    svalue index = arrow_name(m);
    index_top<arrow_indexed>(&index);
}

void instr_local_typed_arrow(int32_t member, int32_t local) {
    typed_member m = typed_member_of(member);
    const svalue *s = local_slot(local);
    if (object *o = typed_object(s, m.prog)) {
        read_member_slot(Vesk_sp(), o, m.ref);
        Vesk_sp()++;
        return;
    }
    svalue index = arrow_name(m);
    push_indexed<arrow_indexed>(s, &index);
}

void instr_typed_member_update(int32_t member, int32_t constant) { typed_member_update(member, constant, false); }

void instr_typed_member_update_and_pop(int32_t member, int32_t constant) {
    typed_member_update(member, constant, true);
}

void instr_typed_member_assign(int32_t member) { typed_member_assign(member, false); }
void instr_typed_member_assign_and_pop(int32_t member) { typed_member_assign(member, true); }

void instr_typed_member_step(int32_t member, int32_t step) { typed_member_step(member, step, STEP_NEW_VALUE); }
void instr_typed_member_post_step(int32_t member, int32_t step) { typed_member_step(member, step, STEP_OLD_VALUE); }
void instr_typed_member_step_and_pop(int32_t member, int32_t step) { typed_member_step(member, step, STEP_NO_VALUE); }

void instr_local_index(int32_t local) { index_top(local_index(local)); }

void instr_local_local_index(int32_t index_local, int32_t local) {
    push_indexed(local_slot(local), local_index(index_local));
}

void instr_global_local_index(int32_t identifier, int32_t local) {
    instr_global(identifier);
    instr_local_index(local);
}

void instr_lookup_lfun(int32_t lfun) {
    svalue *s = Vesk_sp() - 1;
    if (s->type == T_OBJECT && s->u.object->prog) {
        object *o = s->u.object;
        const inherit *seen_as = &o->prog->inherits[s->subtype];
        if (lookup_lfun(seen_as->prog, LFUN_ARROW) < 0) {
            int ref = lookup_lfun(seen_as->prog, lfun);
            svalue result = svalue_undefined;
            if (ref >= 0 && !(PTR_FROM_INT(seen_as->prog, ref)->id_flags & HIDDEN_FROM_LOOKUP))
                low_object_index_no_free(&result, o, ref + seen_as->identifier_level);
            free_svalue(s);
            *s = result;
            return;
        }
    }
    svalue name = {T_STRING, 1, {.string = lfun_name_strings[lfun]}};
    index_top(&name);
}
}
