#include "program/program_interning.h"

#include <cstring>

#include "base/heap.h"
#include "compiler/compiler_messages.h"
#include "runtime/error.h"
#include "program/entry_chains.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

// The strings area by string, and the constants area both by value and by
// kind: a lookup walks the chain of the entries that may match, in index
// order, so the first match is the one a walk of the whole area finds.
struct interning_index {
    entry_chains *strings, *constants, *kinds;
};

namespace {
bool same_constant(const svalue *a, const svalue *b, bool equality, bool zero_is_undefined) {
    if (a->type != b->type) return false;
    switch (a->type) {
        case T_OBJECT:
            return a->u.object == b->u.object && a->subtype == b->subtype;
        case T_INT:
            if (a->u.integer != b->u.integer) return false;
            return a->u.integer != 0 || zero_is_undefined || a->subtype == b->subtype;
        case T_FLOAT:
            // Bit for bit: 0.0 and -0.0 are equal yet different constants.
            return !memcmp(&a->u.float_number, &b->u.float_number, sizeof a->u.float_number);
    }
    return equality ? is_equal(a, b) : is_eq(a, b);
}

uintptr_t mixed_key(uint64_t kind, uint64_t bits) {
    uint64_t h = bits + 0x9e3779b97f4a7c15u * (kind + 1);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
    h ^= h >> 31;
    return h ? uintptr_t(h) : 1;
}

// Values that same_constant finds equal share this key: the number, the
// float's bits, the object or function with its subtype, else the thing.
uintptr_t value_key(const svalue *v) {
    switch (v->type) {
        case T_INT: return mixed_key(T_INT, uint64_t(int64_t(v->u.integer)));
        case T_FLOAT: {
            uint32_t bits = 0;
            static_assert(sizeof bits == sizeof v->u.float_number);
            memcpy(&bits, &v->u.float_number, sizeof bits);
            return mixed_key(T_FLOAT, bits);
        }
        case T_OBJECT: case T_FUNCTION:
            return mixed_key(uint64_t(v->type) << 16 | v->subtype, reinterpret_cast<uintptr_t>(v->u.ptr));
    }
    return mixed_key(v->type, reinterpret_cast<uintptr_t>(v->u.ptr));
}

uintptr_t kind_key(const svalue *v) { return mixed_key(uint64_t(v->type) + 0x10000, 0); }

// Whether a constant equal to v may have another key: containers and types
// compared by equal(), a function whose object is destructed (it is the same
// as every other such function) and any other kind.
bool matched_by_kind(const svalue *v, bool equality) {
    switch (v->type) {
        case T_INT: case T_FLOAT: case T_OBJECT: case T_STRING: case T_PROGRAM:
            return false;
        case T_FUNCTION:
            return v->subtype != SUBTYPE_CALLABLE && !v->u.object->prog;
        case T_ARRAY: case T_MAPPING: case T_MULTISET: case T_TYPE:
            return equality;
    }
    return true;
}

// The index of c's program with every string and constant in it: entries
// cut from the end of an area leave it, appended ones join it.
interning_index *current_index(compiler_state *c) {
    interning_index *x = c->interning_index;
    if (!x) {
        x = static_cast<interning_index *>(dlcalloc(1, sizeof *x));
        if (!x) Vesk_fatal("Out of memory.\n");
        *x = {make_entry_chains(), make_entry_chains(), make_entry_chains()};
        c->interning_index = x;
    }
    const program *p = c->new_program;
    while (chained_entries(x->strings) > p->num_strings) unchain_last_entry(x->strings);
    while (chained_entries(x->strings) < p->num_strings)
        chain_entry(x->strings, reinterpret_cast<uintptr_t>(p->strings[chained_entries(x->strings)]));
    while (chained_entries(x->constants) > p->num_constants) {
        unchain_last_entry(x->constants);
        unchain_last_entry(x->kinds);
    }
    while (chained_entries(x->constants) < p->num_constants) {
        const svalue *v = &p->constants[chained_entries(x->constants)].sval;
        chain_entry(x->constants, value_key(v));
        chain_entry(x->kinds, kind_key(v));
    }
    return x;
}
} // namespace

extern "C" {

int intern_program_string(vesk_string *s) {
    compiler_state *c = Vesk_compiler;
    program *p = c->new_program;
    int found = first_chained_entry(current_index(c)->strings, reinterpret_cast<uintptr_t>(s));
    if (found >= 0) return found;
    uint16_t index = p->num_strings;
    add_string_entry(add_ref(s));
    return p->num_strings > index ? index : -1;
}

int find_program_constant(const svalue *value, int equality) {
    compiler_state *c = Vesk_compiler;
    program *p = c->new_program;
    const volatile bool zero_is_undefined = compat_below(c, 7, 7);
    interning_index *x = current_index(c);
    bool by_kind = matched_by_kind(value, equality);
    const entry_chains *chains = by_kind ? x->kinds : x->constants;
    uintptr_t key = by_kind ? kind_key(value) : value_key(value);
    volatile int found = -1;
    recovery_context r;
    if (SETJMP(r)) {
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        my_yyerror("Error comparing constants.");
    } else {
        for (int i = first_chained_entry(chains, key); i >= 0; i = next_chained_entry(chains, i)) {
            if (same_constant(&p->constants[i].sval, value, equality, zero_is_undefined)) {
                found = i;
                break;
            }
        }
    }
    UNSETJMP(r);
    return found;
}

int intern_program_constant(const svalue *value, int equality) {
    int found = find_program_constant(value, equality);
    if (found >= 0) return found;
    program *p = Vesk_compiler->new_program;
    uint16_t index = p->num_constants;
    add_ref_svalue(value);
    add_constant_entry(value, -1);
    return p->num_constants > index ? index : -1;
}

void free_interning_index(compiler_state *c) {
    interning_index *x = c->interning_index;
    if (!x) return;
    free_entry_chains(x->strings);
    free_entry_chains(x->constants);
    free_entry_chains(x->kinds);
    dlfree(x);
    c->interning_index = nullptr;
}
}
