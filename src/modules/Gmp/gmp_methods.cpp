/*
 * Checks and formats strings for the number classes' script methods; the string handed back by
 * gmp_string_argument is borrowed from the stack and must be used before the arguments are popped.
 */
#include <cstring>

#include "modules/Gmp/mpz_support.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/string_builder.h"

extern "C" {
vesk_string *gmp_string_argument(const char *fname, int args) {
    if (args != 1) wrong_number_of_args_error(fname, args, 1);
    if (Vesk_sp()[-1].type != T_STRING) bad_argument(fname, args, 1, "string");
    return Vesk_sp()[-1].u.string;
}

int gmp_is_name(const vesk_string *s, const char *name) {
    // Wide strings never match, and the lengths are compared first so that memcmp stays inside
    // both texts.
    return s->size_shift == 0 && size_t(s->len) == strlen(name) && !memcmp(s->str, name, size_t(s->len));
}

vesk_string *gmp_described(const char *class_name, vesk_string *text) {
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_strcat(&sb, "Gmp.");
    string_builder_strcat(&sb, class_name);
    string_builder_putchar(&sb, '(');
    string_builder_shared_strcat(&sb, text);
    string_builder_putchar(&sb, ')');
    // The caller's reference to the text is consumed here.
    free_string(text);
    return finish_string_builder(&sb);
}

void gmp_is_float_type(int args) {
    int answer = gmp_is_name(gmp_string_argument("_is_type", args), "float");
    pop_n_elems(args);
    push_int(answer);
}
}
