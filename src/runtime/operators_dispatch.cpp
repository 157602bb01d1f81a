// The dispatch steps that the operator workers share: reverse methods over
// a run of operands, methods of either operand, and mixed numbers.
#include <algorithm>

#include "runtime/operators.h"
#include "runtime/operators_internal.h"
#include "program/object.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {
void release_object(void *o) { do_free_object(static_cast<object *>(o)); }
} // namespace

extern "C" {

int32_t low_rop(object *o, int fun, int32_t i, int32_t n) {
    svalue *s = Vesk_sp() - n;
    if (i == n - 1) {
        // The object leaves the stack; the cleanup releases it also when its
        // method throws.
        Vesk_sp()--;
        onerror_entry release;
        set_onerror(&release, release_object, o);
        mega_apply(APPLY_LOW, i, o, fun);
        unset_onerror(&release);
        do_free_object(o);
        return 1;
    }
    // The object, the operands to its right, then the i to its left on top.
    std::rotate(s, s + i, s + n);
    mega_apply(APPLY_LOW, i, o, fun);
    svalue result = *--Vesk_sp();
    free_svalue(&s[0]);
    s[0] = result;
    return n - i;
}

int promote_mixed_numbers(void) {
    svalue *s = Vesk_sp() - 2;
    for (int side = 0; side < 2; side++) {
        svalue *self = &s[side], *other = &s[1 - side];
        if (other->type != T_FLOAT) continue;
        if (self->type == T_INT || is_bignum_object_in_svalue(self)) {
            cast_to_float(self);
            return 1;
        }
    }
    return 0;
}

int try_operator_lfuns(int forward, int reverse) {
    svalue *s = Vesk_sp() - 2;
    int ref = operator_method(&s[0], forward);
    if (ref >= 0) {
        call_method_into(&s[0], ref, 1);
        return 1;
    }
    ref = operator_method(&s[1], reverse);
    if (ref >= 0) {
        low_rop(s[1].u.object, ref, 1, 2);
        return 1;
    }
    return 0;
}
}
