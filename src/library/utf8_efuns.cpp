#include "library/utf8_efuns.h"

#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "runtime/interpret.h"
#include "values/stralloc.h"
#include "values/utf8.h"

namespace {
using conversion = vesk_string *(vesk_string *, int);

// Reads the string (by the format's letter) and the optional integer,
// converts, and replaces the arguments with the result.
void convert(const char *name, int args, const char *format, conversion *f) {
    vesk_string *s;
    INT_TYPE n = 0;
    get_all_args(name, args, format, &s, &n);
    vesk_string *result = f(s, int(n));
    pop_n_elems(args);
    push_string(result);
}
} // namespace

extern "C" {

void f_string_to_utf8(int args) { convert("string_to_utf8", args, "%W.%i", string_to_utf8); }
void f_utf8_to_string(int args) { convert("utf8_to_string", args, "%S.%i", utf8_to_string); }
void f_string_to_unicode(int args) { convert("string_to_unicode", args, "%W.%i", string_to_unicode); }
void f_unicode_to_string(int args) { convert("unicode_to_string", args, "%S.%i", unicode_to_string); }

void init_utf8_efuns(void) {
    add_efun("string_to_unicode", f_string_to_unicode, "function(string, int(0..2)|void : string(0..255))",
             OPT_TRY_OPTIMIZE);
    add_efun("unicode_to_string", f_unicode_to_string, "function(string(0..255), int(0..2)|void : string)",
             OPT_TRY_OPTIMIZE);
    add_efun("string_to_utf8", f_string_to_utf8, "function(string, int|void : string(0..255))", OPT_TRY_OPTIMIZE);
    add_efun("utf8_to_string", f_utf8_to_string, "function(string(0..255), int|void : string)", OPT_TRY_OPTIMIZE);
}
}
