/*
 * Decides by walking identifier references whether one program can stand in for another, and finds
 * the program behind a value or type. Each relation first answers null and identical programs,
 * then its cache, and only then runs its comparison loop under a recursion guard and stores the
 * result. The value functions narrow step by step: a function value leads to an object and
 * reference, aliases are resolved, and the constant found there yields the program. The caches are
 * shared by all callers, and the compatibility relation also reads the one that implements fills.
 */
#include "program/program_relations.h"

#include <algorithm>

#include "program/external_context.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "types/vesk_types.h"
#include "values/cyclic.h"
#include "strings/stralloc.h"

namespace {
struct relation_entry {
    int32_t first_id;
    int32_t second_id;
    int32_t result;
};
relation_entry implements_cache[RELATION_CACHE_SIZE];
relation_entry compatible_cache[RELATION_CACHE_SIZE];
// Only the addresses of these two matter: they key the recursion guard, so a pair under one
// relation is not taken for the same pair under the other.
const char implements_operation = 0;
const char compatible_operation = 0;

// The slot depends on the order of the ids: 16 and 3 give 1 ^ 256 ^ 3 = 258, while 3 and 16 give 0
// ^ 48 ^ 16 = 32. Different pairs may share a slot, so callers compare both stored ids before
// using the result.
relation_entry &entry_of(relation_entry *cache, int32_t a, int32_t b) {
    uint32_t ua = uint32_t(a);
    return cache[((ua >> 4) ^ (ua << 4) ^ uint32_t(b)) & (RELATION_CACHE_SIZE - 1)];
}

vesk_string *init_name() {
    static vesk_string *name = make_shared_string("__INIT");
    return name;
}

// A reference that the relations compare.
bool is_compared(const program *p, int ref) {
    if (p->identifier_references[ref].id_flags & (ID_PROTECTED | ID_HIDDEN | ID_VARIANT)) return false;
    return ID_FROM_INT(p, ref)->name != init_name();
}

bool low_implements(program *p, program *q) {
    for (int i = 0; i < q->num_identifier_references; i++) {
        if (!is_compared(q, i)) continue;
        identifier *wanted = ID_FROM_INT(q, i);
        int found = lookup_identifier_cached(wanted->name, p);
        // The lookup runs in p, so extra identifiers of p never matter, and a q with nothing to
        // compare is implemented by any p.
        if (found < 0) {
            if (!(q->identifier_references[i].id_flags & ID_OPTIONAL)) return false;
            continue;
        }
        vesk_type *provided = ID_FROM_INT(p, found)->type;
        if (!type_is_subtype(wanted->type, provided) && !types_match(wanted->type, provided)) return false;
    }
    return true;
}

bool low_is_compatible(program *a, program *b) {
    // Agreement is symmetric, so walking the smaller program saves lookups; a name missing from
    // the other side is no conflict.
    if (a->num_identifier_references > b->num_identifier_references) std::swap(a, b);
    for (int i = 0; i < a->num_identifier_references; i++) {
        if (!is_compared(a, i)) continue;
        identifier *mine = ID_FROM_INT(a, i);
        int found = lookup_identifier_cached(mine->name, b);
        if (found < 0) continue;
        identifier *theirs = ID_FROM_INT(b, found);
        if (!mine->run_time_type && !theirs->run_time_type) continue;
        if (!types_match(mine->type, theirs->type)) return false;
    }
    return true;
}

// The relation under the recursion guard: a pair already being computed
// holds.
template <class Relation>
int guarded(const char *operation, program *p, program *q, Relation relation) {
    cyclic_record guard;
    if (begin_cyclic(&guard, operation, current_thread_id(), p, q)) {
        // The record lives in this stack frame, so it has to be unlinked on both ways out.
        unlink_cyclic(&guard);
        return 1;
    }
    int result = relation(p, q);
    unlink_cyclic(&guard);
    return result;
}

program *constant_program(const program *p, int ref) {
    const identifier *id = ID_FROM_INT(p, ref);
    // The mask includes the alias flag, so an aliased constant fails here; callers resolve aliases
    // first.
    if ((id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) != IDENTIFIER_CONSTANT) return nullptr;
    if (id->func.offset < 0) return nullptr;
    // The offset counts in the constants of the program that defined the identifier, which for an
    // inherited one is not p.
    const svalue *c = &INHERIT_FROM_INT(p, ref)->prog->constants[id->func.offset].sval;
    return c->type == T_PROGRAM ? c->u.program : nullptr;
}
} // namespace

extern "C" {

int implements(program *p, program *q) {
    if (!p || !q) return -1;
    if (p == q) return 1;
    relation_entry &e = entry_of(implements_cache, p->id, q->id);
    if (e.first_id == p->id && e.second_id == q->id) return e.result;
    e.first_id = e.second_id = 0;
    int result = guarded(&implements_operation, p, q, low_implements);
    relation_entry &again = entry_of(implements_cache, p->id, q->id);
    again = {p->id, q->id, result};
    return result;
}

int is_compatible(program *p, program *q) {
    if (!p || !q) return -1;
    if (p == q) return 1;
    // Ordering by id lets both argument orders share one entry: ids 9 and 4 are looked up as 4 and
    // 9.
    if (p->id > q->id) std::swap(p, q);
    relation_entry &e = entry_of(compatible_cache, p->id, q->id);
    if (e.first_id == p->id && e.second_id == q->id) return e.result;
    relation_entry &pq = entry_of(implements_cache, p->id, q->id);
    relation_entry &qp = entry_of(implements_cache, q->id, p->id);
    // Only a positive cached answer decides. A cached 0 means that one does not implement the
    // other, and they may still be compatible.
    if ((pq.first_id == p->id && pq.second_id == q->id && pq.result) ||
        (qp.first_id == q->id && qp.second_id == p->id && qp.result))
        return 1;
    e.first_id = e.second_id = 0;
    int result = guarded(&compatible_operation, p, q, low_is_compatible);
    e = {p->id, q->id, result};
    return result;
}

program *low_program_from_function(object *o, int ref) {
    if (!o->prog) return nullptr;
    resolve_alias(&o, &ref);
    // Resolving an alias can change o as well as ref, so the program is tested again.
    return o->prog ? constant_program(o->prog, ref) : nullptr;
}

program *program_from_function(const svalue *v) {
    if (v->type != T_FUNCTION || v->subtype == SUBTYPE_CALLABLE) return nullptr;
    return low_program_from_function(v->u.object, v->subtype);
}

program *low_program_from_svalue(const svalue *v, object **parent, int *parent_identifier) {
    switch (v->type) {
        case T_PROGRAM:
            return v->u.program;
        case T_OBJECT: {
            program *p = v->u.object->prog;
            return p ? p->inherits[v->subtype].prog : nullptr;
        }
        case T_FUNCTION:
            if (v->subtype == SUBTYPE_CALLABLE) return nullptr;
            // The outs are written before the constant is examined, so they can be set although
            // the result is null.
            if (parent) *parent = v->u.object;
            if (parent_identifier) *parent_identifier = v->subtype;
            return low_program_from_function(v->u.object, v->subtype);
        case T_TYPE:
            return program_from_type(v->u.type);
    }
    return nullptr;
}

program *program_from_svalue(const svalue *v) { return low_program_from_svalue(v, nullptr, nullptr); }

program *program_from_type(const vesk_type *t) {
    switch (t->kind) {
        case T_OBJECT:
            return t->cdr.number ? program_for_id(int32_t(t->cdr.number)) : nullptr;
        case T_RING: case T_TUPLE: case T_AND: case T_OR:
            // The second part is searched only when the first names no program, so the order of
            // the parts decides which of two programs is returned.
            if (program *p = program_from_type(t->car.type)) return p;
            return program_from_type(t->cdr.type);
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE: case T_ASSIGN:
            return program_from_type(t->cdr.type);
    }
    return nullptr;
}
}
