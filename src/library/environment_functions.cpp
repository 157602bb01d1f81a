/*
 * Passes script strings to the C library's environment calls and turns the results into script
 * values. The C library reads a string up to its first NUL, so names and values are checked for
 * width and embedded NULs first; otherwise a shortened name could reach the wrong variable. A name
 * with a NUL reads as unset in f__getenv but is an error in f__putenv.
 */
#include "library/environment_functions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "program/program_registration.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

extern char **environ;

namespace {

// An integer 0 counts as a missing argument, so _putenv(name, 0) removes the variable.
bool omitted(const svalue *v) { return v->type == T_INT && v->u.integer == 0; }

// Searches the counted length, which is what lets it find a NUL inside the string.
bool holds(const vesk_string *s, char c) { return memchr(s->str, c, size_t(s->len)) != nullptr; }

[[noreturn]] void putenv_refusal(int args, int which, const char *message) {
    svalue *base = Vesk_sp() - args;
    bad_arg_error("putenv", base, args, which, nullptr, base + which - 1, "Bad argument %d to %s(). %s\n", which,
                  "putenv", message);
}

void push_environment() {
    int n = 0;
    while (environ && environ[n]) n++;
    // The mapping goes on the stack before it is filled, so the stack owns it if an insertion
    // raises an error.
    mapping *m = allocate_mapping(n);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    // Going backwards lets the first of equal names be inserted last and win: A=1 followed by A=2
    // leaves 1.
    for (int i = n - 1; i >= 0; i--) {
        const char *entry = environ[i];
        // Only the first equals sign separates, so A=b=c gives the name A and the value b=c.
        const char *eq = strchr(entry, '=');
        if (!eq) continue;
        svalue key = {T_STRING, 0, {.string = debug_make_shared_binary_string(entry, eq - entry)}};
        svalue value = {T_STRING, 0, {.string = make_shared_string(eq + 1)}};
        mapping_insert(m, &key, &value);
        free_string(key.u.string);
        free_string(value.u.string);
    }
}

} // namespace

extern "C" {

void f__getenv(int args) {
    if (args > 1) wrong_number_of_args_error("_getenv", args, 1);
    if (args == 0 || omitted(Vesk_sp() - 1)) {
        pop_n_elems(args);
        push_environment();
        return;
    }
    svalue *name = Vesk_sp() - 1;
    if (name->type != T_STRING) bad_argument("_getenv", args, 1, "void|string");
    vesk_string *s = name->u.string;
    if (s->size_shift) bad_argument("getenv", args, 1, "void|string(0..255)");
    // The lookup comes before the pop because the name's bytes belong to the argument.
    const char *value = holds(s, '\0') ? nullptr : getenv(s->str);
    pop_stack();
    if (value)
        push_string(make_shared_string(value));
    else
        push_int(0);
}

void f__putenv(int args) {
    if (args < 1 || args > 2) wrong_number_of_args_error("_putenv", args, args < 1 ? 1 : 2);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_STRING) bad_argument("_putenv", args, 1, "string");
    vesk_string *name = a[0].u.string;
    if (name->size_shift) bad_argument("putenv", args, 1, "string(0..255)");
    if (holds(name, '\0') || holds(name, '=')) putenv_refusal(args, 1, "Variable name cannot contain '=' or NUL.");
    vesk_string *value = nullptr;
    if (args == 2 && !omitted(a + 1)) {
        if (a[1].type != T_STRING) bad_argument("_putenv", args, 2, "void|string");
        value = a[1].u.string;
        if (value->size_shift) bad_argument("putenv", args, 2, "void|string(0..255)");
        if (holds(value, '\0')) putenv_refusal(args, 2, "Variable value cannot contain NUL.");
    }
    // A null value means removal; an empty string still sets the variable, to an empty value.
    int failed = value ? setenv(name->str, value->str, 1) : unsetenv(name->str);
    if (failed) {
        if (errno == ENOMEM) resource_error("putenv", a, args, "memory", 0, "Out of memory.\n");
        generic_error("putenv", a, args, "Error from putenv(3): %s\n", strerror(errno));
    }
    pop_n_elems(args);
}
}
