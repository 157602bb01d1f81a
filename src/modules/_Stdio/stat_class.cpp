/*
 * Keeps one file status record per object and lets scripts read and write it by field name or by
 * position in the older seven-element status array. Names are turned into field numbers through a
 * mapping, and the push and set functions switch on those numbers. The file type is not stored
 * apart: is-fields, type names and mode strings are all views of the mode bits. The name strings
 * and the mapping are made with the class and must exist before an object is indexed or filled.
 */
#include "modules/_Stdio/stat_class.h"

#include <cstring>

#include "modules/_Stdio/stdio_ids.h"
#include "modules/_math/math_module.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "values/svalue_compare.h"

// Holds a reference from init_stat_class to exit_stat_class and is null outside that time.
// stat_create compares against it to recognise a plain object of this class.
program *stat_program = nullptr;

namespace {

// Field numbers; 0 is no field.
enum stat_field : int {
    // The order is shared with two tables: field n has its name at field_names[n - 1], and the run
    // from FIELD_ISLNK to FIELD_ISSOCK follows file_types. Moving an entry here means moving it
    // there too. create_from_indexable also depends on the order, since it sets the fields in it.
    FIELD_NONE,
    FIELD_DEV, FIELD_INO, FIELD_MODE, FIELD_NLINK, FIELD_UID, FIELD_GID, FIELD_RDEV,
    FIELD_SIZE, FIELD_ATIME, FIELD_MTIME, FIELD_CTIME,
    FIELD_ATIME_NSEC, FIELD_MTIME_NSEC, FIELD_CTIME_NSEC,
    FIELD_ISLNK, FIELD_ISREG, FIELD_ISDIR, FIELD_ISCHR, FIELD_ISBLK, FIELD_ISFIFO, FIELD_ISSOCK,
    FIELD_TYPE, FIELD_MODE_STRING,
    NUM_FIELDS = FIELD_MODE_STRING,
};

const char *const field_names[NUM_FIELDS] = {
    "dev", "ino", "mode", "nlink", "uid", "gid", "rdev", "size", "atime", "mtime", "ctime",
    "atime_nsec", "mtime_nsec", "ctime_nsec", "islnk", "isreg", "isdir", "ischr", "isblk",
    "isfifo", "issock", "type", "mode_string",
};

// The top four bits of the mode hold one type code, not separate flags. TYPE_BLK, for example,
// contains the bits of both TYPE_CHR and TYPE_DIR, so a type must be compared whole under the
// mask.
constexpr uint16_t TYPE_MASK = 0xF000;
constexpr uint16_t TYPE_FIFO = 0x1000, TYPE_CHR = 0x2000, TYPE_DIR = 0x4000, TYPE_BLK = 0x6000,
                   TYPE_REG = 0x8000, TYPE_LNK = 0xA000, TYPE_SOCK = 0xC000;

// The file types in the order of the is-fields, with their names and
// mode-string letters.
struct file_type {
    uint16_t bits;
    const char *name;
    char letter;
};
const file_type file_types[] = {
    {TYPE_LNK, "lnk", 'l'}, {TYPE_REG, "reg", '-'}, {TYPE_DIR, "dir", 'd'}, {TYPE_CHR, "chr", 'c'},
    {TYPE_BLK, "blk", 'b'}, {TYPE_FIFO, "fifo", 'f'}, {TYPE_SOCK, "sock", 's'},
};
constexpr int NUM_TYPES = sizeof file_types / sizeof file_types[0];

// References held until exit_stat_class. Code that puts one of these strings on the stack or in an
// array adds a reference of its own, while lookup keys merely borrow it.
vesk_string *field_strings[NUM_FIELDS];
vesk_string *type_strings[NUM_TYPES];
vesk_string *unknown_type_string = nullptr;
mapping *field_numbers = nullptr;

constexpr char OLD_ARRAY_TYPE[] = "int(0..6)";

object *this_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }
stat_record *this_stat() {
    return reinterpret_cast<stat_record *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
// Gives the running method's inherit as an index into its program's inherit table, found by
// pointer difference. The index and assignment methods pass it on when a name is not a field.
int this_inherit() {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    return int(f->context - f->current_program->inherits);
}

// Both a value that is not a string and a string that names no field give FIELD_NONE. The stored
// numbers start at 1, so 0 cannot be mistaken for a field.
int field_of(const svalue *name) {
    if (name->type != T_STRING) return FIELD_NONE;
    svalue *n = low_mapping_string_lookup(field_numbers, name->u.string);
    return n ? n->u.integer : FIELD_NONE;
}

// Gives the index in file_types, or -1 when the type bits match no entry, as in a zeroed record.
// Mode 0x81A4 masks to 0x8000 and gives 1, the regular file.
int type_index(uint16_t mode) {
    for (int i = 0; i < NUM_TYPES; i++)
        if ((mode & TYPE_MASK) == file_types[i].bits) return i;
    return -1;
}

// Builds the ten characters from the mode and returns a string reference that the caller must
// release or hand on. Mode 0x81ED gives -rwxr-xr-x, and with the set-id bit 0x800 added it gives
// -rwsr-xr-x. The length is passed explicitly, so the buffer needs no terminator.
vesk_string *mode_string(uint16_t mode) {
    int t = type_index(mode);
    char text[11];
    text[0] = t < 0 ? '?' : file_types[t].letter;
    // Owner, group, others: read, write, and the execute letter that the
    // set-id or sticky bit changes.
    static const struct { uint16_t special; char set_exec, set_noexec; } groups[3] = {
        {0x800, 's', 'S'}, {0x400, 's', 'S'}, {0x200, 't', 'T'}};
    for (int g = 0; g < 3; g++) {
        // The shifts are 6, 3 and 0 for the three groups, whose letters start at text positions 1,
        // 4 and 7.
        int shift = 6 - 3 * g;
        char *p = text + 1 + 3 * g;
        p[0] = mode & (4 << shift) ? 'r' : '-';
        p[1] = mode & (2 << shift) ? 'w' : '-';
        bool exec = mode & (1 << shift);
        // The special bit takes over the execute position, so the letter's case has to carry the
        // execute bit: small when it is set, capital when it is not.
        if (mode & groups[g].special) p[2] = exec ? groups[g].set_exec : groups[g].set_noexec;
        else p[2] = exec ? 'x' : '-';
    }
    return make_shared_binary_string(text, 10);
}

// The size entry of the old status array: the size of a regular file, else
// -2 for a directory, -3 for a link and -4 for any other type.
INT64 old_size(const stat_record *st) {
    switch (st->mode & TYPE_MASK) {
    case TYPE_REG: return st->size;
    case TYPE_DIR: return -2;
    case TYPE_LNK: return -3;
    default: return -4;
    }
}

// Pushes exactly one value. The field must be a real field number: the default case takes whatever
// is left as an is-field and indexes file_types with it, so FIELD_NONE must be filtered out by the
// caller.
void push_field(const stat_record *st, int field) {
    int t;
    switch (field) {
    case FIELD_DEV: push_int64(INT64(st->dev)); break;
    case FIELD_INO: push_int64(INT64(st->ino)); break;
    case FIELD_MODE: push_int(st->mode); break;
    case FIELD_NLINK: push_int64(st->nlink); break;
    case FIELD_UID: push_int64(st->uid); break;
    case FIELD_GID: push_int64(st->gid); break;
    case FIELD_RDEV: push_int64(INT64(st->rdev)); break;
    case FIELD_SIZE: push_int64(st->size); break;
    case FIELD_ATIME: push_int64(st->atime); break;
    case FIELD_MTIME: push_int64(st->mtime); break;
    case FIELD_CTIME: push_int64(st->ctime); break;
    // The record keeps no nanoseconds, so these read as 0 whatever was assigned to them.
    case FIELD_ATIME_NSEC:
    case FIELD_MTIME_NSEC:
    case FIELD_CTIME_NSEC: push_int(0); break;
    case FIELD_TYPE:
        t = type_index(st->mode);
        // The stack takes over a reference, so one is added to leave the table's own in place.
        push_string(add_ref(t < 0 ? unknown_type_string : type_strings[t]));
        break;
    case FIELD_MODE_STRING: push_string(mode_string(st->mode)); break;
    default: push_int((st->mode & TYPE_MASK) == file_types[field - FIELD_ISLNK].bits); break;
    }
}

// Any position outside 0 to 5 gives the group id, so callers must check the range first.
void push_old_position(const stat_record *st, int position) {
    switch (position) {
    case 0: push_int(st->mode); break;
    case 1: push_int64(old_size(st)); break;
    case 2: push_int64(st->atime); break;
    case 3: push_int64(st->mtime); break;
    case 4: push_int64(st->ctime); break;
    case 5: push_int64(st->uid); break;
    default: push_int64(st->gid); break;
    }
}

// Pushes the array of the old-array values at positions low to high, within
// 0 to 6; empty when high is below low.
void push_old_array(const stat_record *st, INT64 low, INT64 high) {
    // Both ends are included: low 2 and high 4 give three entries, the access, modification and
    // change times.
    ptrdiff_t n = high >= low ? ptrdiff_t(high - low + 1) : 0;
    for (ptrdiff_t i = 0; i < n; i++) push_old_position(st, int(low + i));
    array *a = allocate_array(n);
    // The values are moved, not copied: the array takes over their references, and the stack
    // pointer is then lowered without freeing them.
    for (ptrdiff_t i = 0; i < n; i++) a->item[i] = Vesk_sp()[i - n];
    // Large 64-bit values may have been pushed as big integer objects, so the array is marked as
    // possibly holding objects as well as ints.
    a->type_field = n ? BIT_INT | BIT_OBJECT : 0;
    Vesk_sp() -= n;
    push_array(a);
}

// An integer value: an int, or a big integer that fits 64 bits (1); a big
// integer beyond (-1); anything else (0).
int integer_of(const svalue *v, INT64 *out) {
    // Callers may use the output only when the result is 1. The separate -1 lets them report a
    // number that is too big differently from a value of the wrong type.
    if (v->type == T_INT) {
        *out = v->u.integer;
        return 1;
    }
    if (v->type == T_OBJECT && is_bignum_object(v->u.object))
        return int64_from_bignum && int64_from_bignum(out, v->u.object) ? 1 : -1;
    return 0;
}

// Leaves the permission and special bits alone. With 0 for bits the record has no known type,
// which reads back as the type name unknown and the letter '?'.
void set_type(stat_record *st, uint16_t bits) { st->mode = uint16_t((st->mode & ~TYPE_MASK) | bits); }

// Changes the bits of mask to those of set.
void set_bits(stat_record *st, uint16_t mask, uint16_t set) {
    st->mode = uint16_t((st->mode & ~mask) | set);
}

// Edits the mode in place from a string that set_field has checked to be ten characters long. A
// character that means nothing at its position leaves the bits there unchanged, so a leading '?'
// keeps the present type.
void apply_mode_string(stat_record *st, const vesk_string *s) {
    INT_TYPE c = index_shared_string(s, 0);
    for (const file_type &t : file_types)
        if (c == t.letter) set_type(st, t.bits);
    static const struct { uint16_t special; INT_TYPE set_exec, set_noexec; } groups[3] = {
        {0x800, 's', 'S'}, {0x400, 's', 'S'}, {0x200, 't', 'T'}};
    for (int g = 0; g < 3; g++) {
        int shift = 6 - 3 * g;
        uint16_t r = uint16_t(4 << shift), w = uint16_t(2 << shift), x = uint16_t(1 << shift);
        uint16_t special = groups[g].special;
        c = index_shared_string(s, 1 + 3 * g);
        if (c == 'r') set_bits(st, r, r);
        else if (c == '-') set_bits(st, r, 0);
        c = index_shared_string(s, 2 + 3 * g);
        if (c == 'w') set_bits(st, w, w);
        else if (c == '-') set_bits(st, w, 0);
        c = index_shared_string(s, 3 + 3 * g);
        // The execute and special bits are always changed together, as one letter stands for both.
        // For the owner, 'S' sets 0x800 and clears 0x40, 's' sets both, and 'x' clears 0x800.
        if (c == '-') set_bits(st, x | special, 0);
        else if (c == 'x') set_bits(st, x | special, x);
        else if (c == groups[g].set_exec) set_bits(st, x | special, x | special);
        else if (c == groups[g].set_noexec) set_bits(st, x | special, special);
    }
}

// Sets a named field; errors are reported under fname with argument 2 the
// value.
void set_field(stat_record *st, int field, const svalue *value, const char *fname, int args,
               const char *big_message) {
    INT64 n = 0;
    // A true value replaces the type with the one the field names. A false value clears the type
    // bits whatever type they held, so assigning 0 to isdir on a regular file leaves it with no
    // known type.
    if (field >= FIELD_ISLNK && field <= FIELD_ISSOCK) {
        set_type(st, svalue_is_true(value) ? file_types[field - FIELD_ISLNK].bits : 0);
        return;
    }
    if (field == FIELD_TYPE || field == FIELD_MODE_STRING) {
        // The error call does not return, so the value can be read as a string below.
        if (value->type != T_STRING)
            bad_arg_error(fname, Vesk_sp() - args, args, 2, "string", const_cast<svalue *>(value),
                          "Bad argument %d to %s(). Expected %s.\n", 2, fname, "string");
        vesk_string *s = value->u.string;
        if (field == FIELD_MODE_STRING) {
            if (s->len != 10)
                bad_arg_error(fname, Vesk_sp() - args, args, 2, "mode string with 10 chars",
                              const_cast<svalue *>(value), "Bad argument %d to %s(). Expected %s.\n",
                              2, fname, "mode string with 10 chars");
            apply_mode_string(st, s);
            return;
        }
        // Shared strings with equal contents are the same string, so comparing pointers is enough.
        for (int i = 0; i < NUM_TYPES; i++)
            if (s == type_strings[i]) {
                set_type(st, file_types[i].bits);
                return;
            }
        // Accepting this name lets a type read from a record without a known type be assigned
        // back.
        if (s == unknown_type_string) {
            set_type(st, 0);
            return;
        }
        bad_arg_error(fname, Vesk_sp() - args, args, 2, "valid type string", const_cast<svalue *>(value),
                      "Bad argument %d to %s(). Expected %s.\n", 2, fname, "valid type string");
    }
    // All remaining fields take an integer, including the nanosecond fields, which check the value
    // and then drop it.
    int kind = integer_of(value, &n);
    if (kind < 0) generic_error(fname, Vesk_sp() - args, args, "%s", big_message);
    if (kind == 0)
        bad_arg_error(fname, Vesk_sp() - args, args, 2, "integer", const_cast<svalue *>(value),
                      "Bad argument %d to %s(). Expected %s.\n", 2, fname, "integer");
    switch (field) {
    case FIELD_DEV: st->dev = uint64_t(n); break;
    case FIELD_INO: st->ino = uint64_t(n); break;
    // The casts keep the low bits without an error: 0x181A4 is stored as mode 0x81A4, and a uid of
    // -1 becomes 4294967295.
    case FIELD_MODE: st->mode = uint16_t(n); break;
    case FIELD_NLINK: st->nlink = uint32_t(n); break;
    case FIELD_UID: st->uid = uint32_t(n); break;
    case FIELD_GID: st->gid = uint32_t(n); break;
    case FIELD_RDEV: st->rdev = uint64_t(n); break;
    case FIELD_SIZE: st->size = n; break;
    case FIELD_ATIME: st->atime = n; break;
    case FIELD_MTIME: st->mtime = n; break;
    case FIELD_CTIME: st->ctime = n; break;
    default: break; // the _nsec fields store nothing
    }
}

// Sets a position of the old status array; false for a position outside it.
bool set_old_position(stat_record *st, INT64 position, INT64 n) {
    // The counterpart of push_old_position. Unlike that function it refuses positions outside 0 to
    // 6, and leaves the record unchanged then.
    switch (position) {
    case 0: st->mode = uint16_t(n); return true;
    case 1:
        // The size entry also decides the type, reversing old_size. A size of 0 or more makes the
        // record a regular file, -2 a directory and -3 a link, while any other negative number
        // clears the type.
        if (n >= 0) {
            set_type(st, TYPE_REG);
            st->size = n;
        } else {
            st->size = 0;
            set_type(st, n == -2 ? TYPE_DIR : n == -3 ? TYPE_LNK : 0);
        }
        return true;
    case 2: st->atime = n; return true;
    case 3: st->mtime = n; return true;
    case 4: st->ctime = n; return true;
    case 5: st->uid = uint32_t(n); return true;
    case 6: st->gid = uint32_t(n); return true;
    default: return false;
    }
}

// Runs as the class's init callback, so fields that create does not set read as zero and the type
// as unknown.
void stat_init(object *) { memset(this_stat(), 0, sizeof(stat_record)); }

// Fills the record from the values a mapping, program or object gives for
// the field names.
void create_from_indexable(stat_record *st, svalue *from, int args) {
    // The order matters, because several fields write the same type bits. In a mapping cast from a
    // directory, mode sets the type, isdir sets it again, and the false ischr after it clears it.
    // The fields type and mode_string come last and restore it.
    for (int field = 1; field <= NUM_FIELDS; field++) {
        svalue key = {T_STRING, 0, {.string = field_strings[field - 1]}};
        // Starting as undefined makes a missing name recognisable: its field is skipped and keeps
        // its value. A plain 0 that was really given is still assigned.
        svalue got = {T_INT, UNDEFINED, {.integer = 0}};
        if (from->type == T_MAPPING) {
            mapping_index_no_free(&got, from->u.mapping, &key);
        } else if (from->type == T_OBJECT) {
            object_index_no_free(&got, from->u.object, from->subtype, &key);
        } else {
            program_index_no_free(&got, from, &key);
        }
        if (!(got.type == T_INT && got.subtype == UNDEFINED)) {
            // The value is moved to the stack, so that it is released with the stack if set_field
            // raises an error. The count passed is args + 1 because of this extra entry, which
            // keeps the error's argument list starting at the original argument.
            push_svalue(&got);
            free_svalue(&got);
            set_field(st, field, Vesk_sp() - 1, "create", args + 1, "`[]=: Too big integer as value.\n");
            pop_stack();
        }
    }
}

void stat_create(int args) {
    stat_record *st = this_stat();
    if (args == 0 || !svalue_is_true(Vesk_sp() - 1)) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    if (args > 1) pop_n_elems(args - 1), args = 1;
    svalue *from = Vesk_sp() - 1;
    // Only an object of exactly this class has its record copied directly. An object of an
    // inheriting class has another program and is read by field name instead.
    if (from->type == T_OBJECT && from->u.object->prog == stat_program) {
        *st = *reinterpret_cast<stat_record *>(from->u.object->storage +
                                               stat_program->inherits[0].storage_offset);
    } else if (from->type == T_MAPPING || from->type == T_OBJECT || from->type == T_PROGRAM) {
        create_from_indexable(st, from, args);
    } else if (from->type == T_ARRAY) {
        array *a = from->u.array;
        if (a->size != 7) bad_argument("create", args, 1, "stat array with 7 elements");
        // Position 0 stores the mode, then position 1 sets the type from the size. Mode 0x41ED
        // followed by size -2 therefore stays a directory.
        for (int i = 0; i < 7; i++) {
            INT64 n;
            int kind = integer_of(&a->item[i], &n);
            if (kind < 0) generic_error("create", from, args, "create: Too big integer in stat array.\n");
            if (kind == 0) bad_argument("create", args, 1, "array(int)");
            set_old_position(st, i, n);
        }
    } else {
        bad_argument("create", args, 1, "void|Stdio.Stat|array(int)");
    }
    pop_n_elems(args);
    push_int(0);
}

// Serves both the bracket and the arrow operator. Two arguments select a range of the old array, a
// string a field or member, and an integer one old-array position.
void stat_index(int args) {
    stat_record *st = this_stat();
    if (args == 0) wrong_number_of_args_error("Stat `[]", 0, 1);
    svalue *argv = Vesk_sp() - args;
    if (args >= 2) {
        INT64 bound;
        // Only values that are not integers are refused here. Big integers pass, even beyond 64
        // bits, and are dealt with by the clamping below.
        for (int i = 0; i < 2; i++)
            if (integer_of(&argv[i], &bound) == 0) bad_argument("`[..]", args, i + 1, "int");
        // The bounds held to the positions by _math's min and max: what is
        // still a big integer then lies beyond them, and selects nothing.
        push_svalue(&argv[0]);
        push_int(0);
        f_max(2);
        push_svalue(&argv[1]);
        push_int(6);
        f_min(2);
        // With bounds 2 and 10 the clamped pair is 2 and 6, giving five entries. Bounds -3 and 2
        // become 0 and 2, as negative bounds are not counted from the end. The integers read on
        // the next line count only when both values are plain ints.
        bool within = Vesk_sp()[-2].type == T_INT && Vesk_sp()[-1].type == T_INT;
        INT64 low = Vesk_sp()[-2].u.integer, high = Vesk_sp()[-1].u.integer;
        pop_n_elems(args + 2);
        if (within) push_old_array(st, low, high);
        else push_old_array(st, 1, 0);
        return;
    }
    if (argv->type == T_STRING) {
        // Field names win over members of the object. Other names go to the object lookup, which
        // keeps the methods reachable.
        int field = field_of(argv);
        if (field != FIELD_NONE) {
            pop_stack();
            push_field(st, field);
            return;
        }
        svalue got;
        // The result is fetched into a local first because the name on the stack is still needed
        // as the key; it then takes the name's place.
        object_index_no_free2(&got, this_object(), this_inherit(), argv);
        pop_stack();
        *Vesk_sp()++ = got;
        return;
    }
    if (argv->type == T_INT) {
        INT_TYPE position = argv->u.integer;
        // Here negative positions count from the end: -1 becomes 6, the group id, and -7 becomes
        // 0. A position of -8 is left as it is and refused.
        if (position >= -7 && position < 0) position += 7;
        if (position < 0 || position > 6) bad_argument("`[]", args, 1, OLD_ARRAY_TYPE);
        pop_stack();
        push_old_position(st, position);
        return;
    }
    bad_argument("`[]", args, 1, "int(0..6)|string");
}

void stat_assign(int args) {
    stat_record *st = this_stat();
    if (args < 2) wrong_number_of_args_error("Stat `[]=", args, 2);
    if (args > 2) pop_n_elems(args - 2);
    args = 2;
    svalue *index = Vesk_sp() - 2, *value = Vesk_sp() - 1;
    if (index->type == T_STRING) {
        int field = field_of(index);
        if (field != FIELD_NONE) {
            // The change is made on a copy, so an error raised by set_field leaves the object's
            // record as it was.
            stat_record changed = *st;
            set_field(&changed, field, value, "`[]=", args, "Stat `[]=: Too big integer as value.\n");
            *st = changed;
        } else {
            object_set_index2(this_object(), this_inherit(), index, value);
        }
    } else if (index->type == T_INT) {
        INT64 n;
        int kind = integer_of(value, &n);
        if (kind < 0) generic_error("`[]=", index, args, "Stat `[]=: Too big integer as value.\n");
        if (kind == 0) bad_argument("`[]=", args, 2, "integer when the first argument is an integer");
        // Negative positions are not counted from the end here, unlike when reading, so -1 is
        // refused.
        if (!set_old_position(st, index->u.integer, n)) bad_argument("`[]=", args, 1, "int(0..6)|string");
    } else {
        bad_argument("`[]=", args, 1, "int(0..6)|string");
    }
    // The value assigned is the result.
    svalue result = *value;
    // The result has taken over the value's reference, so its slot is dropped without freeing. The
    // index below it is then popped normally, and the result goes in its place.
    Vesk_sp()--;
    pop_stack();
    *Vesk_sp()++ = result;
}

void stat_cast(int args) {
    if (args == 0) wrong_number_of_args_error("Stat cast", 0, 1);
    svalue *to = Vesk_sp() - args;
    if (to->type != T_STRING) bad_argument("cast", args, 1, "string");
    stat_record *st = this_stat();
    vesk_string *array_name = make_shared_string("array");
    vesk_string *mapping_name = make_shared_string("mapping");
    // Pointers are compared, so both names must still be held here, and the argument must not have
    // been popped yet.
    bool as_array = to->u.string == array_name, as_mapping = to->u.string == mapping_name;
    free_string(array_name);
    free_string(mapping_name);
    pop_n_elems(args);
    if (as_array) {
        push_old_array(st, 0, 6);
    } else if (as_mapping) {
        // The mapping goes on the stack before it is filled, so the stack owns it while the field
        // values are pushed and popped above it. It is then already in place as the result.
        mapping *m = allocate_mapping(NUM_FIELDS);
        *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
        for (int field = 1; field <= NUM_FIELDS; field++) {
            push_field(st, field);
            mapping_string_insert(m, field_strings[field - 1], Vesk_sp() - 1);
            pop_stack();
        }
    } else {
        // Any other type name gives undefined, not an error.
        push_undefined();
    }
}

void stat_sprintf(int args) {
    svalue *argv = Vesk_sp() - args;
    if (args < 1 || argv->type != T_INT) bad_argument("_sprintf", args, 1, "integer");
    INT_TYPE letter = argv->u.integer;
    pop_n_elems(args);
    // Only the letter O is handled; for others the result is 0. A regular file with mode 0x81A4
    // and size 1024 gives Stat(-rw-r--r-- 1024b).
    if (letter != 'O') {
        push_int(0);
        return;
    }
    stat_record *st = this_stat();
    vesk_string *mode = mode_string(st->mode);
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_strcat(&sb, "Stat(");
    string_builder_shared_strcat(&sb, mode);
    string_builder_strcat(&sb, " ");
    string_builder_append_integer(&sb, st->size, 10, APPEND_SIGNED, 0, 0);
    string_builder_strcat(&sb, "b)");
    free_string(mode);
    push_string(finish_string_builder(&sb));
}

// Entry i is the name of field i + 1. stat_values uses the same order, so the two arrays can be
// paired by position.
void stat_indices(int args) {
    pop_n_elems(args);
    array *a = allocate_array(NUM_FIELDS);
    for (int i = 0; i < NUM_FIELDS; i++) a->item[i] = {T_STRING, 0, {.string = add_ref(field_strings[i])}};
    a->type_field = BIT_STRING;
    push_array(a);
}

void stat_values(int args) {
    pop_n_elems(args);
    stat_record *st = this_stat();
    for (int field = 1; field <= NUM_FIELDS; field++) push_field(st, field);
    array *a = allocate_array(NUM_FIELDS);
    // The references move from the stack to the array, as in push_old_array, so the stack pointer
    // is lowered without freeing.
    for (int i = 0; i < NUM_FIELDS; i++) a->item[i] = Vesk_sp()[i - NUM_FIELDS];
    a->type_field = BIT_INT | BIT_STRING | BIT_OBJECT;
    Vesk_sp() -= NUM_FIELDS;
    push_array(a);
}

} // namespace

extern "C" {

void push_stat_object(const stat_record *st) {
    // Cloning without arguments leaves the record zeroed, and the given one is then copied over it
    // whole. The class must have been built by init_stat_class.
    object *o = debug_clone_object(stat_program, 0);
    *reinterpret_cast<stat_record *>(o->storage + stat_program->inherits[0].storage_offset) = *st;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

void init_stat_class(void) {
    field_numbers = allocate_mapping(NUM_FIELDS);
    for (int i = 0; i < NUM_FIELDS; i++) {
        field_strings[i] = make_shared_string(field_names[i]);
        // Numbers start at 1 to match the enumeration: dev gets 1 and mode_string, the last, gets
        // 23.
        svalue number = {T_INT, 0, {.integer = i + 1}};
        mapping_string_insert(field_numbers, field_strings[i], &number);
    }
    for (int i = 0; i < NUM_TYPES; i++) type_strings[i] = make_shared_string(file_types[i].name);
    unknown_type_string = make_shared_string("unknown");

    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = STAT_PROGRAM_ID;
    low_add_storage(sizeof(stat_record), 8, 0);
    set_init_callback(stat_init);
    vesk_add_function2("create", stat_create, "function(void|object|program|mapping|array(int):void)",
                       ID_PROTECTED, 0);
    vesk_add_function2("`[]", stat_index,
                       "function(string|int(0..6):string|int|function)|function(int,int:array(int))", 0, 0);
    // The arrow operators share the methods of the bracket operators, so both spellings reach the
    // same fields.
    vesk_add_function2("`->", stat_index, "function(string:string|int|function)", 0, 0);
    vesk_add_function2("`[]=", stat_assign,
                       "function(int(0..6),int:int)|function(string,int|string:int|string)", 0, 0);
    vesk_add_function2("`->=", stat_assign, "function(string,int|string:int|string)", 0, 0);
    vesk_add_function2("cast", stat_cast, "function(string:mapping|array)", ID_PROTECTED, 0);
    vesk_add_function2("_sprintf", stat_sprintf, "function(int,void|mapping:string)", 0, 0);
    vesk_add_function2("_indices", stat_indices, "function(:array(string|int))", 0, 0);
    vesk_add_function2("_values", stat_values, "function(:array(string|int))", 0, 0);
    // Unlike the classes of the constant objects, the program is not released after being added:
    // this reference is kept for push_stat_object and stat_create until exit_stat_class.
    stat_program = debug_end_program();
    add_program_constant("Stat", stat_program, 0);
}

// Each pointer is tested before it is released and set to null afterwards, so a second call, or
// one without init_stat_class before it, releases nothing.
void exit_stat_class(void) {
    if (stat_program) do_free_program(stat_program);
    stat_program = nullptr;
    if (field_numbers) free_mapping(field_numbers);
    field_numbers = nullptr;
    for (vesk_string *&s : field_strings) {
        if (s) free_string(s);
        s = nullptr;
    }
    for (vesk_string *&s : type_strings) {
        if (s) free_string(s);
        s = nullptr;
    }
    if (unknown_type_string) free_string(unknown_type_string);
    unknown_type_string = nullptr;
}
}
