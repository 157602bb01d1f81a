/*
 * Checks a handler's four stack arguments by count, then type, then the kind of the last one, each
 * check relying on those before it.
 */
#include "library/format_attribute.h"

#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"

void check_format_handler_arguments(const char *name, int args) {
    if (args != 4) wrong_number_of_args_error(name, args, 4);
    svalue *base = Vesk_sp() - 4;
    for (int i = 0; i < 4; i++) {
        bool is_string = i < 2;
        if (base[i].type != (is_string ? T_STRING : T_TYPE))
            bad_arg_error(name, base, 4, i + 1, is_string ? "string" : "type", base + i,
                          "Bad argument %d to %s(). Expected %s.\n", i + 1, name, is_string ? "string" : "type");
    }
    // The loop has established that this slot holds a type, so u.type can be read. Both T_FUNCTION
    // and T_MANY count as function types.
    vesk_type *fun = base[3].u.type;
    if (fun->kind != T_FUNCTION && fun->kind != T_MANY)
        bad_arg_error(name, base, 4, 4, "type(function)", base + 3, "Bad argument %d to %s(). Expected %s.\n", 4,
                      name, "type(function)");
}
