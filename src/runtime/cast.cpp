/*
 * Converts the value on top of the interpreter stack to another runtime type, leaving the result
 * in the same slot. o_cast is the general path: a value that already has the wanted tag goes
 * straight to its elements, an object is asked through its cast method, and other values go
 * through convert_to_tag. The container casts then build a new container and send each element
 * back through o_cast by way of cast_into, so nested types recurse. Half-built containers and
 * element types stay on the stack while other code may run, because an error unwinds the stack and
 * releases them there. f_cast and instr_soft_cast expect the type just below the value and remove
 * it at the end.
 */
#include "runtime/cast.h"

#include "base/int_text.h"
#include "platform/port.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"
#include "values/vesk_math.h"
#include "program/line_numbers.h"
#include "program/placeholders.h"
#include "program/program_relations.h"
#include "program/storage_access.h"
#include "runtime/errors.h"
#include "runtime/master.h"
#include "runtime/options.h"
#include "types/index_types.h"
#include "types/literal_types.h"
#include "types/soft_cast.h"
#include "types/type_mismatch.h"
#include "types/type_printing.h"
#include "types/type_queries.h"
#include "types/type_reporter.h"
#include "types/value_types.h"
#include "values/cyclic.h"
#include "values/mapping.h"
#include "values/multiset_build.h"
#include "strings/string_builder.h"
#include "strings/string_ops.h"

namespace {
svalue *top() { return Vesk_sp() - 1; }

// The reference of the lfun in the inherit the object value names, or -1.
int method_of(const svalue *v, int lfun) {
    // The object must be living, since its program is read without a test. The lookup gives a
    // reference within the inherited program, and adding identifier_level makes it one of the
    // whole object: reference 3 in an inherit at level 10 becomes 13.
    object *o = v->u.object;
    const inherit *seen_as = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(seen_as->prog, lfun);
    return ref < 0 ? -1 : ref + seen_as->identifier_level;
}

// Whether the living object's _is_type says it is of the named kind.
bool says_it_is(const svalue *v, const char *kind) {
    if (v->type != T_OBJECT || !v->u.object->prog) return false;
    int ref = method_of(v, LFUN__IS_TYPE);
    if (ref < 0) return false;
    // The call replaces the pushed name by one result, which is popped after the test, so the
    // stack ends as it began and v may itself be the top slot.
    push_text(kind);
    mega_apply(APPLY_LOW, 1, v->u.object, ref);
    bool yes = svalue_is_true(top());
    pop_stack();
    return yes;
}

// Replaces the living object on top by what its cast method gives for the
// kind, checked: a result of the kind's tag (UNDEFINED refused) or an
// object that says it is of the kind.
void cast_object_on_top(const char *kind, int tag) {
    // v keeps naming the object's slot while the kind's name and then the method's result stand
    // above it.
    svalue *v = top();
    int ref = method_of(v, LFUN_CAST);
    if (ref < 0) Vesk_error("No cast method in object.\n");
    push_text(kind);
    mega_apply(APPLY_LOW, 1, v->u.object, ref);
    // The result is taken off the stack first and then moved into the object's slot without a new
    // reference. The object is released only here, after its method has finished.
    svalue result = *--Vesk_sp();
    free_svalue(v);
    *v = result;
    // An UNDEFINED result also carries the tag T_INT, so it must be refused before the tag
    // comparison, or a cast to int would accept it.
    if (v->type == T_INT && v->subtype == UNDEFINED) Vesk_error("Cannot cast this object to %s.\n", kind);
    if (v->type == tag || says_it_is(v, kind)) return;
    Vesk_error("Cast failed, wanted %s, got %s\n", kind, get_name_of_type(v->type));
}

// Takes over the caller's reference to the new value. The old value is released first, so whatever
// is built from it must be complete, or hold its own reference, before the call; arguments built
// in the call expression meet this.
void replace_top(svalue with) {
    free_svalue(top());
    *top() = with;
}

// A short narrow string read as a decimal int: it cannot overflow.
INT_TYPE read_short_decimal(const vesk_string *s) {
    // The caller passes at most nine characters, so the largest result is 999999999, which fits in
    // 32 bits. Leading white space is skipped and reading stops at the first character that is not
    // a digit: " -12x" gives -12, and an empty string gives 0.
    const p_wchar0 *c = STR0(s), *end = c + s->len;
    while (c < end && (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\f' || *c == '\v')) c++;
    bool negative = false;
    // Just one sign is consumed, so "+-5" has no digits after its sign and gives 0.
    if (c < end && (*c == '-' || *c == '+')) negative = *c++ == '-';
    INT_TYPE n = 0;
    for (; c < end && *c >= '0' && *c <= '9'; c++) n = n * 10 + (*c - '0');
    return negative ? -n : n;
}

// Characters of an array of ints: the narrowest width that holds them.
int width_of_codes(const array *a) {
    // Each item must already be known to be an int, since the union is read without looking at the
    // tag. The result is a size shift: codes 65 and 300 give 1, an empty array gives 0, and a
    // negative code or one above 65535 settles it at 2 at once.
    int shift = 0;
    for (ptrdiff_t i = 0; i < a->size; i++) {
        INT_TYPE c = a->item[i].u.integer;
        if (c < 0 || c > 65535) return 2;
        if (c > 255) shift = 1;
    }
    return shift;
}
} // namespace

extern "C" {

void o_cast_to_int(void) {
    svalue *v = top();
    switch (v->type) {
    case T_INT: return;
    case T_FLOAT: {
        double f = double(v->u.float_number);
        // The bounds are exclusive and one beyond the 32-bit range on the negative side because
        // the conversion truncates towards zero: -2147483648.5 still becomes -2147483648. A NaN
        // fails both comparisons and takes the bignum path with the values that are too large.
        if (f > -2147483649.0 && f < 2147483648.0) {
            replace_top({T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(f)}});
            return;
        }
        convert_stack_top_to_bignum();
        return;
    }
    case T_STRING: {
        vesk_string *s = v->u.string;
        // Ten digits could exceed 32 bits, as 9999999999 does, so longer strings and wide ones go
        // to the general converter, in base 10.
        if (s->len <= 9 && s->size_shift == 0) replace_top({T_INT, SUBTYPE_NUMBER, {.integer = read_short_decimal(s)}});
        else convert_stack_top_string_to_inumber(10);
        return;
    }
    case T_OBJECT:
        // A destructed object has no program to look a method up in and counts as 0.
        if (!v->u.object->prog) {
            replace_top({T_INT, SUBTYPE_NUMBER, {.integer = 0}});
            return;
        }
        cast_object_on_top("int", T_INT);
        return;
    }
    Vesk_error("Cannot cast %s to int.\n", get_name_of_type(v->type));
}

void o_cast_to_string(void) {
    svalue *v = top();
    switch (v->type) {
    case T_STRING: return;
    case T_INT: {
        char text[INT_TEXT_SIZE];
        int n = write_int_text(text, v->u.integer);
        replace_top({T_STRING, 0, {.string = make_shared_binary_string(text, n)}});
        return;
    }
    case T_FLOAT: {
        char text[VESK_FLOAT_TEXT_SIZE];
        format_vesk_float(text, v->u.float_number);
        replace_top({T_STRING, 0, {.string = make_shared_string(text)}});
        return;
    }
    case T_ARRAY: {
        array *a = v->u.array;
        // All items are checked before the string is begun, so this error leaves no unfinished
        // string behind, and the later loops may read the integers directly.
        for (ptrdiff_t i = 0; i < a->size; i++)
            if (a->item[i].type != T_INT)
                Vesk_error("Can only cast array(int) to string, item %d is not an integer: %O\n", int(i),
                           &a->item[i]);
        int shift = width_of_codes(a);
        vesk_string *s = begin_wide_shared_string(a->size, shift);
        for (ptrdiff_t i = 0; i < a->size; i++) {
            INT_TYPE c = a->item[i].u.integer;
            // The element type written must agree with the shift the string was begun with, since
            // the shift fixes how wide each stored character is.
            if (shift == 0) STR0(s)[i] = p_wchar0(c);
            else if (shift == 1) STR1(s)[i] = p_wchar1(c);
            else STR2(s)[i] = p_wchar2(c);
        }
        replace_top({T_STRING, 0, {.string = end_shared_string(s)}});
        return;
    }
    case T_OBJECT:
        if (!v->u.object->prog) {
            static vesk_string *zero_text = nullptr;
            // The text is made once and the static pointer keeps that first reference for good;
            // each cast adds one more for the stack, so releasing a result never frees the shared
            // string.
            if (!zero_text) zero_text = make_shared_string("0");
            zero_text->refs++;
            replace_top({T_STRING, 0, {.string = zero_text}});
            return;
        }
        cast_object_on_top("string", T_STRING);
        return;
    }
    Vesk_error("Cannot cast %s to string.\n", get_name_of_type(v->type));
}
}

namespace {
// Pushes the type, moving the caller's reference.
void push_type_value(vesk_type *t) { *Vesk_sp()++ = {T_TYPE, 0, {.type = t}}; }

// The element types of a cast need no diagnostics.
void ignore_type_report(void *, int, vesk_type *, vesk_type *, vesk_string *) {}
void ignore_line_report(void *, int, vesk_string *, INT_TYPE, vesk_string *) {}
void ignore_warning(void *, vesk_string *) {}
// Passed where index_type wants a reporter, so that working out an element type produces no
// messages.
const type_reporter silent = {nullptr, ignore_type_report, ignore_line_report, ignore_warning, 0};

// These two adapt the release functions to the void pointer form that set_onerror takes.
void release_builder(void *sb) { free_string_builder(static_cast<string_builder *>(sb)); }
void release_string(void *s) { free_string(static_cast<vesk_string *>(s)); }

// The program of a living object as its value sees it.
program *program_of_object_value(const svalue *v) {
    // The value's subtype selects an inherit, so an object seen through an inherited class yields
    // that class's program rather than the program of the whole object.
    return v->u.object->prog->inherits[v->subtype].prog;
}

// Replaces the top object by its program.
void replace_top_with_program() {
    program *p = program_of_object_value(top());
    // The reference is taken before replace_top releases the object, which may be what keeps the
    // program alive.
    p->refs++;
    replace_top({T_PROGRAM, 0, {.program = p}});
}

// The master's answer for a string to cast to an object or a program: it
// gets the string and the file of the running code (0 when there is none).
void cast_string_through_master(master_method method) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    vesk_string *file = nullptr;
    if (f && f->pc && f->context) {
        INT_TYPE line;
        file = low_get_line(f->pc, f->context->prog, &line);
    }
    if (file) push_string(file);
    else push_int(0);
    // The string to cast was already on the stack and counts as the first of the two arguments, so
    // the answer ends up in its place.
    apply_master(method, 2);
}

// An array of ({ key, value }) pairs as a mapping, later pairs winning.
void cast_array_to_mapping() {
    array *a = top()->u.array;
    // The shape of every element is checked before the mapping is allocated, so the insertion loop
    // can read both items of each pair without tests.
    for (ptrdiff_t i = 0; i < a->size; i++) {
        if (a->item[i].type != T_ARRAY) Vesk_error("Cast array to mapping: element %d is not an array\n", int(i));
        if (a->item[i].u.array->size != 2)
            Vesk_error("Cast array to mapping: element %d is not an array of size 2\n", int(i));
    }
    mapping *m = allocate_mapping(INT_TYPE(a->size));
    svalue result = {T_MAPPING, 0, {.mapping = m}};
    // The push adds a reference and the free drops the local one, which leaves the stack as the
    // only owner. The mapping is then released if an insertion raises an error.
    push_svalue(&result);
    free_svalue(&result);
    for (ptrdiff_t i = 0; i < a->size; i++)
        mapping_insert(m, &a->item[i].u.array->item[0], &a->item[i].u.array->item[1]);
    // Takes the mapping off by moving it, which brings the source array back to the top for
    // replace_top. Until then that slot keeps the array and its pairs alive.
    svalue made = *--Vesk_sp();
    replace_top(made);
}

// The character codes of the string on top as an array.
void cast_string_to_array() {
    vesk_string *s = top()->u.string;
    array *a = allocate_array(s->len);
    for (ptrdiff_t i = 0; i < s->len; i++) a->item[i] = {T_INT, SUBTYPE_NUMBER, {.integer = index_shared_string(s, i)}};
    // An empty array contains no ints, so its type_field is left as allocate_array set it.
    if (s->len) a->type_field = BIT_INT;
    replace_top({T_ARRAY, 0, {.array = a}});
}

// The key of the element conversions' recursion guards.
const char element_cast_operation = 0;

// Casts the value pushed on top to the type and moves it into the slot.
void cast_into(svalue *to, const svalue *from, vesk_type *t, int tag) {
    // The source keeps its own reference, as a copy is what gets cast. The destination is
    // overwritten without being released, so it must not hold a counted value; if the cast raises
    // an error it is left untouched.
    push_svalue(from);
    o_cast(t, tag);
    *to = *--Vesk_sp();
}

void cast_array_elements(vesk_type *t) {
    vesk_type *element = index_type(&silent, t, int_type_string);
    int tag = basic_type_tag(element);
    // Elements of type mixed need no conversion, so the array itself stays on the stack instead of
    // a copy.
    if (tag == T_MIXED) {
        drop_type_ref(element);
        return;
    }
    // From here the stack owns the element type, and the source array is one slot below the top.
    push_type_value(element);
    array *a = top()[-1].u.array;
    cyclic_record guard;
    // Finding a record means this thread is already converting the same array further out, and the
    // record holds the array being built for it. Using that array ends the recursion: an array
    // that contains itself becomes a new array that contains itself.
    if (void *seen = begin_cyclic(&guard, &element_cast_operation, current_thread_id(), a, nullptr)) {
        unlink_cyclic(&guard);
        array *made = static_cast<array *>(seen);
        made->refs++;
        pop_stack();
        replace_top({T_ARRAY, 0, {.array = made}});
        return;
    }
    array *made = allocate_array(a->size);
    // This must be set before any element is cast, because a nested cast that meets the same
    // source array reads it.
    guard.value = made;
    svalue result = {T_ARRAY, 0, {.array = made}};
    push_svalue(&result); // released with the stack on an error
    free_svalue(&result);
    // The kinds are collected from the converted items, since the source array's type_field
    // describes the values before the cast.
    type_field kinds = 0;
    for (ptrdiff_t i = 0; i < a->size; i++) {
        cast_into(&made->item[i], &a->item[i], element, tag);
        kinds |= type_field_of(made->item[i].type);
    }
    made->type_field = kinds;
    unlink_cyclic(&guard);
    // The stack holds the source array, the element type and the new array, in that order. The new
    // one is lifted off, the type dropped, and the source replaced.
    svalue done = *--Vesk_sp();
    pop_stack(); // the element type
    replace_top(done);
}

void cast_mapping_entries(vesk_type *t) {
    vesk_type *key = key_type(t), *value = index_type(&silent, t, mixed_type_string);
    int key_tag = basic_type_tag(key), value_tag = basic_type_tag(value);
    push_type_value(key);
    push_type_value(value);
    // Both must be mixed to keep the mapping as it is. With only one mixed, as in string keys with
    // mixed values, the mapping is still rebuilt, and o_cast returns the mixed half unchanged.
    if (key_tag == T_MIXED && value_tag == T_MIXED) {
        pop_n_elems(2);
        return;
    }
    mapping *m = top()[-2].u.mapping;
    // The loop walks this array of pairs rather than the mapping, so code run by an element's cast
    // method cannot disturb the iteration. The mapping is two slots below the top here, under the
    // key and value types.
    array *pairs = mapping_to_array(m);
    push_array(pairs);
    mapping *made = allocate_mapping(INT_TYPE(pairs->size));
    svalue result = {T_MAPPING, 0, {.mapping = made}};
    push_svalue(&result);
    free_svalue(&result);
    for (ptrdiff_t i = 0; i < pairs->size; i++) {
        svalue k, v;
        cast_into(&k, &pairs->item[i].u.array->item[0], key, key_tag);
        // The converted key waits on the stack while the value is cast, so an error in that cast
        // releases it. Afterwards it is the top value again, which is where the insertion reads
        // it. Keys that become equal, such as 1 and "1" cast to string, end up as one entry.
        push_svalue(&k);
        free_svalue(&k);
        cast_into(&v, &pairs->item[i].u.array->item[1], value, value_tag);
        mapping_insert(made, &Vesk_sp()[-1], &v);
        free_svalue(&v);
        pop_stack();
    }
    svalue done = *--Vesk_sp();
    pop_n_elems(3); // the pairs and the two types
    replace_top(done);
}

void cast_multiset_members(vesk_type *t) {
    vesk_type *member = key_type(t);
    int tag = basic_type_tag(member);
    push_type_value(member);
    if (tag == T_MIXED) {
        pop_stack();
        return;
    }
    // The members are cast in an array and a new multiset is built from the results, because
    // casting can change how members compare with each other. The source multiset is one slot
    // below the top, under the member type.
    array *members = multiset_index_array(top()[-1].u.multiset);
    push_array(members);
    array *cast = allocate_array(members->size);
    svalue result = {T_ARRAY, 0, {.array = cast}};
    push_svalue(&result);
    free_svalue(&result);
    for (ptrdiff_t i = 0; i < members->size; i++) cast_into(&cast->item[i], &members->item[i], member, tag);
    // Unlike cast_array_elements, this does not collect the kinds; BIT_MIXED stands for any of
    // them.
    cast->type_field = BIT_MIXED;
    multiset *made = mkmultiset(cast);
    pop_n_elems(3); // the cast members, the members and the type
    replace_top({T_MULTISET, 0, {.multiset = made}});
}

// Step of the cast for the containers: their elements to t's element types.
void cast_elements(vesk_type *t, int tag) {
    // Without a type only the tag was asked for, so the contents are left as they are.
    if (!t) return;
    switch (tag) {
    case T_ARRAY: cast_array_elements(t); return;
    case T_MAPPING: cast_mapping_entries(t); return;
    case T_MULTISET: cast_multiset_members(t); return;
    }
}

// Converts the top value, which is not of the tag, to the tag; false when
// the conversion is complete (nothing more to check).
bool convert_to_tag(int tag) {
    // Returning true sends o_cast on to its tag check and to the element casts, which a string
    // turned into an array still needs. Conversions that return false leave their final answer on
    // the stack.
    svalue *v = top();
    switch (tag) {
    case T_INT: o_cast_to_int(); return false;
    case T_STRING: o_cast_to_string(); return false;
    case T_FLOAT:
        // The null end pointer means that text after the number is not reported.
        if (v->type == T_INT) replace_top({T_FLOAT, 0, {.float_number = FLOAT_TYPE(v->u.integer)}});
        else if (v->type == T_STRING)
            replace_top({T_FLOAT, 0, {.float_number = FLOAT_TYPE(STRTOD_CHARSPAN(string_charspan(v->u.string), nullptr))}});
        else Vesk_error("Cannot cast %s to float.\n", get_name_of_type(v->type));
        return true;
    case T_ARRAY:
        // A mapping becomes an array of key and value pairs, the form that cast_array_to_mapping
        // reads back: one entry 1:2 gives an array holding the pair 1, 2.
        if (v->type == T_MAPPING) replace_top({T_ARRAY, 0, {.array = mapping_to_array(v->u.mapping)}});
        else if (v->type == T_MULTISET) replace_top({T_ARRAY, 0, {.array = multiset_index_array(v->u.multiset)}});
        else if (v->type == T_STRING) cast_string_to_array();
        else Vesk_error("Cannot cast %s to array.\n", get_name_of_type(v->type));
        return true;
    case T_MAPPING:
        if (v->type != T_ARRAY) Vesk_error("Cannot cast %s to mapping.\n", get_name_of_type(v->type));
        cast_array_to_mapping();
        return true;
    case T_MULTISET:
        if (v->type != T_ARRAY) Vesk_error("Cannot cast %s to multiset.\n", get_name_of_type(v->type));
        replace_top({T_MULTISET, 0, {.multiset = mkmultiset(v->u.array)}});
        return true;
    case T_OBJECT:
        if (v->type == T_STRING) {
            cast_string_through_master(MASTER_CAST_TO_OBJECT);
            return false;
        }
        if (v->type != T_FUNCTION) Vesk_error("Cannot cast %s to object.\n", get_name_of_type(v->type));
        if (v->subtype == SUBTYPE_CALLABLE) Vesk_error("Cannot cast builtin functions to object.\n");
        if (v->u.object->prog == vesk_trampoline_program) {
            auto *t = static_cast<trampoline_storage *>(get_storage(v->u.object, vesk_trampoline_program));
            // A trampoline's function value refers to the trampoline object, so the wanted object
            // is taken from the saved frame. It gets its own reference before replace_top releases
            // the trampoline, which may release the frame.
            object *o = t->frame->current_object;
            o->refs++;
            replace_top({T_OBJECT, 0, {.object = o}});
        } else {
            // The function value already holds a reference to its object, so changing the tag in
            // place keeps the count right. The subtype named a function and must now name an
            // inherit, hence 0.
            v->type = T_OBJECT;
            v->subtype = 0;
        }
        return true;
    case T_PROGRAM:
        if (v->type == T_STRING) {
            cast_string_through_master(MASTER_CAST_TO_PROGRAM);
            return false;
        }
        if (v->type == T_TYPE || v->type == T_FUNCTION) {
            // Neither lookup hands over a reference, so one is added for the stack. When there is
            // no program the answer is the integer 0, and returning false keeps o_cast from
            // rejecting it for its tag.
            program *p = v->type == T_TYPE ? program_from_type(v->u.type) : program_from_function(v);
            if (p) {
                p->refs++;
                replace_top({T_PROGRAM, 0, {.program = p}});
            } else {
                replace_top({T_INT, SUBTYPE_NUMBER, {.integer = 0}});
            }
            return false;
        }
        Vesk_error("Cannot cast %s to a program.\n", get_name_of_type(v->type));
    }
    Vesk_error("Cannot perform cast to that type.\n");
}

// The name of the running function for the soft-cast error.
const char *running_function_name() {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    // The function number is checked against the program's reference count before it is used as an
    // index. The name is returned as a plain C string borrowed from the program, so wide names are
    // passed over, and names of 100 characters or more give way to the fixed text.
    if (f && f->current_program && f->current_object && f->current_object->prog &&
        f->fun < f->current_program->num_identifier_references) {
        vesk_string *name = ID_FROM_INT(f->current_program, f->fun)->name;
        if (name->size_shift == 0 && name->len < 100) return reinterpret_cast<const char *>(STR0(name));
    }
    return "__soft-cast";
}
} // namespace

extern "C" {

void o_cast(vesk_type *t, int tag) {
    // v names the slot and not the value. Every replacement below happens in that same slot, so
    // reading v->type later sees the converted value.
    svalue *v = top();
    if (v->type == tag) {
        cast_elements(t, tag);
        return;
    }
    if (tag == T_MIXED) return;
    // A destructed object goes on as the integer 0, so casting it to float gives 0.0, while
    // casting it to array fails as it would for any int.
    if (v->type == T_OBJECT && !v->u.object->prog) replace_top({T_INT, SUBTYPE_NUMBER, {.integer = 0}});
    if (v->type == T_OBJECT) {
        int ref = method_of(v, LFUN_CAST);
        if (ref < 0) {
            // Without a cast method an object can still become a program, since its own program is
            // the natural answer.
            if (tag == T_PROGRAM) {
                replace_top_with_program();
                return;
            }
            Vesk_error("No cast method in object.\n");
        }
        const char *kind = get_name_of_type(t ? t->kind : tag);
        push_text(kind);
        mega_apply(APPLY_LOW, 1, v->u.object, ref);
        // For a program cast, UNDEFINED from the method falls back to the object's program instead
        // of failing. Lowering the stack pointer is enough to drop the result, as an int holds no
        // reference.
        if (tag == T_PROGRAM && top()->type == T_INT && top()->subtype == UNDEFINED) {
            Vesk_sp()--;
            replace_top_with_program();
            return;
        }
        svalue result = *--Vesk_sp();
        replace_top(result);
        if (v->type == T_INT && v->subtype == UNDEFINED) Vesk_error("Cannot cast this object to %s.\n", kind);
    } else if (!convert_to_tag(tag)) {
        return;
    }
    if (v->type != tag && !says_it_is(v, get_name_of_type(tag))) {
        // A function value from the cast method is accepted for a program cast if it stands for a
        // program, and it stays a function value on the stack.
        if (v->type == T_FUNCTION && tag == T_PROGRAM && program_from_function(v)) return;
        Vesk_error("Cast failed, wanted %s, got %s\n", get_name_of_type(tag), get_name_of_type(v->type));
    }
    cast_elements(t, tag);
}

void f_cast(void) {
    // The type stays below the value during the whole cast, which keeps it alive for o_cast;
    // afterwards the result is moved over it.
    svalue *type = top() - 1;
    if (type->type != T_TYPE) Vesk_error("Cast to non-type.\n");
    o_cast(type->u.type, basic_type_tag(type->u.type));
    svalue result = *--Vesk_sp();
    replace_top(result);
}

int check_soft_cast(svalue *value, vesk_type *t) {
    // Returns 1 on a match and otherwise leaves by raising an error. The descriptions are built
    // only on that failing path.
    if (value_matches_type(t, 0, value)) return 1;
    string_builder description;
    init_string_builder(&description, 0);
    // The handlers nest: the builder's is set first and unset last, so an error while the type is
    // being described releases what has been built so far.
    onerror_entry release_description;
    set_onerror(&release_description, release_builder, &description);
    vesk_type *got = type_of_svalue(value);
    describe_type_mismatch(&description, t, got);
    drop_type_ref(got);
    vesk_string *text = describe_type_string(t);
    onerror_entry release_text;
    set_onerror(&release_text, release_string, text);
    vesk_string *d = finish_string_builder(&description);
    unset_onerror(&release_text);
    unset_onerror(&release_description);
    // Both strings go onto the stack before the error is raised, so unwinding releases them, while
    // the pointers passed to the error call remain valid until then.
    push_string(d);
    push_string(text);
    bad_arg_error(running_function_name(), value, 1, 1, reinterpret_cast<const char *>(STR0(text)), value,
                  "%s(): Soft cast failed.\n%S", running_function_name(), d);
}

void instr_soft_cast(void) {
    svalue *type = top() - 1;
    // The check depends on the runtime option, but the type is removed in either case, so the
    // stack effect is the same and the value itself is never converted.
    if (runtime_options & RUNTIME_CHECK_TYPES) check_soft_cast(top(), type->u.type);
    svalue result = *--Vesk_sp();
    replace_top(result);
}
}
