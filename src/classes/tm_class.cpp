/*
 * Keeps a calendar time both as fields and as seconds since the epoch, and converts between the
 * two only when needed. The setters just store a number and raise modified; every reader calls
 * normalize first, which goes through convert_fields to make both forms agree again. localtime,
 * gmtime and create with arguments bypass that path and fill the whole record at once, with
 * modified cleared. Whether the fields mean UTC or local time is decided by zone alone. The year
 * is stored less 1900 and the month counts from 0, as in struct tm.
 */
#include "classes/tm_class.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "classes/builtin_classes_internal.h"
#include "runtime/operators.h"
#include "platform/time_layer.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"

namespace {

constexpr char UTC[] = "UTC";
constexpr size_t FORMAT_ROOM = 8192;

const char *const weekday_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr int TM_CLASS = 2;

tm_storage *this_tm() { return static_cast<tm_storage *>(builtin_class_this_storage(TM_CLASS)); }

void to_tm(const tm_storage *t, tm *out) {
    // struct tm may have more members than the nine copied here; the memset keeps them from
    // reaching the C library with random contents.
    memset(out, 0, sizeof *out);
    out->tm_sec = t->sec;
    out->tm_min = t->min;
    out->tm_hour = t->hour;
    out->tm_mday = t->mday;
    out->tm_mon = t->mon;
    out->tm_year = t->year;
    out->tm_wday = t->wday;
    out->tm_yday = t->yday;
    out->tm_isdst = t->isdst;
}

void from_tm(tm_storage *t, const tm &in) {
    t->sec = in.tm_sec;
    t->min = in.tm_min;
    t->hour = in.tm_hour;
    t->mday = in.tm_mday;
    t->mon = in.tm_mon;
    t->year = in.tm_year;
    t->wday = in.tm_wday;
    t->yday = in.tm_yday;
    t->isdst = in.tm_isdst;
}

// Reads the fields as UTC or local time: their seconds, and the fields
// rolled over and completed.
void convert_fields(tm_storage *t, bool utc) {
    tm fields;
    to_tm(t, &fields);
    INT64 seconds;
    // The error leaves the record alone, because from_tm runs only after a successful conversion.
    // fields goes in as set and comes back completed: minute 10 with second 75 returns as minute
    // 11, second 15, and wday and yday are worked out too.
    if (!time_from_fields(&fields, utc, &seconds)) generic_error(nullptr, nullptr, 0, "Time conversion unsuccessful.\n");
    from_tm(t, fields);
    t->unix_time = seconds;
}

void normalize(tm_storage *t) {
    if (!t->modified) return;
    // UTC has no daylight saving, so a leftover flag, such as the -1 from create, is cleared
    // before the conversion.
    if (t->zone) t->isdst = 0;
    convert_fields(t, t->zone != nullptr);
    // Cleared only after success: a record that cannot be converted raises the error again at the
    // next read.
    t->modified = 0;
}

void no_arguments(const char *name, int args) {
    if (args) wrong_number_of_args_error(name, args, 0);
}

// The fixed-layout text with its line feed.
vesk_string *asctime_text(const tm_storage *t) {
    // Even with each number at the eleven characters of the longest 32-bit value this makes 68
    // characters, so 96 leave room. The range tests keep the two name tables from being indexed
    // outside their bounds. The epoch in UTC gives "Thu Jan  1 00:00:00 1970".
    char text[96];
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d\n",
             t->wday >= 0 && t->wday < 7 ? weekday_names[t->wday] : "???",
             t->mon >= 0 && t->mon < 12 ? month_names[t->mon] : "???", t->mday, t->hour, t->min, t->sec,
             t->year + 1900);
    return make_shared_string(text);
}

// The asctime text without its line feed, then " UTC" when zoned.
vesk_string *plain_text(const tm_storage *t) {
    char text[96];
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d%s%s",
             t->wday >= 0 && t->wday < 7 ? weekday_names[t->wday] : "???",
             t->mon >= 0 && t->mon < 12 ? month_names[t->mon] : "???", t->mday, t->hour, t->min, t->sec,
             t->year + 1900, t->zone ? " " : "", t->zone ? t->zone : "");
    return make_shared_string(text);
}

// expr is evaluated after normalize with t in scope, so it sees the rolled-over fields: after mday
// is set to 32 in January, mday reads 1 and mon reads 1. The year getter adds the 1900 that the
// setter takes off, so 2000 is stored as 100.
#define TM_GETTER(field, expr)                  \
    void tm_get_##field(int args) {             \
        no_arguments("`" #field, args);         \
        tm_storage *t = this_tm();              \
        normalize(t);                           \
        push_int(expr);                         \
    }
TM_GETTER(sec, t->sec)
TM_GETTER(min, t->min)
TM_GETTER(hour, t->hour)
TM_GETTER(mday, t->mday)
TM_GETTER(mon, t->mon)
TM_GETTER(year, t->year + 1900)
TM_GETTER(isdst, t->isdst)
TM_GETTER(wday, t->wday)
TM_GETTER(yday, t->yday)
#undef TM_GETTER

#define TM_SETTER(field, stored)                                          \
    void tm_set_##field(int args) {                                       \
        if (args != 1) wrong_number_of_args_error("`" #field "=", args, 1); \
        svalue *v = Vesk_sp() - 1;                                        \
        if (v->type != T_INT) bad_argument("`" #field "=", args, 1, "int"); \
        tm_storage *t = this_tm();                                        \
        INT_TYPE value = v->u.integer;                                    \
        t->field = stored;                                                \
        t->modified = 1;                                                  \
    }
TM_SETTER(sec, value)
TM_SETTER(min, value)
TM_SETTER(hour, value)
TM_SETTER(mday, value)
TM_SETTER(year, value - 1900)
TM_SETTER(mon, value)
#undef TM_SETTER

void tm_unix_time(int args) {
    no_arguments("unix_time", args);
    tm_storage *t = this_tm();
    normalize(t);
    push_int64(t->unix_time);
}

void tm_asctime(int args) {
    no_arguments("asctime", args);
    tm_storage *t = this_tm();
    normalize(t);
    push_string(asctime_text(t));
}

void tm_sprintf(int args) {
    if (args != 2) wrong_number_of_args_error("_sprintf", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (a[1].type != T_MAPPING) bad_argument("_sprintf", args, 2, "mapping(mixed:mixed)");
    INT_TYPE conversion = a[0].u.integer;
    tm_storage *t = this_tm();
    normalize(t);
    switch (conversion) {
        case 'O': {
            // Each conversion pops for itself, because the default case still needs the arguments
            // for its error.
            pop_n_elems(args);
            push_text("System.TM(");
            push_string(plain_text(t));
            push_text(")");
            f_add(3);
            return;
        }
        case 's': pop_n_elems(args); push_string(plain_text(t)); return;
        case 'd': pop_n_elems(args); push_int64(t->unix_time); return;
        default: generic_error("_sprintf", a, args, "Can not format as %c", int(conversion));
    }
}

void tm_cast(int args) {
    if (args != 1) wrong_number_of_args_error("cast", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_STRING) bad_argument("cast", args, 1, "string");
    tm_storage *t = this_tm();
    normalize(t);
    vesk_string *int_name = make_shared_string("int"), *string_name = make_shared_string("string");
    vesk_string *type = v->u.string;
    // Shared strings with equal text are one object, so comparing pointers is enough. It has to
    // happen before pop_stack, which may free the type string. The string cast gives the asctime
    // form with its line feed, while the 's' conversion of tm_sprintf leaves it out.
    bool to_int = type == int_name, to_string = type == string_name;
    free_string(int_name);
    free_string(string_name);
    pop_stack();
    if (to_int)
        push_int64(t->unix_time);
    else if (to_string)
        push_string(asctime_text(t));
    else
        push_undefined();
}

void tm_zone(int args) {
    no_arguments("`zone", args);
    tm_storage *t = this_tm();
    normalize(t);
    if (t->zone)
        push_text(t->zone);
    else
        push_undefined();
}

void tm_gmtoff(int args) {
    no_arguments("`gmtoff", args);
    normalize(this_tm());
    push_int(0);
}

// Sets the record from the seconds, as local time or as UTC: false when
// the platform refuses the value (the record is then untouched).
bool set_from_seconds(tm_storage *t, INT64 seconds, bool utc) {
    tm fields;
    if (!(utc ? time_utc(seconds, &fields) : time_local(seconds, &fields))) return false;
    // 86400 as UTC becomes mday 2, mon 0, year 70. Field changes not yet normalised are
    // overwritten, and modified is cleared because fields and seconds now agree.
    from_tm(t, fields);
    t->unix_time = seconds;
    t->zone = utc ? UTC : nullptr;
    t->modified = 0;
    return true;
}

void tm_localtime(int args) {
    if (args != 1) wrong_number_of_args_error("localtime", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_INT) bad_argument("localtime", args, 1, "int");
    bool done = set_from_seconds(this_tm(), v->u.integer, false);
    pop_stack();
    push_int(done ? 1 : 0);
}

// The gmtime conversion of the one argument (an int or a big integer);
// errors name the function "gmtime".
bool gmtime_of(int args) {
    if (args != 1) wrong_number_of_args_error("gmtime", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type == T_INT) return set_from_seconds(this_tm(), v->u.integer, true);
    if (v->type != T_OBJECT) bad_argument("gmtime", args, 1, "int|object");
    object *o = v->u.object;
    if (!o->prog || (o->prog->id != PROG_GMP_MPZ_ID && o->prog->id != PROG_GMP_BIGNUM_ID))
        bad_argument("gmtime", args, 1, "Gmp.mpz|Gmp.bignum");
    INT64 seconds;
    // A big integer that the conversion refuses, or a conversion hook that is not set, counts as a
    // failure and raises nothing here: gmtime then returns 0, while create raises its own error.
    if (!int64_from_bignum || !int64_from_bignum(&seconds, o)) return false;
    return set_from_seconds(this_tm(), seconds, true);
}

void tm_gmtime(int args) {
    bool done = gmtime_of(args);
    pop_n_elems(args);
    push_int(done ? 1 : 0);
}

void tm_strftime(int args) {
    if (args != 1) wrong_number_of_args_error("strftime", args, 1);
    svalue *v = Vesk_sp() - 1;
    if (v->type != T_STRING || v->u.string->size_shift) bad_argument("strftime", args, 1, "string(1..255)");
    tm_storage *t = this_tm();
    normalize(t);
    tm fields;
    to_tm(t, &fields);
    const char *format = v->u.string->str; // up to its first NUL
    // Only the thread that holds the interpreter lock formats.
    static char out[FORMAT_ROOM];
    size_t used = 0;
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            if (used >= FORMAT_ROOM) break;
            out[used++] = *p;
            continue;
        }
        char directive = *++p;
        if (!directive) break;
        char single[4] = {'%', directive, 0, 0};
        const char *expanded = single;
        switch (directive) {
            case 'A': case 'B': case 'H': case 'I': case 'M': case 'S': case 'U': case 'W': case 'X':
            case 'Y': case 'Z': case 'a': case 'b': case 'c': case 'd': case 'j': case 'm': case 'p':
            case 'w': case 'x': case 'y': case 'z': break;
            case 'D': expanded = "%m/%d/%y"; break;
            case 'R': expanded = "%H:%M"; break;
            case 'T': expanded = "%H:%M:%S"; break;
            case 'e': expanded = "%d"; break;
            case 'h': expanded = "%B"; break;
            case 'n': expanded = "\n"; break;
            case 't': expanded = "\t"; break;
            case '%': expanded = "%"; break;
            // An unknown directive comes out as written: for Q, single becomes %%Q, which formats
            // to %Q.
            default: single[1] = '%'; single[2] = directive; break;
        }
        size_t n = time_format_directive(out + used, FORMAT_ROOM - used, expanded, &fields, t->zone != nullptr);
        // A result of 0 means the piece did not fit, and ends the loop with the text so far. %p is
        // exempt, since a locale may have no AM or PM text and 0 is then a proper result.
        if (n == 0 && directive != 'p') break;
        used += n;
    }
    vesk_string *result = debug_make_shared_binary_string(out, ptrdiff_t(used));
    pop_stack();
    push_string(result);
}

void tm_create(int args) {
    tm_storage *t = this_tm();
    svalue *a = Vesk_sp() - args;
    switch (args) {
        case 0:
            // The epoch: the first read normalises to Thursday 1970-01-01
            // 00:00:00 UTC.
            memset(t, 0, sizeof *t);
            t->isdst = -1;
            t->mday = 1;
            t->year = 70;
            t->zone = UTC;
            // Until the first read wday is still 0, Sunday; normalize then fills in 4, Thursday.
            t->modified = 1;
            return;
        case 1:
            if (!gmtime_of(args)) generic_error("create", a, args, "time out of range\n");
            pop_stack();
            return;
        case 6: case 7: break;
        default: wrong_number_of_args_error("create", args, args < 6 ? 6 : 7);
    }
    // These ranges appear in messages only. The loop tests just the type, and convert_fields rolls
    // a larger value over: hour 24 becomes hour 0 of the next day.
    static const char *const expected[] = {"int", "int(0..11)", "int(1..31)", "int(0..24)", "int(0..59)",
                                           "int(0..59)"};
    for (int i = 0; i < 6; i++)
        if (a[i].type != T_INT) bad_argument("create", args, i + 1, expected[i]);
    bool utc = false;
    // An integer 0 as the seventh argument counts as omitted and selects local time.
    if (args == 7 && !(a[6].type == T_INT && a[6].u.integer == 0)) {
        if (a[6].type != T_STRING) bad_argument("create", args, 7, "string|void");
        vesk_string *zone = a[6].u.string;
        if (zone->size_shift || zone->len != 3 || memcmp(zone->str, UTC, 3))
            generic_error("create", a, args, "Timezone must either be UTC or omitted.\n");
        utc = true;
    }
    // Worked out in a local record and copied over at the end, so that a failed conversion leaves
    // the object as it was.
    tm_storage fields = {};
    fields.year = a[0].u.integer - 1900;
    fields.mon = a[1].u.integer;
    fields.mday = a[2].u.integer;
    fields.hour = a[3].u.integer;
    fields.min = a[4].u.integer;
    fields.sec = a[5].u.integer;
    // By the C library's convention -1 says it is not known whether daylight saving applies, which
    // leaves the question to the conversion of local time.
    fields.isdst = utc ? 0 : -1;
    convert_fields(&fields, utc);
    fields.zone = utc ? UTC : nullptr;
    fields.modified = 0;
    *t = fields;
    pop_n_elems(args);
}

// An object whose create has not run counts as unmodified, so readers take it as it stands.
void tm_init(object *) { this_tm()->modified = 0; }

const builtin_function_row tm_methods[] = {
#include "classes/tm_methods.inc"
};

} // namespace

void define_tm_class(void) {
    set_init_callback(tm_init);
    add_builtin_methods(tm_methods, sizeof tm_methods / sizeof tm_methods[0]);
}
