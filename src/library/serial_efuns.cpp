#include "library/serial_efuns.h"

#include "library/decode_value.h"
#include "library/encode_value.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"

extern "C" {
// The codec may be called: none of these is evaluated at compile time.
void init_serial_efuns(void) {
    add_efun("encode_value", f_encode_value, "function(mixed,void|object:string(0..255))", OPT_EXTERNAL_DEPEND);
    add_efun("encode_value_canonic", f_encode_value_canonic, "function(mixed,void|object:string(0..255))",
             OPT_EXTERNAL_DEPEND);
    add_efun("decode_value", f_decode_value, "function(string,void|object|int(-1..0):mixed)", OPT_EXTERNAL_DEPEND);
}
}
