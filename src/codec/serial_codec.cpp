/*
 * Finds the codec that serves an encode or a decode and calls its methods by name. Methods are
 * looked up in the codec's program at each call, and a missing one is an error in call_codec, so
 * optional methods are to be asked for with codec_has first.
 */
#include "codec/serial_codec.h"

#include "base/fatal.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "runtime/options.h"
#include "values/svalue_compare.h"

extern "C" {

object *look_up_codec(const char *name) {
    object *master = get_master();
    if (!master) return null_program ? fast_clone_object(null_program) : nullptr;
    int ref = find_identifier(name, master->prog);
    if (ref >= 0) {
        // The member is written to the free slot above the top before the stack pointer moves to
        // take it in.
        low_object_index_no_free(Vesk_sp(), master, ref);
        Vesk_sp()++;
        svalue *member = Vesk_sp() - 1;
        bool usable = (member->type == T_OBJECT || member->type == T_FUNCTION) && svalue_is_true(member);
        if (usable) {
            apply_svalue(member, 0);
            svalue *result = Vesk_sp() - 1;
            if (result->type != T_OBJECT) Vesk_error("master()->%s() did not return an object. Got: %O\n", name, result);
            object *codec = result->u.object;
            // The caller's reference is taken before the pop releases the one the stack holds,
            // which may be the last.
            codec->refs++;
            pop_stack();
            return codec;
        }
        pop_stack();
    }
    master->refs++;
    return master;
}

void call_codec(object *codec, const char *name, int args) {
    // A null codec or one without a program is treated as lacking the method.
    int ref = codec && codec->prog ? find_identifier(name, codec->prog) : -1;
    if (ref < 0) Vesk_error("Cannot call undefined function \"%s\" in the codec.\n", name);
    mega_apply(APPLY_LOW, args, codec, ref);
}

int codec_has(object *codec, const char *name) {
    return codec && codec->prog && find_identifier(name, codec->prog) >= 0;
}

void check_serial_stack_room(ptrdiff_t n) {
    custom_check_stack(n, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), long(n));
}
}
