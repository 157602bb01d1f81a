// The value record: every value the language handles, with its kind tag,
// subtype and payload, and the operations that copy and release values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

struct array;
struct mapping;
struct multiset;
struct object;
struct program;
struct callable;
struct vesk_string;
struct vesk_type;
struct svalue;

// Value kinds. Tags 8 to 15 are counted: the thing's first word is a signed
// 32-bit reference count, and a value of such a kind holds one reference.
enum svalue_type_tag : uint16_t {
    T_INT = 0,
    T_FLOAT = 1,
    T_ZERO = 6, // only inside types
    T_ARRAY = 8,
    T_MAPPING = 9,
    T_MULTISET = 10,
    T_OBJECT = 11,
    T_FUNCTION = 12, // an object owning the function, or a callable (SUBTYPE_CALLABLE)
    T_PROGRAM = 13,
    T_STRING = 14,
    T_TYPE = 15,
    T_VOID = 16,        // inside types; the unread second slot of a value-pointer lvalue pair
    T_FREE = 19,        // an empty or released slot; its payload means nothing
    T_SVALUE_PTR = 20,  // lvalue: a pointer to a value
    T_OBJ_INDEX = 21,   // lvalue: an object and a variable index
    T_LVALUE_LIST = 22, // lvalue: the first slot of a pair naming a list of lvalues
};

constexpr bool refcounted_type(unsigned tag) { return (tag & ~7u) == 8; }

// Subtypes of integers. All three have the payload 0 when the system makes them.
enum : uint16_t {
    SUBTYPE_NUMBER = 0,
    UNDEFINED = 1,          // marks an absent value
    SUBTYPE_DESTRUCTED = 2, // put in place of a reference to a destructed object
};
// A function value with this subtype is a native function held in a callable.
constexpr uint16_t SUBTYPE_CALLABLE = 0xffff;

// A set of kinds: bit 1 << tag for each kind present; a tag of 16 or more
// contributes the whole set. A container's set may be a superset of the kinds
// it holds, never a subset. Sets 0 to 3 hold no counted kind.
using type_field = uint16_t;

constexpr type_field BIT_INT = 1 << T_INT;
constexpr type_field BIT_FLOAT = 1 << T_FLOAT;
constexpr type_field BIT_ARRAY = 1 << T_ARRAY;
constexpr type_field BIT_MAPPING = 1 << T_MAPPING;
constexpr type_field BIT_MULTISET = 1 << T_MULTISET;
constexpr type_field BIT_OBJECT = 1 << T_OBJECT;
constexpr type_field BIT_FUNCTION = 1 << T_FUNCTION;
constexpr type_field BIT_PROGRAM = 1 << T_PROGRAM;
constexpr type_field BIT_STRING = 1 << T_STRING;
constexpr type_field BIT_TYPE = 1 << T_TYPE;
constexpr type_field BIT_COUNTED = 0xff00; // kinds 8 to 15
constexpr type_field BIT_CYCLIC = 0x3f00;  // kinds that can form reference cycles, 8 to 13
constexpr type_field BIT_MIXED = 0xffff;

constexpr type_field type_field_of(unsigned tag) {
    return tag < 16 ? type_field(1u << tag) : BIT_MIXED;
}

// The payload alone, used where the kind is known from elsewhere. For a
// counted kind the pointer may be null, which reads as the integer 0; a
// function is never held in a short value.
union short_svalue {
    INT_TYPE integer;
    FLOAT_TYPE float_number;
    int32_t *refs; // the count at the start of any counted thing
    struct array *array;
    struct mapping *mapping;
    struct multiset *multiset;
    struct object *object;
    struct program *program;
    struct callable *efun;
    struct vesk_string *string;
    struct vesk_type *type;
    struct svalue *lval;
    void *ptr;
};

struct svalue {
    uint16_t type; // an svalue_type_tag
    uint16_t subtype;
    short_svalue u;
};

static_assert(sizeof(short_svalue) == sizeof(void *));
static_assert(offsetof(svalue, subtype) == 2);
static_assert(offsetof(svalue, u) == 8);
static_assert(sizeof(svalue) == 16);

// Whole-word writes and copies. A value is written as two 8-byte stores, the
// tag word (type, subtype and four zero bytes) and the payload word (an int
// or float zero-extended), and copied as two 8-byte words: a copy that
// follows a write then takes each word straight from the store that made it,
// where a 16-byte load, or narrower stores, would stall it.
static_assert(offsetof(svalue, type) == 0 && sizeof(svalue::type) == 2 &&
                  sizeof(svalue::subtype) == 2 && offsetof(svalue, u) == 8,
              "the tag word is type | subtype << 16, the payload word follows it");
static_assert(sizeof(INT_TYPE) <= 8 && sizeof(FLOAT_TYPE) <= 8);

inline void write_svalue_words(svalue *s, uint64_t tag, uint64_t payload) {
    __builtin_memcpy(reinterpret_cast<char *>(s), &tag, 8);
    __builtin_memcpy(reinterpret_cast<char *>(s) + 8, &payload, 8);
}
constexpr uint64_t svalue_tag_word(unsigned type, unsigned subtype = 0) {
    return type | uint64_t(subtype) << 16;
}
inline void write_int_svalue(svalue *s, INT_TYPE i, unsigned subtype = SUBTYPE_NUMBER) {
    write_svalue_words(s, svalue_tag_word(T_INT, subtype), uint64_t(UNSIGNED_INT_TYPE(i)));
}
inline void write_float_svalue(svalue *s, FLOAT_TYPE f) {
    uint32_t bits;
    static_assert(sizeof bits == sizeof f);
    __builtin_memcpy(&bits, &f, sizeof f);
    write_svalue_words(s, svalue_tag_word(T_FLOAT), bits);
}
// A counted (or lvalue) kind with its pointer.
inline void write_pointer_svalue(svalue *s, unsigned type, const void *p) {
    write_svalue_words(s, svalue_tag_word(type), uint64_t(reinterpret_cast<uintptr_t>(p)));
}
inline void copy_svalue_words(svalue *to, const svalue *from) {
    uint64_t tag, payload;
    __builtin_memcpy(&tag, reinterpret_cast<const char *>(from), 8);
    __builtin_memcpy(&payload, reinterpret_cast<const char *>(from) + 8, 8);
    // Kept in general registers, so that the two words are not joined into
    // one 16-byte load.
    asm("" : "+r"(tag), "+r"(payload));
    write_svalue_words(to, tag, payload);
}

extern "C" {
extern const svalue svalue_int_zero;
extern const svalue svalue_int_one;
extern const svalue svalue_undefined; // int 0 with subtype UNDEFINED

// Frees the thing of a counted value whose count reached zero: the tag
// becomes T_FREE, then the thing is freed by its old kind.
void really_free_svalue(svalue *s);
// Releases one value; shaped as an error cleanup routine.
void do_free_svalue(void *value);

// Releases a run of values, trusting the hint: sets 0 to 3 release nothing,
// a set of exactly one counted kind (other than type) releases every value as
// that kind, and any other set tests each tag when it includes int, float or
// tag 7, else treats every value as counted.
void debug_free_svalues(svalue *s, size_t n, type_field hint);
// Releases each counted value of a run.
void debug_free_mixed_svalues(svalue *s, size_t n);

// Copies a run into uninitialised slots, adding references as the hint
// demands, and returns the set of kinds copied (the hint itself when it has
// no counted bit or only counted bits).
type_field assign_svalues_no_free(svalue *to, const svalue *from, size_t n, type_field hint);
// Replaces a run of values; the hint must cover both the old and new values
// (BIT_MIXED when unknown). The runs may be the same or overlap.
void assign_svalues(svalue *to, const svalue *from, size_t n, type_field hint);

// Short values of kind `type` (int, float or a counted kind other than function).
void assign_from_short_svalue_no_free(svalue *to, const short_svalue *from, int type);
void assign_short_svalue_no_free(short_svalue *to, const short_svalue *from, int type);
void assign_short_svalue(short_svalue *to, const short_svalue *from, int type);
// Clears the slot, then frees the thing, whose count reached zero.
void really_free_short_svalue_ptr(short_svalue *slot, int type);
// Stores a value into a typed slot, releasing the old value. A value of the
// slot's kind is stored with a reference; an int or float slot is written
// as a bare number (four bytes, which need not be aligned to a pointer). A counted slot is emptied (null)
// by a value that tests false without running code: the integer 0, a
// destructed object or a function of one. Anything else raises
// "Wrong type in assignment, expected %s, got %s.\n" and leaves the slot as
// it was.
void assign_to_short_svalue(short_svalue *to, int type, const svalue *from);
// The same into a slot that holds no value.
void assign_to_short_svalue_no_free(short_svalue *to, int type, const svalue *from);
// The store behind both, and behind object variables: with release_old 0
// the old value is not released; a reference to owner (an object, or null)
// is neither counted when stored nor released when replaced, for variables
// that do not count their own object.
void low_assign_to_short_svalue(short_svalue *to, int type, const svalue *from, int release_old,
                                const object *owner);

// The size of a value as the script function sizeof reports it: the
// characters of a string, the elements of an array, the entries of a mapping,
// the members of a multiset. An object answers through its _sizeof, which
// must return an integer ("Bad return type from o->_sizeof() (not int)\n"),
// or else gives the number of its program's visible identifiers; a
// destructed one raises "sizeof() on destructed object.\n". Other kinds
// raise "Bad argument 1 to sizeof().\n".
INT_TYPE vesk_sizeof(const svalue *s);
}

inline void add_ref_svalue(const svalue *s) {
    if (refcounted_type(s->type)) ++*s->u.refs;
}

inline void free_svalue(svalue *s) {
    if (refcounted_type(s->type) && --*s->u.refs <= 0) really_free_svalue(s);
}
