/*
 * Turns a serialised string back into a value. f_decode_value sets up a decode_state and calls
 * decode_one, which reads an entry, hands it to the function for its tag and is called again by
 * that function for nested values; results are left on the value stack. Values are numbered in the
 * order the entries come and kept in the state's mapping, so that later entries can refer to them
 * by number. The state is also linked into a list, through which a nested call for the same string
 * finds the value already being built. Failures throw, and the handler set in f_decode_value then
 * releases the state.
 */
#include "codec/decode_value.h"

#include <cmath>
#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "codec/decode_internal.h"
#include "codec/serial_codec.h"
#include "codec/serial_format.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "program/placeholders.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error_classes.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "strings/format.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_build.h"
#include "values/multiset_sets.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

using namespace serial;

namespace {
// The decodes in progress, newest first.
decode_state *decodes_in_progress;

// Walks the links rather than the states, so the head needs no special case. A state that is not
// in the list is left alone.
void unlink_decode(decode_state *s) {
    for (decode_state **at = &decodes_in_progress; *at; at = &(*at)->next) {
        if (*at == s) {
            *at = s->next;
            return;
        }
    }
}

// Serves as the error handler and as the normal end of a decode. Unlinking comes first, so that
// same_decode cannot find a state whose mapping is being freed. The codec may be null, as it is
// looked up on demand; the mapping and the string must be set.
void free_decode_state(void *arg) {
    decode_state *s = static_cast<decode_state *>(arg);
    unlink_decode(s);
    free_mapping(s->decoded);
    if (s->codec) do_free_object(s->codec);
    for (int32_t i = 0; i < s->num_waiting; i++) do_free_object(s->waiting_placeholders[i]);
    dlfree(s->waiting_placeholders);
    free_string(s->data);
}

// Sets the DecodeError's variable that carries the input.
void set_decode_string(object *o, vesk_string *data) {
    vesk_string *name = make_shared_string("decode_string");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    if (ref < 0) debug_fatal("DecodeError lacks decode_string.\n");
    svalue v = {T_STRING, 0, {.string = data}};
    object_low_set_index(o, ref, &v);
}

void register_value(decode_state *s, INT_TYPE number, const svalue *v) {
    svalue key = {T_INT, 0, {.integer = number}};
    mapping_insert(s->decoded, &key, v);
}

// The order of these calls has to match the numbering in the data. An array numbered k takes its
// number before its elements, so a plain first element gets k + 1.
INT_TYPE take_number(decode_state *s) { return s->counter++; }

ptrdiff_t bytes_left(const decode_state *s) { return s->length - s->position; }

// The element count of a container entry: not negative and not above the
// bytes left, so that nothing is allocated for data that is not there.
INT_TYPE container_size(decode_state *s, int64_t n, const char *negative, const char *short_data) {
    if (n < 0) decode_error(s, nullptr, negative);
    // An element takes at least one byte, so a count above the bytes left cannot be honest data:
    // with 5 bytes left, a count of 6 is refused.
    if (n > bytes_left(s)) decode_error(s, nullptr, short_data);
    return INT_TYPE(n);
}

void decode_array(decode_state *s, INT_TYPE number, int64_t count) {
    INT_TYPE n = container_size(s, count, "Failed to decode array (array size is negative).\n",
                                "Failed to decode array (not enough data).\n");
    array *a = allocate_array(n);
    push_array(a);
    // Registered while still empty, so that an element can refer back to the array that holds it.
    register_value(s, number, Vesk_sp() - 1);
    // The empty array is shared: its fields stay as they are.
    if (!n) return;
    for (INT_TYPE i = 0; i < n; i++) {
        decode_one(s);
        // The value is moved from the stack into the slot, so its reference count stays as it is;
        // the old slot content is released first.
        free_svalue(&a->item[i]);
        a->item[i] = *--Vesk_sp();
    }
    // The slots were written directly, so the array's record of the types it holds has to be
    // brought up to date.
    array_fix_type_field(a);
}

void decode_mapping(decode_state *s, INT_TYPE number, int64_t count) {
    INT_TYPE n = container_size(s, count, "Failed to decode mapping (mapping size is negative).\n",
                                "Failed to decode mapping (not enough data).\n");
    mapping *m = allocate_mapping(n);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    // As with arrays, registered before the contents so that keys and values can refer to the
    // mapping. The count is in pairs; if the data ends early, read_byte throws and the stack still
    // holds the mapping.
    register_value(s, number, Vesk_sp() - 1);
    for (INT_TYPE i = 0; i < n; i++) {
        decode_one(s);
        decode_one(s);
        mapping_insert(m, Vesk_sp() - 2, Vesk_sp() - 1);
        pop_n_elems(2);
    }
}

void decode_multiset(decode_state *s, INT_TYPE number, int64_t count) {
    INT_TYPE n = container_size(s, count, "Failed to decode multiset (multiset size is negative).\n",
                                "Failed to decode multiset (not enough data).\n");
    multiset *m = real_allocate_multiset(0, 0, nullptr);
    *Vesk_sp()++ = {T_MULTISET, 0, {.multiset = m}};
    register_value(s, number, Vesk_sp() - 1);
    if (!n) return;
    // The elements, equal ones included, become a multiset through an
    // array; it is added to the registered one, which they may refer to.
    array *elements = allocate_array(n);
    push_array(elements);
    for (INT_TYPE i = 0; i < n; i++) {
        decode_one(s);
        free_svalue(&elements->item[i]);
        elements->item[i] = *--Vesk_sp();
    }
    array_fix_type_field(elements);
    multiset *built = mkmultiset(elements);
    *Vesk_sp()++ = {T_MULTISET, 0, {.multiset = built}};
    // The stack now holds the registered multiset, the array and the built multiset. Merging into
    // the first keeps the identity that references made meanwhile point to; the other two are then
    // popped.
    merge_multisets(m, built, MULTISET_MERGE_ADD);
    pop_n_elems(2);
}

// A plain string has its length in n. The length -1 announces a second entry, whose tag is the
// size shift and whose number is the count of characters: shift 1 with 3 characters means 6 bytes.
void decode_string(decode_state *s, int64_t n) {
    int shift = 0;
    if (n == -1) {
        int tag;
        read_entry(s, &tag, &n);
        if (tag > 2) decode_error(s, nullptr, "Illegal size shift %d.\n", tag);
        shift = tag;
    }
    if (n < 0 || (n << shift) < 0) decode_error(s, nullptr, "Illegal negative size %td.\n", ptrdiff_t(n << shift));
    ptrdiff_t size = ptrdiff_t(n << shift);
    if (size > bytes_left(s))
        decode_error(s, nullptr, "Too large size %td (max is %td).\n", size, bytes_left(s));
    const unsigned char *at = s->bytes + s->position;
    // The position moves past the whole text at once; the start stays in a local, and the state's
    // reference keeps the bytes alive.
    s->position += size;
    if (!shift) {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(at), size));
        return;
    }
    vesk_string *str = begin_wide_shared_string(ptrdiff_t(n), shift);
    int width = 1 << shift;
    for (ptrdiff_t i = 0; i < n; i++) {
        uint32_t c = 0;
        // Wide characters are stored with the high byte first: at shift 1, the bytes 20 AC become
        // 0x20AC.
        for (int b = 0; b < width; b++) c = c << 8 | at[i * width + b];
        set_index_charspan(string_charspan(str), i, INT_TYPE(c));
    }
    push_string(end_shared_string(str));
}

// The value is mantissa times two to the exponent, which follows in an entry of its own whose tag
// is ignored: 3 and -1 give 1.5. A zero mantissa leaves the exponent free to mark special values.
void decode_float(decode_state *s, int64_t mantissa) {
    int tag;
    int64_t exponent;
    read_entry(s, &tag, &exponent);
    if (mantissa == 0 && exponent >= -4 && exponent <= 1) {
        // Indexed by exponent + 4, so -2 picks -INFINITY and 1 picks negative zero. A zero
        // mantissa with an exponent outside -4 to 1 goes on to ldexp and gives plain zero.
        static const FLOAT_TYPE classes[] = {NAN, NAN, -INFINITY, INFINITY, 0.0f, -0.0f};
        push_float(classes[exponent + 4]);
        return;
    }
    // Beyond these every mantissa overflows or vanishes alike.
    int64_t e = exponent < -2000 ? -2000 : exponent > 2000 ? 2000 : exponent;
    // The limit on e also makes the conversion to int lossless.
    push_float(FLOAT_TYPE(std::ldexp(double(mantissa), int(e))));
}

void decode_type_value(decode_state *s) {
    // Called for its check: with no_codec set it throws before any of the type is read.
    decode_codec(s);
    vesk_type *t = read_type_value(s);
    *Vesk_sp()++ = {T_TYPE, 0, {.type = t}};
}

// Digits of a big integer in base 36, an optional minus sign first.
bool are_bignum_digits(const svalue *v) {
    if (v->type != T_STRING || v->u.string->size_shift) return false;
    const vesk_string *str = v->u.string;
    ptrdiff_t i = str->len && str->str[0] == '-' ? 1 : 0;
    if (i == str->len) return false;
    for (; i < str->len; i++) {
        unsigned char c = static_cast<unsigned char>(str->str[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

void decode_bignum(decode_state *s) {
    svalue *digits = Vesk_sp() - 1;
    if (!are_bignum_digits(digits)) decode_error(s, nullptr, "Failed to decode bignum. Got: %O\n", digits);
    if (!get_auto_bignum_program_or_zero())
        decode_error(s, nullptr, "Gmp.mpz conversion failed (Gmp.bignum not loaded).\n");
    check_serial_stack_room(2);
    vesk_string *str = digits->u.string;
    // Used both as the flag and as the number of characters to skip: "-zz" is passed on as "zz"
    // with length 2 and negative 1, which is -1295.
    int negative = str->str[0] == '-';
    svalue result;
    convert_digits_to_bignum(&result, CHARSPAN{str->str + negative, 0}, str->len - negative, 36, negative);
    // The digits are borrowed from the string on the stack, so it may go only after the
    // conversion.
    pop_stack();
    *Vesk_sp()++ = result;
}

// Rebuilds an object of the program (top value) from the state that
// follows, through the codec's decode_object.
void decode_object_by_state(decode_state *s) {
    svalue *from = Vesk_sp() - 1;
    program *p = program_from_svalue(from);
    if (!p || !(p->flags & PROGRAM_FINISHED)) {
        if (s->pickiness) decode_error(s, nullptr, "Failed to decode program for object. Got: %O\n", from);
        // The state is decoded even though it is thrown away, because later entries depend on the
        // position and on the numbers it uses up.
        decode_one(s);
        pop_n_elems(2);
        push_undefined();
        return;
    }
    // Checked before the clone, so that no object is made for a codec that
    // cannot restore it.
    object *codec = decode_codec(s);
    if (!codec_has(codec, "decode_object")) {
        // Decoded so that the error can show the state that could not be restored.
        decode_one(s);
        decode_error(s, Vesk_sp() - 1, "Cannot decode objects without a \"decode_object\" function in the codec.\n");
    }
    object *o = clone_with_c_initializers(from);
    pop_stack();
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    int init = find_identifier("__INIT", o->prog);
    if (init >= 0) {
        mega_apply(APPLY_LOW, 0, o, init);
        pop_stack();
    }
    decode_one(s);
    // The stack holds the object and its state. The first push copies the object, which makes the
    // state the second from the top, so the same expression then copies the state. call_codec uses
    // up the copies and leaves its answer above the originals.
    push_svalue(Vesk_sp() - 2);
    push_svalue(Vesk_sp() - 2);
    call_codec(codec, "decode_object", 2);
    svalue *answer = Vesk_sp() - 1;
    // The codec's method has run in between and may have left the object without a program, hence
    // the test.
    int create = o->prog ? find_identifier("create", o->prog) : -1;
    if (answer->type == T_ARRAY && create >= 0) {
        array *a = answer->u.array;
        check_serial_stack_room(a->size);
        // An array answer supplies the arguments of create, and an empty one calls it without
        // arguments. With another kind of answer create is not called.
        for (ptrdiff_t i = 0; i < a->size; i++) push_svalue(&a->item[i]);
        mega_apply(APPLY_LOW, int(a->size), o, create);
        pop_stack();
    }
    pop_n_elems(2); // the answer and the state
}

// Turns the name on top of the stack back into its value through the
// codec's method. The codec of a decode at start-up, before any master
// exists, has no methods: it finds names among the built-in constants, so
// that a program that calls built-in functions (the compiled master among
// them) can be rebuilt then.
void resolve_name(object *codec, const char *method) {
    if (codec && codec->prog == null_program && !codec_has(codec, method)) {
        svalue *name = Vesk_sp() - 1;
        // A name that is not a string, or is not among the constants, resolves to undefined;
        // whether that is an error is left to the caller.
        svalue *found = name->type == T_STRING ? low_mapping_lookup(get_builtin_constants(), name) : nullptr;
        svalue result = svalue_undefined;
        if (found) {
            result = *found;
            // The constant stays in its mapping, so the stack needs a reference of its own.
            add_ref_svalue(found);
        }
        pop_stack();
        *Vesk_sp()++ = result;
        return;
    }
    call_codec(codec, method, 1);
}

void decode_object(decode_state *s, int64_t coding) {
    object *codec = decode_codec(s);
    // The inherit number precedes the object in the data, so it has to be read before decode_one.
    int64_t inherit = coding == OBJECT_THROUGH_INHERIT ? read_number(s) : 0;
    decode_one(s);
    svalue *v = Vesk_sp() - 1;
    switch (coding) {
    case OBJECT_BY_NAME:
        resolve_name(codec, "objectof");
        break;
    case OBJECT_BY_STATE:
        decode_object_by_state(s);
        break;
    case OBJECT_BIGNUM:
        decode_bignum(s);
        return;
    // The program decoded above is dropped, but it had to be read: it holds a number that later
    // entries, the object's own among them, may refer to.
    case OBJECT_AFTER_PROGRAM:
        pop_stack();
        decode_one(s);
        break;
    case OBJECT_THROUGH_INHERIT: {
        if (v->type != T_OBJECT || v->subtype || !v->u.object->prog)
            decode_error(s, nullptr, "Expected plain object. Got: %O\n", v);
        program *p = v->u.object->prog;
        if (inherit < 0 || inherit >= p->num_inherits)
            decode_error(s, nullptr, "Invalid subtype for object: %d (max: %d). Object: %O\n", int(inherit),
                         int(p->num_inherits), v);
        // The subtype is an index into the program's inherits, so with 3 of them 0 to 2 are valid.
        // It is set on the stack value, which decode_one registers afterwards.
        v->subtype = uint16_t(inherit);
        break;
    }
    default:
        decode_error(s, nullptr, "Object coding not compatible: %d\n", int(coding));
    }
    // Without pickiness another value, such as undefined from a failed lookup, passes as the
    // result.
    if (s->pickiness && Vesk_sp()[-1].type != T_OBJECT)
        decode_error(s, nullptr, "Failed to decode object. Got: %O\n", Vesk_sp() - 1);
}

void decode_function(decode_state *s, int64_t coding) {
    object *codec = decode_codec(s);
    decode_one(s);
    switch (coding) {
    case FUNCTION_BY_NAME:
        resolve_name(codec, "functionof");
        break;
    case FUNCTION_IDENTIFIER: {
        svalue *v = Vesk_sp() - 1;
        if (s->pickiness && v->type != T_OBJECT)
            decode_error(s, nullptr, "Failed to decode function object. Got: %O\n", v);
        decode_one(s);
        v = Vesk_sp() - 2;
        svalue *name = Vesk_sp() - 1;
        if (s->pickiness && name->type != T_STRING)
            decode_error(s, nullptr, "Failed to decode function identifier. Got: %O\n", name);
        if (v->type == T_OBJECT && v->u.object->prog && name->type == T_STRING) {
            object *o = v->u.object;
            const inherit *in = &o->prog->inherits[v->subtype];
            // The lookup runs in the program of the inherit the object value points to, protected
            // and private names included. The index found counts within that program; adding
            // identifier_level makes it count in the whole object: 2 in an inherit at level 5
            // gives 7.
            int ref = really_low_find_shared_string_identifier(name->u.string, in->prog,
                                                               SEE_PROTECTED | SEE_PRIVATE);
            if (ref >= 0) {
                // The function value needs its own reference, taken before the pop releases the
                // one on the stack.
                o->refs++;
                pop_n_elems(2);
                *Vesk_sp()++ = {T_FUNCTION, uint16_t(ref + in->identifier_level), {.object = o}};
                break;
            }
            if (s->pickiness) {
                // Only a string with one-byte characters can be printed with %s, so a wide name is
                // left out of the message.
                if (name->u.string->size_shift)
                    decode_error(s, nullptr, "Couldn't find identifier in %O.\n", v);
                decode_error(s, nullptr, "Couldn't find identifier %s in %O.\n", name->u.string->str, v);
            }
        }
        // Without pickiness an unresolved name is dropped and the value decoded before it remains
        // as the result.
        pop_stack();
        break;
    }
    default:
        decode_error(s, nullptr, "Function coding not compatible: %d\n", int(coding));
    }
    svalue *result = Vesk_sp() - 1;
    if (s->pickiness && result->type != T_FUNCTION && result->type != T_PROGRAM)
        decode_error(s, result, "Failed to decode function. Got: %O\n", result);
}

void decode_program(decode_state *s, int64_t coding, INT_TYPE number) {
    object *codec = decode_codec(s);
    // Checked ahead of the switch because a coding without a case there falls through to the
    // forward reference at the end.
    if (coding < 0 || coding > PROGRAM_FORWARD)
        decode_error(s, nullptr, "Cannot decode program encoding type %d\n", int(coding));
    switch (coding) {
    case PROGRAM_BY_NAME: {
        decode_one(s);
        resolve_name(codec, "programof");
        svalue *answer = Vesk_sp() - 1;
        program *p = program_from_svalue(answer);
        if (!p) {
            if (s->pickiness) decode_error(s, nullptr, "Failed to decode program. Got: %O\n", answer);
            pop_stack();
            push_undefined();
            return;
        }
        // Such a program stays in the form the codec answered with, and is not reduced to a bare
        // program value.
        if (p->flags & PROGRAM_NEEDS_PARENT) return;
        // The answer may hold the last reference to the program, so one is added before it is
        // popped.
        p->refs++;
        pop_stack();
        *Vesk_sp()++ = {T_PROGRAM, 0, {.program = p}};
        return;
    }
    case PROGRAM_OLD_STYLE:
        decode_error(s, nullptr,
                     "Failed to decode program. Old-style program encoding is not supported, anymore.\n");
    case PROGRAM_IN_PARENT: {
        decode_one(s);
        decode_one(s);
        svalue *parent = Vesk_sp() - 2, *name = Vesk_sp() - 1;
        // Stays 0 when the parent is an int, so a parent that could not be decoded gives 0, or an
        // error with pickiness.
        svalue member = {T_INT, 0, {.integer = 0}};
        if (parent->type == T_OBJECT && parent->u.object->prog) {
            object_index_no_free(&member, parent->u.object, parent->subtype, name);
        } else if (parent->type != T_INT && !program_index_no_free(&member, parent, name)) {
            decode_error(s, nullptr, "Failed to decode program. Got: %O\n", parent);
        }
        pop_n_elems(2);
        *Vesk_sp()++ = member;
        if (s->pickiness && member.type != T_PROGRAM)
            decode_error(s, nullptr, "Failed to decode program. Got: %O\n", Vesk_sp() - 1);
        return;
    }
    case PROGRAM_BY_ID: {
        decode_one(s);
        svalue *v = Vesk_sp() - 1;
        // Only ids from 1 up to but not including FIXED_PROGRAM_IDS may appear in the data.
        if (v->type != T_INT || v->u.integer < 1 || v->u.integer >= FIXED_PROGRAM_IDS)
            decode_error(s, nullptr, "Failed to decode program by ID. Expected integer, got: %O\n", v);
        program *p = program_for_id(v->u.integer);
        if (!p) decode_error(s, nullptr, "Failed to get program from ID %O.\n", v);
        p->refs++;
        pop_stack();
        *Vesk_sp()++ = {T_PROGRAM, 0, {.program = p}};
        return;
    }
    case PROGRAM_FULL:
        // The null means that there is no record to build into; decode_delayed passes the one made
        // by the forward reference.
        decode_full_program(s, number, nullptr);
        return;
    }
    // A forward reference: the program comes later in the string, after a
    // TAG_DELAYED entry, and is built into this record.
    *Vesk_sp()++ = {T_PROGRAM, 0, {.program = allocate_program_record()}};
    s->delay_count++;
}

// The number n is that of the earlier forward reference. The flags must equal PROGRAM_VIRGIN
// exactly, so a program with other flags is not built over.
void decode_delayed(decode_state *s, int64_t n) {
    svalue key = {T_INT, 0, {.integer = INT_TYPE(n)}};
    svalue *earlier = low_mapping_lookup(s->decoded, &key);
    if (!earlier) decode_error(s, nullptr, "Failed to find previous record of delay encoded entry <%d>.\n", int(n));
    if (earlier->type != T_PROGRAM || earlier->u.program->flags != PROGRAM_VIRGIN)
        decode_error(s, nullptr, "Didn't get program embryo for delay encoded program <%O>: %O\n", &key, earlier);
    program *embryo = earlier->u.program;
    int tag;
    int64_t coding;
    // Read here and not through decode_one, so the program takes no new number and is built under
    // n.
    read_entry(s, &tag, &coding);
    if (tag != TAG_PROGRAM || coding != PROGRAM_FULL)
        decode_error(s, nullptr, "Didn't get program embryo for delay encoded program <%O>: %O\n", &key, earlier);
    decode_codec(s);
    check_serial_stack_room(1);
    decode_full_program(s, INT_TYPE(n), embryo);
}

// Whether a decode in progress is this one again: the same string and
// codec choice in the same thread.
decode_state *same_decode(vesk_string *data, object *codec) {
    for (decode_state *d = decodes_in_progress; d; d = d->next) {
        // The string is compared by address, not by content.
        if (d->data != data || d->thread != Vesk_interpreter_pointer) continue;
        // A call that names a codec matches a decode using that codec; one without matches a
        // decode whose codec was not fixed at the start.
        if (codec ? d->codec == codec : !d->explicit_codec) return d;
    }
    return nullptr;
}

// At least one byte must follow the header. What fails here, wide strings included, is handed to
// decode_old_format.
bool has_header(const vesk_string *data) {
    return data->size_shift == 0 && data->len >= HEADER_SIZE + 1 && !memcmp(data->str, HEADER, HEADER_SIZE);
}
} // namespace

// Does not return: callers go on as if their check had held. It uses no field of the state but
// data, so it can be called before the rest is set up.
void decode_error(decode_state *s, const svalue *at_hand, const char *fmt, ...) {
    string_builder sb;
    init_string_builder(&sb, 0);
    if (at_hand)
        string_builder_sprintf(&sb, "Error while decoding %O:\n", at_hand);
    else
        string_builder_sprintf(&sb, "Decode error: ");
    va_list values;
    va_start(values, fmt);
    string_builder_vsprintf(&sb, fmt, values);
    va_end(values);
    // On the stack, so that the throw releases it.
    push_string(finish_string_builder(&sb));
    vesk_string *message = Vesk_sp()[-1].u.string;
    // Without the error class loaded, the text is thrown as a plain error that does not carry the
    // input.
    if (!decode_error_program) low_error(message->str);
    object *o = fast_clone_object(decode_error_program);
    set_decode_string(o, s->data);
    throw_error_object(o, nullptr, nullptr, 0, "%S", message);
}

// Guards both the C stack and the nesting count. It is paired with leave_level on normal return; a
// throw skips that, but the state is then given up as well.
void enter_level(decode_state *s) {
    check_c_stack(2048);
    if (++s->depth > MAX_NESTING) decode_error(s, nullptr, "Values nest too deeply.\n");
}

// Gives 0 to 255. Most reading comes down to this bounds check, so callers need no length test of
// their own for single bytes.
int read_byte(decode_state *s) {
    if (s->position >= s->length) Vesk_error("Not enough data in string.\n");
    return s->bytes[s->position++];
}

// The low four bits of the first byte are the tag. In the short form the top two bits are the
// number, 0 to 3; otherwise they are one less than the count of bytes that follow. The offsets
// keep the ranges apart: one byte covers 4 to 259, and two zero bytes give 260. Negative numbers
// are stored as -v - 1, so v = 0 means -1.
void read_entry(decode_state *s, int *tag, int64_t *number) {
    int first = read_byte(s);
    *tag = first & 15;
    int64_t v;
    if (first & ENTRY_SHORT) {
        v = first >> 6;
    } else {
        v = 0;
        for (int k = first >> 6; k >= 0; k--) v = v * 256 + read_byte(s) + 1;
        v += 3;
    }
    *number = (first & ENTRY_NEGATIVE) ? -v - 1 : v;
}

// The tag serves as the low four bits here: number 2 with tag 5 gives 37.
int64_t read_number(decode_state *s) {
    int tag;
    int64_t n;
    read_entry(s, &tag, &n);
    return n * 16 + tag;
}

// Looked up on first need, so data without types, objects, functions or programs decodes with no
// codec at all. The state keeps the reference until free_decode_state.
object *decode_codec(decode_state *s) {
    if (s->no_codec) Vesk_error("Attempt to decode value requiring codec.\n");
    if (!s->codec) s->codec = look_up_codec("Decoder");
    return s->codec;
}

void decode_one(decode_state *s) {
    enter_level(s);
    int tag;
    int64_t n;
    read_entry(s, &tag, &n);
    if (tag == TAG_AGAIN) {
        svalue key = {T_INT, 0, {.integer = INT_TYPE(n)}};
        svalue *v = low_mapping_lookup(s->decoded, &key);
        // Also reached when a value refers to one around it that is not registered until it is
        // complete.
        if (!v) decode_error(s, nullptr, "Failed to decode TAG_AGAIN entry <%d>.\n", int(n));
        check_serial_stack_room(1);
        push_svalue(v);
        leave_level(s);
        return;
    }
    if (tag == TAG_DELAYED) {
        decode_delayed(s, n);
        leave_level(s);
        return;
    }
    // Numbers are taken before the contents are read, except for a type: values inside it are
    // numbered first and the type after them.
    INT_TYPE number = tag == TAG_TYPE ? 0 : take_number(s);
    check_serial_stack_room(1);
    switch (tag) {
    case TAG_ARRAY: decode_array(s, number, n); break;
    case TAG_MAPPING: decode_mapping(s, number, n); break;
    case TAG_MULTISET: decode_multiset(s, number, n); break;
    case TAG_OBJECT: decode_object(s, n); break;
    case TAG_FUNCTION: decode_function(s, n); break;
    case TAG_PROGRAM: decode_program(s, n, number); break;
    case TAG_STRING: decode_string(s, n); break;
    case TAG_FLOAT: decode_float(s, n); break;
    // Keeps the low 32 bits: 4294967297 becomes 1.
    case TAG_INT: push_int(INT_TYPE(uint32_t(uint64_t(n)))); break;
    case TAG_TYPE:
        decode_type_value(s);
        number = take_number(s);
        break;
    default: decode_error(s, nullptr, "Failed to restore string (illegal type %d).\n", tag);
    }
    // The containers have registered themselves before reading their elements; the other values
    // are registered here, once complete.
    if (tag != TAG_ARRAY && tag != TAG_MAPPING && tag != TAG_MULTISET) register_value(s, number, Vesk_sp() - 1);
    leave_level(s);
}

extern "C" {
void f_decode_value(int args) {
    check_all_args("decode_value", args, BIT_STRING, BIT_INT | BIT_OBJECT | BIT_VOID, 0u);
    svalue *argv = Vesk_sp() - args;
    vesk_string *data = argv[0].u.string;
    object *codec = nullptr;
    bool no_codec = false;
    if (args > 1 && argv[1].type == T_INT) {
        if (argv[1].u.integer == -1) {
            no_codec = true;
        } else if (argv[1].u.integer != 0) {
            bad_arg_error("decode_value", argv, args, 2, "int(-1..0) | object", &argv[1],
                          "Bad argument 2 to decode_value(). Expected int(-1..0) | object.\n");
        }
    } else if (args > 1) {
        codec = argv[1].u.object;
    }
    if (decode_state *again = same_decode(data, codec)) {
        svalue key = {T_INT, 0, {.integer = INT_TYPE(FIRST_VALUE_NUMBER)}};
        // The value may still be incomplete. If the outer decode has not registered it yet, the
        // string is decoded afresh.
        if (svalue *top = low_mapping_lookup(again->decoded, &key)) {
            push_svalue(top);
            svalue result = *--Vesk_sp();
            pop_n_elems(args);
            *Vesk_sp()++ = result;
            return;
        }
    }
    decode_state s{};
    s.data = data;
    s.bytes = reinterpret_cast<const unsigned char *>(data->str);
    s.length = data->len;
    s.position = HEADER_SIZE;
    s.counter = INT_TYPE(FIRST_VALUE_NUMBER);
    s.no_codec = no_codec;
    if (codec && codec->prog && argv[1].subtype) decode_error(&s, nullptr, "The codec may not be a subtyped object yet.\n");
    if (!has_header(data)) {
        // Nothing has been acquired for the state at this point, so this way out needs no cleanup.
        decode_old_format(data, no_codec);
        svalue result = *--Vesk_sp();
        pop_n_elems(args);
        *Vesk_sp()++ = result;
        return;
    }
    if (codec) {
        s.codec = codec;
        codec->refs++;
        s.explicit_codec = true;
    } else if (!no_codec && !get_master()) {
        // Before a master exists the codec is fixed now and counts as explicit, so same_decode
        // does not offer this decode to calls without a codec.
        s.codec = look_up_codec("Decoder");
        s.explicit_codec = true;
    }
    s.explicit_codec = s.explicit_codec || no_codec;
    add_ref(data);
    s.decoded = allocate_mapping(128);
    s.thread = Vesk_interpreter_pointer;
    // Set once the references and the mapping are in place, since free_decode_state releases them
    // without checking, and before decode_one, which can throw.
    set_onerror(&s.cleanup, free_decode_state, &s);
    s.next = decodes_in_progress;
    // The state lives in this C frame, so it must be out of the list before the function is left;
    // free_decode_state sees to that on both ways out.
    decodes_in_progress = &s;
    decode_one(&s);
    // The first entry is the result. Further ones, such as delayed programs, are decoded for their
    // effect on earlier values and then popped.
    while (s.position < s.length) {
        decode_one(&s);
        pop_stack();
    }
    // Unset before the direct call, so that the state is not released twice.
    unset_onerror(&s.cleanup);
    free_decode_state(&s);
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}
}
