/*
 * Runs one preprocessing pass for the script function cpp and keeps the list of command-line
 * predefines. f_cpp fills a local cpp_state from its arguments, decodes the source, installs the
 * built-in macros and then the predefines, and lets low_cpp write into the state's string builder.
 * Until f__take_over_initial_predefines runs, predefines come from the list; afterwards the
 * get_predefines handler supplies them. The state and its output have separate error callbacks,
 * because the output must outlive the rest of the state.
 */
#include "preprocessor/cpp.h"

#include <cctype>
#include <cstring>

#include "base/vesk_memory.h"
#include "preprocessor/cpp_builtin_macros.h"
#include "preprocessor/cpp_charset.h"
#include "preprocessor/cpp_define.h"
#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_scan.h"
#include "preprocessor/cpp_state.h"
#include "preprocessor/preprocessor.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "runtime/error.h"
#include "runtime/error_classes.h"
#include "runtime/error_handlers.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {
// The -D predefines in the order given, until they are taken over.
struct initial_predefine {
    // Both texts are heap copies owned by the record; exit_cpp frees them with it.
    char *name, *value;
    initial_predefine *next;
};
initial_predefine *initial_predefines = nullptr;
// Decides where gather_predefines looks: false means the list above, true the get_predefines
// handler.
bool predefines_taken_over = false;

// Serves as the error callback and also as the normal clean-up at the end of f_cpp. It leaves
// state->output alone, because f_cpp still has to finish or free that text afterwards.
void free_state(void *arg) {
    auto *state = static_cast<cpp_state *>(arg);
    cpp_free_buffers(state);
    string_hash_free(state->defines, free_cpp_define);
    state->defines = nullptr;
    do_free_string(state->current_file);
    if (state->handler) do_free_object(state->handler);
    if (state->compat_handler) do_free_object(state->compat_handler);
    do_free_string(state->data);
    do_free_string(state->prefix);
    do_free_string(state->charset);
    state->current_file = state->data = state->prefix = state->charset = nullptr;
    state->handler = state->compat_handler = nullptr;
}

void free_output(void *arg) { free_string_builder(static_cast<string_builder *>(arg)); }

// An option of the mapping form, checked against its kind.
svalue *option(mapping *options, const char *key, int kind) {
    svalue *v = simple_mapping_string_lookup(options, key);
    // A missing key is no error; the caller then keeps its default.
    if (!v) return nullptr;
    if (v->type != kind)
        Vesk_error("Expected type %s,got type %s for %s.", get_name_of_type(kind), get_name_of_type(v->type), key);
    return v;
}

// The caller owns the new mapping. An empty list gives an empty mapping, not null.
mapping *predefines_mapping() {
    mapping *m = allocate_mapping(10);
    for (initial_predefine *p = initial_predefines; p; p = p->next) {
        vesk_string *name = make_shared_string(p->name), *value = make_shared_string(p->value);
        mapping_string_insert_string(m, name, value);
        free_string(name);
        free_string(value);
    }
    return m;
}

// The predefines to install, as a mapping (new reference) or null.
mapping *gather_predefines(cpp_state *state) {
    if (!predefines_taken_over) return predefines_mapping();
    call_handler_function("get_predefines", state->handler, state->compat_handler, 0);
    svalue *v = Vesk_sp() - 1;
    // Integer 0 from the handler means that there is nothing to install.
    if (v->type == T_INT && !v->u.integer) {
        pop_stack();
        return nullptr;
    }
    if (v->type != T_MAPPING) Vesk_error("Invalid return value from get_predefines, got %O\n", v);
    // The copy has its own reference, so it outlives the pop of the handler's result.
    mapping *m = copy_mapping(v->u.mapping);
    pop_stack();
    return m;
}

// Keys and values are walked as two parallel arrays. The stack owns both, so that an error raised
// in the loop does not leave them without an owner.
void install_predefines(cpp_state *state, mapping *m) {
    array *keys = mapping_indices(m), *values = mapping_values(m);
    push_array(keys);
    push_array(values);
    for (ptrdiff_t i = 0; i < keys->size; i++) {
        svalue *k = &keys->item[i], *v = &values->item[i];
        if (k->type != T_STRING || !k->u.string->len)
            Vesk_error("Expected nonempty string as predefine name, got %O\n", k);
        if (v->type == T_STRING || (v->type == T_INT && !v->u.integer)) {
            cpp_define *def = alloc_cpp_define(add_ref(k->u.string), 0);
            // Integer 0 gives an empty body, just as the value "" does.
            def->first = v->type == T_STRING ? add_ref(v->u.string) : make_shared_string("");
            state->defines = string_hash_insert(state->defines, reinterpret_cast<hash_entry *>(def));
        } else if (v->type == T_OBJECT || v->type == T_FUNCTION) {
            // The object or function itself is not stored: the record gets the key alone, and each
            // use of the macro asks evaluate_define for its text.
            cpp_add_evaluated_define(state, k->u.string);
        } else {
            Vesk_error("expected zero, string or function value for predefine %O\n", k);
        }
    }
    pop_n_elems(2);
}

// The wide check comes first because STR0 reads the text as 8-bit characters. An empty prefix
// passes; "my_x" is refused at the underscore.
void check_prefix(vesk_string *prefix) {
    if (prefix->size_shift) Vesk_error("No widechars allowed in cpp prefix.\n");
    for (ptrdiff_t i = 0; i < prefix->len; i++)
        if (!isalnum(STR0(prefix)[i])) Vesk_error("Invalid char in prefix.\n");
}

// UNDEFINED lets a caller skip a position, but a plain integer 0 counts as given and must then fit
// the expected type.
bool given(const svalue *v) { return v && !(v->type == T_INT && v->subtype == UNDEFINED); }
} // namespace

// Replaces the version and its handler together. An unchanged version returns at once, which
// spares the master call and keeps the present handler.
void cpp_change_compat(cpp_state *state, int major, int minor) {
    if (state->compat_major == major && state->compat_minor == minor) return;
    if (state->compat_handler) do_free_object(state->compat_handler);
    state->compat_handler = nullptr;
    // 8.0 is the native version and needs no handler; a negative major, such as -1, selects it
    // too.
    if ((major == 8 && minor == 0) || major < 0) {
        state->compat_major = 8;
        state->compat_minor = 0;
        return;
    }
    if (get_master()) {
        push_int(major);
        push_int(minor);
        if (safe_apply_handler("get_compilation_handler", nullptr, nullptr, 2, 0)) {
            svalue *v = Vesk_sp() - 1;
            if (v->type == T_OBJECT && v->u.object->prog) {
                if (v->subtype) cpp_error(state, "#vesk: Subtyped compilation handlers are not supported yet.");
                state->compat_handler = v->u.object;
                // The state keeps a reference of its own, since the pop below drops the stack's.
                add_ref_svalue(v);
            }
            pop_stack();
        } else {
            // A raised error is dropped here; the version is still set below, only without a
            // compat handler.
            free_svalue(&throw_value);
            throw_value.type = T_FREE;
        }
    }
    state->compat_major = major;
    state->compat_minor = minor;
}

// The arguments stay on the stack until the very end, so argv and the values borrowed from it can
// be used throughout. From the first set_onerror on, an error may leave this function at many
// points, and the two callbacks then release what the state holds.
void f_cpp(int args) {
    if (args < 1) wrong_number_of_args_error("cpp", args, 1);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_STRING)
        bad_arg_error("cpp", argv, args, 1, "string", &argv[0], "Bad argument %d to %s(). Expected %s.\n", 1,
                      "cpp", "string");
    cpp_state state;
    // Zero is the default for most fields, and it lets free_state tell handlers that were never
    // set from those it must release.
    memset(&state, 0, sizeof state);
    state.current_line = 1;
    state.compat_major = 8;
    state.out = &state.output;
    init_string_builder(&state.output, 0);
    onerror_entry output_cleanup, state_cleanup;
    // The output callback is registered first and the state's second; they are removed in the
    // reverse order below.
    set_onerror(&output_cleanup, free_output, &state.output);
    set_onerror(&state_cleanup, free_state, &state);
    state.data = add_ref(argv[0].u.string);

    // charset is borrowed from the arguments; state.charset takes a reference once decoding has
    // worked.
    vesk_string *charset = nullptr;
    int auto_convert = 0, major = 0, minor = 0;
    // A mapping as second argument selects the named options; otherwise the arguments are read by
    // position. Automatic conversion can be asked for only by position, with a nonzero integer in
    // third place.
    if (args >= 2 && argv[1].type == T_MAPPING) {
        mapping *options = argv[1].u.mapping;
        svalue *v;
        if ((v = option(options, "current_file", T_STRING))) state.current_file = add_ref(v->u.string);
        if ((v = option(options, "charset", T_STRING))) charset = v->u.string;
        if ((v = option(options, "handler", T_OBJECT))) {
            state.handler = v->u.object;
            add_ref_svalue(v);
        }
        if ((v = option(options, "compat_major", T_INT))) major = v->u.integer;
        if ((v = option(options, "compat_minor", T_INT))) minor = v->u.integer;
        if ((v = option(options, "picky", T_INT))) state.picky = v->u.integer;
        if ((v = option(options, "prefix", T_STRING))) {
            check_prefix(v->u.string);
            state.prefix = add_ref(v->u.string);
        }
        if ((v = option(options, "keep_comments", T_INT))) state.keep_comments = v->u.integer;
    } else {
        auto arg = [&](int i) { return i < args && given(&argv[i]) ? &argv[i] : nullptr; };
        auto expect = [&](int i, int kind, const char *type) {
            svalue *v = arg(i);
            if (v && v->type != kind)
                bad_arg_error("cpp", argv, args, i + 1, type, v, "Bad argument %d to %s(). Expected %s.\n", i + 1,
                              "cpp", type);
            return v;
        };
        svalue *v;
        if ((v = expect(1, T_STRING, "string|void"))) state.current_file = add_ref(v->u.string);
        // The third position has two meanings: a string names the charset, an integer switches
        // automatic conversion on or off. The two therefore exclude each other.
        if ((v = arg(2))) {
            if (v->type == T_STRING)
                charset = v->u.string;
            else if (v->type == T_INT)
                auto_convert = v->u.integer != 0;
            else
                bad_arg_error("cpp", argv, args, 3, "string|int", v, "Bad argument %d to %s(). Expected %s.\n", 3,
                              "cpp", "string|int");
        }
        if ((v = expect(3, T_OBJECT, "object|void"))) {
            state.handler = v->u.object;
            add_ref_svalue(v);
        }
        if ((v = expect(4, T_INT, "int|void"))) major = v->u.integer;
        if ((v = expect(5, T_INT, "int|void"))) minor = v->u.integer;
        if ((v = expect(6, T_INT, "int|void"))) state.picky = v->u.integer;
        if ((v = expect(7, T_STRING, "string|void"))) state.prefix = add_ref(v->u.string);
    }
    if (!state.current_file) state.current_file = make_shared_string("-");

    if (charset) {
        vesk_string *decoded = cpp_decode_charset(&state, state.data, charset);
        if (!decoded) {
            cpp_handle_exception(&state, "Error decoding with charset %S", charset);
            Vesk_error("Unknown charset.\n");
        }
        // The decoded text is a new reference, so the original one is released before it is
        // replaced.
        free_string(state.data);
        state.data = decoded;
        state.charset = add_ref(charset);
    }
    // A major of 0 means not given, so a minor alone has no effect and the version stays 8.0. This
    // precedes the recoding, which may ask the compat handler to decode.
    if (major) cpp_change_compat(&state, major, minor);
    if (auto_convert && !state.data->size_shift && state.data->len > 1)
        state.data = recode_source(state.data, &state);
    // Kept for cpp_decode_include, which recodes included files in the same way.
    state.auto_convert = auto_convert;
    state.data = filter_bom(state.data);

    mapping *predefines = gather_predefines(&state);
    cpp_define_builtin_macros(&state);
    if (predefines) {
        // install_predefines may raise an error, so the stack takes the mapping over first; a
        // reference held only by the local would then be lost.
        svalue held = {T_MAPPING, 0, {.mapping = predefines}};
        push_svalue(&held);
        free_mapping(predefines);
        install_predefines(&state, predefines);
        pop_stack();
    }

    cpp_puts(&state, "#line 1 ");
    cpp_put_string_literal(&state, state.current_file);
    cpp_put(&state, '\n');
    low_cpp(&state, cpp_text{string_charspan(state.data), state.data->len}, 0);

    INT_TYPE errors = state.compile_errors;
    int failed_dependencies = state.dependencies_fail;
    // Releases the state while the output lives on. Its callback is then only unset, so every path
    // below must free or finish the builder itself.
    call_and_unset_onerror(&state_cleanup);
    unset_onerror(&output_cleanup);
    // Reported errors win over failed dependencies: the exception is thrown even when both are
    // set.
    if (errors) {
        free_string_builder(&state.output);
        object *error = cpp_error_program ? fast_clone_object(cpp_error_program) : nullptr;
        if (!error) Vesk_error("Cpp() failed\n");
        throw_error_object(error, "cpp", nullptr, 0, "Cpp() failed\n");
    }
    pop_n_elems(args);
    if (failed_dependencies) {
        free_string_builder(&state.output);
        push_int(0);
    } else {
        push_string(finish_string_builder(&state.output));
    }
}

void f__take_over_initial_predefines(int args) {
    pop_n_elems(args);
    if (predefines_taken_over) Vesk_error("Initial predefines already taken over.\n");
    // The mapping must be built before exit_cpp empties the list that it is read from.
    mapping *m = predefines_mapping();
    exit_cpp();
    predefines_taken_over = true;
    svalue result = {T_MAPPING, 0, {.mapping = m}};
    // Moves the only reference to the stack, so nothing is freed here.
    move_svalue_to_stack(&result);
}

// Splits at the first '=': "A=1=2" defines A as "1=2", and "A=" gives A an empty value.
void add_predefine(const char *text) {
    auto *p = static_cast<initial_predefine *>(debug_xalloc(sizeof(initial_predefine)));
    const char *eq = strchr(text, '=');
    if (eq) {
        size_t n = size_t(eq - text);
        p->name = static_cast<char *>(debug_xalloc(n + 1));
        memcpy(p->name, text, n);
        p->name[n] = 0;
        p->value = debug_xstrdup(eq + 1);
    } else {
        p->name = debug_xstrdup(text);
        p->value = debug_xstrdup(" 1 ");
    }
    p->next = nullptr;
    // Appending at the end keeps the command-line order.
    initial_predefine **tail = &initial_predefines;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
}

void init_cpp(void) {
    init_cpp_builtin_macros();
    predefines_taken_over = false;
    svalue one = {T_INT, 0, {.integer = 1}};
    add_builtin_constant("__HAVE_CPP_PREFIX_SUPPORT__", &one);
}

// Leaves the list empty and its head null, so a second call does nothing;
// f__take_over_initial_predefines relies on this function as well.
void exit_cpp(void) {
    while (initial_predefines) {
        initial_predefine *next = initial_predefines->next;
        debug_xfree(initial_predefines->name);
        debug_xfree(initial_predefines->value);
        debug_xfree(initial_predefines);
        initial_predefines = next;
    }
}
