#include "program/module_support.h"

#include <cstdarg>
#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"
#include "values/vesk_math.h"
#include "types/vesk_types.h"

namespace {

// An object of the installed big-integer class, which the conversion hook
// can read.
bool is_bignum_argument(const svalue *v) { return int64_from_bignum && is_bignum_object_in_svalue(v); }

// The class a function value names: the program held by the constant it
// refers to; null for any other function, a native one or one whose object
// is destructed.
program *program_of_class_function(const svalue *v) {
    if (v->subtype == SUBTYPE_CALLABLE) return nullptr;
    const program *p = v->u.object->prog;
    if (!p) return nullptr;
    const identifier *id = ID_FROM_INT(p, v->subtype);
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT || id->func.offset < 0)
        return nullptr;
    const svalue *c = &INHERIT_FROM_INT(p, v->subtype)->prog->constants[id->func.offset].sval;
    return c->type == T_PROGRAM ? c->u.program : nullptr;
}

// Whether the object's _is_type method, when it has one, says it is of the
// kind.
bool says_it_is(const svalue *v, int kind) {
    object *o = v->u.object;
    if (!o->prog) return false;
    const inherit *seen_as = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN__IS_TYPE);
    if (ref < 0) return false;
    push_text(get_name_of_type(kind));
    mega_apply(APPLY_LOW, 1, o, ref + seen_as->identifier_level);
    bool yes = svalue_is_true(Vesk_sp() - 1);
    pop_stack();
    return yes;
}

// Pushes what the cast method of a live object gives for the kind: a value
// of that kind, or an object that says it is one.
void push_object_cast(const svalue *v, int kind) {
    object *o = v->u.object;
    const inherit *seen_as = &o->prog->inherits[v->subtype];
    int ref = lookup_lfun(seen_as->prog, LFUN_CAST);
    if (ref < 0) Vesk_error("No cast method in object.\n");
    push_text(get_name_of_type(kind));
    mega_apply(APPLY_LOW, 1, o, ref + seen_as->identifier_level);
    const svalue *r = Vesk_sp() - 1;
    if (r->type == T_INT && r->subtype == UNDEFINED)
        Vesk_error("Cannot cast this object to %s.\n", get_name_of_type(kind));
    if (r->type == kind || (r->type == T_OBJECT && says_it_is(r, kind))) return;
    Vesk_error("Cast failed, wanted %s, got %s\n", get_name_of_type(kind), get_name_of_type(r->type));
}

// The cast to int of a value that is neither an integer nor a float: a
// string is read as a decimal number, an object answers through its cast
// method (a destructed one is 0); the result must be an integer.
INT_TYPE cast_argument_to_int(const svalue *v) {
    if (v->type == T_OBJECT) {
        if (!v->u.object->prog) return 0;
        push_object_cast(v, T_INT);
    } else if (v->type == T_STRING) {
        push_svalue(v);
        convert_stack_top_string_to_inumber(10);
    } else {
        Vesk_error("Cannot cast %s to int.\n", get_name_of_type(v->type));
    }
    if (Vesk_sp()[-1].type != T_INT) Vesk_error("Cast to int failed.\n");
    INT_TYPE i = Vesk_sp()[-1].u.integer;
    pop_stack();
    return i;
}

// The cast to float of a value that is neither a float nor an integer: a
// string is read as a number, an object as for the cast to int; the result
// must be a float.
FLOAT_TYPE cast_argument_to_float(const svalue *v) {
    if (v->type == T_STRING) return FLOAT_TYPE(STRTOD_CHARSPAN(string_charspan(v->u.string), nullptr));
    if (v->type != T_OBJECT) Vesk_error("Cannot cast %s to float.\n", get_name_of_type(v->type));
    if (!v->u.object->prog) return 0;
    push_object_cast(v, T_FLOAT);
    if (Vesk_sp()[-1].type != T_FLOAT) Vesk_error("Cast to float failed.\n");
    FLOAT_TYPE f = Vesk_sp()[-1].u.float_number;
    pop_stack();
    return f;
}

// A float is truncated toward 0; one outside the integer range (or NaN)
// has no integer, as its cast would give a big integer.
INT_TYPE argument_to_int(const svalue *v) {
    if (v->type == T_INT) return v->u.integer;
    if (v->type != T_FLOAT) return cast_argument_to_int(v);
    FLOAT_TYPE f = v->u.float_number;
    if (!(f >= float(MIN_INT_TYPE) && f < -float(MIN_INT_TYPE))) Vesk_error("Cast to int failed.\n");
    return INT_TYPE(f);
}

bool is_false_argument(const svalue *v) {
    return (v->type == T_INT && v->u.integer == 0) || svalue_is_destructed_thing(v);
}

bool is_8bit_string(const svalue *v) { return v->type == T_STRING && v->u.string->size_shift == 0; }

bool is_c_string(const svalue *v) {
    return is_8bit_string(v) && !memchr(v->u.string->str, 0, size_t(v->u.string->len));
}

// The expected text of a letter in messages; null for a letter that is
// not one.
const char *expected_text(char letter) {
    switch (letter) {
        case 'd': case 'i': case 'l': return "int";
        case '+': return "int(0..)";
        case 'D': case 'I': return "int|float";
        case 'f': return "float";
        case 'F': return "float|int";
        case 'c': case 's': return "string(1..255)";
        case 'C': return "string(1..255) or zero";
        case 'n': case 'S': return "string(8bit)";
        case 'N': return "string(8bit) or zero";
        case 't': case 'W': return "string";
        case 'T': return "string or zero";
        case 'a': return "array";
        case 'A': return "array or zero";
        case 'm': return "mapping";
        case 'G': return "mapping or zero";
        case 'u': case 'M': return "multiset";
        case 'U': return "multiset or zero";
        case 'o': return "object";
        case 'O': return "object or zero";
        case 'p': return "program";
        case 'P': return "program or zero";
        case '*': return "mixed";
    }
    return nullptr;
}

template <class T> bool store(void *target, T value) {
    *static_cast<T *>(target) = value;
    return true;
}

// Stores the value into the variable at target as the letter says; false
// when the letter does not accept it.
bool store_argument(char letter, svalue *v, void *target) {
    switch (letter) {
        case 'd':
        case 'i': return v->type == T_INT && store(target, v->u.integer);
        case '+': return v->type == T_INT && v->u.integer >= 0 && store(target, v->u.integer);
        case 'l': {
            if (v->type == T_INT) return store(target, INT64(v->u.integer));
            INT64 i;
            return is_bignum_argument(v) && int64_from_bignum(&i, v->u.object) && store(target, i);
        }
        case 'D':
        case 'I': return store(target, argument_to_int(v));
        case 'f': return v->type == T_FLOAT && store(target, v->u.float_number);
        case 'F':
            if (v->type == T_FLOAT) return store(target, v->u.float_number);
            if (v->type == T_INT) return store(target, FLOAT_TYPE(v->u.integer));
            return store(target, cast_argument_to_float(v));
        case 'C':
            if (is_false_argument(v)) return store<char *>(target, nullptr);
            [[fallthrough]];
        case 'c':
        case 's': return is_c_string(v) && store(target, v->u.string->str);
        case 'N':
            if (is_false_argument(v)) return store<vesk_string *>(target, nullptr);
            [[fallthrough]];
        case 'n':
        case 'S': return is_8bit_string(v) && store(target, v->u.string);
        case 'T':
            if (is_false_argument(v)) return store<vesk_string *>(target, nullptr);
            [[fallthrough]];
        case 't':
        case 'W': return v->type == T_STRING && store(target, v->u.string);
        case 'A':
            if (is_false_argument(v)) return store<array *>(target, nullptr);
            [[fallthrough]];
        case 'a': return v->type == T_ARRAY && store(target, v->u.array);
        case 'G':
            if (is_false_argument(v)) return store<mapping *>(target, nullptr);
            [[fallthrough]];
        case 'm': return v->type == T_MAPPING && store(target, v->u.mapping);
        case 'U':
            if (is_false_argument(v)) return store<multiset *>(target, nullptr);
            [[fallthrough]];
        case 'u':
        case 'M': return v->type == T_MULTISET && store(target, v->u.multiset);
        case 'O':
            if (is_false_argument(v)) return store<object *>(target, nullptr);
            [[fallthrough]];
        case 'o': return v->type == T_OBJECT && v->subtype == 0 && store(target, v->u.object);
        case 'P':
            if (is_false_argument(v)) return store<program *>(target, nullptr);
            [[fallthrough]];
        case 'p': {
            if (v->type == T_PROGRAM) return store(target, v->u.program);
            program *p = v->type == T_FUNCTION ? program_of_class_function(v) : nullptr;
            return p && store(target, p);
        }
        default: return store(target, v); // '*'
    }
}

// How a parse ended: `accepted` arguments were taken; `letter` is the
// letter that refused the next argument or found it missing (0 when the
// parse is complete), and `missing` tells which of the two.
struct parse_result {
    int accepted;
    char letter;
    bool missing;
};

parse_result parse_args(svalue *s, int num_args, const char *format, va_list ap) {
    bool optional = false;
    int n = 0;
    for (const char *p = format; *p;) {
        if (*p == '.') {
            optional = true;
            p++;
            continue;
        }
        if (*p != '%') Vesk_fatal("Error in format for get_args or get_all_args.\n");
        char letter = p[1];
        if (!expected_text(letter)) Vesk_fatal("Unknown format character %d.\n", int(letter));
        void *target = va_arg(ap, void *);
        if (n == num_args) return {n, optional ? '\0' : letter, true};
        svalue *v = s + n;
        bool untouched = optional && v->type == T_INT && v->subtype == UNDEFINED;
        if (!untouched && !store_argument(letter, v, target)) return {n, letter, false};
        n++;
        p += 2;
    }
    return {n, '\0', false};
}

// Arguments before the optional part of a format.
int required_args(const char *format) {
    const char *dot = strchr(format, '.');
    return int((dot ? size_t(dot - format) : strlen(format)) / 2);
}

} // namespace

extern "C" {
void get_all_args(const char *fname, int args, const char *format, ...) {
    svalue *s = Vesk_sp() - args;
    va_list ap;
    va_start(ap, format);
    parse_result r = parse_args(s, args, format, ap);
    va_end(ap);
    if (!r.letter) return;
    const char *expected = expected_text(r.letter);
    int which = r.accepted + 1;
    if (r.missing)
        bad_arg_error(fname, s, args, which, expected, nullptr,
                      "Too few arguments to %s(). Expected %d arguments, got %d.\n"
                      "The type of the next argument is expected to be %s.\n",
                      fname, required_args(format), args, expected);
    svalue *got = s + r.accepted;
    if (strchr("csC", r.letter) && is_8bit_string(got))
        bad_arg_error(fname, s, args, which, "string(1..255)", got,
                      "Bad argument %d to %s(). NUL in string.\n", which, fname);
    if (strchr("oO", r.letter) && got->type == T_OBJECT)
        bad_arg_error(fname, s, args, which, "object", got, "Subtyped objects are not supported.\n");
    bad_arg_error(fname, s, args, which, expected, got, "Bad argument %d to %s(). Expected %s.\n",
                  which, fname, expected);
}

int get_args(svalue *s, int num_args, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    parse_result r = parse_args(s, num_args, format, ap);
    va_end(ap);
    return r.accepted;
}
}

namespace {

enum class check_status { fits, bad_argument, too_many, too_few };

// How a check ended: at `position` (from 0) the argument did not fit
// `mask`, had no mask, or was missing.
struct check_result {
    check_status status;
    int position;
    uint32_t mask;
};

bool fits_mask(const svalue *v, uint32_t mask) {
    if (v->type < 16 && (mask & (1u << v->type))) return true;
    return (mask & BIT_ZERO) && v->type == T_INT && v->u.integer == 0;
}

check_result check_arg_types(const svalue *s, int args, va_list ap) {
    uint32_t mask = 0;
    bool repeat = false;
    for (int i = 0; i < args; i++) {
        if (!repeat) {
            mask = va_arg(ap, unsigned int);
            repeat = mask & BIT_MANY;
        }
        if (!mask) return {check_status::too_many, i, mask};
        if (!fits_mask(s + i, mask)) return {check_status::bad_argument, i, mask};
    }
    if (!repeat) {
        mask = va_arg(ap, unsigned int);
        if (mask && !(mask & BIT_VOID)) return {check_status::too_few, args, mask};
    }
    return {check_status::fits, args, mask};
}

// The names of the kinds a mask accepts, in tag order, as in "int, float or
// string". The longest text (16 names) is well below the buffer's size.
void describe_mask(uint32_t mask, char (&text)[256]) {
    int count = 0;
    for (int tag = 0; tag < 16; tag++) count += (mask >> tag) & 1;
    text[0] = 0;
    int seen = 0;
    for (int tag = 0; tag < 16; tag++) {
        if (!((mask >> tag) & 1)) continue;
        if (seen) strcat(text, seen == count - 1 ? " or " : ", ");
        strcat(text, get_name_of_type(tag));
        seen++;
    }
}

} // namespace

extern "C" {
void check_all_args(const char *fnname, int args, ...) {
    svalue *s = Vesk_sp() - args;
    va_list ap;
    va_start(ap, args);
    check_result r = check_arg_types(s, args, ap);
    va_end(ap);
    switch (r.status) {
        case check_status::fits: return;
        case check_status::too_many: new_error(fnname, "Too many arguments.\n", s, args, nullptr, 0);
        case check_status::too_few: new_error(fnname, "Too few arguments.\n", s, args, nullptr, 0);
        case check_status::bad_argument: break;
    }
    char expected[256];
    describe_mask(r.mask, expected);
    svalue *got = s + r.position;
    bad_arg_error(fnname, s, args, r.position + 1, expected, got,
                  "Bad argument %d to %s(), (expecting %s, got %s)\n", r.position + 1, fnname,
                  expected, get_name_of_type(got->type));
}

int check_args(int args, ...) {
    va_list ap;
    va_start(ap, args);
    check_result r = check_arg_types(Vesk_sp() - args, args, ap);
    va_end(ap);
    return r.status == check_status::fits ? 0 : r.position + 1;
}
}
