/*
 * Runs the `::` index forms as small callable objects. Registration builds five native programs
 * that share one storage layout and differ in their `() method. An instruction routine clones one
 * of them through make_magic_index_object, which stores the object and inherit reached from the
 * running frame. When the clone is called, select_context merges that stored pair with the
 * optional context and flags arguments; the method then works on references of the chosen
 * inherit's program and shifts them into the object's numbering. init_magic_index_programs has to
 * run before the instruction routines, since they clone from the program pointers it sets.
 */
#include "program/magic_index.h"

#include <cstddef>
#include <initializer_list>

#include "compiler/compilation.h"
#include "program/external_context.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "strings/stralloc.h"

program *magic_index_program = nullptr;
program *magic_set_index_program = nullptr;
program *magic_indices_program = nullptr;
program *magic_values_program = nullptr;
program *magic_types_program = nullptr;

namespace {
constexpr int OPT_SIDE_EFFECT_AND_EXTERNAL = 0x24;
constexpr int MAX_NAME_IN_MESSAGE = 1024;

// What each method calls itself in messages, and where its context and
// flags arguments are.
struct magic_method {
    const char *name;
    // Counted from 0, with the flags argument right after it: `->= takes name, value, context and
    // flags, so its context is 2 and its flags are 3.
    int context_arg;
    const char *context_error;
    const char *destructed_error;
    // Set for the methods that return an array; it selects the general destructed message in
    // destructed().
    bool listing;
};
const magic_method index_method = {"::`->", 1, "::`-> context is not the current object.\n",
                                   "::`-> on destructed object.\n", false};
const magic_method set_index_method = {"::`->=", 2, "::`->= context is not the current object.\n",
                                       "::`->= on destructed object.\n", false};
const magic_method indices_method = {"::_indices", 0, "::_indices context is not the current object.\n",
                                     "::_indices on destructed object.\n", true};
const magic_method values_method = {"::_values", 0, "::_values context is not the current object.\n",
                                    "::_values on destructed object.\n", true};
const magic_method types_method = {"::_types", 0, "::_types context is not the current object.\n",
                                   "::_types on destructed object.\n", true};

magic_index_storage *this_magic() {
    return reinterpret_cast<magic_index_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// The object, inherit and all-identifiers flag a call selects.
struct selection {
    object *o;
    // Starts as the inherit stored in the instance, but the context argument can replace it.
    inherit *inh;
    bool all;
};

[[noreturn]] void destructed(const magic_method &m) {
    Vesk_error("%s", m.listing ? "Object is destructed.\n" : m.destructed_error);
}

// Nothing is popped here, so the arguments stay on the stack for error reports and for the caller,
// which pops them itself. The instance's own object is the one selected in every case; arguments
// change just the inherit and the all flag.
selection select_context(const magic_method &m, int args) {
    svalue *argv = Vesk_sp() - args;
    magic_index_storage *self = this_magic();
    selection s = {self->obj, self->context, false};
    int flags_arg = m.context_arg + 1;
    // An argument exists when args exceeds its index: for `-> the flags are at index 2, so they
    // are read from three arguments up.
    if (args > flags_arg) {
        if (argv[flags_arg].type != T_INT)
            bad_arg_error(m.name, argv, args, flags_arg + 1, "void|int", &argv[flags_arg],
                          "Bad argument %d to %s(). Expected %s.\n", flags_arg + 1, m.name, "void|int");
        s.all = argv[flags_arg].u.integer & 1;
    }
    bool own_program = false;
    if (args > m.context_arg) {
        svalue *context = &argv[m.context_arg];
        if (context->type == T_OBJECT) {
            // A context object may name another inherit of the same object, but not another
            // object, because the reference found later is applied to self->obj.
            if (context->u.object != self->obj) Vesk_error("%s", m.context_error);
            if (!context->u.object->prog) Vesk_error("%s", m.destructed_error);
            // The subtype of an object value is the number of the inherit it is seen through.
            s.inh = &context->u.object->prog->inherits[context->subtype];
        } else if (context->type == T_INT) {
            // An integer context is a set of bits: 1 turns on all, 2 selects the program's first
            // inherit entry. So 3 does both, and 0 keeps the stored inherit. Bit 1 can add to the
            // flags argument but does not clear what that set.
            if (context->u.integer & 1) s.all = true;
            own_program = context->u.integer & 2;
        } else {
            bad_arg_error(m.name, argv, args, m.context_arg + 1, "void|object|int", context,
                          "Bad argument %d to %s(). Expected %s.\n", m.context_arg + 1, m.name,
                          "void|object|int");
        }
    }
    if (!s.o) Vesk_error("Magic index error\n");
    // Must come before anything follows s.inh, which points into the program that a destructed
    // object no longer has.
    if (!s.o->prog) destructed(m);
    // Put off until here because it reads s.o->prog, which the two checks above have just
    // established.
    if (own_program) s.inh = &s.o->prog->inherits[0];
    return s;
}

// The reference of the name in the selected inherit's program, or -1.
int find_in(const selection &s, vesk_string *name) {
    program *p = s.inh->prog;
    // The cached lookup takes no visibility flags, so a request that includes protected names goes
    // through the search that accepts SEE_PROTECTED.
    return s.all ? really_low_find_shared_string_identifier(name, p, SEE_PROTECTED) : lookup_identifier_cached(name, p);
}

// The string returned is still owned by the stack argument, with no reference added, so callers
// must finish with it before popping.
vesk_string *name_argument(const magic_method &m, int args) {
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_STRING)
        bad_arg_error(m.name, argv, args, 1, "string", &argv[0], "Bad argument %d to %s(). Expected %s.\n", 1,
                      m.name, "string");
    return argv[0].u.string;
}

void magic_index(int args) {
    if (args < 1) wrong_number_of_args_error(index_method.name, args, 1);
    vesk_string *name = name_argument(index_method, args);
    selection s = select_context(index_method, args);
    int ref = find_in(s, name);
    // Stays undefined when the name is not found: reading an unknown name gives undefined, while
    // assigning to one raises.
    svalue result = svalue_undefined;
    // References found in the inherit's program are numbered from 0 there; identifier_level shifts
    // them into the object's program. Reference 3 of an inherit at level 10 is reference 13 of the
    // object.
    if (ref >= 0) low_object_index_no_free(&result, s.o, ref + s.inh->identifier_level);
    // The result is held outside the stack while the arguments go, then takes their place.
    pop_n_elems(args);
    move_svalue_to_stack(&result);
}

void magic_set_index(int args) {
    if (args < 2) wrong_number_of_args_error(set_index_method.name, args, 2);
    vesk_string *name = name_argument(set_index_method, args);
    selection s = select_context(set_index_method, args);
    int ref = find_in(s, name);
    if (ref < 0) {
        // Names of 1024 characters or more are left out of the message.
        if (name->len < MAX_NAME_IN_MESSAGE) Vesk_error("No such variable (%S) in object.\n", name);
        Vesk_error("No such variable in object.\n");
    }
    // Vesk_sp() - args is the name, so one past it is the value to store.
    object_low_set_index(s.o, ref + s.inh->identifier_level, Vesk_sp() - args + 1);
    pop_n_elems(args);
    // The call itself returns 0, not the assigned value.
    push_int(0);
}

// Calls f with each reference a listing covers, in order.
template <class F> void for_each_listed(const selection &s, F f) {
    program *p = s.inh->prog;
    if (!s.all) {
        for (int i = 0; i < p->num_identifier_index; i++) f(int(p->identifier_index[i]));
        return;
    }
    for (int i = 0; i < p->num_identifier_references; i++) {
        uint16_t flags = p->identifier_references[i].id_flags;
        // An inherited private identifier is left out even when all are asked for, while a private
        // one of the program itself is listed, as are protected ones.
        if ((flags & ID_HIDDEN) || ((flags & ID_INHERITED) && (flags & ID_PRIVATE))) continue;
        f(i);
    }
}

enum listing_kind { LIST_NAMES, LIST_VALUES, LIST_TYPES };

// Goes over the references twice, first to size the array and then to fill it; both passes apply
// the same filter, so the items fit.
void list(const magic_method &m, listing_kind kind, int args) {
    selection s = select_context(m, args);
    program *p = s.inh->prog;
    int n = 0;
    for_each_listed(s, [&](int) { n++; });
    array *a = real_allocate_array(n, 0);
    // The room for n items stays, but size restarts at 0 and grows with each finished item, so an
    // array released halfway covers no unfilled slot.
    a->size = 0;
    pop_n_elems(args);
    push_array(a); // released with the stack should a read raise
    for_each_listed(s, [&](int ref) {
        identifier *id = ID_FROM_INT(p, ref);
        svalue *item = &a->item[a->size];
        switch (kind) {
            case LIST_NAMES: *item = {T_STRING, 0, {.string = add_ref(id->name)}}; break;
            case LIST_VALUES:
                *item = svalue_undefined;
                // May raise, which is why the array is already on the stack by now.
                low_object_index_no_free(item, s.o, ref + s.inh->identifier_level);
                break;
            case LIST_TYPES:
                // The array item owns this reference, as it does the one add_ref takes for a name.
                add_type_ref(id->type);
                *item = {T_TYPE, 0, {.type = id->type}};
                break;
        }
        // Counted only once the item is complete; moving this before the switch would expose an
        // unset value if the read raised.
        a->size++;
    });
    // The array pushed earlier is still on top of the stack and serves as the return value.
    array_fix_type_field(a);
}

void magic_indices(int args) { list(indices_method, LIST_NAMES, args); }
void magic_values(int args) { list(values_method, LIST_VALUES, args); }
void magic_types(int args) { list(types_method, LIST_TYPES, args); }

// Compact type strings of the `() methods and of __obj.
constexpr char INDEX_TYPE[] = "\x04\x06\xff\x10\xff\x03\x00\x00\x00\x00\x00\x12\xff\x10\x12\x11\x10\xfb";
constexpr char SET_INDEX_TYPE[] =
    "\x04\x06\xfb\xff\x10\xff\x03\x00\x00\x00\x00\x00\x12\xff\x10\x12\x11\x10\x0e";
constexpr char INDICES_TYPE[] = "\x04\xff\x10\xff\x03\x00\x00\x00\x00\x00\x12\xff\x10\x12\x11\x10\x00\x06";
constexpr char VALUES_TYPE[] = "\x04\xff\x10\xff\x03\x00\x00\x00\x00\x00\x12\xff\x10\x12\x11\x10\x00\xfb";
constexpr char TYPES_TYPE[] = "\x04\xff\x10\xff\x03\x00\x00\x00\x00\x00\x12\xff\x10\x12\x11\x10\x00\x07\xfb";
constexpr char OBJECT_TYPE[] = "\x03\x00\x00\x00\x00\x00";

// The type strings contain zero bytes, so their length comes from the array size, less the
// terminator the literal adds, and not from strlen.
template <size_t N>
program *register_magic_class(identifier_native_function *call, const char (&type)[N]) {
    debug_start_new_program(__LINE__, __FILE__);
    ptrdiff_t at = low_add_storage(sizeof(magic_index_storage), alignof(magic_index_storage), 0);
    // Only obj becomes a script variable; context is a plain pointer that scripts do not see. The
    // offset is that of the storage block plus the field's place within it.
    quick_map_variable("__obj", 5, at + ptrdiff_t(offsetof(magic_index_storage, obj)), OBJECT_TYPE,
                       sizeof OBJECT_TYPE - 1, T_OBJECT, ID_PROTECTED);
    quick_add_function("`()", 3, call, type, N - 1, ID_PROTECTED, OPT_SIDE_EFFECT_AND_EXTERNAL);
    return debug_end_program();
}
} // namespace

extern "C" {

void init_magic_index_programs(void) {
    enter_compiler(nullptr, 0); // registration diagnostics go to a compiler
    magic_index_program = register_magic_class(magic_index, INDEX_TYPE);
    magic_set_index_program = register_magic_class(magic_set_index, SET_INDEX_TYPE);
    magic_indices_program = register_magic_class(magic_indices, INDICES_TYPE);
    magic_values_program = register_magic_class(magic_values, VALUES_TYPE);
    magic_types_program = register_magic_class(magic_types, TYPES_TYPE);
    exit_compiler();
}

void exit_magic_index_programs(void) {
    for (program **p : {&magic_index_program, &magic_set_index_program, &magic_indices_program,
                        &magic_values_program, &magic_types_program}) {
        // The pointer is cleared after the release, so a repeated call finds null and does
        // nothing.
        if (*p) do_free_program(*p);
        *p = nullptr;
    }
}

// Both error checks come before the clone, so a raise leaves no half-made object behind.
void make_magic_index_object(program *p, int inherit_offset, int depth) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    if (!f || !f->current_object) Vesk_error("Illegal magic index call.\n");
    external_variable_context loc = {f->current_object, f->context, f->fun};
    // Updates loc in place: the object and inherit read from it below are those found after going
    // depth levels out.
    find_external_context(&loc, depth);
    if (!loc.o || !loc.o->prog) Vesk_error("Cannot index in destructed parent object.\n");
    object *magic = low_clone(p);
    auto *s = reinterpret_cast<magic_index_storage *>(magic->storage + p->inherits[0].storage_offset);
    // Moves along the program's inherit table: an offset of 0 keeps the inherit reached, 2 takes
    // the entry two further on. The pointer is not counted and relies on obj keeping its program,
    // hence the destructed check at each call.
    s->context = loc.inherit + inherit_offset;
    // The instance's obj field owns this reference.
    loc.o->refs++;
    s->obj = loc.o;
    svalue v = {T_OBJECT, 0, {.object = magic}};
    move_svalue_to_stack(&v);
}

// The operands come as depth, then inherit; make_magic_index_object takes them the other way
// round.
void instr_magic_index(int32_t depth, int32_t inherit) { make_magic_index_object(magic_index_program, inherit, depth); }
void instr_magic_set_index(int32_t depth, int32_t inherit) {
    make_magic_index_object(magic_set_index_program, inherit, depth);
}
void instr_magic_indices(int32_t depth, int32_t inherit) {
    make_magic_index_object(magic_indices_program, inherit, depth);
}
void instr_magic_values(int32_t depth, int32_t inherit) {
    make_magic_index_object(magic_values_program, inherit, depth);
}
void instr_magic_types(int32_t depth, int32_t inherit) { make_magic_index_object(magic_types_program, inherit, depth); }
}
