/*
 * Implements function values that assign one variable of an object, and the walks that pass an
 * object's variables to a callback for serialisation or deserialisation. f_serialize and
 * f_deserialize check their arguments and call the object's lfun. The walk methods then visit the
 * reported variables and call _serialize_variable or _deserialize_variable on the object by name
 * for each one. Serialising hands over the current value, deserialising a Setter's `() through
 * which the value is stored later. Arguments and results travel on the interpreter stack, so each
 * step must leave it balanced for the next.
 */
#include "classes/setters.h"

#include <cstddef>

#include "base/fatal.h"
#include "classes/builtin_classes_internal.h"
#include "library/sprintf.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// Selects the storage offset, the current storage and the program to clone, so it must agree with
// Setter's row in the class table.
constexpr int SETTER_CLASS = 13;

// These two type texts serve only as the expected type in bad_argument messages; the checks
// themselves accept any T_FUNCTION value.
constexpr const char SERIALIZE_CALLBACK[] = "function(mixed,string,type:void)";
constexpr const char DESERIALIZE_CALLBACK[] = "function(function(mixed:void),string,type:void)";

// Reaches the storage of a given Setter from outside, where builtin_class_this_storage serves
// methods running inside one.
setter_storage *setter_of(object *o) {
    return reinterpret_cast<setter_storage *>(o->storage + builtin_class_storage_offset(SETTER_CLASS));
}

void setter_call(int args) {
    if (args != 1) wrong_number_of_args_error("`()", args, 1);
    setter_storage *s = static_cast<setter_storage *>(builtin_class_this_storage(SETTER_CLASS));
    // The object is null unless get_setter has filled the storage.
    if (!s->o.object) Vesk_error("Uninitialized Setter!\n");
    object_low_set_index(s->o.object, s->identifier, Vesk_sp() - 1);
    pop_stack();
    push_int(0);
}

void setter_sprintf(int args) {
    if (args < 1 || args > 2) wrong_number_of_args_error("_sprintf", args, args < 1 ? 1 : 2);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    // The optional second argument may be a mapping or the integer 0.
    if (args == 2 && a[1].type != T_MAPPING && !(a[1].type == T_INT && a[1].u.integer == 0))
        bad_argument("_sprintf", args, 2, "mapping(mixed:mixed)|void");
    pop_n_elems(args);
    setter_storage *s = static_cast<setter_storage *>(builtin_class_this_storage(SETTER_CLASS));
    object *o = s->o.object;
    if (!o) {
        push_text("Setter()");
        return;
    }
    // A destructed object has no program, and the variable's name below is read from it.
    if (!o->prog) {
        push_text("Setter(destructed object)");
        return;
    }
    // Format, object and name are the three arguments of f_sprintf. For a variable x the text is
    // the object's own %O form followed by ->`x=.
    push_text("%O->`%s=");
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    push_string(add_ref(ID_FROM_INT(o->prog, s->identifier)->name));
    f_sprintf(3);
}

// Pushes the `() of a new Setter for variable ref of o as a function value.
void push_setter_function(object *o, int ref) {
    // The function value takes over the reference returned by get_setter, so no count changes
    // here.
    object *setter = get_setter(o, ref);
    int call = lookup_lfun(setter->prog, LFUN_CALL);
    *Vesk_sp()++ = {T_FUNCTION, uint16_t(call), {.object = setter}};
}

// The program and identifier level that an object value sees through its
// subtype.
const inherit *seen_inherit(const svalue *v) { return &v->u.object->prog->inherits[v->subtype]; }

bool is_variable(const identifier *id) {
    return (id->identifier_flags & (IDENTIFIER_KIND_MASK | IDENTIFIER_ALIAS)) == 0;
}

// Calls visit(number, identifier) for each variable the serialisation walk
// reports: hidden references, inherited private ones, non-variables and
// getter/setter pairs are left out.
template <typename Visit> void walk_variables(const svalue *object_value, Visit visit) {
    const inherit *inh = seen_inherit(object_value);
    const program *p = inh->prog;
    for (int i = 0; i < p->num_identifier_references; i++) {
        uint16_t flags = p->identifier_references[i].id_flags;
        if (flags & ID_HIDDEN) continue;
        // Both flags must be set: a private variable declared in the seen program itself is still
        // reported.
        if ((flags & ID_INHERITED) && (flags & ID_PRIVATE)) continue;
        const identifier *id = ID_FROM_INT(p, i);
        if (!is_variable(id) || id->run_time_type == VESK_T_GET_SET) continue;
        // i counts within the seen program, while access to the object needs numbers of its whole
        // program. With identifier_level 5, reference 2 is visited as 7.
        visit(i + inh->identifier_level, id);
    }
}

// The checks of _serialize and _deserialize: the current object and a
// function.
object *check_walk_arguments(const char *name, const char *callback_type, int args) {
    if (args != 2) wrong_number_of_args_error(name, args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_OBJECT) bad_argument(name, args, 1, "object");
    if (a[1].type != T_FUNCTION) bad_argument(name, args, 2, callback_type);
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    // Only the object is compared. The value's subtype may name any inherit, and walk_variables
    // uses it to choose the variables it sees.
    if (a[0].u.object != self) bad_argument(name, args, 1, "this");
    return self;
}

// Calls the current object's method (a subclass's version) with the four
// values on top of the stack and drops its result.
void call_own_method(object *self, const char *method) {
    // A null name means that no shared string with this text exists, so no identifier can bear it,
    // and the error below covers that case too.
    vesk_string *name = find_shared_cstring(method);
    int ref = name ? really_low_find_shared_string_identifier(name, self->prog, SEE_PROTECTED) : -1;
    if (ref < 0) Vesk_error("Cannot call undefined function \"%s\".\n", method);
    mega_apply(APPLY_LOW, 4, self, ref);
    pop_stack();
}

void push_type(vesk_type *t) {
    // The stack slot needs a reference of its own, which popping it gives back.
    t->refs++;
    *Vesk_sp()++ = {T_TYPE, 0, {.type = t}};
}

void serializable_serialize(int args) {
    object *self = check_walk_arguments("_serialize", SERIALIZE_CALLBACK, args);
    svalue *a = Vesk_sp() - 2;
    walk_variables(a, [&](int ref, const identifier *id) {
        // Pushes callback, value, name and type, the order that serializable_serialize_variable
        // checks. The two original arguments stay below them until the walk ends, because each
        // visit reads the callback from there.
        push_svalue(a + 1);
        // The slot is made a valid integer first, so the stack holds no garbage should reading the
        // variable raise an error.
        svalue *value = Vesk_sp()++;
        *value = {T_INT, 0, {.integer = 0}};
        low_object_index_no_free(value, self, ref);
        push_string(add_ref(id->name));
        push_type(id->type);
        call_own_method(self, "_serialize_variable");
    });
    pop_n_elems(args);
    push_int(0);
}

void serializable_deserialize(int args) {
    object *self = check_walk_arguments("_deserialize", DESERIALIZE_CALLBACK, args);
    svalue *a = Vesk_sp() - 2;
    walk_variables(a, [&](int ref, const identifier *id) {
        push_svalue(a + 1);
        // Takes the place of the value in the serialising walk; the variable changes only when
        // this function is called.
        push_setter_function(self, ref);
        push_string(add_ref(id->name));
        push_type(id->type);
        call_own_method(self, "_deserialize_variable");
    });
    pop_n_elems(args);
    push_int(0);
}

void serializable_serialize_variable(int args) {
    if (args != 4) wrong_number_of_args_error("_serialize_variable", args, 4);
    svalue *a = Vesk_sp() - 4;
    if (a[0].type != T_FUNCTION) bad_argument("_serialize_variable", args, 1, SERIALIZE_CALLBACK);
    if (a[2].type != T_STRING) bad_argument("_serialize_variable", args, 3, "string");
    if (a[3].type != T_TYPE) bad_argument("_serialize_variable", args, 4, "type");
    for (int i = 1; i < 4; i++) push_svalue(a + i);
    apply_svalue(a, 3);
    // Removes the callback's result together with the four arguments.
    pop_n_elems(args + 1);
    push_int(0);
}

// An object type naming a class that can be cloned alone and deserialises
// itself.
vesk_type *deserializable_class(vesk_type *t) {
    // Returns the type itself as a match and null otherwise. A match implies that program_for_id
    // found a program, which the caller relies on when it clones.
    if (t->kind != T_OBJECT) return nullptr;
    program *p = program_for_id(int32_t(t->cdr.number));
    if (!p || (p->flags & PROGRAM_NEEDS_PARENT) || lookup_lfun(p, LFUN__DESERIALIZE) < 0) return nullptr;
    return t;
}

void serializable_deserialize_variable(int args) {
    if (args != 4) wrong_number_of_args_error("_deserialize_variable", args, 4);
    svalue *a = Vesk_sp() - 4;
    if (a[0].type != T_FUNCTION) bad_argument("_deserialize_variable", args, 1, DESERIALIZE_CALLBACK);
    if (a[1].type != T_FUNCTION) bad_argument("_deserialize_variable", args, 2, "function(mixed:void)");
    if (a[2].type != T_STRING) bad_argument("_deserialize_variable", args, 3, "string");
    if (a[3].type != T_TYPE) bad_argument("_deserialize_variable", args, 4, "type");
    if (vesk_type *t = find_type(a[3].u.type, deserializable_class)) {
        object *fresh = debug_clone_object(program_for_id(int32_t(t->cdr.number)), 0);
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = fresh}};
        // The setter call uses up this copy; the one below it stays as the first argument of
        // f_deserialize.
        push_svalue(Vesk_sp() - 1);
        // The new object is stored in the variable before its own variables are filled in.
        apply_svalue(a + 1, 1);
        pop_stack();
        // The same callback goes down to the nested object, so its variables are reported there as
        // well.
        push_svalue(a);
        f_deserialize(2);
        pop_stack();
    } else {
        // With no class to clone, the callback receives the setter, name and type and has to store
        // the value itself.
        for (int i = 1; i < 4; i++) push_svalue(a + i);
        apply_svalue(a, 3);
        pop_stack();
    }
    pop_n_elems(args);
    push_int(0);
}

// The checks of serialize and deserialize, then the object's lfun with the
// two arguments.
void start_walk(const char *name, const char *callback_type, int lfun, const char *unsupported, int args) {
    if (args != 2) wrong_number_of_args_error(name, args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_OBJECT) bad_argument(name, args, 1, "object");
    if (a[1].type != T_FUNCTION) bad_argument(name, args, 2, callback_type);
    // Must come before the lfun lookup, which needs the object's program.
    if (!a[0].u.object->prog) Vesk_error("Indexing a destructed object.\n");
    int ref = object_value_lfun(a, lfun);
    if (ref < 0) Vesk_error("%s", unsupported);
    object *o = a[0].u.object;
    // Uses up the two arguments and leaves the lfun's result on the stack as the result of
    // serialize or deserialize.
    mega_apply(APPLY_LOW, 2, o, ref);
}

const builtin_function_row setter_methods[] = {
#include "classes/setter_methods.inc"
};

const builtin_function_row serializable_methods[] = {
#include "classes/serializable_methods.inc"
};

} // namespace

void define_setter_class(void) {
    ptrdiff_t offset = builtin_class_storage_offset(SETTER_CLASS);
    // Makes the object reference known to the runtime as a variable; the identifier number remains
    // plain C data.
    map_variable("o", "object", ID_PROTECTED | ID_PRIVATE | ID_LOCAL, offset + ptrdiff_t(offsetof(setter_storage, o)),
                 T_OBJECT);
    add_builtin_methods(setter_methods, sizeof setter_methods / sizeof setter_methods[0]);
}

void define_serializable_class(void) {
    add_builtin_methods(serializable_methods, sizeof serializable_methods / sizeof serializable_methods[0]);
}

extern "C" {

object *get_setter(object *o, int ref) {
    object *setter = debug_clone_object(builtin_class_program(SETTER_CLASS), 0);
    setter_storage *s = setter_of(setter);
    // The Setter holds its own reference, so the object outlives the caller's. ref is not checked
    // here: callers pass the number of a variable, counted in the object's whole program.
    o->refs++;
    s->o.object = o;
    s->identifier = ref;
    return setter;
}

void f__get_setter(int args) {
    if (args != 2) wrong_number_of_args_error("_get_setter", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_OBJECT) bad_argument("_get_setter", args, 1, "object");
    if (a[1].type != T_STRING) bad_argument("_get_setter", args, 2, "string");
    object *o = a[0].u.object;
    if (!o->prog) Vesk_error("Indexing a destructed object.\n");
    const inherit *inh = seen_inherit(a);
    int ref = lookup_identifier_cached(a[1].u.string, inh->prog);
    // Getter/setter pairs pass this test, although walk_variables leaves them out.
    if (ref < 0 || !is_variable(ID_FROM_INT(inh->prog, ref))) {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    push_setter_function(o, ref + inh->identifier_level);
    // Lifts the result off without touching its count, so that the arguments beneath can be popped
    // and the value put in their place.
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

void f_serialize(int args) {
    start_walk("serialize", SERIALIZE_CALLBACK, LFUN__SERIALIZE, "Serialization not supported by object.\n", args);
}

void f_deserialize(int args) {
    start_walk("deserialize", DESERIALIZE_CALLBACK, LFUN__DESERIALIZE, "Deserialization not supported by object.\n",
               args);
}
}
