/*
 * Fills one process-wide mapping that holds global values and native functions by name. The
 * functions that take a text name make a shared string and end in low_add_builtin_constant, where
 * the mapping is changed; native functions are first wrapped in a callable and pass through
 * add_callable. init_builtin_constants must run before anything is added, since the adding
 * functions do not make the mapping on demand.
 */
#include "program/builtin_constants.h"

#include "types/compact_type.h"
#include "values/mapping.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "values/svalue.h"

namespace {
mapping *builtin_constants = nullptr;

// Stores the callable's function value under its name; takes over the record.
void add_callable(callable *record) {
    svalue v = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = record}};
    low_add_builtin_constant(record->name, &v);
    // The mapping holds its own reference after the insert, so this drops the one v took over from
    // the caller.
    free_svalue(&v);
}
} // namespace

extern "C" {

void init_builtin_constants(void) { builtin_constants = allocate_mapping(325); }

void exit_builtin_constants(void) {
    if (builtin_constants) free_mapping(builtin_constants);
    // Cleared so that a second call finds null and frees nothing.
    builtin_constants = nullptr;
}

mapping *get_builtin_constants(void) { return builtin_constants; }

void low_add_builtin_constant(vesk_string *name, const svalue *value) {
    if (value) {
        mapping_string_insert(builtin_constants, name, value);
        return;
    }
    svalue key = {T_STRING, 0, {.string = name}};
    map_delete_no_free(builtin_constants, &key, nullptr);
}

void add_builtin_constant(const char *name, const svalue *value) {
    vesk_string *n = make_shared_string(name);
    low_add_builtin_constant(n, value);
    free_string(n);
}

void add_builtin_string_constant(const char *name, const char *bytes, size_t length) {
    // The explicit length lets the bytes include zeros, while the name ends at its first zero.
    svalue v = {T_STRING, 0, {.string = make_shared_binary_string(bytes, ptrdiff_t(length))}};
    add_builtin_constant(name, &v);
    free_string(v.u.string);
}

void add_global_program(const char *name, program *p) {
    if (!p) {
        add_builtin_constant(name, nullptr);
        return;
    }
    svalue v = {T_PROGRAM, 0, {.program = p}};
    add_builtin_constant(name, &v);
}

void add_efun2(const char *name, vesk_native_function *function, const char *type, unsigned flags,
               callable_optimize_function *optimize, callable_docode_function *docode) {
    add_callable(make_callable(function, name, type, uint16_t(flags), optimize, docode));
}

void add_efun(const char *name, vesk_native_function *function, const char *type, unsigned flags) {
    add_efun2(name, function, type, flags, nullptr, nullptr);
}

void quick_add_efun(const char *name, ptrdiff_t name_length, vesk_native_function *function,
                    const char *type, ptrdiff_t type_length, unsigned flags,
                    callable_optimize_function *optimize, callable_docode_function *docode) {
    vesk_string *n = make_shared_binary_string(name, name_length);
    vesk_type *t = type_from_compact_string(type, size_t(type_length));
    // n and t are not freed here, since the record takes over both references.
    add_callable(low_make_callable(function, n, t, uint16_t(flags), optimize, docode));
}
}
