// Reading the type encoding of the serialised format onto the type stack.
#include "base/fatal.h"
#include "codec/decode_internal.h"
#include "codec/serial_format.h"
#include "program/program.h"
#include "program/program_relations.h"
#include "runtime/interpret.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

using namespace serial;

namespace {
// Arguments of function types waiting on the type stack, over the whole
// decode: the type stack has a fixed size.
constexpr int MAX_PENDING_TYPE_ARGUMENTS = 10000;

// Releases what a failed read left on the type stack.
void drop_unfinished_types(void *) { type_stack_pop_to_mark(); }

// The bytes are big-endian and the result is signed: FF FF FF FE gives -2. Running out of data
// throws in read_byte.
int32_t read_int32(decode_state *s) {
    uint32_t n = 0;
    for (int i = 0; i < 4; i++) n = n << 8 | uint32_t(read_byte(s));
    return int32_t(n);
}

// A string of the character range: only int ranges, their unions and zero.
vesk_type *not_a_range(vesk_type *t) {
    return t->kind == T_INT || t->kind == T_ZERO || t->kind == T_OR ? nullptr : t;
}

// The program arrives as an ordinary value through decode_one and is reduced to an id, so the
// value can be popped before the type is pushed. An int is taken as the id itself.
void read_object_type(decode_state *s) {
    int is = read_byte(s);
    if (is > 1) decode_error(s, nullptr, "Failed to decode object type.\n");
    decode_one(s);
    svalue *v = Vesk_sp() - 1;
    int32_t id;
    if (v->type == T_INT) {
        id = v->u.integer;
    } else if (v->type == T_PROGRAM) {
        id = v->u.program->id;
    } else if (v->type == T_FUNCTION) {
        program *p = v->subtype == SUBTYPE_CALLABLE ? nullptr : program_from_function(v);
        if (!p) decode_error(s, nullptr, "Failed to decode object type.\n");
        id = p->id;
    } else {
        decode_error(s, nullptr, "Failed to decode type (object(%s), expected object(zero|program)).\n",
                     get_name_of_type(v->type));
    }
    pop_stack();
    push_object_type(is, id);
}

// Reads argument types up to the end marker, then two more types. Nodes are built from the back:
// T_MANY joins the last two, then one T_FUNCTION per argument wraps what is there. Arguments a, b
// followed by c, d end as a, (b, (c, d)).
void read_function_type(decode_state *s) {
    int arguments = 0;
    for (;;) {
        if (s->position >= s->length) Vesk_error("Not enough data in string.\n");
        // The byte is not consumed before this test: if it is not the end marker, it starts the
        // next argument type and read_type must still see it.
        if (s->bytes[s->position] == TYPE_ARGUMENTS_END) break;
        // Counted in the state, not in the local, because an argument may itself be a function
        // type whose arguments pile up on the same type stack.
        if (++s->pending_type_arguments > MAX_PENDING_TYPE_ARGUMENTS)
            decode_error(s, nullptr, "Too many function arguments in type.\n");
        arguments++;
        read_type(s);
    }
    s->position++;
    read_type(s);
    read_type(s);
    push_reverse_type(T_MANY);
    for (; arguments; arguments--) {
        push_reverse_type(T_FUNCTION);
        s->pending_type_arguments--;
    }
}

// A name or attribute text, then the type it applies to.
void read_named_type(decode_state *s, type_kind kind) {
    decode_one(s);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_STRING)
        decode_error(s, nullptr, kind == T_NAME ? "Type name is not a string: %O\n" : "Type attribute is not a string: %O\n", v);
    // The string stays on the value stack until the node is made from it; values decoded inside
    // this type are popped again above it.
    read_type(s);
    if (kind == T_NAME)
        push_name_type_node(v->u.string);
    else
        push_attribute_type_node(v->u.string);
    pop_stack();
}

void read_kind(decode_state *s) {
    int code = read_byte(s);
    if (code == TYPE_RANGED_STRING) {
        read_type(s);
        // not_a_range gives null for what it accepts, so a result here is a part that may not
        // stand in a character range.
        if (find_type(peek_type_stack(), not_a_range)) decode_error(s, nullptr, "Error in type string (%d).\n", code);
        push_type(T_STRING);
        return;
    }
    // Codes below 16 have bit 3 flipped: 0 becomes 8, 8 becomes 0, 15 becomes 7. Higher codes are
    // the kind itself.
    type_kind kind = type_kind(code < 16 ? code ^ 8 : code);
    switch (kind) {
    case T_INT: {
        if (s->length - s->position < 8) decode_error(s, nullptr, "Not enough data.\n");
        int32_t low = read_int32(s);
        int32_t high = read_int32(s);
        if (low > high) decode_error(s, nullptr, "Error in int type (min (%d) > max (%d)).\n", low, high);
        push_int_range_type(low, high);
        return;
    }
    case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_TYPE: case T_NOT:
        read_type(s);
        push_reverse_type(kind);
        return;
    case T_FLOAT: case T_ZERO: case T_VOID: case T_UNKNOWN: case T_MIXED:
        push_type(kind);
        return;
    case T_MAPPING: case T_AND: case T_OR:
        read_type(s);
        read_type(s);
        push_reverse_type(kind);
        return;
    case T_OBJECT: read_object_type(s); return;
    case T_FUNCTION: read_function_type(s); return;
    // A string without a range gets the full int range, so both string forms leave the same shape.
    case T_STRING:
        push_int_range_type(MIN_INT_TYPE, MAX_INT_TYPE);
        push_type(T_STRING);
        return;
    case T_ATTRIBUTE: case T_NAME: read_named_type(s, kind); return;
    case T_SCOPE: {
        int level = read_byte(s);
        read_type(s);
        push_scope_type_node(level);
        return;
    }
    case T_ASSIGN: {
        // The character itself is handed on, '3' and not 3.
        int marker = read_byte(s);
        if (marker < '0' || marker > '9') decode_error(s, nullptr, "Bad marker in type string (%d).\n", marker);
        read_type(s);
        push_assign_type_node(marker);
        return;
    }
    }
    if (is_marker_kind(kind)) {
        push_type(kind);
        return;
    }
    decode_error(s, nullptr, "Error in type string (%d).\n", kind);
}
} // namespace

vesk_type *read_type_value(decode_state *s) {
    push_type_mark();
    onerror_entry cleanup;
    set_onerror(&cleanup, drop_unfinished_types, nullptr);
    read_type(s);
    unset_onerror(&cleanup);
    return pop_unfinished_type();
}

// Levels are counted together with those of decode_one, as types and values can nest in each
// other. The handler must be unset before the mark is popped: after that, drop_unfinished_types
// would clear down to the mark of an enclosing type.
void read_type(decode_state *s) {
    enter_level(s);
    push_type_mark();
    onerror_entry cleanup;
    set_onerror(&cleanup, drop_unfinished_types, nullptr);
    read_kind(s);
    unset_onerror(&cleanup);
    // The mark goes; the type read stays on the stack.
    pop_type_mark();
    leave_level(s);
}
