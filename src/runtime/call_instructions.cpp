#include "runtime/call_instructions.h"

#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "program/callable.h"
#include "runtime/code_runner.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/index_value.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "runtime/operators.h"
#include "program/lfuns.h"
#include "program/member_cache.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/stack_instructions.h"
#include "values/svalue_compare.h"
#include "types/vesk_types.h"

namespace {
enum call_form { PLAIN_CALL, CALL_AND_POP, CALL_AND_RETURN };

vesk_frame *current_frame() { return Vesk_interpreter_pointer->frame_pointer; }
program *context_program() { return current_frame()->context->prog; }
svalue *constant_value(int32_t constant) { return &context_program()->constants[constant].sval; }

// The code after the jump that follows the routine's call, and after the
// label word that follows that jump.
uint8_t *after_call(uint8_t *ret) { return ret + 2; }
uint8_t *after_label_word(uint8_t *ret) { return ret + 6; }

uint8_t *label_of(uint8_t *ret) {
    int32_t offset;
    memcpy(&offset, ret + 2, sizeof offset);
    return ret + 2 + offset;
}

void check_pop_count(ptrdiff_t n) {
    if (n > MAX_POP_COUNT) debug_fatal("Popping too much!\n");
}

// Leaves the current frame with the top value as its result.
uint8_t *return_step() {
    vesk_frame *f = current_frame();
    if (!(f->flags & VESK_FRAME_RETURN_INTERNAL)) return eval_exit_address;
    if (f->flags & VESK_FRAME_RETURN_POP)
        low_return_pop();
    else
        low_return();
    return current_frame()->return_addr;
}

// Where generated code goes after an inline call whose set-up gave code (a
// compiled callee's frame is current) or null (the call finished and left
// its result at `result`; a strict call of a native function may have left
// nothing).
[[gnu::always_inline]] inline uint8_t *finish_inline_call(uint8_t *ret, uint8_t *code, call_form form, svalue *result) {
    if (code) {
        if (form == CALL_AND_RETURN)
            low_return_unlink();
        else
            current_frame()->flags |= form == CALL_AND_POP ? VESK_FRAME_RETURN_INTERNAL | VESK_FRAME_RETURN_POP
                                                           : VESK_FRAME_RETURN_INTERNAL;
        return code;
    }
    switch (form) {
    case PLAIN_CALL: return after_call(ret);
    case CALL_AND_POP:
        pop_n_elems(Vesk_sp() - result);
        return after_call(ret);
    case CALL_AND_RETURN:
    default:
        if (Vesk_sp() == result) push_int(0);
        return return_step();
    }
}

void note_return_address(uint8_t *ret, call_form form) {
    if (form != CALL_AND_RETURN) current_frame()->return_addr = after_call(ret);
}

// An inline call of a function that find_known_function found, whose result
// goes to save_sp: the callee's code, where generated code jumps.
[[gnu::always_inline]] inline uint8_t *enter_known_function(object *o, const known_function *k, int args,
                                                         svalue *save_sp, call_form form) {
    if (form == CALL_AND_RETURN) {
        uint8_t *code = low_apply_known_function(o, k, args, save_sp, 0);
        low_return_unlink();
        return code;
    }
    uint16_t flags = VESK_FRAME_RETURN_INTERNAL;
    if (form == CALL_AND_POP) flags |= VESK_FRAME_RETURN_POP;
    return low_apply_known_function(o, k, args, save_sp, flags);
}

uint8_t *apply_constant(uint8_t *ret, int32_t constant, int args, call_form form) {
    note_return_address(ret, form);
    svalue *result = Vesk_sp() - args;
    uint8_t *code = low_mega_apply(APPLY_SVALUE_STRICT, args, constant_value(constant), 0);
    return finish_inline_call(ret, code, form, result);
}

// What a call site of the current object's functions last called directly:
// reference ref of the program with that id, which is fixed and finished,
// so the answer stays true while it lives, and its id is never reused.
// Program ids start above 0, so an entry never filled matches no program.
struct lfun_site {
    int32_t program_id;
    int32_t ref;
    known_function function;
};

constexpr size_t LFUN_SITES = 1024;
lfun_site lfun_sites[LFUN_SITES];

// call_lfun when the site's entry does not answer: the function is looked
// up, and the entry filled when the answer stays true.
[[gnu::noinline]] uint8_t *call_lfun_by_lookup(uint8_t *ret, object *o, int ref, int args, call_form form,
                                               lfun_site *site) {
    svalue *result = Vesk_sp() - args;
    program *p = o->prog;
    if (p && (p->flags & (PROGRAM_FIXED | PROGRAM_FINISHED)) == (PROGRAM_FIXED | PROGRAM_FINISHED) &&
        find_known_function(p, ref, &site->function)) {
        site->program_id = p->id;
        site->ref = ref;
        return enter_known_function(o, &site->function, args, result, form);
    }
    return finish_inline_call(ret, low_apply_function(o, ref, args), form, result);
}

// A call of the current object's identifier (relative to the context)
// with the topmost args values.
[[gnu::always_inline]] inline uint8_t *call_lfun(uint8_t *ret, int32_t identifier, int args, call_form form) {
    vesk_frame *f = current_frame();
    note_return_address(ret, form);
    object *o = f->current_object;
    program *p = o->prog;
    int ref = identifier + f->context->identifier_level;
    lfun_site *site = &lfun_sites[(reinterpret_cast<uintptr_t>(ret) >> 2) & (LFUN_SITES - 1)];
    if (p && site->program_id == p->id && site->ref == ref)
        return enter_known_function(o, &site->function, args, Vesk_sp() - args, form);
    return call_lfun_by_lookup(ret, o, ref, args, form, site);
}

uint8_t *call_function_value(uint8_t *ret, call_form form) {
    int args = int(pop_mark_count());
    note_return_address(ret, form);
    svalue *result = Vesk_sp() - args;
    uint8_t *code = low_mega_apply(APPLY_STACK, args, nullptr, 0);
    return finish_inline_call(ret, code, form, result);
}

// The reference in the object (not destructed) that a call of the named
// method through the inherit goes to directly, or -1 when the call takes
// the general path: the inherit's program has its own `-> or lacks the
// name. The member cache answers for fixed programs; *fixed tells whether
// it did.
int direct_method_ref(object *o, int inherit_number, vesk_string *name, bool *fixed) {
    if (const member_entry *e = member_entry_of(o, inherit_number, name)) {
        *fixed = true;
        return (e->methods & MEMBER_HAS_ARROW) ? -1 : e->ref;
    }
    *fixed = false;
    const inherit *seen_as = &o->prog->inherits[inherit_number];
    if (lookup_lfun(seen_as->prog, LFUN_ARROW) >= 0) return -1;
    int ref = lookup_identifier_cached(name, seen_as->prog);
    return ref < 0 ? -1 : ref + seen_as->identifier_level;
}

// What a method call site last called directly: the function that the name
// gives in objects of one program seen through one inherit. The program is
// fixed and finished, so the answer stays true while it lives, and its id is
// never reused; the name is not counted, as the program holds it as the
// function's name for as long as the id can match.
struct method_site {
    vesk_string *name;
    int32_t program_id;
    int32_t inherit_number;
    known_function function;
};

constexpr size_t METHOD_SITES = 1024;
method_site method_sites[METHOD_SITES];

// The entry of the site whose routine call returns to ret.
method_site *site_of(const uint8_t *ret) {
    return &method_sites[(reinterpret_cast<uintptr_t>(ret) >> 2) & (METHOD_SITES - 1)];
}

// Records at the site a direct call of reference ref of o's program.
void note_method_site(method_site *site, object *o, int inherit_number, vesk_string *name, int ref) {
    program *p = o->prog;
    if ((p->flags & (PROGRAM_FIXED | PROGRAM_FINISHED)) != (PROGRAM_FIXED | PROGRAM_FINISHED)) return;
    if (!find_known_function(p, ref, &site->function)) {
        site->name = nullptr;
        return;
    }
    site->name = name;
    site->program_id = p->id;
    site->inherit_number = inherit_number;
}

// call_other when the site's entry does not answer: the target's method
// is looked up (the entry filled when the answer stays true), or the
// target indexed by the name gives the callee.
[[gnu::noinline]] uint8_t *call_other_by_lookup(uint8_t *ret, int32_t string, int count, call_form form,
                                                method_site *site) {
    svalue *target = Vesk_sp() - count;
    if (count > 0 && target->type == T_OBJECT && target->u.object->prog) {
        object *o = target->u.object;
        vesk_string *name = context_program()->strings[string];
        bool fixed;
        int ref = direct_method_ref(o, target->subtype, name, &fixed);
        if (ref >= 0) {
            if (fixed) note_method_site(site, o, target->subtype, name, ref);
            uint8_t *code = low_apply_function(o, ref, count - 1);
            if (code) {
                current_frame()->save_sp--; // the return also removes the target
                return finish_inline_call(ret, code, form, target);
            }
            svalue result = *--Vesk_sp();
            free_svalue(target);
            *target = result;
            return finish_inline_call(ret, nullptr, form, target);
        }
    }
    if (count > 0) {
        svalue method;
        svalue name = {T_STRING, 1, {.string = context_program()->strings[string]}};
        index_value_no_free(&method, target, &name);
        free_svalue(target);
        *target = method;
    }
    uint8_t *code = low_mega_apply(APPLY_STACK, count, nullptr, 0);
    return finish_inline_call(ret, code, form, target);
}

// o->name(...): the target and the arguments are the count topmost values.
// A site that called the same function of objects of the same program
// before goes to it at once (the return also removes the target); else the
// method is looked up.
[[gnu::always_inline]] inline uint8_t *call_other(uint8_t *ret, int32_t string, call_form form) {
    int count = int(pop_mark_count());
    note_return_address(ret, form);
    svalue *target = Vesk_sp() - count;
    method_site *site = site_of(ret);
    if (count > 0 && target->type == T_OBJECT) {
        object *o = target->u.object;
        if (o->prog && site->name == context_program()->strings[string] && site->program_id == o->prog->id &&
            site->inherit_number == target->subtype)
            return enter_known_function(o, &site->function, count - 1, target, form);
    }
    return call_other_by_lookup(ret, string, count, form, site);
}

vesk_native_function *builtin_of(int32_t constant) {
    const svalue *k = constant_value(constant);
    if (k->type != T_FUNCTION || k->subtype != SUBTYPE_CALLABLE)
        Vesk_fatal("Constant %d is not a native function.\n", int(constant));
    return k->u.efun->function;
}

// Calls the built-in with the topmost args values, which it replaces by its
// result; a function that returns nothing leaves the integer 0, so that
// every call leaves exactly one value as the code around it expects.
void call_builtin(int32_t constant, int args) {
    check_threads_on_call();
    svalue *base = Vesk_sp() - args;
    builtin_of(constant)(args);
    if (Vesk_sp() == base) push_int(0);
}

uint8_t *recur(uint8_t *ret, int args, uint16_t flags) {
    current_frame()->return_addr = after_label_word(ret);
    return enter_self_call(args, flags, label_of(ret));
}

// The running function again when identifier (relative to the context) is
// that function in its own program, else a call of the identifier, with the
// topmost args values.
uint8_t *cond_recur(uint8_t *ret, int args, int32_t identifier) {
    vesk_frame *f = current_frame();
    f->return_addr = after_label_word(ret);
    program *p = f->current_program;
    int ref = identifier + f->context->identifier_level;
    if (p == f->context->prog && INHERIT_FROM_INT(p, ref) == f->context)
        return recur(ret, args, VESK_FRAME_RETURN_INTERNAL);
    uint8_t *code = low_mega_apply(APPLY_LOW, args, f->current_object, ref);
    if (!code) return after_label_word(ret);
    current_frame()->flags |= VESK_FRAME_RETURN_INTERNAL;
    return code;
}

// The current function again in the same frame with the topmost args values
// as its first locals: every value above them is popped.
uint8_t *tail_recur(uint8_t *ret, int args) {
    check_threads_on_call();
    svalue *locals = current_frame()->locals, *first = Vesk_sp() - args;
    if (first != locals) {
        // Swapping upwards leaves the arguments in the first locals and every
        // old value above them, also when the two runs overlap.
        for (int i = 0; i < args; i++) {
            svalue t = locals[i];
            locals[i] = first[i];
            first[i] = t;
        }
        ptrdiff_t above = Vesk_sp() - (locals + args);
        check_pop_count(above);
        pop_n_elems(above);
    }
    return label_of(ret);
}

// In-place kinds: an operator may change a value of these kinds in place
// when the stack holds its only reference.
bool in_place_kind(int tag) { return tag == T_ARRAY || tag == T_MAPPING || tag == T_MULTISET || tag == T_STRING; }

// Puts the value in the slot above the lvalue pair back into the variable,
// unless the native function has already taken that slot off the stack.
void restore_variable(void *lvalue) {
    svalue *l = static_cast<svalue *>(lvalue);
    if (Vesk_sp() > l + 2) assign_lvalue_from_top(l);
}

// Whether the built-in is `+, `- or `* and every operand at s a number:
// the call then runs no code and raises nothing.
bool is_plain_arithmetic(vesk_native_function *f, const svalue *s, int args) {
    if (f != f_add && f != f_minus && f != f_multiply) return false;
    for (int i = 0; i < args; i++)
        if (s[i].type != T_INT && s[i].type != T_FLOAT) return false;
    return true;
}

// The lvalue pair updated by `+, `- or `* with a float operand, when it
// names a float member that is read and stored without methods: the member
// is combined with the operand in place and the result put in *result.
bool update_float_member(const svalue *l, const svalue *operand, vesk_native_function *f, svalue *result) {
    if (l[0].type != T_OBJECT || l[1].type != T_STRING || operand->type != T_FLOAT) return false;
    if (f != f_add && f != f_minus && f != f_multiply) return false;
    object *o = l[0].u.object;
    if (!o->prog) return false;
    char *slot = float_member_slot(o, l[0].subtype, l[1].u.string, l[1].subtype);
    if (!slot) return false;
    FLOAT_TYPE member;
    memcpy(&member, slot, sizeof member);
    double a = member, b = operand->u.float_number;
    FLOAT_TYPE v = FLOAT_TYPE(f == f_add ? a + b : f == f_minus ? a - b : a * b);
    memcpy(slot, &v, sizeof v);
    write_float_svalue(result, v);
    return true;
}

void ltosval_call_builtin_and_assign(int32_t constant, bool pop) {
    int args = int(pop_mark_count());
    check_threads_on_call();
    svalue *first = Vesk_sp() - args;
    svalue *l = first - 2;
    vesk_native_function *f = builtin_of(constant);
    if (args == 2 && first->type == T_INT && update_float_member(l, first + 1, f, first)) {
        // Below the float result and operand only the object and the name
        // need releasing, after the stack is left as it ends.
        svalue place[2] = {l[0], l[1]};
        if (!pop) *l++ = *first;
        Vesk_sp() = l;
        free_svalue(&place[0]);
        free_svalue(&place[1]);
        return;
    }
    svalue value;
    lvalue_to_svalue_no_free(&value, l);
    free_svalue(first);
    *first = value;
    if (in_place_kind(value.type)) {
        svalue zero = svalue_int_zero;
        assign_lvalue(l, &zero);
    }
    if (is_plain_arithmetic(f, first, args)) {
        f(args);
    } else {
        onerror_entry restore;
        set_onerror(&restore, restore_variable, l);
        f(args);
        unset_onerror(&restore);
    }
    assign_lvalue(l, l + 2);
    if (pop) {
        pop_n_elems(Vesk_sp() - l);
        return;
    }
    svalue result = *--Vesk_sp();
    pop_n_elems(2);
    *Vesk_sp()++ = result;
}
} // namespace

extern "C" {

uint8_t *instr_return(void) { return return_step(); }
uint8_t *instr_dumb_return(void) { return return_step(); }
uint8_t *instr_return_1(void) {
    push_int(1);
    return return_step();
}
uint8_t *instr_return_0(void) {
    push_int(0);
    return return_step();
}
uint8_t *instr_return_if_true(void) {
    if (!svalue_is_true(Vesk_sp() - 1)) {
        pop_stack();
        return after_call(RETURN_ADDRESS);
    }
    return return_step();
}
uint8_t *instr_return_local(int32_t local) {
    vesk_frame *f = current_frame();
    svalue *slot = f->locals + local;
    if (slot < f->expendible) {
        push_svalue(slot);
    } else {
        ptrdiff_t above = Vesk_sp() - (slot + 1);
        check_pop_count(above);
        pop_n_elems(above);
    }
    return return_step();
}

uint8_t *instr_call_lfun(int32_t identifier) {
    return call_lfun(RETURN_ADDRESS, identifier, int(pop_mark_count()), PLAIN_CALL);
}
uint8_t *instr_call_lfun_n(int32_t identifier, int32_t count) {
    return call_lfun(RETURN_ADDRESS, identifier, count, PLAIN_CALL);
}
uint8_t *instr_call_lfun_n_and_pop(int32_t identifier, int32_t count) {
    return call_lfun(RETURN_ADDRESS, identifier, count, CALL_AND_POP);
}
uint8_t *instr_call_lfun_and_pop(int32_t identifier) {
    return call_lfun(RETURN_ADDRESS, identifier, int(pop_mark_count()), CALL_AND_POP);
}
uint8_t *instr_call_lfun_and_return(int32_t identifier) {
    return call_lfun(RETURN_ADDRESS, identifier, int(pop_mark_count()), CALL_AND_RETURN);
}
uint8_t *instr_mark_call_lfun(int32_t identifier) { return call_lfun(RETURN_ADDRESS, identifier, 0, PLAIN_CALL); }
uint8_t *instr_mark_call_lfun_and_pop(int32_t identifier) {
    return call_lfun(RETURN_ADDRESS, identifier, 0, CALL_AND_POP);
}
uint8_t *instr_mark_call_lfun_and_return(int32_t identifier) {
    return call_lfun(RETURN_ADDRESS, identifier, 0, CALL_AND_RETURN);
}

uint8_t *instr_apply(int32_t constant) {
    return apply_constant(RETURN_ADDRESS, constant, int(pop_mark_count()), PLAIN_CALL);
}
uint8_t *instr_apply_and_pop(int32_t constant) {
    return apply_constant(RETURN_ADDRESS, constant, int(pop_mark_count()), CALL_AND_POP);
}
uint8_t *instr_apply_and_return(int32_t constant) {
    return apply_constant(RETURN_ADDRESS, constant, int(pop_mark_count()), CALL_AND_RETURN);
}
uint8_t *instr_mark_apply(int32_t constant) { return apply_constant(RETURN_ADDRESS, constant, 0, PLAIN_CALL); }
uint8_t *instr_mark_apply_and_pop(int32_t constant) {
    return apply_constant(RETURN_ADDRESS, constant, 0, CALL_AND_POP);
}
uint8_t *instr_mark_apply_and_return(int32_t constant) {
    return apply_constant(RETURN_ADDRESS, constant, 0, CALL_AND_RETURN);
}

uint8_t *instr_call_function(void) { return call_function_value(RETURN_ADDRESS, PLAIN_CALL); }
uint8_t *instr_call_function_and_pop(void) { return call_function_value(RETURN_ADDRESS, CALL_AND_POP); }
uint8_t *instr_call_function_and_return(void) { return call_function_value(RETURN_ADDRESS, CALL_AND_RETURN); }

uint8_t *instr_call_other(int32_t string) { return call_other(RETURN_ADDRESS, string, PLAIN_CALL); }
uint8_t *instr_call_other_and_pop(int32_t string) { return call_other(RETURN_ADDRESS, string, CALL_AND_POP); }
uint8_t *instr_call_other_and_return(int32_t string) { return call_other(RETURN_ADDRESS, string, CALL_AND_RETURN); }

void instr_call_builtin(int32_t constant) { call_builtin(constant, int(pop_mark_count())); }
void instr_call_builtin_and_pop(int32_t constant) {
    call_builtin(constant, int(pop_mark_count()));
    pop_stack();
}
uint8_t *instr_call_builtin_and_return(int32_t constant) {
    call_builtin(constant, int(pop_mark_count()));
    return return_step();
}
void instr_mark_call_builtin(int32_t constant) { call_builtin(constant, 0); }
void instr_mark_call_builtin_and_pop(int32_t constant) {
    call_builtin(constant, 0);
    pop_stack();
}
uint8_t *instr_mark_call_builtin_and_return(int32_t constant) {
    call_builtin(constant, 0);
    return return_step();
}
void instr_call_builtin1(int32_t constant) { call_builtin(constant, 1); }
void instr_call_builtin_n(int32_t constant, int32_t count) { call_builtin(constant, count); }
void instr_call_builtin1_and_pop(int32_t constant) {
    call_builtin(constant, 1);
    pop_stack();
}

void instr_apply_n(int32_t constant, int32_t count) { mega_apply(APPLY_SVALUE, count, constant_value(constant), 0); }
void instr_apply_assign_local_and_pop(int32_t constant, int32_t local) {
    apply_svalue(constant_value(constant), int(pop_mark_count()));
    svalue *l = current_frame()->locals + local;
    svalue *result = --Vesk_sp();
    if (result == l) return;
    free_svalue(l);
    copy_svalue_words(l, result);
}
void instr_apply_assign_local(int32_t constant, int32_t local) {
    apply_svalue(constant_value(constant), int(pop_mark_count()));
    svalue *l = current_frame()->locals + local, *top = Vesk_sp() - 1;
    if (l == top) return;
    add_ref_svalue(top);
    free_svalue(l);
    copy_svalue_words(l, top);
}
void instr_ltosval_call_builtin_and_assign(int32_t constant) { ltosval_call_builtin_and_assign(constant, false); }
void instr_ltosval_call_builtin_and_assign_pop(int32_t constant) { ltosval_call_builtin_and_assign(constant, true); }

uint8_t *instr_recur(void) { return recur(RETURN_ADDRESS, int(pop_mark_count()), VESK_FRAME_RETURN_INTERNAL); }
uint8_t *instr_recur_and_pop(void) {
    return recur(RETURN_ADDRESS, int(pop_mark_count()), VESK_FRAME_RETURN_INTERNAL | VESK_FRAME_RETURN_POP);
}
uint8_t *instr_recur_n(int32_t count) { return recur(RETURN_ADDRESS, count, VESK_FRAME_RETURN_INTERNAL); }
uint8_t *instr_recur_n_and_pop(int32_t count) {
    return recur(RETURN_ADDRESS, count, VESK_FRAME_RETURN_INTERNAL | VESK_FRAME_RETURN_POP);
}
uint8_t *instr_cond_recur(int32_t identifier) {
    return cond_recur(RETURN_ADDRESS, int(pop_mark_count()), identifier);
}
uint8_t *instr_cond_recur_n(int32_t count, int32_t identifier) {
    return cond_recur(RETURN_ADDRESS, count, identifier);
}
uint8_t *instr_tail_recur(void) { return tail_recur(RETURN_ADDRESS, int(pop_mark_count())); }
uint8_t *instr_tail_recur_n(int32_t count) { return tail_recur(RETURN_ADDRESS, count); }
}
