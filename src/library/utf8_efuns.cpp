/*
 * Each function hands convert its error name, an argument format and a conversion from the string
 * library, and convert does all the stack work. The formats differ in the string they accept: the
 * decoding functions use %S for 8-bit input, the others %W for any width.
 */
#include "library/utf8_efuns.h"

#include "program/module_support.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "strings/utf8.h"

namespace {
using conversion = vesk_string *(vesk_string *, int);

// Reads the string (by the format's letter) and the optional integer,
// converts, and replaces the arguments with the result.
void convert(const char *name, int args, const char *format, conversion *f) {
    vesk_string *s;
    // Stays 0 when the integer is left out, and the conversion then receives 0.
    INT_TYPE n = 0;
    get_all_args(name, args, format, &s, &n);
    // s is borrowed from the stack, so the conversion runs before the pop.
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
void f_string_filter_non_unicode(int args) {
    convert("filter_non_unicode", args, "%W.%i", string_filter_non_unicode);
}
}
