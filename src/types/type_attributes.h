// The compiler's say on attributed types. While a compilation runs, the
// compiler installs a handler; the subtype test and the call checker then
// ask it about attribute nodes, and outside a compilation (no handler)
// attributes are transparent. The handler's entries run its own hooks under
// error recovery: a hook that fails answers 0 (or null).
#pragma once

struct svalue;
struct vesk_string;
struct vesk_type;

struct type_attribute_handler {
    // a, which carries the attribute name around t, is on the left of a
    // subtype test against b; 0 makes the test fail.
    int (*pop_type_attribute)(vesk_string *name, vesk_type *t, vesk_type *b);
    // a is tested against the attribute name around t on the right; 0 fails.
    int (*push_type_attribute)(vesk_string *name, vesk_type *a, vesk_type *t);
    // An argument of type argument is passed to a parameter of the attribute
    // name around t; 0 refuses it.
    int (*apply_type_attribute)(vesk_string *name, vesk_type *t, vesk_type *argument);
    // A constant argument value is passed to that parameter and leaves the
    // remainder: a type (new reference) that narrows the remainder, or null.
    // Only the second pass of a compilation gives one.
    vesk_type *(*apply_attribute_constant)(vesk_string *name, const svalue *value, vesk_type *t,
                                           vesk_type *remainder);
};

extern "C" {
// The handler of the compilation running in this process, or null.
extern type_attribute_handler *current_type_attribute_handler;
}
