/*
 * Gives a decoder default answers, working on the value stack. A name is looked up among the
 * built-in constants in the same way for functions, objects and programs, without a check that the
 * value found is of the kind asked for. An object is filled by calling its own _decode with the
 * decoded state.
 */
#include "codec/master_codec.h"

#include "classes/builtin_classes_internal.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"

namespace {

// functionof, objectof and programof alike: the argument as a key of the
// built-in constants, UNDEFINED when absent.
void lookup_constant(const char *name, int args) {
    if (args != 1) wrong_number_of_args_error(name, args, 1);
    svalue found;
    // The key stays on the stack until the lookup is done, since popping it first could free it.
    mapping_index_no_free(&found, get_builtin_constants(), Vesk_sp() - 1);
    pop_stack();
    *Vesk_sp()++ = found;
}

void codec_functionof(int args) { lookup_constant("functionof", args); }
void codec_objectof(int args) { lookup_constant("objectof", args); }
void codec_programof(int args) { lookup_constant("programof", args); }

void codec_decode_object(int args) {
    if (args != 2) wrong_number_of_args_error("decode_object", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_OBJECT) bad_argument("decode_object", args, 1, "object");
    object *o = a[0].u.object;
    // An object without a program counts as having no _decode, so it gets the error below.
    int ref = o->prog ? find_identifier("_decode", o->prog) : -1;
    if (ref < 0) Vesk_error("Cannot call undefined function \"%s\".\n", "_decode");
    push_svalue(a + 1);
    mega_apply(APPLY_LOW, 1, o, ref);
    pop_n_elems(2); // the result of _decode and the argument; the object stays
}

const builtin_function_row codec_methods[] = {
#include "codec/master_codec_methods.inc"
};

} // namespace

void define_master_codec_class(void) {
    add_builtin_methods(codec_methods, sizeof codec_methods / sizeof codec_methods[0]);
}
