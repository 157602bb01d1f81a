/*
 * Implements script functions that find their arguments on top of the interpreter stack and leave
 * one result in their place. They check the argument count and types, then build the result while
 * the arguments still keep their data alive. The helpers return_value, answer_string and
 * answer_program pop the arguments and push the result, so bad-argument errors are raised before
 * that pop. Where a script method or another stack function has left its result above the
 * arguments, drop_under_top removes them from beneath it. A function held in a trampoline object
 * is followed through the trampoline's frame to the object it belongs to.
 */
#include "library/value_functions.h"

#include <cstring>

#include "runtime/operators.h"
#include "platform/port.h"
#include "program/callable.h"
#include "program/lfuns.h"
#include "program/line_numbers.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/program_relations.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

// Replaces the args arguments with the value, whose reference moves.
void return_value(int args, svalue value) {
    // The value needs a reference of its own before this pop, because popping may free the
    // container it was read from.
    pop_n_elems(args);
    *Vesk_sp()++ = value;
}

// Replaces the args arguments under the topmost value with it.
void drop_under_top(int args) {
    // Lowering the stack pointer without freeing takes over the reference of the topmost value,
    // which is then stored again in the lowest argument's slot.
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

void exactly(const char *name, int args, int count) {
    // Runs before a caller computes positions such as Vesk_sp() - 2, which are only meaningful
    // when that many arguments are there.
    if (args != count) wrong_number_of_args_error(name, args, count);
}

struct kind_name {
    int tag;
    const char *name;
};
// Searched from the front by name_of_kind, so a tag needs just one entry and the order carries no
// meaning.
constexpr kind_name kind_names[] = {
    {T_INT, "int"}, {T_FLOAT, "float"}, {T_ZERO, "zero"}, {T_ARRAY, "array"},
    {T_MAPPING, "mapping"}, {T_MULTISET, "multiset"}, {T_OBJECT, "object"},
    {T_FUNCTION, "function"}, {T_PROGRAM, "program"}, {T_STRING, "string"},
    {T_TYPE, "type"}, {T_VOID, "void"}, {T_SVALUE_PTR, "svalue_ptr"},
    {T_OBJ_INDEX, "obj_index"}, {10001, "mapping_data"}, {10002, "vesk_frame"},
    {10003, "multiset_data"},
};

const char *name_of_kind(int tag) {
    for (const kind_name &k : kind_names)
        if (k.tag == tag) return k.name;
    // A tag without an entry still gets a name, so callers need no null check.
    return "unknown";
}

// The reference of an lfun of an object seen through the value's inherit
// (its identifier level added), or -1.
int object_lfun(const svalue *v, int lfun) {
    object *o = v->u.object;
    // A destructed object has no program, and the subtype is used as an index into inherits, so
    // both are checked before the access.
    if (!o->prog || v->subtype >= o->prog->num_inherits) return -1;
    const inherit *inh = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(inh->prog, lfun);
    // The lookup counts references within the inherited program, and the level shifts the number
    // into the object's own program: reference 3 in an inherit at level 10 becomes 13. A failed
    // lookup has to be caught before the addition, or -1 would turn into the valid-looking 9.
    return ref < 0 ? -1 : ref + inh->identifier_level;
}

// The null test comes first so that a destructed object does not count as a trampoline.
bool is_trampoline(const object *o) { return o->prog && o->prog == vesk_trampoline_program; }

// The cast only holds for an object that passed is_trampoline; callers test that first.
trampoline_storage *trampoline_of(object *o) {
    return reinterpret_cast<trampoline_storage *>(o->storage);
}

// The object whose program a trampoline's function lives in, or null.
object *trampoline_object(object *o) {
    vesk_frame *f = trampoline_of(o)->frame;
    // A trampoline without a frame has no owner to report, so callers must handle null.
    return f ? f->current_object : nullptr;
}

void random_of_object(int args, svalue *v) {
    object *o = v->u.object;
    // A destructed object has no program to look the method up in.
    int ref = o->prog ? lookup_lfun(o->prog, LFUN__RANDOM) : -1;
    // Covers both the destructed object and the one without the method, as both leave ref at -1.
    if (ref < 0) generic_error("random", v, args, "Calling undefined lfun::%s.\n", "_random");
    // The argument keeps the object alive through the call.
    mega_apply(APPLY_LOW, 0, o, ref);
    // The method's result lies above the arguments, which have been kept until now.
    drop_under_top(args);
}

void random_of_mapping(int args, mapping *m) {
    mapping_data *md = m->data;
    // An empty mapping must be turned away here, since the search for a filled bucket below ends
    // only when there is one.
    if (md->size == 0) bad_argument("random", args, 1, "mapping with elements in it");
    uint32_t *buckets = mapping_hash(md);
    // Draws a bucket, then steps forward past empty ones, wrapping at the end: with a hash size of
    // 8 and buckets 6 and 7 empty, a draw of 6 moves to 7 and then to 0. The draw is over buckets
    // and not over entries, so the length of a chain does not affect how likely its bucket is.
    uint32_t bucket = my_rand() % uint32_t(md->hashsize);
    while (!buckets[bucket]) bucket = (bucket + 1) % uint32_t(md->hashsize);
    // The chain is walked once to count it, so that the second walk takes at most count - 1 steps
    // and stays on an entry: a chain of 3 allows 0, 1 or 2 steps.
    uint32_t count = 0;
    for (keypair *k = mapping_chain(md, bucket); k; k = mapping_next(md, k)) count++;
    keypair *k = mapping_chain(md, bucket);
    for (uint32_t n = my_rand() % count; n > 0; n--) k = mapping_next(md, k);
    // The pair is filled before the argument is popped, because k points into the mapping's own
    // data.
    array *pair = allocate_array(2);
    assign_svalues_no_free(array_slots(pair), &k->ind, 1, BIT_MIXED);
    assign_svalues_no_free(array_slots(pair) + 1, &k->val, 1, BIT_MIXED);
    // The type field is the union of the bits of both slots and must cover what they hold.
    pair->type_field = type_field_of(k->ind.type) | type_field_of(k->val.type);
    return_value(args, {T_ARRAY, 0, {.array = pair}});
}

// The name of function number fun in o's program, cut at its first NUL.
vesk_string *name_of_function(object *o, int fun) {
    vesk_string *name = ID_FROM_INT(o->prog, fun)->name;
    // Only strings of 8-bit characters are searched for the NUL; a name of wider characters is
    // returned whole. In both cases the caller gets a reference that it must pass on or free.
    if (name->size_shift == 0) {
        const char *nul = static_cast<const char *>(memchr(name->str, 0, size_t(name->len)));
        // The pointer difference is the length of the part before the NUL, so a NUL at position 3
        // keeps three characters.
        if (nul) return debug_make_shared_binary_string(name->str, nul - name->str);
    }
    return add_ref(name);
}

void answer_string(int args, vesk_string *s) {
    // The caller's reference to s is used up by the push, and it must exist before this pop, which
    // may free the program that held the name.
    pop_n_elems(args);
    if (s)
        push_string(s);
    else
        push_int(0);
}

void answer_program(int args, program *p) {
    if (!p) {
        return_value(args, svalue_int_zero);
        return;
    }
    // The reference is taken before the arguments go, as one of them may be all that keeps p
    // alive.
    p->refs++;
    return_value(args, {T_PROGRAM, 0, {.program = p}});
}

} // namespace

extern "C" {

int f_program_implements_fun_num, f_program_inherits_fun_num, f_program_defined_fun_num;
int f_get_weak_flag_2_fun_num, f_get_weak_flag_3_fun_num;
int f_random_2_fun_num, f_random_3_fun_num, f_random_4_fun_num, f_random_5_fun_num, f_random_6_fun_num;

void f_basetype(int args) {
    exactly("basetype", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type == T_OBJECT) {
        int ref = object_lfun(v, LFUN__SPRINTF);
        if (ref >= 0) {
            // The two arguments of _sprintf: the format character and an empty mapping of options.
            // They go above the value, so v stays valid during the call.
            push_int('t');
            *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = allocate_mapping(0)}};
            mega_apply(APPLY_LOW, 2, v->u.object, ref);
            svalue *r = Vesk_sp() - 1;
            if (r->type == T_STRING) {
                // The string is the answer as it stands, and only the object under it has to go.
                drop_under_top(1);
                return;
            }
            // Zero, or an object or function that counts as false, means that the method declines,
            // and the plain name is used. Other results that are not strings, a float 0.0 among
            // them, raise the error.
            bool false_value = (r->type == T_INT && r->u.integer == 0) ||
                               ((r->type == T_OBJECT || r->type == T_FUNCTION) && !svalue_is_true(r));
            if (!false_value) generic_error("basetype", v, 1, "Non-string returned from _sprintf()\n");
            pop_stack();
            return_value(1, {T_STRING, 0, {.string = make_shared_string("object")}});
            return;
        }
    }
    // Objects without the method come here too and get their name from the table.
    vesk_string *name = make_shared_string(name_of_kind(v->type));
    return_value(1, {T_STRING, 0, {.string = name}});
}

void f_column(int args) {
    exactly("column", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a->type != T_ARRAY) bad_argument("column", args, 1, "array");
    // The index is read in place from the second argument, so the result is complete before both
    // are popped.
    array *result = array_column(a->u.array, a + 1, 1);
    return_value(args, {T_ARRAY, 0, {.array = result}});
}

void f_mkmultiset(int args) {
    exactly("mkmultiset", args, 1);
    svalue *a = Vesk_sp() - 1;
    if (a->type != T_ARRAY) bad_argument("mkmultiset", args, 1, "array");
    return_value(args, {T_MULTISET, 0, {.multiset = mkmultiset(a->u.array)}});
}

void f_mkmapping(int args) {
    exactly("mkmapping", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_ARRAY) bad_argument("mkmapping", args, 1, "array");
    if (a[1].type != T_ARRAY) bad_argument("mkmapping", args, 2, "array");
    // Indices and values are paired by position, so arrays of unequal size are refused before the
    // mapping is built.
    if (a[0].u.array->size != a[1].u.array->size)
        bad_arg_error("mkmapping", a, args, 2, "array", a + 1,
                      "mkmapping called on arrays of different sizes (%d != %d)\n", a[0].u.array->size,
                      a[1].u.array->size);
    return_value(args, {T_MAPPING, 0, {.mapping = mkmapping(a[0].u.array, a[1].u.array)}});
}

void f_m_delete(int args) {
    exactly("m_delete", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a->type == T_MAPPING) {
        // Starting from undefined gives the deletion of an absent key its answer.
        svalue removed = svalue_undefined;
        map_delete_no_free(a->u.mapping, a + 1, &removed);
        return_value(args, removed);
        return;
    }
    // A destructed object skips this branch and ends in the bad-argument error at the bottom.
    if (a->type == T_OBJECT && a->u.object->prog) {
        int ref = object_lfun(a, LFUN__M_DELETE);
        if (ref < 0) bad_argument("m_delete", args, 1, "object containing the _m_delete method");
        // The method gets its own copy of the key; the two original arguments stay below it until
        // drop_under_top removes them.
        push_svalue(a + 1);
        mega_apply(APPLY_LOW, 1, a->u.object, ref);
        drop_under_top(args);
        return;
    }
    bad_argument("m_delete", args, 1, "object|mapping");
}

void f_get_weak_flag(int args) {
    if (args < 1) wrong_number_of_args_error("get_weak_flag", args, 1);
    exactly("get_weak_flag", args, 1);
    svalue *v = Vesk_sp() - 1;
    INT_TYPE flag;
    switch (v->type) {
        // An array has a single weak flag, which is translated to the bit for weak values;
        // mappings and multisets keep the bits themselves and only need masking.
        case T_ARRAY: flag = (v->u.array->flags & ARRAY_FLAG_WEAK) ? VESK_WEAK_VALUES : 0; break;
        case T_MAPPING: flag = v->u.mapping->data->flags & VESK_WEAK_BOTH; break;
        case T_MULTISET: flag = v->u.multiset->msd->flags & VESK_WEAK_INDICES; break;
        default: bad_argument("get_weak_flag", args, 1, "array|multiset|mapping");
    }
    return_value(args, {T_INT, 0, {.integer = flag}});
}

void f_random(int args) {
    if (args < 1) wrong_number_of_args_error("random", args, 1);
    exactly("random", args, 1);
    svalue *v = Vesk_sp() - 1;
    switch (v->type) {
        case T_INT: {
            INT_TYPE n = v->u.integer;
            // Zero and negative limits answer 0, which also keeps zero from being the divisor. For
            // 6 the remainder gives 0 to 5.
            return_value(args, {T_INT, 0, {.integer = n <= 0 ? 0 : INT_TYPE(my_rand() % uint32_t(n))}});
            return;
        }
        case T_FLOAT: {
            double f = v->u.float_number;
            double r = 0.0;
            if (f > 0.0) {
                // Two 20-bit draws form a 40-bit fraction, r1 / 2^20 + r2 / 2^40, which scales f.
                // With f = 1, r1 = 524288 and r2 = 0 the result is 0.5. Zero, negative and NaN
                // limits fail the test above and answer 0.0.
                double r1 = my_rand() & 0xfffff, r2 = my_rand() & 0xfffff;
                r = r1 * (1.0 / (1 << 20)) * f + r2 * (1.0 / (double(1 << 20) * (1 << 20))) * f;
            }
            return_value(args, {T_FLOAT, 0, {.float_number = FLOAT_TYPE(r)}});
            return;
        }
        case T_ARRAY: {
            array *a = v->u.array;
            if (a->size == 0) bad_argument("random", args, 1, "array with elements in it");
            // The element is copied out and given its own reference, since popping the argument
            // may free the array.
            svalue element = array_slots(a)[my_rand() % uint32_t(a->size)];
            add_ref_svalue(&element);
            return_value(args, element);
            return;
        }
        case T_MULTISET: {
            multiset *m = v->u.multiset;
            int32_t size = multiset_sizeof(m);
            if (size == 0) bad_argument("random", args, 1, "multiset with elements in it");
            int32_t node = multiset_get_nth(m, int32_t(my_rand() % uint32_t(size)));
            svalue element = msnode_element(&multiset_nodes(m->msd)[node]);
            add_ref_svalue(&element);
            // The node is released once the element has its own reference, and before the pop that
            // may free m.
            do_sub_msnode_ref(m);
            return_value(args, element);
            return;
        }
        case T_MAPPING: random_of_mapping(args, v->u.mapping); return;
        case T_OBJECT: random_of_object(args, v); return;
        default: bad_argument("random", args, 1, "array|multiset|float|mapping|int|object");
    }
}

void f_function_name(int args) {
    exactly("function_name", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type == T_PROGRAM) {
        vesk_string *name = program_constant_name(v->u.program);
        // The name still belongs to the program, so a reference is added for answer_string to use
        // up.
        answer_string(args, name ? add_ref(name) : nullptr);
        return;
    }
    if (v->type != T_FUNCTION) bad_argument("function_name", args, 1, "function|program");
    // A callable of this kind is not tied to an object, so u.object must not be read for it.
    if (v->subtype == SUBTYPE_CALLABLE) {
        return_value(args, svalue_int_zero);
        return;
    }
    object *o = v->u.object;
    // Without a program there is no identifier table to read the name from, so this check has to
    // precede the lookups below.
    if (!o->prog)
        bad_arg_error("function_name", v, args, 1, "function", v, "Destructed object.\n");
    if (is_trampoline(o)) {
        object *owner = trampoline_object(o);
        // The trampoline stores the function's number in the owner's program. If the owner is
        // missing or destructed, the name is looked up in the trampoline's own program by the
        // value's subtype instead.
        int fun = trampoline_of(o)->func;
        answer_string(args, owner && owner->prog ? name_of_function(owner, fun) : name_of_function(o, v->subtype));
        return;
    }
    answer_string(args, name_of_function(o, v->subtype));
}

void f_function_object(int args) {
    exactly("function_object", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type == T_PROGRAM || (v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE)) {
        return_value(args, svalue_int_zero);
        return;
    }
    if (v->type != T_FUNCTION) bad_argument("function_object", args, 1, "function");
    object *o = v->u.object;
    // A trampoline answers with the object of its frame, or 0 when it has no frame. The object's
    // program is not examined, so a function in a destructed object still answers that object.
    if (is_trampoline(o)) o = trampoline_object(o);
    if (!o) {
        return_value(args, svalue_int_zero);
        return;
    }
    o->refs++;
    return_value(args, {T_OBJECT, 0, {.object = o}});
}

void f_function_program(int args) {
    exactly("function_program", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type == T_PROGRAM) {
        // A program nested in no other has a null enclosing program, which answer_program turns
        // into 0.
        answer_program(args, v->u.program->enclosing_program);
        return;
    }
    if (v->type != T_FUNCTION) bad_argument("function_program", args, 1, "function");
    if (v->subtype == SUBTYPE_CALLABLE) {
        answer_program(args, v->u.efun->prog);
        return;
    }
    object *o = v->u.object;
    program *p = o->prog;
    // A destructed object leaves p null, so it skips the trampoline step and answers 0.
    if (p && p == vesk_trampoline_program) {
        object *owner = trampoline_object(o);
        p = owner ? owner->prog : nullptr;
    }
    answer_program(args, p);
}

void f_object_secure(int args) {
    exactly("object_secure", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_OBJECT) bad_argument("object_secure", args, 1, "object");
    // The argument is itself the answer, so it stays on the stack and nothing is popped or pushed.
    v->u.object->flags |= OBJECT_CLEAR_ON_EXIT;
}

void f_program_implements(int args) {
    exactly("implements", args, 2);
    svalue *a = Vesk_sp() - 2;
    program *p = program_from_svalue(a);
    if (!p) bad_argument("implements", args, 1, "program");
    program *q = program_from_svalue(a + 1);
    if (!q) bad_argument("implements", args, 2, "program");
    return_value(args, {T_INT, 0, {.integer = implements(p, q) ? 1 : 0}});
}

void f_program_inherits(int args) {
    exactly("inherits", args, 2);
    svalue *a = Vesk_sp() - 2;
    // The second argument is checked first, so when both are bad the error names the second.
    program *q = program_from_svalue(a + 1);
    if (!q) bad_argument("inherits", args, 2, "program");
    program *p = program_from_svalue(a);
    if (!p) bad_argument("inherits", args, 1, "program|object");
    // The test is against -1 because 0 is a valid storage offset.
    return_value(args, {T_INT, 0, {.integer = low_get_storage(p, q) != -1 ? 1 : 0}});
}

void f_program_defined(int args) {
    exactly("defined", args, 1);
    program *p = program_from_svalue(Vesk_sp() - 1);
    if (!p) bad_argument("defined", args, 1, "program");
    INT_TYPE line = 0;
    vesk_string *file = low_get_program_line(p, &line);
    if (!file) {
        return_value(args, svalue_int_zero);
        return;
    }
    // Without a positive line number the file name is the whole answer.
    if (line <= 0) {
        answer_string(args, file);
        return;
    }
    push_string(file);
    push_text(":");
    push_int(line);
    f_add(3);
    drop_under_top(args);
}

void f_empty_program(int args) {
    if (args > 2) wrong_number_of_args_error("__empty_program", args, 2);
    svalue *a = Vesk_sp() - args;
    INT_TYPE line = 0;
    if (args >= 1 && a[0].type != T_INT) bad_argument("__empty_program", args, 1, "int|void");
    if (args >= 1) line = a[0].u.integer;
    vesk_string *file = nullptr;
    // An integer 0 in the second place counts as no file name.
    if (args == 2 && a[1].type != T_STRING && !(a[1].type == T_INT && a[1].u.integer == 0))
        bad_argument("__empty_program", args, 2, "string|void");
    if (args == 2 && a[1].type == T_STRING) file = a[1].u.string;
    program *p = allocate_program_record();
    // The line is recorded only together with a file, so a line given alone has no effect. The
    // file name is borrowed from the argument and must be used before the pop.
    if (file) set_program_source_line(p, line, file);
    return_value(args, {T_PROGRAM, 0, {.program = p}});
}

void f__describe_program(int args) {
    exactly("_describe_program", args, 1);
    program *p = program_from_svalue(Vesk_sp() - 1);
    if (!p) bad_argument("_describe_program", args, 1, "program");
    // Each turn of the loop leaves one finished row on the stack, and the n rows are gathered into
    // the outer array after it. The program argument below them keeps p alive.
    int n = p->num_identifier_references;
    for (int ref = 0; ref < n; ref++) {
        const identifier_reference *r = PTR_FROM_INT(p, ref);
        identifier *id = ID_FROM_INT(p, ref);
        push_int(r->id_flags);
        push_string(add_ref(id->name));
        // The stack slot owns a reference of its own, which passes to the row along with the type.
        add_type_ref(id->type);
        *Vesk_sp()++ = {T_TYPE, 0, {.type = id->type}};
        push_int(id->identifier_flags);
        bool native = (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_C_FUNCTION;
        push_int(native ? -2 : id->func.offset);
        push_int(r->inherit_offset);
        push_int(p->inherits[r->inherit_offset].inherit_level);
        // The 7 must match the number of values pushed in this turn, and their push order is the
        // order of the row.
        push_array(aggregate_array(7));
    }
    push_array(aggregate_array(n));
    drop_under_top(args);
}

void f__get_program_layout(int args) {
    exactly("_get_program_layout", args, 1);
    program *p = program_from_svalue(Vesk_sp() - 1);
    if (!p) bad_argument("_get_program_layout", args, 1, "program");
    // The mapping goes onto the stack at once, so that it is owned there while it is filled and is
    // on top for drop_under_top.
    mapping *m = allocate_mapping(64);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    if (p->flags & PROGRAM_FINISHED) {
        for (int i = 0; i < p->num_identifiers; i++) {
            const identifier *id = &p->identifiers[i];
            // Only byte-code functions have an offset into the code area; other kinds of
            // identifiers are passed over.
            if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VESK_FUNCTION) continue;
            svalue name = {T_STRING, 0, {.string = id->name}};
            // The address is built on the stack because it may exceed what a plain integer holds;
            // the slot is popped after the insertion.
            push_ulongest(uint64_t(uintptr_t(p->program + id->func.offset)));
            mapping_insert(m, &name, Vesk_sp() - 1);
            pop_stack();
        }
        // The integer key 0 cannot clash with the function names, which are strings.
        svalue size = {T_INT, 0, {.integer = INT_TYPE(p->num_program)}};
        mapping_insert(m, &svalue_int_zero, &size);
    }
    drop_under_top(args);
}

void f_map_all_programs(int args) {
    exactly("_map_all_programs", args, 1);
    svalue *callback = Vesk_sp() - 1;
    if (callback->type != T_FUNCTION) bad_argument("_map_all_programs", args, 1, "function(program:void)");
    INT_TYPE count = 0;
    // The loop holds one reference to the current program from here until it has taken one to the
    // successor.
    program *p = program_list;
    if (p) p->refs++;
    while (p) {
        if (p->flags & PROGRAM_FINISHED) {
            // This second reference belongs to the callback's argument on the stack and is
            // separate from the one the loop holds.
            p->refs++;
            *Vesk_sp()++ = {T_PROGRAM, 0, {.program = p}};
            safe_apply_svalue(callback, 1, 1);
            // The call leaves one result, which has to go so that the stack is level again for the
            // next turn and callback stays the top value.
            pop_stack();
            count++;
        }
        // The callback may have dropped p's other references, and p's
        // successor may have changed meanwhile: hold the successor before
        // letting p go, so that a program nobody else keeps is freed.
        program *next = p->next;
        if (next) next->refs++;
        do_free_program(p);
        p = next;
    }
    return_value(args, {T_INT, 0, {.integer = count}});
}
}
