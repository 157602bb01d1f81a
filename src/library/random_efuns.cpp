/*
 * Fills strings from the program's own generator and sets its seed, so equal seeds give repeatable
 * strings.
 */
#include "library/random_efuns.h"

#include "platform/port.h"
#include "program/module_support.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

extern "C" {
void f_random_string(int args) {
    INT_TYPE n;
    get_all_args("random_string", args, "%+", &n);
    vesk_string *s = begin_shared_string(n);
    unsigned char *bytes = reinterpret_cast<unsigned char *>(s->str);
    INT_TYPE i = 0;
    // For n of 6, one number fills bytes 0 to 3 and two more fill bytes 4 and 5. Changing this
    // grouping would change the string a given seed produces.
    for (; i + 4 <= n; i += 4) {
        uint32_t r = my_rand();
        for (int k = 0; k < 4; k++) bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    for (; i < n; i++) bytes[i] = static_cast<unsigned char>(my_rand());
    pop_n_elems(args);
    push_string(end_shared_string(s));
}

void f_random_seed(int args) {
    check_all_args("random_seed", args, BIT_INT | BIT_OBJECT, 0u);
    svalue *seed = Vesk_sp() - args;
    my_srand(seed->type == T_INT ? seed->u.integer : INT_TYPE(hash_svalue(seed)));
    pop_n_elems(args);
}
}
