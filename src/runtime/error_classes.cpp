/*
 * Builds the script-level error classes and implements the native methods of their base, whose
 * storage holds a message and a backtrace. GenericError is defined first because the others
 * inherit its program; those come from a table of extra variables and marker constants. The
 * natives find their data through the current frame, so they work only as methods of an error
 * object. Indexing, _values, casting and printing ask the object's own message and backtrace
 * methods instead of reading storage, so a subclass that overrides one changes these results too.
 * The global program pointers own one reference each from init_error_classes until
 * exit_error_classes.
 */
#include "runtime/error_classes.h"

#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "classes/backtrace_frames.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "strings/stralloc.h"
#include "strings/format.h"
#include "strings/string_builder.h"
#include "values/svalue_compare.h"

// These pointers are null before init_error_classes and again after exit_error_classes. The
// raisers in errors.cpp test for null and then throw a plain error array instead of an object.
program *generic_error_program = nullptr;
program *index_error_program = nullptr;
program *bad_argument_error_program = nullptr;
program *math_error_program = nullptr;
program *resource_error_program = nullptr;
program *permission_error_program = nullptr;
program *decode_error_program = nullptr;
program *cpp_error_program = nullptr;
program *compilation_error_program = nullptr;
program *master_load_error_program = nullptr;
program *module_load_error_program = nullptr;

namespace {
// Compact types.
constexpr char STRING_TYPE[] = "\x06";
// The first byte is zero, so strlen would report an empty type; the length 2 is passed by hand
// where the type is used.
constexpr char ARRAY_TYPE[] = "\x00\xfb";
constexpr char INT_T[] = "\x12";
constexpr char MIXED_TYPE[] = "\xfb";
constexpr char ANY_FUNCTION[] = "\x04\x11\xfb\xfb";

// The slots carry no type tag, so each read or write has to name the type under which
// init_error_classes maps the field: T_STRING for the first, T_ARRAY for the second.
struct generic_error_storage {
    short_svalue error_message;   // string or null
    short_svalue error_backtrace; // array or null
};

generic_error_storage *this_error() {
    return reinterpret_cast<generic_error_storage *>(
        Vesk_interpreter_pointer->frame_pointer->current_storage);
}

object *this_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }

void push_short(const short_svalue *slot, int type) {
    // The slot above the top holds no live value, so it is claimed and filled without freeing what
    // was there.
    svalue *s = Vesk_sp()++;
    assign_from_short_svalue_no_free(s, slot, type);
}

// Calls a method of the current object by name (its own, possibly
// overridden, definition), leaving the result on the stack.
void call_own_method(const char *name) {
    object *o = this_object();
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    // Released before the call, because a throw from the method would jump past any later release.
    free_string(n);
    // Without such a method a 0 is pushed, so callers can count on exactly one new value in either
    // case.
    if (ref < 0) {
        push_int(0);
        return;
    }
    mega_apply(APPLY_LOW, 0, o, ref);
}

// Both methods run before the array exists, so a throw from either leaves no array to release. The
// values are then moved: their references pass from the stack to the array, which is why the stack
// pointer is simply lowered by 2 and nothing is popped with a free.
void push_message_and_backtrace() {
    call_own_method("message");
    call_own_method("backtrace");
    array *a = allocate_array(2);
    a->item[0] = Vesk_sp()[-2];
    a->item[1] = Vesk_sp()[-1];
    // Overriding methods may return values of other types, so the type field claims no more than
    // mixed.
    a->type_field = BIT_MIXED;
    Vesk_sp() -= 2;
    push_array(a);
}

void error_create(int args) {
    svalue *argv = Vesk_sp() - args;
    if (args < 1) wrong_number_of_args_error("create", args, 1);
    if (argv[0].type != T_STRING)
        bad_arg_error("create", argv, args, 1, "string", &argv[0],
                      "Bad argument %d to %s(). Expected %s.\n", 1, "create", "string");
    // A literal 0 is accepted as the second argument and goes to the slot like an array would. A
    // backtrace is made here only when the argument is left out, not when it is 0.
    if (args > 1 && argv[1].type != T_ARRAY && !(argv[1].type == T_INT && argv[1].u.integer == 0))
        bad_arg_error("create", argv, args, 2, "array|zero", &argv[1],
                      "Bad argument %d to %s(). Expected %s.\n", 2, "create", "array|zero");
    generic_error_storage *e = this_error();
    assign_to_short_svalue(&e->error_message, T_STRING, &argv[0]);
    if (args > 1) {
        assign_to_short_svalue(&e->error_backtrace, T_ARRAY, &argv[1]);
    } else {
        // The current backtrace without the call of create.
        make_backtrace_array(Vesk_interpreter_pointer);
        // The last frame is the running create, so a backtrace of 4 frames is cut to its first 3.
        // The size test keeps the end of the slice at 0 for an empty backtrace instead of -1.
        array *bt = Vesk_sp()[-1].u.array;
        array *without = slice_array(bt, 0, bt->size > 0 ? bt->size - 1 : 0);
        // The stack slot owns the full backtrace, so bt must not be read after this pop.
        pop_stack();
        svalue v = {T_ARRAY, 0, {.array = without}};
        assign_to_short_svalue(&e->error_backtrace, T_ARRAY, &v);
        // The slot holds its own reference by now; this drops the one that came with the slice.
        free_array(without);
    }
    // The arguments stay on the stack until here because argv points at them.
    pop_n_elems(args);
    push_int(0);
}

void error_message(int args) {
    pop_n_elems(args);
    push_short(&this_error()->error_message, T_STRING);
}

void error_backtrace(int args) {
    pop_n_elems(args);
    push_short(&this_error()->error_backtrace, T_ARRAY);
}

void error_index(int args) {
    svalue *argv = Vesk_sp() - args;
    if (args < 1) wrong_number_of_args_error("`[]", args, 1);
    if (argv[0].type != T_INT)
        bad_arg_error("`[]", argv, args, 1, "int", &argv[0], "Bad argument %d to %s(). Expected %s.\n",
                      1, "`[]", "int");
    // Copied out because the argument is popped before the index is used for the last time.
    INT_TYPE i = argv[0].u.integer;
    // Negative indices do not count from the end: -1 raises an index error just as 2 does.
    if (i != 0 && i != 1) {
        svalue self = {T_OBJECT, 0, {.object = this_object()}};
        index_error("`[]", argv, args, &self, &argv[0], "Index %ld is out of range 0..1.\n", long(i));
    }
    pop_n_elems(args);
    call_own_method(i == 0 ? "message" : "backtrace");
}

void error_sizeof(int args) {
    pop_n_elems(args);
    push_int(2);
}

// Yields ({ 0, 1 }). Only item 1 is written, since the items of a new array start as the integer
// 0.
void error_indices(int args) {
    pop_n_elems(args);
    array *a = allocate_array(2);
    a->item[1].u.integer = 1;
    a->type_field = BIT_INT;
    push_array(a);
}

void error_values(int args) {
    pop_n_elems(args);
    push_message_and_backtrace();
}

void error_cast(int args) {
    // Decided before the pop, which may release the string being compared. The width and length
    // tests come first, so memcmp reads exactly five one-byte characters; another argument, or
    // none, gives UNDEFINED.
    bool to_array = args > 0 && Vesk_sp()[-args].type == T_STRING &&
                    Vesk_sp()[-args].u.string->size_shift == 0 &&
                    Vesk_sp()[-args].u.string->len == 5 &&
                    !memcmp(Vesk_sp()[-args].u.string->str, "array", 5);
    pop_n_elems(args);
    if (to_array)
        push_message_and_backtrace();
    else
        push_undefined();
}

void error_is_type(int args) {
    if (args != 1) wrong_number_of_args_error("_is_type", args, 1);
    svalue *arg = Vesk_sp() - 1;
    if (arg->type != T_STRING)
        bad_arg_error("_is_type", arg, 1, 1, "string", arg, "Bad argument %d to %s(). Expected %s.\n", 1,
                      "_is_type", "string");
    vesk_string *s = arg->u.string;
    // Answers 1 for "array" alone, which matches the two-element behaviour of indexing, _sizeof
    // and casting. As in error_cast, the comparison must precede the pop.
    bool is_array = s->size_shift == 0 && s->len == 5 && !memcmp(s->str, "array", 5);
    pop_stack();
    push_int(is_array);
}

// The master's description of the error with its backtrace.
void error_describe(int args) {
    pop_n_elems(args);
    object *o = this_object();
    // The stack slot built next owns a reference of its own, which goes with the argument when the
    // master's method is applied.
    o->refs++;
    svalue *self = Vesk_sp()++;
    *self = {T_OBJECT, 0, {.object = o}};
    apply_master(MASTER_DESCRIBE_BACKTRACE, 1);
}

void error_sprintf(int args) {
    svalue *argv = Vesk_sp() - args;
    // Only the 'O' format is handled; for other formats UNDEFINED is returned.
    if (args < 1 || argv[0].type != T_INT || argv[0].u.integer != 'O') {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    object *o = this_object();
    vesk_string *key = make_shared_string("error_name");
    // A private constant of the object's own class.
    int ref = really_low_find_shared_string_identifier(key, o->prog, SEE_PROTECTED | SEE_PRIVATE);
    free_string(key);
    call_own_method("message");
    // Marks the base of the temporaries: everything from this slot upwards is popped together once
    // the text is finished.
    svalue *message = Vesk_sp() - 1;
    if (ref < 0) {
        // A class without a name of its own: the master's description of it,
        // where a false value describes nothing.
        svalue prog = {T_PROGRAM, 0, {.program = o->prog}};
        push_svalue(&prog);
        safe_apply_master(MASTER_DESCRIBE_PROGRAM, 1);
        if (Vesk_sp()[-1].type != T_STRING) {
            // Only a true value that is not a string counts as illegal. A false one becomes the
            // empty string, so the text then starts directly with the parenthesis.
            bool illegal = svalue_is_true(Vesk_sp() - 1);
            pop_stack();
            push_text(illegal ? "(master returned illegal value from describe_program)" : "");
        }
    }
    string_builder sb;
    init_string_builder(&sb, 0);
    if (ref >= 0) {
        identifier *id = ID_FROM_INT(o->prog, ref);
        // The constant's offset counts within the program that defines it, so the table is taken
        // from the inherit's program and not from o->prog.
        const svalue *name = &INHERIT_FROM_INT(o->prog, ref)->prog->constants[id->func.offset].sval;
        string_builder_shared_strcat(&sb, name->u.string);
    } else {
        string_builder_shared_strcat(&sb, Vesk_sp()[-1].u.string);
    }
    // A MathError, for example, gives Error.Math followed by its message in parentheses, rendered
    // with %O.
    string_builder_sprintf(&sb, "(%O)", message);
    vesk_string *text = finish_string_builder(&sb);
    // Pops one value when the class has a name, and two when the description from the master lies
    // above the message. The text must be complete by now, because the builder reads from both.
    pop_n_elems(Vesk_sp() - message);
    pop_n_elems(args);
    push_string(text);
}

void add_function(const char *name, identifier_native_function *fun) {
    // All methods are registered with the same type, so the natives check their arguments
    // themselves at run time. The subtraction leaves the terminating zero out of the type's
    // length.
    quick_add_function(name, ptrdiff_t(strlen(name)), fun, ANY_FUNCTION, sizeof ANY_FUNCTION - 1, 0, 0);
}

// Each class adds its own pair: error_type is open to scripts, while error_name is read only by
// error_sprintf.
void add_names(const char *type, const char *name) {
    add_string_constant("error_type", type, 0);
    add_string_constant("error_name", name, ID_PRIVATE | ID_USED); // read by the native methods
}

program *end_class(const char *name) {
    int ref = debug_end_class(name, ptrdiff_t(strlen(name)), 0);
    // Read after the class has ended, when the compiler's current program is the enclosing one
    // again. The finished class is a constant of that program, from which its program is fetched.
    program *outer = Vesk_compiler->new_program;
    identifier *id = ID_FROM_INT(outer, ref);
    program *p = outer->constants[id->func.offset].sval.u.program;
    // This reference belongs to the global pointer the result is stored in, and exit_error_classes
    // releases it.
    p->refs++;
    return p;
}

void map_mixed(const char *name) {
    // A mixed variable takes a full svalue with its tag, whereas map_short reserves a slot without
    // one. set_field in errors.cpp picks its way of writing from the run-time type given here, so
    // storage size and type must agree.
    ptrdiff_t at = low_add_storage(sizeof(svalue), alignof(svalue), 0);
    quick_map_variable(name, ptrdiff_t(strlen(name)), at, MIXED_TYPE, 1, VESK_T_MIXED, 0);
}

void map_short(const char *name, const char *type, ptrdiff_t type_length, int run_time_type) {
    ptrdiff_t at = low_add_storage(sizeof(short_svalue), alignof(short_svalue), 0);
    quick_map_variable(name, ptrdiff_t(strlen(name)), at, type, type_length, run_time_type, 0);
}

// One row of the table. Unused places in markers and fields are null through aggregate
// initialization, and the first null ends the field list.
struct derived_class {
    program **keep;
    const char *class_name, *type, *name;
    const char *markers[2];
    const char *fields[3];
};

// Field names: a leading 'm' is mixed, 's' a string, 'i' an int.
const derived_class derived_classes[] = {
    {&index_error_program, "IndexError", "Index", "Error.Index", {"is_index_error"}, {"mvalue", "mindex"}},
    {&bad_argument_error_program, "BadArgumentError", "BadArgument", "Error.BadArgument",
     {"is_bad_argument_error"}, {"iwhich_argument", "sexpected_type", "mgot_value"}},
    {&math_error_program, "MathError", "Math", "Error.Math", {"is_math_error"}, {"mnumber"}},
    {&resource_error_program, "ResourceError", "Resource", "Error.Resource", {"is_resource_error"},
     {"sresource_type", "ihowmuch"}},
    {&permission_error_program, "PermissionError", "Permission", "Error.Permission",
     {"is_permission_error"}, {"spermission_type"}},
    {&decode_error_program, "DecodeError", "Decode", "Error.Decode", {"is_decode_error"},
     {"sdecode_string"}},
    {&cpp_error_program, "CppError", "Cpp", "Error.Cpp", {"is_cpp_or_compilation_error", "is_cpp_error"},
     {}},
    {&compilation_error_program, "CompilationError", "Compilation", "Error.Compilation",
     {"is_cpp_or_compilation_error", "is_compilation_error"}, {}},
    {&master_load_error_program, "MasterLoadError", "MasterLoad", "Error.MasterLoad",
     {"is_master_load_error"}, {}},
    {&module_load_error_program, "ModuleLoadError", "ModuleLoad", "Error.ModuleLoad",
     {"is_module_load_error"}, {"spath", "sreason"}},
};
} // namespace

extern "C" {

// Must run while an enclosing program is being built, because end_class looks up each finished
// class among that program's constants.
void init_error_classes(void) {
    debug_start_new_program(__LINE__, __FILE__);
    // One block is reserved for both fields and each variable is mapped at its offsetof, so
    // this_error can view the storage as the struct.
    ptrdiff_t at = low_add_storage(sizeof(generic_error_storage), alignof(generic_error_storage), 0);
    quick_map_variable("error_message", 13, at + offsetof(generic_error_storage, error_message),
                       STRING_TYPE, 1, T_STRING, 0);
    quick_map_variable("error_backtrace", 15, at + offsetof(generic_error_storage, error_backtrace),
                       ARRAY_TYPE, 2, T_ARRAY, 0);
    add_names("Generic", "Error.Generic");
    add_integer_constant("is_generic_error", 1, 0);
    add_function("create", error_create);
    add_function("message", error_message);
    add_function("backtrace", error_backtrace);
    add_function("`[]", error_index);
    add_function("_sizeof", error_sizeof);
    add_function("_indices", error_indices);
    add_function("_values", error_values);
    add_function("cast", error_cast);
    add_function("_is_type", error_is_type);
    add_function("describe", error_describe);
    add_function("_sprintf", error_sprintf);
    generic_error_program = end_class("GenericError");

    for (const derived_class &c : derived_classes) {
        debug_start_new_program(__LINE__, __FILE__);
        // Needs generic_error_program, so the base class has to be complete before the loop
        // starts.
        low_inherit(generic_error_program, nullptr, -1, 0, 0, nullptr);
        for (const char *field : c.fields) {
            if (!field) break;
            // The first letter selects the slot and the rest is the name: "mvalue" gives a mixed
            // variable called value, "iwhich_argument" an int called which_argument. A letter
            // other than m or s is taken as int.
            if (field[0] == 'm')
                map_mixed(field + 1);
            else if (field[0] == 's')
                map_short(field + 1, STRING_TYPE, 1, T_STRING);
            else
                map_short(field + 1, INT_T, 1, T_INT);
        }
        add_names(c.type, c.name);
        for (const char *marker : c.markers)
            if (marker) add_integer_constant(marker, 1, 0);
        *c.keep = end_class(c.class_name);
    }
}

void exit_error_classes(void) {
    program **kept[] = {&generic_error_program, &index_error_program, &bad_argument_error_program,
                        &math_error_program, &resource_error_program, &permission_error_program,
                        &decode_error_program, &cpp_error_program, &compilation_error_program,
                        &master_load_error_program, &module_load_error_program};
    // Each pointer is cleared after its release, so an error raised later falls back to the array
    // form instead of cloning a freed program.
    for (program **p : kept) {
        do_free_program(*p);
        *p = nullptr;
    }
}
}
