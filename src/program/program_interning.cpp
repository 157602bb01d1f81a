#include "program/program_interning.h"

#include <cstring>

#include "compiler/compiler_messages.h"
#include "runtime/error.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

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
} // namespace

extern "C" {

int intern_program_string(vesk_string *s) {
    program *p = Vesk_compiler->new_program;
    for (uint16_t i = 0; i < p->num_strings; i++)
        if (p->strings[i] == s) return i;
    uint16_t index = p->num_strings;
    add_string_entry(add_ref(s));
    return p->num_strings > index ? index : -1;
}

int intern_program_constant(const svalue *value, int equality) {
    program *p = Vesk_compiler->new_program;
    const volatile bool zero_is_undefined = compat_below(Vesk_compiler, 7, 7);
    volatile int found = -1;
    recovery_context r;
    if (SETJMP(r)) {
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        my_yyerror("Error comparing constants.");
    } else {
        for (uint16_t i = 0; i < p->num_constants; i++) {
            if (same_constant(&p->constants[i].sval, value, equality, zero_is_undefined)) {
                found = i;
                break;
            }
        }
    }
    UNSETJMP(r);
    if (found >= 0) return found;
    uint16_t index = p->num_constants;
    add_ref_svalue(value);
    add_constant_entry(value, -1);
    return p->num_constants > index ? index : -1;
}
}
