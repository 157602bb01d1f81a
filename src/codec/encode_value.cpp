/*
 * Serialises a script value into a byte string: a fixed header, then one entry per value, each a
 * tag with a number and whatever payload the kind needs. The script functions build an
 * encode_state and hand the value to encode, which picks a writer by kind; the writers of compound
 * values call encode again for their parts. The shared state numbers values in the order they are
 * met, so that a repeat becomes a short back reference, and the numbering must advance exactly as
 * a reader would count. Objects, functions and programs are first offered to a codec object for a
 * name. A program met as a mere part goes out as a forward reference and is queued, and the queue
 * is written after the main value.
 */
#include "codec/encode_value.h"
#include "codec/encode_internal.h"

#include <cmath>
#include <cstring>

#include "base/dynamic_buffer.h"
#include "base/fatal.h"
#include "base/vesk_memory.h"
#include "codec/serial_codec.h"
#include "codec/serial_format.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/array_orders.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

using namespace serial;
using namespace encoder;

namespace {
// The error handler of encode_with: it releases what the state owns if a script error leaves the
// encoder midway. The normal path does not run it, because there the buffer becomes the result
// instead of being thrown away. The codec may still be null here, since it is looked up late.
void free_encode_state(void *arg) {
    encode_state *s = static_cast<encode_state *>(arg);
    if (s->codec) do_free_object(s->codec);
    free_mapping(s->seen);
    free_array(s->delayed);
    toss_buffer(&s->buffer);
}
} // namespace

namespace encoder {
void put_byte(encode_state *s, int b) { low_my_putchar(b, &s->buffer); }

// Negative numbers are stored as -number - 1 with a flag, so -1 becomes 0 and -4 becomes 3.
// Results 0 to 3 fit in the top two bits of the head byte; larger ones follow it in one to four
// bytes, high byte first.
void put_entry(encode_state *s, int tag, int64_t number) {
    unsigned negative = 0;
    if (number < 0) {
        number = -number - 1;
        negative = ENTRY_NEGATIVE;
    }
    if (number < 4) {
        put_byte(s, int(unsigned(tag) | negative | ENTRY_SHORT | unsigned(number) << 6));
        return;
    }
    number -= 4;
    // Each length starts counting where the shorter one ends, so no number has two forms. For
    // 1000: less 4 is 996, which is at least 256, so 740 remains and k is 1; the head byte is
    // followed by the two bytes 2 and 228.
    constexpr int64_t steps[3] = {256, 65536, 16777216};
    int k = 0;
    while (k < 3 && number >= steps[k]) number -= steps[k++];
    put_byte(s, int(unsigned(tag) | negative | unsigned(k) << 6));
    for (int i = k; i >= 0; i--) put_byte(s, int((number >> (8 * i)) & 0xff));
}

// For 100 the tag is 4 and the number 6. The shift keeps the sign, so -1 gives tag 15 with number
// -1, which takes a single byte.
void put_number(encode_state *s, int64_t n) { put_entry(s, int(n & 15), n >> 4); }
} // namespace encoder

namespace {
// Looks the codec up on first need, so plain data such as numbers, strings and arrays of them can
// be encoded without one. Keeping it in the state lets the cleanup release it and makes later
// calls use the same object.
object *codec_of(encode_state *s) {
    if (!s->codec) s->codec = look_up_codec("Encoder");
    return s->codec;
}

// Writes the low 32 bits, high byte first; a negative bound goes out in two's complement.
void put_int32(encode_state *s, int64_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) put_byte(s, int((uint32_t(n) >> shift) & 0xff));
}

bool is_full_int_range(const vesk_type *t) {
    return t->kind == T_INT && t->car.number == MIN_INT_TYPE && t->cdr.number == MAX_INT_TYPE;
}

// Writes a type tree in prefix order: a code byte, then the operands. Kinds below 16 are written
// with bit 3 flipped. Names and programs inside a type go through encode, so they take value
// numbers of their own.
void put_type(encode_state *s, const vesk_type *t) {
    check_c_stack(1024);
    type_kind kind = t->kind;
    unsigned char code = (unsigned char)(kind < 16 ? kind ^ 8 : kind);
    switch (kind) {
    case T_INT:
        put_byte(s, code);
        put_int32(s, t->car.number);
        put_int32(s, t->cdr.number);
        return;
    case T_FLOAT: case T_ZERO: case T_VOID: case T_UNKNOWN: case T_MIXED:
        put_byte(s, code);
        return;
    case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_TYPE: case T_NOT:
        put_byte(s, code);
        put_type(s, t->car.type);
        return;
    case T_MAPPING: case T_AND: case T_OR:
        put_byte(s, code);
        put_type(s, t->car.type);
        put_type(s, t->cdr.type);
        return;
    case T_OBJECT: {
        put_byte(s, code);
        put_byte(s, int(t->car.number & 0xff));
        // The program of an object type is written as a value: a fixed id as a plain integer,
        // another id as the program it belongs to, and 0 when there is no id or no program is
        // found for it. Flag 0 below means that such a program is not written in full at this
        // spot.
        intptr_t id = t->cdr.number;
        svalue v = {T_INT, 0, {.integer = 0}};
        if (id > 0 && id < FIXED_PROGRAM_IDS) {
            v.u.integer = INT_TYPE(id);
        } else if (program *p = id ? program_for_id(int32_t(id)) : nullptr) {
            v = {T_PROGRAM, 0, {.program = p}};
        }
        encode(s, &v, 0);
        return;
    }
    // A function type is a chain of T_FUNCTION nodes, one argument each, ending in a T_MANY node.
    // The chain is flattened: one code byte, the arguments, an end mark, then both parts of the
    // T_MANY node. A bare T_MANY gets the same code byte with no arguments before the mark.
    case T_FUNCTION: case T_MANY:
        put_byte(s, T_FUNCTION ^ 8);
        for (; t->kind == T_FUNCTION; t = t->cdr.type) put_type(s, t->car.type);
        if (t->kind != T_MANY) debug_fatal("error in type tree: %d.\n", t->kind);
        put_byte(s, TYPE_ARGUMENTS_END);
        put_type(s, t->car.type);
        put_type(s, t->cdr.type);
        return;
    // A string type whose characters have the full integer range needs just its code byte; a
    // narrower range gets a different code followed by the range.
    case T_STRING:
        if (is_full_int_range(t->car.type)) {
            put_byte(s, code);
            return;
        }
        put_byte(s, TYPE_RANGED_STRING);
        put_type(s, t->car.type);
        return;
    case T_ATTRIBUTE: case T_NAME: {
        put_byte(s, code);
        svalue name = {T_STRING, 0, {.string = t->car.name}};
        encode(s, &name, 0);
        put_type(s, t->cdr.type);
        return;
    }
    case T_SCOPE:
        put_byte(s, code);
        put_byte(s, int(t->car.number & 0xff));
        put_type(s, t->cdr.type);
        return;
    case T_ASSIGN:
        if (t->car.number < 0 || t->car.number > 9) debug_fatal("Bad assign marker: %ld\n", long(t->car.number));
        put_byte(s, code);
        put_byte(s, int('0' + t->car.number));
        put_type(s, t->cdr.type);
        return;
    }
    if (is_marker_kind(kind)) {
        put_byte(s, code);
        return;
    }
    debug_fatal("error in type tree: %d.\n", kind);
}

// A float is two entries, mantissa and exponent, with value mantissa * 2^exponent. Mantissa 0 is
// left for zero, where the exponent is 0 too, and for NaN and the infinities, where the exponent
// tells the class.
void put_float(encode_state *s, FLOAT_TYPE f) {
    int64_t mantissa = 0, exponent = 0;
    if (std::isnan(f)) {
        exponent = FLOAT_CLASS_NAN;
    } else if (std::isinf(f)) {
        exponent = f < 0 ? FLOAT_CLASS_NEGATIVE_INFINITY : FLOAT_CLASS_POSITIVE_INFINITY;
    } else if (f != 0) {
        int e;
        double fraction = std::frexp(double(f), &e);
        // The fraction has a magnitude from 0.5 up to 1, so scaling by 2^62 and dropping 32 bits
        // leaves a 30-bit mantissa. For 1.0 the fraction is 0.5 and e is 1: the mantissa is 2^29
        // and the exponent -29.
        mantissa = int64_t(std::ldexp(fraction, 62)) >> 32;
        exponent = e - 30;
    }
    put_entry(s, TAG_FLOAT, mantissa);
    put_entry(s, TAG_FLOAT, exponent);
}

// Strings with one-byte characters are a length and the raw bytes. For wider ones the length -1,
// which no string has, announces a second entry with the width shift as its tag and the real
// length, then each character high byte first: with shift 1, 0x20AC is written as 0x20 0xAC.
void put_string(encode_state *s, vesk_string *str) {
    if (str->size_shift == 0) {
        put_entry(s, TAG_STRING, str->len);
        low_my_binary_strcat(str->str, size_t(str->len), &s->buffer);
        return;
    }
    put_entry(s, TAG_STRING, -1);
    put_entry(s, str->size_shift, str->len);
    int bytes = 1 << str->size_shift;
    for (ptrdiff_t i = 0; i < str->len; i++) {
        uint32_t c = uint32_t(index_shared_string(str, i));
        for (int b = bytes - 1; b >= 0; b--) put_byte(s, int((c >> (8 * b)) & 0xff));
    }
}

// In the canonic form the elements are put in the switch order, which needs
// indices of the basic kinds.
void require_basic_indices(type_field kinds) {
    if (kinds & ~(BIT_INT | BIT_FLOAT | BIT_STRING))
        Vesk_error("Canonical encoding requires basic types in indices.\n");
}

// Permutes a in place by the switch order of order_by's elements.
void put_in_switch_order(array *order_by, array *a) {
    // A null order means there is nothing to permute.
    INT_TYPE *order = get_switch_order(order_by);
    if (!order) return;
    order_array(a, order);
    debug_xfree(order);
}

// Works on arrays of the indices and values, so the count written and the pairs that follow agree
// even if codec functions run in between. The arrays sit on the stack, which frees them after an
// error as well.
void put_mapping(encode_state *s, mapping *m) {
    check_serial_stack_room(2);
    if (s->canonic && (m->data->ind_types & ~(BIT_INT | BIT_FLOAT | BIT_STRING))) {
        // The type field is recomputed before refusing, as it may name kinds that are no longer
        // among the indices.
        mapping_fix_type_field(m);
        require_basic_indices(m->data->ind_types);
    }
    push_array(mapping_indices(m));
    push_array(mapping_values(m));
    array *indices = Vesk_sp()[-2].u.array, *values = Vesk_sp()[-1].u.array;
    if (s->canonic) {
        // The values must be permuted first, while the indices still have their old order. With
        // indices {7, 3} and values {x, y}, where 3 sorts first, this gives {y, x} and then {3,
        // 7}; sorting the indices first would lose the permutation and pair 3 with x.
        put_in_switch_order(indices, values);
        put_in_switch_order(indices, indices);
    }
    put_entry(s, TAG_MAPPING, indices->size);
    for (ptrdiff_t i = 0; i < indices->size; i++) {
        encode(s, &indices->item[i], 0);
        encode(s, &values->item[i], 0);
    }
    pop_n_elems(2);
}

void put_multiset(encode_state *s, multiset *m) {
    if (m->msd->cmp_less.type != T_INT)
        Vesk_error("FIXME: Encoding of multisets with values and/or custom sort function not yet implemented.\n");
    put_entry(s, TAG_MULTISET, multiset_sizeof(m));
    if (s->canonic) {
        if (m->msd->ind_types & ~(BIT_INT | BIT_FLOAT | BIT_STRING)) {
            multiset_fix_type_field(m);
            require_basic_indices(m->msd->ind_types);
        }
    }
    // The elements, in the multiset's order, as an array on the stack.
    array *elements = allocate_array(multiset_sizeof(m));
    // Pushed before it is filled, so that the stack owns the array if a later step raises an
    // error.
    push_array(elements);
    ptrdiff_t n = 0;
    int32_t first = multiset_first(m);
    for (int32_t i = first; i >= 0 && n < elements->size; i = multiset_next(m, i)) {
        svalue e = msnode_element(&multiset_nodes(m->msd)[i]);
        add_ref_svalue(&e);
        elements->item[n++] = e;
    }
    // The walk holds a node reference taken by multiset_first, which gives none for an empty
    // multiset.
    if (first >= 0) do_sub_msnode_ref(m);
    array_fix_type_field(elements);
    if (s->canonic) put_in_switch_order(elements, elements);
    for (ptrdiff_t i = 0; i < n; i++) encode(s, &elements->item[i], 0);
    pop_stack();
}

// Forgets a value's number while its parts are written, so that they do
// not refer back to the value before the reader knows it.
void forget(encode_state *s, const svalue *v) { map_delete(s->seen, v); }
// Records or replaces the number under which later occurrences of v are written as back
// references.
void remember(encode_state *s, const svalue *v, INT_TYPE number) {
    svalue n = {T_INT, 0, {.integer = number}};
    mapping_insert(s->seen, v, &n);
}

// Tries the forms in turn: a bignum as base 36 digits, which needs no codec and is allowed in
// canonic form; the codec's name; the plain object plus a subtype; and last the program followed
// by the state from encode_object. The number is the one encode already reserved for v.
void put_object(encode_state *s, const svalue *v, INT_TYPE number) {
    object *o = v->u.object;
    check_serial_stack_room(1);
    if (is_bignum_object(o)) {
        put_entry(s, TAG_OBJECT, OBJECT_BIGNUM);
        svalue digits = {T_STRING, 0, {.string = string_from_bignum(o, 36)}};
        push_string(digits.u.string);
        encode(s, &digits, 0);
        pop_stack();
        return;
    }
    if (s->canonic) Vesk_error("Canonical encoding of objects not supported.\n");
    object *codec = codec_of(s);
    push_svalue(v);
    call_codec(codec, "nameof", 1);
    svalue *name = Vesk_sp() - 1;
    // Only UNDEFINED means that the codec has no name for the object; an ordinary 0 counts as a
    // name and is encoded.
    if (!(name->type == T_INT && name->subtype == UNDEFINED)) {
        put_entry(s, TAG_OBJECT, OBJECT_BY_NAME);
        encode(s, name, 0);
        pop_stack();
        return;
    }
    pop_stack();
    if (v->subtype) {
        put_entry(s, TAG_OBJECT, OBJECT_THROUGH_INHERIT);
        put_number(s, v->subtype);
        svalue plain = {T_OBJECT, 0, {.object = o}};
        encode(s, &plain, 0);
        return;
    }
    forget(s, v);
    // Kept as an offset because the buffer may move as it grows. The head byte is overwritten
    // below once it is known which form applies, so this entry has to stay one byte long.
    size_t position = s->buffer.length;
    put_entry(s, TAG_OBJECT, OBJECT_AFTER_PROGRAM);
    svalue prog = {T_PROGRAM, 0, {.program = o->prog}};
    encode(s, &prog, 1);
    // Writing the program can itself meet this object, for instance among its constants. It then
    // has a number already, and the encode at the end writes just a back reference; otherwise its
    // state is written here.
    if (!low_mapping_lookup(s->seen, v)) {
        s->buffer.data[position] = char(OBJECT_BY_STATE_BYTE);
        if (!codec_has(codec, "encode_object"))
            Vesk_error("Cannot encode objects without an \"encode_object\" function in the codec.\n");
        push_svalue(v);
        call_codec(codec, "encode_object", 1);
        // Remembered before the state is written, so that a state which contains the object refers
        // back to it instead of recursing.
        remember(s, v, number);
    } else {
        push_svalue(v);
    }
    encode(s, Vesk_sp() - 1, 0);
    pop_stack();
}

// Without a name from the codec, a function is written as its object and its identifier's name. It
// gets its number back after both, since a reader needs them before it can have the function.
void put_function(encode_state *s, const svalue *v, INT_TYPE number) {
    if (s->canonic) Vesk_error("Canonical encoding of functions not supported.\n");
    check_serial_stack_room(1);
    push_svalue(v);
    call_codec(codec_of(s), "nameof", 1);
    svalue *name = Vesk_sp() - 1;
    if (!(name->type == T_INT && name->subtype == UNDEFINED)) {
        put_entry(s, TAG_FUNCTION, FUNCTION_BY_NAME);
        encode(s, name, 0);
        pop_stack();
        return;
    }
    pop_stack();
    if (v->subtype == SUBTYPE_CALLABLE) Vesk_error("Cannot encode builtin functions.\n");
    object *o = v->u.object;
    vesk_string *identifier_name = ID_FROM_INT(o->prog, v->subtype)->name;
    // The name alone must lead back to this same reference. If the lookup finds another one, a
    // reader would get a different function, so the encoding is refused.
    if (really_low_find_shared_string_identifier(identifier_name, o->prog, SEE_PROTECTED | SEE_PRIVATE) !=
        v->subtype)
        Vesk_error("Cannot encode overloaded functions (yet).\n");
    forget(s, v);
    put_entry(s, TAG_FUNCTION, FUNCTION_IDENTIFIER);
    svalue plain = {T_OBJECT, 0, {.object = o}};
    encode(s, &plain, 0);
    svalue text = {T_STRING, 0, {.string = identifier_name}};
    encode(s, &text, 0);
    remember(s, v, number);
}

// Whether p (with native methods or an event handler) has an identifier
// that is a native function other than a variant dispatcher.
bool has_native_function(const program *p) {
    if (!(p->flags & PROGRAM_HAS_C_METHODS) && !p->event_callback) return false;
    for (int i = 0; i < p->num_identifiers; i++) {
        const identifier *id = &p->identifiers[i];
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_C_FUNCTION && !is_variant_dispatcher(id))
            return true;
    }
    return false;
}

void put_program(encode_state *s, const svalue *v, INT_TYPE number, int flag) {
    program *p = v->u.program;
    // Programs with fixed ids are written as that id, before the codec is asked and before the
    // canonic check, so they are allowed in canonic form.
    if (p->id < FIXED_PROGRAM_IDS) {
        put_entry(s, TAG_PROGRAM, PROGRAM_BY_ID);
        svalue id = {T_INT, 0, {.integer = p->id}};
        encode(s, &id, 0);
        return;
    }
    if (s->canonic) Vesk_error("Canonical encoding of programs not supported.\n");
    if (!(p->flags & PROGRAM_FIXED)) Vesk_error("Encoding of unfixated programs not supported.\n");
    check_serial_stack_room(1);
    push_svalue(v);
    call_codec(codec_of(s), "nameof", 1);
    svalue *name = Vesk_sp() - 1;
    // A program returned as the name would be encoded as a program again and bring the encoder
    // back to this point.
    if (name->type == T_PROGRAM) Vesk_error("Error in master()->nameof(), same type returned.\n");
    if (!(name->type == T_INT && name->subtype == UNDEFINED)) {
        put_entry(s, TAG_PROGRAM, PROGRAM_BY_NAME);
        encode(s, name, 0);
        pop_stack();
        return;
    }
    pop_stack();
    if (has_native_function(p)) {
        if (vesk_string *name = program_constant_name(p)) {
            // A native class is rebuilt by its maker: it is named in its
            // enclosing program.
            forget(s, v);
            put_entry(s, TAG_PROGRAM, PROGRAM_IN_PARENT);
            svalue parent = {T_PROGRAM, 0, {.program = p->enclosing_program}};
            encode(s, &parent, 0);
            svalue text = {T_STRING, 0, {.string = name}};
            encode(s, &text, 0);
            remember(s, v, number);
            return;
        }
        // Other programs with native functions go on from here; put_reference refuses C functions
        // when the program is written in full.
        if (p->event_callback) Vesk_error("Cannot encode programs with event handlers.\n");
    }
    if (flag == 0) {
        put_entry(s, TAG_PROGRAM, PROGRAM_FORWARD);
        // The queue holds its own reference to the program, so it stays alive until encode_with
        // writes it.
        ptrdiff_t n = s->delayed->size;
        s->delayed = resize_array(s->delayed, n + 1);
        s->delayed->item[n] = *v;
        add_ref_svalue(v);
        s->delayed->type_field |= BIT_PROGRAM;
        // Its full encoding completes this number, also when the program
        // had a single reference and was not remembered.
        if (!low_mapping_lookup(s->seen, v)) remember(s, v, number);
        svalue *known = low_mapping_lookup(s->seen, v);
        if (!known) Vesk_error("Internal error in delayed encoder of programs.\n");
        // The mark is reversible: number 5 is stored as -9 - 5 = -14, and -9 - (-14) gives 5
        // again. encode recognises it by its lying below FIRST_VALUE_NUMBER.
        known->u.integer = FORWARD_MARK - known->u.integer;
        return;
    }
    put_entry(s, TAG_PROGRAM, PROGRAM_FULL);
    put_full_program(s, p);
}
} // namespace

namespace encoder {
// Writes a back reference for a known value; otherwise reserves a number and calls the writer for
// the kind. In an array of two equal integers the array takes number n, the first integer n + 1,
// and the second is written as a reference to n + 1.
void encode(encode_state *s, const svalue *v, int flag) {
    check_c_stack(1024);
    bool destructed = (v->type == T_OBJECT && !v->u.object->prog) ||
                      (v->type == T_FUNCTION && v->subtype != SUBTYPE_CALLABLE && !v->u.object->prog);
    // A destructed object, or a function in one, is written as the integer 0.
    if (destructed) {
        svalue zero = {T_INT, 0, {.integer = 0}};
        encode(s, &zero, flag);
        return;
    }
    INT_TYPE number = s->counter;
    if (svalue *known = low_mapping_lookup(s->seen, v)) {
        INT_TYPE stored = known->u.integer;
        bool forward = stored < INT_TYPE(FIRST_VALUE_NUMBER);
        INT_TYPE n = forward ? FORWARD_MARK - stored : stored;
        // A program already completed gives a plain back reference even when asked for in full.
        // This also covers a queued program that an inherit or an object needed before its turn
        // came.
        if (!(flag && forward)) {
            put_entry(s, TAG_AGAIN, n);
            return;
        }
        // The program sent as a forward reference is now written in full.
        put_entry(s, TAG_DELAYED, n);
        known->u.integer = n;
        number = n;
    } else if (v->type != T_TYPE) {
        bool counted = v->type >= T_ARRAY && v->type <= T_TYPE;
        // A counted value with a single reference cannot turn up again, so it is left out of the
        // table. The counter still advances, or all later numbers would be off by one for the
        // reader.
        if (!counted || *v->u.refs > 1) remember(s, v, number);
        s->counter++;
    }
    switch (v->type) {
    case T_INT: put_entry(s, TAG_INT, v->u.integer); return;
    case T_FLOAT: put_float(s, v->u.float_number); return;
    case T_STRING: put_string(s, v->u.string); return;
    case T_TYPE:
        if (s->canonic) Vesk_error("Canonical encoding of the type type not supported.\n");
        put_entry(s, TAG_TYPE, 0);
        put_type(s, v->u.type);
        // A type takes its number after its parts, unlike the other kinds: if the counter is 5 and
        // the type holds one new program, the program gets 5 and the type 6.
        remember(s, v, s->counter++);
        return;
    case T_ARRAY: {
        array *a = v->u.array;
        put_entry(s, TAG_ARRAY, a->size);
        for (ptrdiff_t i = 0; i < a->size; i++) encode(s, &a->item[i], 0);
        return;
    }
    case T_MAPPING: put_mapping(s, v->u.mapping); return;
    case T_MULTISET: put_multiset(s, v->u.multiset); return;
    case T_OBJECT: put_object(s, v, number); return;
    case T_FUNCTION: put_function(s, v, number); return;
    case T_PROGRAM: put_program(s, v, number, flag); return;
    }
    debug_fatal("encode_value: a value of kind %d.\n", v->type);
}
} // namespace encoder

namespace {
// The encoding of v (a new reference), with the codec given or none.
vesk_string *encode_with(const svalue *v, object *codec, int canonic, bool optimised) {
    encode_state s;
    s.canonic = canonic;
    s.optimised = optimised;
    s.codec = codec;
    // The state takes its own reference, to match the one released at the end.
    if (codec) codec->refs++;
    s.counter = INT_TYPE(FIRST_VALUE_NUMBER);
    s.seen = allocate_mapping(128);
    s.delayed = allocate_array(0);
    if (!canonic) mapping_set_flags(s.seen, MAPPING_NO_SHRINK);
    s.buffer = {};
    debug_initialize_buf(&s.buffer);
    // Set once the fields are filled in, since the handler frees them all, and unset before the
    // return, because the entry and the state live in this stack frame.
    set_onerror(&s.cleanup, free_encode_state, &s);
    low_my_binary_strcat(reinterpret_cast<const char *>(HEADER), HEADER_SIZE, &s.buffer);
    // Flag 1 makes a program given as the main value come out in full at once. The loop after it
    // reads the queue's size afresh on each pass and so reaches programs added meanwhile.
    encode(&s, v, 1);
    // Writing a delayed program may delay more.
    for (ptrdiff_t i = 0; i < s.delayed->size; i++) encode(&s, &s.delayed->item[i], 2);
    unset_onerror(&s.cleanup);
    if (s.codec) do_free_object(s.codec);
    free_mapping(s.seen);
    free_array(s.delayed);
    return debug_low_free_buf(&s.buffer);
}

void encode_value_call(const char *name, int args, int canonic) {
    check_all_args(name, args, BIT_MIXED, BIT_OBJECT | BIT_ZERO | BIT_VOID, 0u);
    svalue *argv = Vesk_sp() - args;
    if (args > 1 && argv[1].type == T_OBJECT && argv[1].subtype)
        Vesk_error("The codec may not be a subtyped object yet.\n");
    // An argument of 0 or none leaves the codec null, and codec_of then looks one up if it is
    // needed.
    object *codec = args > 1 && argv[1].type == T_OBJECT ? argv[1].u.object : nullptr;
    vesk_string *result = encode_with(argv, codec, canonic, false);
    // The arguments are popped only now, since the stack keeps the value and the codec alive
    // during the encoding.
    pop_n_elems(args);
    push_string(result);
}
} // namespace

extern "C" {
void f_encode_value(int args) { encode_value_call("encode_value", args, 0); }
void f_encode_value_canonic(int args) { encode_value_call("encode_value_canonic", args, 1); }

// Runs without a given codec and returns a new reference. Programs written in full carry the
// optimised records of their functions besides the portable byte code.
vesk_string *encode_optimised_program(program *p) {
    svalue v = {T_PROGRAM, 0, {.program = p}};
    return encode_with(&v, nullptr, 0, true);
}
}
