/*
 * Adds variables, constants, functions and aliases to the program built by the current
 * compiler_state, and sets up its object storage and event handlers. A definition first looks for
 * a reference that already bears its name, then reports a conflict, updates that entry, or appends
 * an identifier with a reference to it and returns the reference number. In a second pass, entries
 * made by the first are updated in place, so their numbers stay valid. A native class calls
 * debug_start_new_program, registers its members and ends with debug_end_class, which makes it a
 * constant of the enclosing program. Storage must be reserved before a variable is mapped onto it.
 */
#include "program/program_registration.h"

#include <cstring>

#include "compiler/compilation.h"
#include "program/callable.h"
#include "types/compact_type.h"
#include "compiler/compiler_messages.h"
#include "runtime/error.h"
#include "types/function_types.h"
#include "types/literal_types.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "values/mapping.h"
#include "program/program_lookup.h"
#include "program/program_interning.h"
#include "program/program_passes.h"
#include "program/reference_name_index.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"
#include "types/type_match.h"
#include "types/type_parser.h"
#include "types/type_queries.h"
#include "types/value_types.h"
#include "values/vesk_math.h"
#include "types/vesk_types.h"

namespace {
// The prefix removed from the source file names of native classes; empty
// removes nothing.
constexpr const char build_root[] = "";

program *current_program() { return Vesk_compiler->new_program; }

// A private symbol also becomes protected and local, so code that tests one of those bits alone
// still treats it as restricted. Other flags pass through unchanged, cut to 16 bits.
uint16_t widen_private(int flags) {
    if (flags & ID_PRIVATE) flags |= ID_PRIVATE | ID_PROTECTED | ID_LOCAL;
    return uint16_t(flags);
}

// Stores name and type without counting them, so the caller hands over a reference to both. The
// union id.func stays zeroed here; each caller that appends the result sets the member that fits
// its kind.
identifier new_identifier(vesk_string *name, vesk_type *type, uint8_t flags, uint8_t run_time_type) {
    identifier id = {};
    id.name = name;
    id.type = type;
    current_definition_position(&id.filename_strno, &id.linenumber);
    id.identifier_flags = flags;
    id.run_time_type = run_time_type;
    return id;
}

// Appends an identifier and a reference to it with the reference flags: the
// reference number, or -1 when an area limit dropped them (reported).
int append_identifier_and_reference(const identifier *id, uint16_t ref_flags) {
    program *p = current_program();
    // The add functions report a full area themselves, so success is read from the counts: an
    // unchanged count means that nothing was appended.
    uint16_t number = p->num_identifiers;
    add_identifier_entry(id);
    if (p->num_identifiers == number) return -1;
    identifier_reference ref = {};
    ref.inherit_offset = 0;
    ref.identifier_offset = number;
    ref.id_flags = ref_flags;
    ref.run_time_type = REFERENCE_NOT_CACHED;
    uint16_t refno = p->num_identifier_references;
    add_identifier_reference(&ref);
    return p->num_identifier_references > refno ? refno : -1;
}

// A new definition, which also overrides the inherited ones of its name:
// the overridden reference's number when there is one.
int append_and_override(const identifier *id, int flags) {
    int ref = append_identifier_and_reference(id, widen_private(flags));
    if (ref < 0) return ref;
    // Returning the overridden number keeps numbers handed out earlier in use. If the new
    // reference is 12 and override_identifier gives 5, the caller gets 5.
    int overridden = override_identifier(ref, id->name, 0);
    return overridden >= 0 ? overridden : ref;
}

// The run-time type of a variable of type t: int and program values and
// those that may refer to the object itself (objects, functions, any value)
// take a full value; the latter do not count such references.
uint8_t variable_run_time_type(vesk_type *t, bool *no_this_ref) {
    int tag = basic_type_tag(t);
    *no_this_ref = tag == T_OBJECT || tag == T_FUNCTION || tag == T_MIXED;
    // define_variable gives VESK_T_MIXED a whole svalue in storage and the remaining tags a
    // short_svalue, so this choice also decides the size of the slot.
    if (tag == T_INT || tag == T_PROGRAM || *no_this_ref) return VESK_T_MIXED;
    return uint8_t(tag);
}

// The identifier behind reference ref of the program levels compilations
// out; a reference that does not exist is fatal (registering code passes
// the numbers its definitions returned).
const identifier *alias_target(int levels, int ref) {
    // Level 0 is the current compilation, 1 the one enclosing it. Walking past the outermost state
    // leaves c null, which the check below turns into a fatal error.
    compiler_state *c = Vesk_compiler;
    for (int i = 0; i < levels && c; i++) c = c->previous;
    if (levels < 0 || !c || ref < 0 || ref >= c->new_program->num_identifier_references)
        Vesk_fatal("Alias of reference %d %d levels out, which does not exist.\n", ref, levels);
    return ID_FROM_INT(c->new_program, ref);
}

// Appends an alias of reference ref of the program levels out; a null name
// or type takes the target's; takes over the type's reference.
int append_alias(vesk_string *n, vesk_type *t, int flags, int levels, int ref) {
    const identifier *target = alias_target(levels, ref);
    if (!t) {
        t = target->type;
        add_type_ref(t);
    }
    identifier id = new_identifier(add_ref(n ? n : target->name), t,
                                   uint8_t(target->identifier_flags | IDENTIFIER_ALIAS),
                                   target->run_time_type);
    // The alias records where its target is, as a depth and a reference number, and copies only
    // flags, type and run-time type.
    id.func.ext_ref.depth = uint16_t(levels);
    id.func.ext_ref.id = uint16_t(ref);
    // Unlike widen_private, this adds just ID_LOCAL to a private alias and does not make it
    // protected.
    if (flags & ID_PRIVATE) flags |= ID_LOCAL;
    return append_identifier_and_reference(&id, uint16_t(flags));
}

int own_reference(vesk_string *name);

// The reference a new definition of name meets, protected and private ones
// included: the program's own definition when there is one; -1 for none.
int existing_reference(vesk_string *name) {
    // The program's own definition wins over inherited ones of the same name; the wider search
    // runs only when there is none.
    int own = own_reference(name);
    return own >= 0 ? own
                    : really_low_find_shared_string_identifier(name, current_program(),
                                                               SEE_PROTECTED | SEE_PRIVATE);
}

// True once pass 1 of this program has ended. Definitions then expect their entry to exist and
// refresh it; a missing one is an error.
bool second_pass() { return current_program()->flags & PROGRAM_PASS_1_DONE; }

// A definition of type t for a method that is called back with the expected
// type: an error when the two cannot meet at all.
void check_callback_type(vesk_string *name, vesk_type *expected, vesk_type *t) {
    // This is a compatibility test, not equality: a mere overlap of the two types is enough.
    // Neither type's reference is consumed.
    if (types_match(t, expected)) return;
    yytype_report(REPORT_ERROR, nullptr, 0, expected, nullptr, 0, t, 0,
                  "Type mismatch for callback function %S:", name);
}

void check_lfun_type(vesk_string *name, vesk_type *t) {
    // Without the table, or for a name that is not in it, the type goes unchecked.
    if (!lfun_type_mapping) return;
    svalue *expected = low_mapping_string_lookup(lfun_type_mapping, name);
    if (expected && expected->type == T_TYPE) check_callback_type(name, expected->u.type, t);
}

void check_getter_setter_type(vesk_string *name, vesk_type *t, bool setter) {
    // A setter must accept one argument and may return anything or nothing; a getter must be
    // callable without arguments. The parsed type is a new reference, dropped after the check.
    vesk_type *expected = parse_type(setter ? "function(zero:mixed|void)" : "function(:mixed)");
    check_callback_type(name, expected, t);
    drop_type_ref(expected);
}

// The getter/setter variable for a getter or setter of type t, made when
// it is absent or inherited; -1 after reporting a conflict.
int getter_setter_target(vesk_string *variable, vesk_type *t, bool setter, int flags) {
    program *p = current_program();
    int existing = own_reference(variable);
    if (existing >= 0) {
        // A getter and a setter of x share one variable, so the second of them to be defined finds
        // the entry that the first one made.
        identifier *id = ID_FROM_INT(p, existing);
        uint8_t kind = id->identifier_flags & IDENTIFIER_KIND_MASK;
        if (kind == IDENTIFIER_VARIABLE && id->run_time_type == VESK_T_GET_SET) {
            identifier_reference *r = &p->identifier_references[existing];
            uint16_t wanted = widen_private(flags);
            // The use mark is left out of the comparison, since it is no modifier. The check is
            // limited to pass 1.
            if (!second_pass() && ((r->id_flags ^ wanted) & ~ID_USED)) {
                yywarning("Modifier mismatch for variable %S.", variable);
                // Keeps just the modifiers that both halves agree on, plus an existing use mark.
                // With the variable protected and final and the new half only protected, final is
                // lost.
                r->id_flags &= uint16_t(wanted | ID_USED);
            }
            return existing;
        }
        if (kind == IDENTIFIER_VARIABLE)
            my_yyerror("Illegal to redefine a current variable with a getter/setter: %S.", variable);
        else
            my_yyerror("Illegal to redefine function %S with variable.", variable);
        return -1;
    }
    // The variable's type follows from whichever half is defined first. When it cannot be derived,
    // the variable is mixed; the reference is counted because the new identifier takes it over.
    vesk_type *type = setter ? get_first_arg_type(t, 0) : get_return_type(t, 0);
    if (!type) {
        type = mixed_type_string;
        add_type_ref(type);
    }
    // The offset of 0 is ignored for VESK_T_GET_SET, which holds two reference numbers instead of
    // a place in storage.
    return add_identifier_and_reference(add_ref(variable), type, flags, 0, VESK_T_GET_SET);
}

// Gives the getter or setter half of the variable a local reference to the
// function's definition.
void attach_getter_setter(int variable, int function, bool setter, vesk_string *name) {
    program *p = current_program();
    // A local reference ties the variable to this very function, so a later override of the
    // function's name does not redirect it.
    int local = make_local_reference(function);
    identifier *var = ID_FROM_INT(p, variable);
    int16_t &half = setter ? var->func.gs_info.setter : var->func.gs_info.getter;
    // -1 marks a half that is not yet defined. Meeting the same local reference again is accepted;
    // a different one means a second definition.
    if (half != -1 && half != local) {
        my_yyerror("Multiple definitions for %S.", name);
        return;
    }
    half = int16_t(local);
}

// The reference of name defined in the program itself (inherit 0), or -1.
int own_reference(vesk_string *name) {
    compiler_state *c = Vesk_compiler;
    for (int i = first_reference_named(c, name); i >= 0; i = next_reference_named(c, i)) {
        const identifier_reference *r = &c->new_program->identifier_references[i];
        // Inherit 0 is the program itself, so inherited references are passed over, and so are
        // variants, which may share a name with other definitions.
        if (r->inherit_offset == 0 && !(r->id_flags & ID_VARIANT)) return i;
    }
    return -1;
}

// The event table at the start of the code area: made on first use, with
// the dispatcher as the program's event callback.
void set_event_slot(int slot, native_event_handler *handler) {
    program *p = current_program();
    // The callback doubles as the mark that the table exists. The table must be the first thing in
    // the code area, because slots are addressed from the start of that area and not from where
    // the bytes were appended.
    if (p->event_callback != event_table_dispatcher) {
        native_event_handler *none[4] = {};
        append_program_bytes(Vesk_compiler, none, sizeof none);
        p->event_callback = event_table_dispatcher;
    }
    // The slot number must be below 4, the size of the table. Copying the bytes avoids any demand
    // on the alignment of the code area.
    memcpy(p->program + size_t(slot) * sizeof handler, &handler, sizeof handler);
}

// The smallest offset not below from that is congruent to modulo modulo
// alignment, which becomes the largest alignment when it is. The alignment
// must be a power of two that the program's 8-bit record of it holds.
ptrdiff_t congruent_offset(program *p, ptrdiff_t from, ptrdiff_t alignment, ptrdiff_t modulo) {
    if (alignment <= 0 || alignment > 128 || (alignment & (alignment - 1)))
        Vesk_fatal("Storage alignment %ld is not a power of two of at most 128.\n", long(alignment));
    if (alignment > p->max_alignment) p->max_alignment = uint8_t(alignment);
    // For from 10, alignment 8 and modulo 4 this adds (4 - 10) & 7 = 2 and gives 12, which leaves
    // 4 when divided by 8. An offset that already fits gains 0.
    return from + (((modulo & (alignment - 1)) - from) & (alignment - 1));
}

vesk_string *file_name_without_build_root(const char *file) {
    const char *rest = file;
    for (const char *root = build_root; *root && *rest == *root; root++) rest++;
    // Separators are skipped only after at least one character matched the root, so a name that
    // has nothing in common with it keeps a leading slash.
    if (rest != file)
        while (*rest == '/' || *rest == '\\') rest++;
    return make_shared_string(rest);
}
} // namespace

// A getter or setter name: `->x or `x (a character above 255 or an 8-bit
// letter or digit after the backquote) names a getter of x; a trailing '='
// after at least one character of the name makes it a setter. The variable's
// name (a new reference), or null. The variable of a getter of type t has
// its return type; of a setter, its argument's type.
vesk_string *getter_setter_variable(vesk_string *n, bool *setter) {
    ptrdiff_t start;
    // `->x has the name from position 3 and `x from position 1. A result of null leaves *setter
    // unwritten, so callers set it beforehand.
    if (n->len >= 4 && index_shared_string(n, 0) == '`' && index_shared_string(n, 1) == '-' &&
        index_shared_string(n, 2) == '>') {
        // `->= is the operator method that assigns an index, not a getter.
        if (n->len == 4 && index_shared_string(n, 3) == '=') return nullptr;
        start = 3;
    } else if (n->len >= 2 && index_shared_string(n, 0) == '`') {
        INT_TYPE c = index_shared_string(n, 1);
        // Operator names such as `+ fail this test and remain ordinary functions.
        if (c < 0 || (c < 256 && Vesk_is8bitalnum_vector[c] != '1')) return nullptr;
        start = 1;
    } else {
        return nullptr;
    }
    ptrdiff_t end = n->len;
    *setter = end - start >= 2 && index_shared_string(n, end - 1) == '=';
    // For `x= the name spans positions 1 to 3 and the '=' is cut off, giving x. For `x there is a
    // single character, so it is a getter.
    if (*setter) end--;
    return string_slice(n, start, end - start);
}

extern "C" {

// Source being compiled supplies the position from its compilation; a native class has none and
// uses the file and line kept in the compiler_state. The file becomes an index into the program's
// strings, or NO_DEFINITION_FILE when there is no name or it could not be interned.
void current_definition_position(uint32_t *file, int32_t *line) {
    const compilation *c = Vesk_compiler->compilation;
    vesk_string *name = c ? c->current_file : Vesk_compiler->current_file;
    *line = c ? c->current_line : Vesk_compiler->current_line;
    int index = name ? intern_program_string(name) : -1;
    *file = index >= 0 ? uint32_t(index) : NO_DEFINITION_FILE;
}

// Opens pass 1 of a nameless native program and takes the compiler lock, which the matching
// debug_end_program or debug_end_class releases. The class gets its name only at the end.
void debug_start_new_program(int line, const char *file) {
    int ref;
    drop_type_ref(begin_program_pass(nullptr, 1, nullptr, 0, &ref));
    compiler_state *c = Vesk_compiler;
    c->new_program->flags |= PROGRAM_DESTRUCT_IMMEDIATE | PROGRAM_CONSTANT | PROGRAM_CLEAR_STORAGE;
    vesk_string *name = file_name_without_build_root(file);
    // Two holders share the name: the program's string table and current_file. The new string
    // comes with one reference, so a second is added.
    name->refs++;
    add_string_entry(name);
    c->current_file = name;
    c->current_line = line;
}

// Null when errors were reported; otherwise the caller owns the returned reference.
program *debug_end_program(void) { return finish_program_pass(FINISH_PROGRAM); }

int debug_end_class(const char *name, ptrdiff_t length, int flags) {
    // Ending the pass pops the compiler state, so from here on current_program() is the enclosing
    // program, the one that receives the constant.
    program *p = debug_end_program();
    // A native class that fails to build cannot be reported as a source error and stops the
    // process.
    if (!p) Vesk_fatal("Failed to initialize class '%.*s'\n", int(length), name);
    // An enclosing program counts as having C methods as soon as one of its nested classes does.
    current_program()->flags |= p->flags & PROGRAM_HAS_C_METHODS;
    svalue value = {T_PROGRAM, 0, {.program = p}};
    vesk_string *s = make_shared_binary_string(name, length);
    int ref = add_constant(s, &value, flags);
    free_string(s);
    // The constant holds its own reference; this drops the one received from debug_end_program.
    do_free_program(p);
    return ref;
}

// Returns an absolute offset within the object's storage, while identifiers store theirs relative
// to inherits[0].storage_offset.
ptrdiff_t low_add_storage(ptrdiff_t size, ptrdiff_t alignment, ptrdiff_t modulo) {
    program *p = current_program();
    // Nothing is reserved and nothing aligned: the result is the present end of the storage.
    if (size == 0) return p->storage_size;
    ptrdiff_t offset = congruent_offset(p, p->storage_size, alignment, modulo);
    // The first block fixes where the program's own storage begins, so any padding ahead of it
    // stays outside.
    if (p->storage_size == 0) p->inherits[0].storage_offset = int32_t(offset);
    p->storage_size = int32_t(offset + size);
    return offset;
}

// Reserves space ahead of the storage of every inherit. Note the argument order: alignment comes
// before size here, the reverse of low_add_storage.
ptrdiff_t reserve_front_storage(ptrdiff_t alignment, ptrdiff_t size, ptrdiff_t modulo) {
    program *p = current_program();
    ptrdiff_t offset = congruent_offset(p, p->front_storage, alignment, modulo);
    p->front_storage = int32_t(offset + size);
    ptrdiff_t overlap = p->front_storage - p->inherits[0].storage_offset;
    if (overlap > 0) {
        ptrdiff_t a = p->max_alignment;
        // The shift is rounded up to the largest alignment so far, which keeps each moved block
        // congruent as before. With front storage ending at 20, own storage starting at 8 and an
        // alignment of 8, the overlap of 12 becomes 16.
        overlap = (overlap + a - 1) & ~(a - 1);
        // Identifier offsets are relative to these starts and need no change. An absolute offset
        // obtained from low_add_storage before the shift no longer matches.
        for (uint16_t i = 0; i < p->num_inherits; i++) p->inherits[i].storage_offset += int32_t(overlap);
        p->storage_size += int32_t(overlap);
    }
    return offset;
}

// Installs one handler for all events in place of the table's dispatcher, and marks the program's
// objects as live.
void vesk_set_prog_event_callback(program_event_callback *handler) {
    program *p = current_program();
    p->event_callback = handler;
    p->flags |= PROGRAM_LIVE_OBJ;
}

void vesk_set_prog_optimize_callback(program_optimize_callback *hook) {
    current_program()->optimize_callback = hook;
}

void empty_event_callback(int) {}

void set_init_callback(native_event_handler *handler) { set_event_slot(PROG_EVENT_INIT, handler); }

void set_exit_callback(native_event_handler *handler) {
    // An exit handler also marks the program PROGRAM_LIVE_OBJ; the init and gc slots leave that
    // flag alone.
    set_event_slot(PROG_EVENT_EXIT, handler);
    current_program()->flags |= PROGRAM_LIVE_OBJ;
}

void set_gc_recurse_callback(native_event_handler *handler) {
    set_event_slot(PROG_EVENT_GC_RECURSE, handler);
}

void set_gc_check_callback(native_event_handler *handler) {
    set_event_slot(PROG_EVENT_GC_CHECK, handler);
}

// Takes over the references to name and type and reserves no storage: the offset must come from
// low_add_storage or an equivalent. What the identifier holds depends on the run-time type: two
// empty halves for a getter/setter, -1 without storage, otherwise the offset relative to the
// program's own storage.
int add_identifier_and_reference(vesk_string *name, vesk_type *type, int flags, ptrdiff_t offset,
                                 int run_time_type) {
    program *p = current_program();
    identifier id = new_identifier(name, type, IDENTIFIER_VARIABLE, uint8_t(run_time_type));
    if (run_time_type == VESK_T_GET_SET)
        id.func.gs_info = {-1, -1};
    else if (run_time_type == VESK_T_NO_STORAGE)
        id.func.offset = -1;
    else
        id.func.offset = int32_t(offset - p->inherits[0].storage_offset);
    uint16_t number = p->num_identifiers;
    int ref = append_identifier_and_reference(&id, widen_private(flags));
    // The variable index is given the identifier number, not the reference number, and only when
    // both entries were really added.
    if (ref >= 0) add_variable_index_entry(number);
    return ref;
}

// Declares a native field; takes over the type's reference.
static int map_native_field(vesk_string *n, vesk_type *t, ptrdiff_t offset, int run_time_type,
                            int flags) {
    // Only the program's own definitions clash; a native field may bear the name of an inherited
    // one.
    int existing = own_reference(n);
    if (existing >= 0) {
        my_yyerror("Identifier %S defined twice.", n);
        drop_type_ref(t);
        return existing;
    }
    return add_identifier_and_reference(add_ref(n), t, flags | ID_USED, offset, run_time_type);
}

// Takes a type in compact encoded form, where map_variable parses type text. Both expect storage
// that is already reserved.
int quick_map_variable(const char *name, ptrdiff_t name_length, ptrdiff_t offset,
                       const char *type, ptrdiff_t type_length, int run_time_type, int flags) {
    vesk_string *n = make_shared_binary_string(name, name_length);
    int ref = map_native_field(n, type_from_compact_string(type, size_t(type_length)), offset,
                               run_time_type, flags);
    free_string(n);
    return ref;
}

int map_variable(const char *name, const char *type, int flags, ptrdiff_t offset,
                 int run_time_type) {
    vesk_string *n = make_shared_string(name);
    int ref = map_native_field(n, parse_type(type), offset, run_time_type, flags);
    free_string(n);
    return ref;
}

// An inherited variable redefined: the new name becomes an alias of its
// storage when the types allow, and the inherited reference is hidden.
static int redefine_inherited_variable(vesk_string *n, vesk_type *t, int flags, int ref) {
    program *p = current_program();
    identifier *old = ID_FROM_INT(p, ref);
    // Equal pointers are the same type, which spares the full match. A mismatch is reported, yet
    // the work goes on so that further errors can be found.
    bool mismatch = t != old->type && !types_match(t, old->type);
    if (mismatch) my_yyerror("Illegal to redefine inherited variable %S with different type.", n);
    if ((old->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VARIABLE) {
        my_yyerror("Illegal to redefine inherited symbol %S as a variable.", n);
        drop_type_ref(t);
        return ref;
    }
    bool no_this_ref;
    // The slot's layout was fixed by the inherited program. A mixed slot can hold any value, but a
    // string slot cannot serve a variable that now needs a full value, such as an object.
    if (old->run_time_type != VESK_T_MIXED &&
        old->run_time_type != variable_run_time_type(t, &no_this_ref)) {
        // Reported once, also when the types did not match either.
        if (!mismatch)
            my_yyerror("Illegal to redefine inherited variable %S with different type.", n);
        drop_type_ref(t);
        return ref;
    }
    // The alias refers to existing storage, so it is a definition and not an extern declaration.
    // Hiding the old reference afterwards leaves the alias as the one that the name finds.
    int alias = append_alias(n, t, flags & ~ID_EXTERN, 0, ref);
    p->identifier_references[ref].id_flags |= ID_HIDDEN;
    return alias;
}

// Takes over the type's reference but not the name's.
int define_variable(vesk_string *n, vesk_type *t, int flags) {
    program *p = current_program();
    if (t == void_type_string) my_yyerror("Variables can't be of type void.");
    int ref = existing_reference(n);
    bool resolves_extern = false;
    if (second_pass()) {
        if (ref >= 0) {
            identifier *id = ID_FROM_INT(p, ref);
            // Storage and run-time type stay as pass 1 set them; just the declared type is
            // replaced, as it may be more exact now.
            drop_type_ref(id->type);
            id->type = t;
            return ref;
        }
        my_yyerror("Pass2: Variable disappeared!");
    } else if (ref >= 0) {
        identifier_reference *r = &p->identifier_references[ref];
        if (r->inherit_offset == 0) {
            // Two definitions clash only if neither is extern. An extern declaration of a name
            // that the program already has adds nothing and returns the existing reference.
            if (!((r->id_flags | flags) & ID_EXTERN)) {
                my_yyerror("Identifier %S defined twice.", n);
                drop_type_ref(t);
                return ref;
            }
            if (flags & ID_EXTERN) {
                drop_type_ref(t);
                return ref;
            }
        }
        if (r->id_flags & ID_EXTERN) {
            // An inherited extern declaration is narrowed to private, so it no longer competes
            // with the new variable.
            if (r->id_flags & ID_INHERITED)
                r->id_flags |= ID_PROTECTED | ID_PRIVATE | ID_USED;
            else
                resolves_extern = true; // the declaration comes to name this definition
        } else {
            // Only inherited references get here, since the program's own non-extern ones have
            // returned above.
            if (r->id_flags & ID_FINAL)
                my_yyerror("Illegal to redefine 'final' variable/functions %S", n);
            if (!(r->id_flags & ID_LOCAL)) return redefine_inherited_variable(n, t, flags, ref);
            // Code of the inherited program keeps using its local variable, so the new one gets
            // storage of its own instead of an alias.
            r->id_flags |= ID_HIDDEN;
        }
    }
    bool no_this_ref = false;
    uint8_t run_time_type =
        (flags & ID_EXTERN) ? VESK_T_NO_STORAGE : variable_run_time_type(t, &no_this_ref);
    ptrdiff_t offset = 0;
    // Storage comes before the identifier: the first block may set inherits[0].storage_offset,
    // from which the identifier's relative offset is computed.
    if (run_time_type == VESK_T_MIXED)
        offset = low_add_storage(sizeof(svalue), alignof(svalue), 0);
    else if (run_time_type != VESK_T_NO_STORAGE)
        offset = low_add_storage(sizeof(short_svalue), alignof(short_svalue), 0);
    int nr = add_identifier_and_reference(add_ref(n), t, flags, offset, run_time_type);
    if (nr < 0) return nr;
    if (no_this_ref) ID_FROM_INT(p, nr)->identifier_flags |= IDENTIFIER_NO_THIS_REF;
    // Uses compiled against the extern declaration must now reach this definition, so its
    // reference is redirected.
    if (resolves_extern) override_identifier(nr, n, 0);
    return nr;
}

int simple_add_variable(const char *name, const char *type, int flags) {
    vesk_string *n = make_shared_string(name);
    int ref = define_variable(n, parse_type(type), flags);
    free_string(n);
    return ref;
}

// A null name or type takes the target's. The type's reference is taken over, the name's is not.
int define_alias(vesk_string *n, vesk_type *t, int flags, int levels, int ref) {
    program *p = current_program();
    const identifier *target = alias_target(levels, ref);
    if (!n) n = target->name;
    int existing = existing_reference(n);
    if (second_pass()) {
        if (existing >= 0) {
            identifier *id = ID_FROM_INT(p, existing);
            if (!(id->identifier_flags & IDENTIFIER_ALIAS)) {
                // In pass 1, add_constant may leave a constant without a value where pass 2 finds
                // a function to alias, so a constant may turn into an alias. Other kinds mean that
                // the two passes disagree.
                if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT)
                    Vesk_fatal("Replacing non alias with an alias in second pass!\n");
                id->identifier_flags = uint8_t(target->identifier_flags | IDENTIFIER_ALIAS);
            }
            // The target's type is counted before the old one is dropped, because both may be the
            // same type.
            if (!t) {
                t = target->type;
                add_type_ref(t);
            }
            drop_type_ref(id->type);
            id->type = t;
            id->func.ext_ref.depth = uint16_t(levels);
            id->func.ext_ref.id = uint16_t(ref);
            return existing;
        }
        my_yyerror("Pass2: Alias disappeared!");
    } else if (existing >= 0) {
        const identifier_reference *r = &p->identifier_references[existing];
        if (r->inherit_offset == 0) {
            if (!((r->id_flags | flags) & ID_EXTERN)) {
                my_yyerror("Identifier %S defined twice.", n);
                if (t) drop_type_ref(t);
                return existing;
            }
            if (flags & ID_EXTERN) {
                if (t) drop_type_ref(t);
                return existing;
            }
        } else if ((r->id_flags & (ID_FINAL | ID_EXTERN)) == ID_FINAL) {
            my_yyerror("Illegal to redefine 'final' variable/functions %S", n);
        }
    }
    return append_alias(n, t, flags, levels, ref);
}

// A function value that names an identifier of a program under
// compilation: the number of levels out of that compilation, or -1.
static int compilation_level_of(const svalue *v) {
    // Callables and destructed objects name no identifier of a program in progress. The object
    // compared here is usually a state's fake object: a function of the directly enclosing class
    // gives 1.
    if (v->type != T_FUNCTION || v->subtype == SUBTYPE_CALLABLE || !v->u.object->prog) return -1;
    int level = 0;
    for (compiler_state *c = Vesk_compiler; c; c = c->previous, level++)
        if (c->new_program == v->u.object->prog) return level;
    return -1;
}

// Neither the name nor the value is consumed. A null value makes a placeholder that pass 2 fills
// in. A function of a program still being compiled becomes an alias, since it has no lasting
// object to refer to yet.
int add_constant(vesk_string *name, const svalue *value, int flags) {
    program *p = current_program();
    int existing = existing_reference(name);
    int level = value ? compilation_level_of(value) : -1;
    if (level >= 0) {
        int target = value->subtype;
        program *q = value->u.object->prog;
        const identifier *id = ID_FROM_INT(q, target);
        uint8_t kind = id->identifier_flags & IDENTIFIER_KIND_MASK;
        bool alias = id->identifier_flags & IDENTIFIER_ALIAS;
        // A constant of this same program that already has a value is copied by value, which needs
        // no alias.
        if (level == 0 && kind == IDENTIFIER_CONSTANT && !alias && id->func.offset >= 0) {
            value = &INHERIT_FROM_INT(q, target)->prog->constants[id->func.offset].sval;
        } else if (level == 0 && kind == IDENTIFIER_VARIABLE && !alias) {
            my_yyerror("Attempt to make a constant %S of a variable.", name);
            // With the value gone, pass 1 goes on with a placeholder, so the name stays known
            // after the error.
            value = nullptr;
        } else {
            // A local reference keeps the alias on today's definition even if the target's name is
            // overridden later. References already local or hidden have that property.
            if (level == 0 && !(PTR_FROM_INT(p, target)->id_flags & (ID_LOCAL | ID_HIDDEN)))
                target = make_local_reference(target);
            return define_alias(name, nullptr, flags, level, target);
        }
    }
    if (second_pass()) {
        if (existing < 0 || !value) {
            my_yyerror("Pass2: Constant disappeared!");
            return existing;
        }
        identifier *id = ID_FROM_INT(p, existing);
        // Pass 1 or an earlier definition made this an alias, which has no slot in the constants
        // to update.
        if (id->identifier_flags & IDENTIFIER_ALIAS) return existing;
        // A negative offset marks a placeholder, which now gets its value and real run-time type.
        if (id->func.offset < 0) {
            id->run_time_type = uint8_t(value->type);
            id->func.offset = intern_program_constant(value, 0);
        } else {
            svalue *old = &INHERIT_FROM_INT(p, existing)->prog->constants[id->func.offset].sval;
            // The new value is counted before the old one is freed, since both may be the same
            // object. The slot is overwritten in place, so everything that refers to its index
            // sees the new value.
            add_ref_svalue(value);
            free_svalue(old);
            *old = *value;
        }
        drop_type_ref(id->type);
        // A local constant cannot be overridden, so its exact type holds; otherwise the laxer type
        // leaves room for overriding definitions.
        id->type = (PTR_FROM_INT(p, existing)->id_flags & ID_LOCAL) ? type_of_svalue(value)
                                                                     : lax_type_of_svalue(value);
        return existing;
    }
    if (existing >= 0) {
        identifier_reference *r = &p->identifier_references[existing];
        identifier *old = ID_FROM_INT(p, existing);
        // Inherited constants and functions may be redefined unless final; variables and the
        // program's own definitions may not.
        if (r->id_flags & ID_FINAL) {
            my_yyerror("Illegal to redefine 'final' identifier %S", name);
            return existing;
        }
        if ((old->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE) {
            my_yyerror("Illegal to redefine variable %S as constant.", name);
            return existing;
        }
        if (r->inherit_offset == 0) {
            my_yyerror("Identifier %S defined twice.", name);
            return existing;
        }
    }
    name->refs++;
    identifier id;
    if (value) {
        id = new_identifier(name, lax_type_of_svalue(value), IDENTIFIER_CONSTANT, uint8_t(value->type));
        bool plain = value->type == T_PROGRAM && (value->u.program->flags & PROGRAM_CONSTANT);
        // A program flagged PROGRAM_CONSTANT carries no optimizer flags as a constant; other
        // values get the fixed set.
        id.opt_flags = plain ? 0 : 0x24;
        id.func.offset = intern_program_constant(value, 0);
    } else {
        mixed_type_string->refs++;
        id = new_identifier(name, mixed_type_string, IDENTIFIER_CONSTANT, VESK_T_MIXED);
        // The -1 is what pass 2 tests to recognise a constant still without a value.
        id.func.offset = -1;
    }
    return append_and_override(&id, flags);
}

int simple_add_constant(const char *name, const svalue *value, int flags) {
    vesk_string *n = make_shared_string(name);
    int ref = add_constant(n, value, flags);
    free_string(n);
    return ref;
}

// Takes a shared string that stays the caller's; the variants below make one from characters and
// free it afterwards.
int low_add_integer_constant(vesk_string *name, INT_TYPE value, int flags) {
    svalue v = {T_INT, SUBTYPE_NUMBER, {.integer = value}};
    return add_constant(name, &v, flags);
}

int add_integer_constant(const char *name, INT_TYPE value, int flags) {
    svalue v = {T_INT, SUBTYPE_NUMBER, {.integer = value}};
    return simple_add_constant(name, &v, flags);
}

int quick_add_integer_constant(const char *name, ptrdiff_t length, INT_TYPE value, int flags) {
    vesk_string *n = make_shared_binary_string(name, length);
    int ref = low_add_integer_constant(n, value, flags);
    free_string(n);
    return ref;
}

// The value is converted to FLOAT_TYPE, which may be narrower than double.
int add_float_constant(const char *name, double value, int flags) {
    svalue v = {T_FLOAT, 0, {.float_number = FLOAT_TYPE(value)}};
    return simple_add_constant(name, &v, flags);
}

int quick_add_float_constant(const char *name, ptrdiff_t length, double value, int flags) {
    svalue v = {T_FLOAT, 0, {.float_number = FLOAT_TYPE(value)}};
    vesk_string *n = make_shared_binary_string(name, length);
    int ref = add_constant(n, &v, flags);
    free_string(n);
    return ref;
}

int add_string_constant(const char *name, const char *value, int flags) {
    svalue v = {T_STRING, 0, {.string = make_shared_string(value)}};
    int ref = simple_add_constant(name, &v, flags);
    // The constant counts the string for itself, so the creating reference is dropped here.
    free_string(v.u.string);
    return ref;
}

int add_program_constant(const char *name, program *value, int flags) {
    if (!value) {
        my_yyerror("Program constant \"%s\" is NULL.", name);
        // The name is still defined, with the undefined value, so code that refers to it does not
        // fail a second time.
        return simple_add_constant(name, &svalue_undefined, flags);
    }
    svalue v = {T_PROGRAM, 0, {.program = value}};
    return simple_add_constant(name, &v, flags);
}

int add_object_constant(const char *name, object *value, int flags) {
    svalue v = {T_OBJECT, 0, {.object = value}};
    return simple_add_constant(name, &v, flags);
}

int add_function_constant(const char *name, vesk_native_function *function, const char *type,
                          int opt_flags) {
    callable *record = make_callable(function, name, type, uint16_t(opt_flags), nullptr, nullptr);
    // The SUBTYPE_CALLABLE mark makes compilation_level_of answer -1, so the record is stored as a
    // plain value and never turned into an alias.
    svalue v = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = record}};
    int ref = add_constant(record->name, &v, 0);
    free_svalue(&v);
    return ref;
}

// Defines a function by the definition rules; takes over the type's reference.
static int define_function(vesk_string *name, vesk_type *type, int flags, int kind_and_flags,
                           const identifier_func *func, int opt_flags) {
    program *p = current_program();
    uint8_t kind = uint8_t(kind_and_flags) & IDENTIFIER_KIND_MASK;
    if (kind == IDENTIFIER_C_FUNCTION) p->flags |= PROGRAM_HAS_C_METHODS;
    // T_FUNCTION marks a type set in pass 2. A prototype and a body both met in pass 2 are thus
    // compared below, while a type left over from pass 1, which may be provisional, is simply
    // replaced.
    uint8_t run_time_type = second_pass() ? uint8_t(T_FUNCTION) : VESK_T_MIXED;
    // C functions show a missing body by a null pointer, the others by an offset of -1. A null
    // func is a bare prototype.
    bool has_body = func && (kind == IDENTIFIER_C_FUNCTION ? func->c_fun != nullptr : func->offset != -1);
    identifier id = new_identifier(name, type, uint8_t(kind_and_flags), run_time_type);
    if (func)
        id.func = *func;
    else if (kind == IDENTIFIER_C_FUNCTION)
        id.func.c_fun = nullptr;
    else
        id.func.offset = -1;
    id.opt_flags = uint16_t(opt_flags);
    int existing = existing_reference(name);
    if (existing >= 0 && p->identifier_references[existing].inherit_offset != 0) {
        identifier_reference *r = &p->identifier_references[existing];
        if (r->id_flags & ID_FINAL) my_yyerror("Illegal to redefine 'final' function %S.", name);
        // The name is counted just before an identifier is appended; paths that update an existing
        // one have no need of it.
        name->refs++;
        if (r->id_flags & ID_LOCAL) {
            // Calls through the local reference stay with the inherited definition.
            r->id_flags |= ID_PROTECTED;
            return append_identifier_and_reference(&id, widen_private(flags));
        }
        return append_and_override(&id, flags);
    }
    if (existing < 0) {
        name->refs++;
        return append_and_override(&id, flags);
    }
    identifier_reference *r = &p->identifier_references[existing];
    identifier *old = ID_FROM_INT(p, existing);
    uint8_t old_kind = old->identifier_flags & IDENTIFIER_KIND_MASK;
    bool old_body = old_kind == IDENTIFIER_C_FUNCTION ? old->func.c_fun != nullptr : old->func.offset != -1;
    // Prototypes may repeat and a body may follow one, but two bodies clash, and so does a
    // function with a symbol of a kind below IDENTIFIER_C_FUNCTION, such as a variable.
    if (old_kind < IDENTIFIER_C_FUNCTION || (old_body && has_body)) {
        my_yyerror("Identifier %S defined twice.", name);
        drop_type_ref(type);
        return existing;
    }
    if (second_pass() && old->run_time_type == T_FUNCTION && !types_match(old->type, type))
        my_yyerror("Prototype doesn't match for function %S.", name);
    // A prototype without func leaves a body that is already there in place.
    if (func) old->func = *func;
    // IDENTIFIER_HAS_BODY is kept from the old entry and never taken from the new flags.
    old->identifier_flags = uint8_t((kind_and_flags & ~IDENTIFIER_HAS_BODY) |
                                    (old->identifier_flags & IDENTIFIER_HAS_BODY));
    // Only optimizer flags common to all definitions survive: 0x24 met by 0x20 leaves 0x20.
    old->opt_flags &= uint16_t(opt_flags);
    old->run_time_type = run_time_type;
    drop_type_ref(old->type);
    old->type = type;
    r->id_flags = uint16_t(widen_private(flags) | (r->id_flags & ID_USED)); // a redefinition keeps its uses
    override_identifier(existing, name, 0);
    return existing;
}

// The way in for functions of every kind: checks the type of lfuns, then sends getters and
// setters, variants and ordinary functions to their own paths. Takes over the type's reference.
int define_function_identifier(vesk_string *name, vesk_type *type, int flags, int kind_and_flags,
                               const identifier_func *func, int opt_flags) {
    check_lfun_type(name, type);
    bool setter = false;
    vesk_string *variable = getter_setter_variable(name, &setter);
    if (!variable && (flags & ID_VARIANT))
        return define_variant_function(name, type, flags, kind_and_flags, func, opt_flags);
    if (!variable) return define_function(name, type, flags, kind_and_flags, func, opt_flags);
    check_getter_setter_type(name, type, setter);
    if (flags & ID_VARIANT) {
        my_yyerror("Variants not supported for getter/setters: %S", name);
        flags &= ~ID_VARIANT;
    }
    // The checks and the variable use the type, so they come before define_function, which may
    // drop it. For `x= this makes or finds x, then defines `x= and stores a local reference to it
    // as the setter of x.
    int target = getter_setter_target(variable, type, setter, flags);
    free_string(variable);
    int ref = define_function(name, type, flags | ID_PROTECTED | ID_USED, kind_and_flags, func, opt_flags);
    // The function is defined even when its variable is in conflict; the two are joined only if
    // both exist.
    if (target >= 0 && ref >= 0) attach_getter_setter(target, ref, setter, name);
    return ref;
}

// Takes the type in compact encoded form, where vesk_add_function2 parses type text; otherwise the
// two work alike.
int quick_add_function(const char *name, ptrdiff_t name_length, identifier_native_function *function,
                       const char *type, ptrdiff_t type_length, int flags, int opt_flags) {
    vesk_string *n = make_shared_binary_string(name, name_length);
    identifier_func func;
    func.c_fun = function;
    int ref = define_function_identifier(n, type_from_compact_string(type, size_t(type_length)), flags,
                                         IDENTIFIER_C_FUNCTION, &func, opt_flags);
    free_string(n);
    return ref;
}

int vesk_add_function2(const char *name, identifier_native_function *function, const char *type,
                       int flags, int opt_flags) {
    vesk_string *n = make_shared_string(name);
    identifier_func func;
    func.c_fun = function;
    int ref = define_function_identifier(n, parse_type(type), flags, IDENTIFIER_C_FUNCTION, &func,
                                         opt_flags);
    free_string(n);
    return ref;
}
}
