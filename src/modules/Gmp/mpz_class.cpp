/*
 * Provides the integer classes Gmp.mpz and Gmp.bignum, each object holding one GMP integer.
 * build_class registers the same native methods for both, and its argument changes the program id,
 * the declared result types and the program flags. The methods defined here cover creation,
 * conversion, formatting and hashing; arithmetic and number theory are only registered. They find
 * their number with this_mpz and replace their arguments on the stack by the result, while create
 * and _decode write the number itself. The storage callbacks set up and release each number.
 */
#include "modules/Gmp/mpz_class.h"

#include <cstdio>
#include <cstring>

#include "gc/count_memory.h"
#include "modules/Gmp/mpz_number_theory.h"
#include "modules/Gmp/mpz_support.h"
#include "program/program_ids.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "strings/string_builder.h"

namespace {

// The most-significant-bit-first CRC-32 table of the polynomial 0x04C11DB7.
uint32_t hash_table[256];

// Puts each byte at the top of a 32-bit word and steps it through eight shifts, adding the
// polynomial whenever a 1 falls out. Entry 1 is 0x80000000 after seven shifts, and the eighth
// leaves 0x04C11DB7. mpz_hash needs the table filled.
void build_hash_table() {
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i << 24;
        for (int k = 0; k < 8; k++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        hash_table[i] = r;
    }
}

// Destruct refused explicitly; weak containers hold strong references; the
// constant folds.
constexpr uint16_t BIGNUM_PROGRAM_FLAGS = 0x340;


// Marks the running object when its source is marked, so that mpz_exit_storage clears the limbs.
// mpz_create calls this before converting, so the mark is set even if the conversion raises.
void inherit_wipe_flag(const svalue *from) {
    if ((from->type == T_STRING && (from->u.string->flags & STR_WIPE_ON_FREE)) ||
        (from->type == T_OBJECT && (from->u.object->flags & OBJECT_CLEAR_ON_EXIT)))
        this_object()->flags |= OBJECT_CLEAR_ON_EXIT;
}

// One argument is a digit string or a value to convert; two are a digit string and its base.
// Without arguments a new object keeps the 0 from mpz_init_storage.
void mpz_create(int args) {
    mpz_ptr v = this_mpz();
    svalue *argv = Vesk_sp() - args;
    if (args == 1) {
        inherit_wipe_flag(argv);
        if (argv->type == T_STRING) mpz_from_digit_string(v, argv->u.string, 0);
        else convert_to_mpz(v, argv, 1, "Gmp.mpz", 1, 1);
    } else if (args == 2) {
        if (argv[0].type != T_STRING) bad_argument("create", args, 1, "string");
        if (argv[1].type != T_INT) bad_argument("create", args, 2, "int");
        inherit_wipe_flag(argv);
        mpz_from_digit_string(v, argv[0].u.string, argv[1].u.integer);
    }
    pop_n_elems(args);
}

// The optional integer argument, or the default when it is missing.
INT_TYPE optional_int(const char *fname, int args, INT_TYPE otherwise) {
    if (args == 0 || (Vesk_sp()[-args].type == T_INT && Vesk_sp()[-args].subtype == UNDEFINED))
        return otherwise;
    if (Vesk_sp()[-args].type != T_INT) bad_argument(fname, args, 1, "int");
    return Vesk_sp()[-args].u.integer;
}

void mpz_digits(int args) {
    INT_TYPE base = optional_int("digits", args, 10);
    vesk_string *s = low_get_mpz_digits(this_mpz(), base);
    pop_n_elems(args);
    push_string(s);
}

void push_decimal(int args) {
    pop_n_elems(args);
    push_string(low_get_mpz_digits(this_mpz(), 10));
}

void mpz_size(int args) {
    INT_TYPE base = optional_int("size", args, 2);
    if (base != 256 && (base < 2 || base > 36)) {
        svalue *argv = Vesk_sp() - args;
        bad_arg_error("size", argv, args, 1, nullptr, argv, "Bad argument %d to %s(). %s\n", 1, "size",
                      "Invalid base.");
    }
    // Base 256 rounds the bits up to bytes: 256 has 9 bits, so (9 + 7) / 8 = 2. mpz_sizeinbase
    // ignores the sign and gives 1 for 0, so the result is at least 1.
    size_t n = base == 256 ? (mpz_sizeinbase(this_mpz(), 2) + 7) / 8 : mpz_sizeinbase(this_mpz(), int(base));
    pop_n_elems(args);
    push_int(INT_TYPE(n));
}

void mpz_cast_to_int(int args) {
    pop_n_elems(args);
    mpz_srcptr v = this_mpz();
    if (mpz_fits_sint_p(v)) {
        push_int(INT_TYPE(mpz_get_si(v)));
        return;
    }
    // Too large for an int: a Gmp.bignum of the value.
    object *self = this_object();
    self->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = self}};
    // A Gmp.bignum is its own answer. An object of another class, even one inheriting from it, is
    // passed as the single argument to auto_bignum_program. The reference added above belongs to
    // the stack.
    if (self->prog != bignum_program) apply_svalue(&auto_bignum_program, 1);
}

void mpz_cast_to_float(int args) {
    pop_n_elems(args);
    push_float(FLOAT_TYPE(mpz_get_d(this_mpz())));
}

void mpz_cast(int args) {
    if (args < 1) wrong_number_of_args_error("cast", args, 1);
    svalue *name = Vesk_sp() - args;
    // strcmp works on bytes, so only a string with size_shift 0 is compared as it stands. The
    // comparison comes before the chosen branch pops the argument holding the name.
    const char *kind = name->type == T_STRING && name->u.string->size_shift == 0 ? name->u.string->str : "";
    if (!strcmp(kind, "int")) mpz_cast_to_int(args);
    else if (!strcmp(kind, "string")) push_decimal(args);
    else if (!strcmp(kind, "float")) mpz_cast_to_float(args);
    else pop_n_elems(args), push_undefined();
}

void mpz_is_type(int args) {
    svalue *name = Vesk_sp() - args;
    // The length test refuses a string with a zero byte after "int", which strcmp alone would
    // accept.
    int yes = args >= 1 && name->type == T_STRING && name->u.string->size_shift == 0 &&
              name->u.string->len == 3 && !strcmp(name->u.string->str, "int");
    pop_n_elems(args);
    push_int(yes);
}

void mpz_not(int args) {
    pop_n_elems(args);
    push_int(mpz_sgn(this_mpz()) == 0);
}

void mpz_sgn_method(int args) {
    pop_n_elems(args);
    push_int(mpz_sgn(this_mpz()));
}

void mpz_popcount_method(int args) {
    pop_n_elems(args);
    // A negative number has endless one bits in two's complement, so there is no count to give and
    // -1 is returned instead.
    push_int(mpz_sgn(this_mpz()) < 0 ? -1 : INT_TYPE(mpz_popcount(this_mpz())));
}

void mpz_hash(int args) {
    pop_n_elems(args);
    mpz_srcptr v = this_mpz();
    int32_t h = 0;
    // The magnitude's bytes in whole 32-bit groups, least significant first.
    size_t bytes = mpz_sgn(v) ? (mpz_sizeinbase(v, 2) + 31) / 32 * 4 : 0;
    // Rounding up to 32-bit groups keeps the byte count independent of the limb size: 2^32 has 33
    // bits and gives 8 bytes with 4-byte and 8-byte limbs alike. Zero has no bytes and hashes to
    // 0.
    for (size_t i = 0; i < bytes; i++) {
        mp_limb_t limb = mpz_getlimbn(v, mp_size_t(i / sizeof(mp_limb_t)));
        uint32_t byte = uint32_t(limb >> (8 * (i % sizeof(mp_limb_t)))) & 0xff;
        h = (h >> 8) ^ int32_t(hash_table[(uint32_t(h >> 24) ^ byte) & 0xff]);
    }
    // The negation is done on an unsigned value because -h would overflow for the smallest
    // int32_t.
    push_int(mpz_sgn(v) < 0 ? INT_TYPE(-uint32_t(h)) : h);
}

void mpz_size_object(int args) {
    pop_n_elems(args);
    push_int(INT_TYPE(sizeof(__mpz_struct) + sizeof(mp_limb_t) * size_t(this_mpz()->_mp_alloc)));
}

// mpz_decode reads this text back, so both have to keep the same base, 36.
void mpz_encode(int args) {
    pop_n_elems(args);
    push_string(low_get_mpz_digits(this_mpz(), 36));
}

void mpz_decode(int args) {
    if (args < 1) wrong_number_of_args_error("_decode", args, 1);
    svalue *argv = Vesk_sp() - args;
    if (argv->type != T_STRING) bad_argument("_decode", args, 1, "string");
    mpz_from_digit_string(this_mpz(), argv->u.string, 36);
    pop_n_elems(args);
}

// An int field of the _sprintf options; a missing one reads as 0, and
// *present tells whether it was there.
INT_TYPE option(mapping *m, const char *field, int args, bool *present) {
    vesk_string *name = make_shared_string(field);
    svalue *value = low_mapping_string_lookup(m, name);
    free_string(name);
    *present = value != nullptr;
    if (!value) return 0;
    if (value->type != T_INT) {
        svalue *argv = Vesk_sp() - args;
        // Holds texts for the three fields mpz_sprintf asks for. Any other name would be reported
        // as flag_left, so a new field needs its own text here.
        bad_arg_error("_sprintf", argv, args, 2, nullptr, argv + 1, "Bad argument %d to %s(). %s\n", 2,
                      "_sprintf", !strcmp(field, "precision") ? "The field \"precision\" doesn't hold an integer."
                      : !strcmp(field, "width") ? "The field \"width\" doesn't hold an integer."
                                                : "The field \"flag_left\" doesn't hold an integer.");
    }
    return value->u.integer;
}

// The digits of the value, or with a precision p > 0 those of its low p
// digits' worth of two's-complement bits.
vesk_string *masked_digits(mpz_srcptr v, int base, int bits_per_digit, INT_TYPE precision) {
    if (precision <= 0) return low_get_mpz_digits(v, base);
    __mpz_struct mask;
    mpz_init(&mask);
    // Builds 2^(precision * bits_per_digit) - 1. mpz_and treats a negative v as two's complement,
    // so -1 in base 16 with precision 2 is masked with 255 and gives "ff"; without a precision it
    // gives "-1".
    mpz_setbit(&mask, mp_bitcnt_t(precision) * mp_bitcnt_t(bits_per_digit));
    mpz_sub_ui(&mask, &mask, 1);
    mpz_and(&mask, &mask, v);
    vesk_string *s;
    char *text = mpz_get_str(nullptr, base, &mask);
    size_t length = strlen(text);
    s = make_shared_binary_string(text, ptrdiff_t(length));
    // mpz_get_str took the text from GMP's allocator, so GMP's own free function has to release
    // it, with the size including the closing zero byte.
    void (*free_fn)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &free_fn);
    free_fn(text, length + 1);
    mpz_clear(&mask);
    return s;
}

// max(width, 1) bytes of the two's-complement value, least significant
// first when `left`.
vesk_string *byte_pattern(mpz_srcptr v, INT_TYPE width, bool left) {
    ptrdiff_t n = width < 1 ? 1 : width;
    bool negative = mpz_sgn(v) < 0;
    __mpz_struct magnitude;
    mpz_init(&magnitude);
    mpz_abs(&magnitude, v);
    // The two's complement of a negative v is the inverse of |v| - 1. For -2 and two bytes, 1 is
    // 01 00 from the low end and inverts to fe ff; that is the string with left set, and ff fe
    // without it.
    if (negative) mpz_sub_ui(&magnitude, &magnitude, 1);
    vesk_string *s = begin_shared_string(n);
    size_t limbs = mpz_size(&magnitude);
    for (ptrdiff_t i = 0; i < n; i++) {
        size_t limb_index = size_t(i) / sizeof(mp_limb_t);
        // Past the highest limb the value reads as 0, which inverts to 0xff for a negative number
        // and so extends the sign. Bytes of the value beyond n are dropped.
        mp_limb_t limb = limb_index < limbs ? mpz_getlimbn(&magnitude, mp_size_t(limb_index)) : 0;
        unsigned char byte = (unsigned char)(limb >> (8 * (size_t(i) % sizeof(mp_limb_t))));
        if (negative) byte = (unsigned char)~byte;
        s->str[left ? i : n - 1 - i] = char(byte);
    }
    mpz_clear(&magnitude);
    return end_shared_string(s);
}

// A new string of the digits with the letters upper-cased; the digits
// string, which may be shared with other holders, is released unchanged.
vesk_string *upper_cased(vesk_string *digits) {
    vesk_string *s = begin_shared_string(digits->len);
    for (ptrdiff_t i = 0; i < digits->len; i++) {
        char c = digits->str[i];
        s->str[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
    }
    free_string(digits);
    return end_shared_string(s);
}

void mpz_sprintf(int args) {
    if (args < 2) wrong_number_of_args_error("_sprintf", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (argv[1].type != T_MAPPING) bad_argument("_sprintf", args, 2, "mapping");
    mapping *m = argv[1].u.mapping;
    bool has_precision, has_width, has_flag_left;
    // All three options are read before the format letter is looked at, so a field of the wrong
    // type raises even for a letter that ignores it.
    INT_TYPE precision = option(m, "precision", args, &has_precision);
    INT_TYPE width = option(m, "width", args, &has_width);
    INT_TYPE flag_left = option(m, "flag_left", args, &has_flag_left);
    mpz_srcptr v = this_mpz();
    bool bignum = running_class_is_bignum();
    vesk_string *result = nullptr;
    switch (argv[0].u.integer) {
    case 'O':
        // A bignum shows as plain digits, just as its type name under 't' is "int"; a Gmp.mpz gets
        // its description around them.
        if (bignum) {
            result = low_get_mpz_digits(v, 10);
        } else {
            result = gmp_described("mpz", low_get_mpz_digits(v, 10));
        }
        break;
    case 'd':
    case 'u': result = low_get_mpz_digits(v, 10); break;
    case 'x': result = masked_digits(v, 16, 4, precision); break;
    case 'X':
        result = upper_cased(masked_digits(v, 16, 4, precision));
        break;
    case 'o': result = masked_digits(v, 8, 3, precision); break;
    case 'b': result = masked_digits(v, 2, 1, precision); break;
    case 'c':
        // The presence of a width decides, not its value: without one the number is a single
        // character code, with one it becomes a string of raw bytes.
        if (!has_width) {
            // The low 32 bits of the magnitude, negated for a negative value.
            uint32_t low = uint32_t(mpz_getlimbn(v, 0));
            INT_TYPE code = mpz_sgn(v) < 0 ? INT_TYPE(-low) : INT_TYPE(low);
            string_builder sb;
            init_string_builder(&sb, 0);
            string_builder_putchar(&sb, code);
            result = finish_string_builder(&sb);
        } else {
            result = byte_pattern(v, width, flag_left != 0);
        }
        break;
    case 't': result = make_shared_string(bignum ? "int" : "object"); break;
    default: break;
    }
    pop_n_elems(args);
    if (result) push_string(result);
    else push_undefined();
}


// The memory counter's share of the native data.
void mpz_count_memory(object *o) {
    if (mc_count_bytes(o)) mc_counted_bytes += sizeof(__mpz_struct) + sizeof(mp_limb_t) * size_t(OBJ_MPZ(o)->_mp_alloc);
}


// One of the two classes; `bignum` selects the result types and flags.
program *build_class(int bignum) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = bignum ? PROG_GMP_BIGNUM_ID : PROG_GMP_MPZ_ID;
    low_add_storage(sizeof(__mpz_struct), alignof(__mpz_struct), 0);
    set_init_callback(mpz_init_storage);
    set_exit_callback(mpz_exit_storage);
    set_gc_recurse_callback(mpz_count_memory);
    constexpr int FLAGS = 0x24;
    vesk_add_function2("create", mpz_create,
                       "function(void|string|int|float|object:void)|function(string,int:void)", ID_PROTECTED, FLAGS);
    add_mpz_operators(bignum);
    vesk_add_function2("`!", mpz_not, "function(:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("__hash", mpz_hash, "function(:int)", ID_PROTECTED, FLAGS);
    vesk_add_function2("cast", mpz_cast, "function(string:mixed)", ID_PROTECTED, FLAGS);
    vesk_add_function2("_is_type", mpz_is_type, "function(string:int(0..1))", ID_PROTECTED, FLAGS);
    vesk_add_function2("digits", mpz_digits, "function(void|int:string)", 0, FLAGS);
    vesk_add_function2("encode_json", push_decimal, "function(void|int,void|int:string)", 0, FLAGS);
    vesk_add_function2("_sprintf", mpz_sprintf, "function(int,mapping(mixed:mixed):string)", ID_PROTECTED, FLAGS);
    vesk_add_function2("_size_object", mpz_size_object, "function(zero|void:int)", 0, FLAGS);
    vesk_add_function2("size", mpz_size, "function(void|int:int(0..2147483647))", 0, FLAGS);
    vesk_add_function2("cast_to_int", mpz_cast_to_int, "function(:int)", 0, FLAGS);
    vesk_add_function2("cast_to_string", push_decimal, "function(:string)", 0, FLAGS);
    vesk_add_function2("cast_to_float", mpz_cast_to_float, "function(:float)", 0, FLAGS);
    const char *result = bignum ? "int" : "object";
    const char *results = bignum ? "array(int)" : "array(object)";
    char type[96];
    auto typed = [&](const char *arguments, const char *to) {
        // Every call writes into the same buffer, so a result holds only until the next call and a
        // registration can use one at a time. A signature longer than 95 characters would be cut
        // off.
        snprintf(type, sizeof type, "function(%s:%s)", arguments, to);
        return type;
    };
    vesk_add_function2("probably_prime_p", mpz_probably_prime_p, "function(void|int(0..2147483647):int(0..1))", 0,
                       FLAGS);
    vesk_add_function2("small_factor", mpz_small_factor, "function(int|void:int)", 0, FLAGS);
    vesk_add_function2("next_prime", mpz_next_prime, typed("int|void,int|void", result), 0, FLAGS);
    vesk_add_function2("gcd", mpz_gcd_method, typed("int|float|object...", result), 0, FLAGS);
    vesk_add_function2("gcdext", mpz_gcdext_method, typed("int|float|object", results), 0, FLAGS);
    vesk_add_function2("gcdext2", mpz_gcdext2_method, typed("int|float|object", results), 0, FLAGS);
    vesk_add_function2("invert", mpz_invert_method, typed("int|float|object", result), 0, FLAGS);
    vesk_add_function2("fac", mpz_fac_method, typed("", result), 0, FLAGS);
    vesk_add_function2("bin", mpz_bin_method, typed("int|float|object", result), 0, FLAGS);
    vesk_add_function2("sgn", mpz_sgn_method, "function(:int)", 0, FLAGS);
    vesk_add_function2("sqrt", mpz_sqrt_method, typed("", result), 0, FLAGS);
    vesk_add_function2("_sqrt", mpz_sqrt_method, typed("", result), 0, FLAGS);
    vesk_add_function2("sqrtrem", mpz_sqrtrem_method, typed("", results), 0, FLAGS);
    vesk_add_function2("powm", mpz_powm_method, typed("int|float|object,int|float|object", result), 0, FLAGS);
    vesk_add_function2("pow", mpz_pow_method, typed("int|float|object", result), 0, FLAGS);
    vesk_add_function2("popcount", mpz_popcount_method, "function(void:int)", 0, FLAGS);
    vesk_add_function2("_random", mpz_random_method, typed("", result), 0, FLAGS);
    vesk_add_function2("_encode", mpz_encode, "function(:string)", 0, FLAGS);
    vesk_add_function2("_decode", mpz_decode, "function(string:void)", 0, FLAGS);
    program *p = debug_end_program();
    if (bignum) p->flags |= BIGNUM_PROGRAM_FLAGS;
    return p;
}

} // namespace

extern "C" {
// Starts the number at 0. It is the init callback of both classes, and clone_integer_object also
// calls it directly after low_clone.
void mpz_init_storage(object *o) { mpz_init(OBJ_MPZ(o)); }

void mpz_exit_storage(object *o) {
    mpz_ptr v = OBJ_MPZ(o);
    // The wipe has to come before mpz_clear gives the limbs back. It covers the allocated limbs
    // and not just those in use, since an earlier, larger value may have left digits above the
    // current size.
    if (o->flags & OBJECT_CLEAR_ON_EXIT) memset(v->_mp_d, 0, sizeof(mp_limb_t) * size_t(v->_mp_alloc));
    mpz_clear(v);
}

// Without keep the number is torn down as at the object's end. With keep it stays initialised and
// has the value 0.
void mpz_release_storage(object *o, int keep) {
    if (!keep) {
        mpz_exit_storage(o);
        return;
    }
    // A large value gives its room back, so that kept objects hold little.
    mpz_ptr v = OBJ_MPZ(o);
    // KEPT_LIMBS counts limbs while mpz_realloc2 takes bits. A value too big for the smaller room
    // is set to 0 by GMP, which loses nothing as the size is set to 0 next anyway.
    if (v->_mp_alloc > KEPT_LIMBS) mpz_realloc2(v, KEPT_LIMBS * GMP_NUMB_BITS);
    v->_mp_size = 0;
}

object *clone_integer_object(program *p) {
    object *o = low_clone(p);
    mpz_init_storage(o);
    return o;
}

// The table is filled first, before a number of either class can be hashed. The fac added in
// between is a function of the surrounding program, apart from the fac method that both classes
// have.
void init_mpz_classes(void) {
    build_hash_table();
    mpz_program = build_class(0);
    add_program_constant("mpz", mpz_program, 0);
    vesk_add_function2("fac", gmp_fac, "function(int:object)", 0, 0x24);
    bignum_program = build_class(1);
    add_program_constant("bignum", bignum_program, 0);
}

// The null tests let this run after a start that built only one class, and clearing both pointers
// makes a second call do nothing.
void exit_mpz_classes(void) {
    if (mpz_program) do_free_program(mpz_program);
    if (bignum_program) do_free_program(bignum_program);
    mpz_program = bignum_program = nullptr;
}
}
