#include "runtime/index_instructions.h"

#include "program/lfuns.h"
#include "program/member_cache.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/global_instructions.h"
#include "runtime/index_value.h"
#include "runtime/interpret.h"
#include "values/array.h"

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
// the start, the common case, is copied at once.
void bracket_indexed(svalue *to, const svalue *what, const svalue *index) {
    if (what->type == T_ARRAY && index->type == T_INT) {
        const array *a = what->u.array;
        if (uint32_t(index->u.integer) < uint32_t(a->size)) {
            *to = a->item[index->u.integer];
            add_ref_svalue(to);
            return;
        }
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

constexpr uint16_t HIDDEN_FROM_LOOKUP = ID_PROTECTED | ID_PRIVATE | ID_HIDDEN;
} // namespace

extern "C" {

void instr_pos_int_index(int32_t n) {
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
