/*
 * These functions take type values from the stack, pass them to the type operations and replace
 * the arguments with the outcome. Types and strings read from the stack are borrowed, so an
 * operation finishes before its arguments are popped. The results of the operations carry a
 * reference of their own, which moves to the stack. Most of the functions share type_argument for
 * checking and push_type_result for the exchange.
 */
#include "library/type_builtins.h"

#include "base/fatal.h"
#include "runtime/array_stack.h"
#include "runtime/interpret.h"
#include "types/call_check.h"
#include "types/compact_type.h"
#include "types/function_types.h"
#include "types/soft_cast.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// The argument n (from 1) of the args topmost values as a type, or the
// error naming the function.
vesk_type *type_argument(const char *name, int args, int n) {
    // For two arguments, n = 1 is the slot two below the stack top. The caller must have checked
    // that args is at least n, or the slot would belong to someone else.
    svalue *a = Vesk_sp() - args + n - 1;
    if (a->type != T_TYPE) Vesk_error("Bad argument %d to %s() expected type.\n", n, name);
    return a->u.type;
}

// Replaces the arguments with the type (whose reference moves to the
// stack), or with UNDEFINED for none.
void push_type_result(int args, vesk_type *t) {
    // t must hold its own reference, since this pop may drop the last one held by the arguments.
    pop_n_elems(args);
    if (t) *Vesk_sp()++ = {T_TYPE, 0, {.type = t}};
    else push_undefined();
}

} // namespace

extern "C" {

void f___parse_vesk_type(int args) {
    svalue *text = Vesk_sp() - 1;
    if (args < 1 || text->type != T_STRING || text->u.string->size_shift)
        Vesk_error("__parse_vesk_type requires a 8bit string as its first argument\n");
    // The parser reads the string's characters in place, so the argument is popped only
    // afterwards.
    vesk_type *t = parse_type(text->u.string->str);
    pop_n_elems(args);
    vesk_string *bytes = type_to_string(t);
    // The parsed type is needed only to produce its byte string, so its reference is given up
    // here.
    drop_type_ref(t);
    push_string(bytes);
}

void f___soft_cast(int args) {
    if (args < 2) Vesk_error("Bad number of arguments to __soft_cast().\n");
    vesk_type *to = type_argument("__soft_cast", args, 1);
    vesk_type *from = type_argument("__soft_cast", args, 2);
    push_type_result(args, soft_cast_type(to, from, 0));
}

void f___low_check_call(int args) {
    if (args < 2) Vesk_error("Bad number of arguments to __low_check_call().\n");
    vesk_type *fun = type_argument("__low_check_call", args, 1);
    vesk_type *argument = type_argument("__low_check_call", args, 2);
    svalue *a = Vesk_sp() - args;
    int flags = 0;
    if (args > 2) {
        if (a[2].type != T_INT) Vesk_error("Bad argument 3 to __low_check_call() expected int.\n");
        flags = int(a[2].u.integer);
    }
    // The pointer leads into the stack. It stays valid during the check, because push_type_result
    // pops only once its arguments have been evaluated.
    const svalue *value = args > 3 ? &a[3] : nullptr;
    // With no flags given, 2 is passed on; a given 2 becomes 0 and a given 1 becomes 3.
    push_type_result(args, low_check_call(fun, argument, flags ^ 2, value));
}

void f___get_return_type(int args) {
    if (args != 1) Vesk_error("Bad number of arguments to __get_return_type().\n");
    vesk_type *t = type_argument("__get_return_type", args, 1);
    push_type_result(args, get_return_type(t, 0));
}

void f___get_first_arg_type(int args) {
    if (args != 1) Vesk_error("Bad number of arguments to __get_first_arg_type().\n");
    vesk_type *t = type_argument("__get_first_arg_type", args, 1);
    vesk_type *r = get_first_arg_type(t, MORE_ARGUMENTS_FOLLOW);
    // The second attempt, without the flag, is made only when the first finds nothing; if it fails
    // too, the result is UNDEFINED.
    if (!r) r = get_first_arg_type(t, 0);
    push_type_result(args, r);
}

void f___get_type_attributes(int args) {
    if (args != 1) Vesk_error("Bad number of arguments to __get_type_attributes().\n");
    vesk_type *t = type_argument("__get_type_attributes", args, 1);
    INT_TYPE count = 0;
    // Follows the cdr chain inwards through attributes and names and stops at the first other
    // kind. The argument stays on the stack meanwhile and keeps the chain alive. A type with
    // neither around it gives an empty array.
    for (; t->kind == T_ATTRIBUTE || t->kind == T_NAME; t = t->cdr.type) {
        if (t->kind != T_ATTRIBUTE) continue;
        // push_string takes over a reference, and the type keeps its own.
        add_ref(t->car.name);
        push_string(t->car.name);
        count++;
    }
    array *a = aggregate_array(count);
    // The argument sits below the names gathered.
    free_svalue(Vesk_sp() - 1);
    // The array goes straight into the slot of the type just freed, so the stack height stays the
    // same.
    Vesk_sp()[-1] = {T_ARRAY, 0, {.array = a}};
}
}
