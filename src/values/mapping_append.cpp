// The in-place += of a mapping literal (declared in mapping_sets.h).
#include "values/mapping_sets.h"

#include "runtime/operators.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "values/mapping.h"

namespace {
bool has_lfun(const svalue *v, int lfun) {
    program *p = v->u.object->prog;
    return p && v->subtype < p->num_inherits && lookup_lfun(p->inherits[v->subtype].prog, lfun) >= 0;
}

// Whether assigning into the container runs script code that could see the
// mapping change in place.
bool assigns_through_methods(const svalue *container) {
    return container->type == T_OBJECT &&
           (has_lfun(container, LFUN_ASSIGN_INDEX) || has_lfun(container, LFUN_ASSIGN_ARROW));
}
} // namespace

extern "C" {

void append_mapping_in_place(INT_TYPE n) {
    const INT_TYPE k = n - 3;
    svalue *lval = Vesk_sp() - n;
    svalue *s = lval + 2;
    lvalue_to_svalue_no_free(s, lval);
    if (s->type == T_MAPPING && s->u.mapping->refs == 2 && !assigns_through_methods(lval)) {
        append_mapping_pairs(s->u.mapping, lval + 3, k);
        pop_n_elems(k);
    } else {
        f_aggregate_mapping(k);
        f_add(2);
        assign_lvalue(lval, s);
    }
    free_svalue(lval);
    free_svalue(lval + 1);
    lval[0] = *s;
    Vesk_sp() = lval + 1;
}
}
