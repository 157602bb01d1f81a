/*
 * Converts between epoch seconds and time records, with the C library doing the calendar
 * arithmetic. gmtime and localtime share one routine that turns a tm into a mapping. In the other
 * direction, mktime and strftime spread a record into eight stack values and parse these as
 * ordinary arguments, so mktime handles a mapping and separate arguments by the same path.
 */
#include "library/calendar_builtins.h"

#include <ctime>

#include "library/view_builtins.h"
#include "program/module_support.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {
// The order must match that of fields in push_time_record, which pairs the two by index.
constexpr const char *record_keys[] = {"sec", "min", "hour", "mday", "mon", "year", "wday", "yday", "isdst", "timezone"};

void push_time_record(const tm &t, INT64 timezone) {
    const INT64 fields[] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday, t.tm_yday,
                            t.tm_isdst, timezone};
    mapping *m = allocate_mapping(10);
    *Vesk_sp()++ = svalue{T_MAPPING, 0, {.mapping = m}};
    for (int i = 0; i < 10; i++) {
        svalue v{T_INT, 0, {.integer = INT_TYPE(fields[i])}};
        vesk_string *key = make_shared_string(record_keys[i]);
        mapping_string_insert(m, key, &v);
        // The mapping holds its own reference to the key, so the one from make_shared_string is
        // released.
        free_string(key);
    }
}

void convert(const char *name, int args, bool local) {
    INT64 seconds;
    get_all_args(name, args, "%l", &seconds);
    time_t t = time_t(seconds);
    tm parts;
    // The reentrant variants write into the local parts, so threads share no buffer. They return
    // null when the year does not fit the int field.
    if (!(local ? localtime_r(&t, &parts) : gmtime_r(&t, &parts))) {
        Vesk_error("%s() on this system cannot handle the timestamp %lld.\n", name, (long long)seconds);
    }
    pop_n_elems(args);
    // tm_gmtoff counts seconds east of UTC and the record counts west, hence the sign: one hour
    // east gives -3600.
    push_time_record(parts, local ? -INT64(parts.tm_gmtoff) : 0);
}
// Replaces the time record on top of the stack by the values of its keys
// "sec" to "isdst" and "timezone" (UNDEFINED for a missing key); returns 8.
int push_time_record_values() {
    // This is the argument order of mktime, so wday and yday are left out.
    static const char *const keys[] = {"sec", "min", "hour", "mday", "mon", "year", "isdst", "timezone"};
    array *wanted = allocate_array(8);
    for (int i = 0; i < 8; i++) wanted->item[i] = svalue{T_STRING, 0, {.string = make_shared_string(keys[i])}};
    wanted->type_field = BIT_STRING;
    push_array(wanted);
    f_rows(2);
    array *values = Vesk_sp()[-1].u.array;
    // The extra reference keeps the array alive when pop_stack drops the stack's own, until its
    // items are pushed.
    values->refs++;
    pop_stack();
    for (int i = 0; i < 8; i++) push_svalue(&values->item[i]);
    free_array(values);
    return 8;
}
// The broken-down time of the fields of a time record.
tm time_parts(INT_TYPE sec, INT_TYPE min, INT_TYPE hour, INT_TYPE mday, INT_TYPE mon, INT_TYPE year) {
    tm parts{};
    parts.tm_sec = int(sec);
    parts.tm_min = int(min);
    parts.tm_hour = int(hour);
    parts.tm_mday = int(mday);
    parts.tm_mon = int(mon);
    parts.tm_year = int(year);
    return parts;
}
} // namespace

extern "C" {

void f_gmtime(int args) { convert("gmtime", args, false); }
void f_localtime(int args) { convert("localtime", args, true); }

void f_mktime(int args) {
    if (args < 1) wrong_number_of_args_error("mktime", args, 1);
    // The mapping is replaced by its eight values, so args must become 8 for the parsing and the
    // final pop to match the stack.
    if (args == 1) args = push_time_record_values();
    INT_TYPE sec, min, hour, mday, mon, year, isdst = -1, offset = 0;
    get_all_args("mktime", args, "%i%i%i%i%i%i.%i%i", &sec, &min, &hour, &mday, &mon, &year, &isdst, &offset);
    svalue *eighth = args >= 8 ? Vesk_sp() - args + 7 : nullptr;
    // A record without a timezone key yields UNDEFINED here and is read as local time, whereas an
    // explicit 0 selects UTC.
    bool use_offset = eighth && !(eighth->type == T_INT && eighth->subtype == UNDEFINED);
    tm parts = time_parts(sec, min, hour, mday, mon, year);
    parts.tm_isdst = use_offset ? 0 : isdst;
    parts.tm_wday = -1; // stays -1 when the conversion fails
    // Reading the fields as UTC needs no change of the time zone.
    time_t result = use_offset ? timegm(&parts) : mktime(&parts);
    // The result cannot signal failure, since -1 is also the valid time one second before the
    // epoch. A successful conversion sets the weekday to 0 to 6.
    if (parts.tm_wday == -1) Vesk_error("Time conversion unsuccessful.\n");
    pop_n_elems(args);
    // The fields 01:00:00 on 1 January 1970 with timezone -3600 read as 3600 in UTC, and adding
    // the offset gives 0.
    push_int64(INT64(result) + (use_offset ? offset : 0));
}

void f_strftime(int args) {
    check_all_args("strftime", args, BIT_STRING, BIT_MAPPING, 0u);
    vesk_string *format = Vesk_sp()[-args].u.string;
    // The record is pushed again on top because the helper consumes it. The original arguments
    // stay below, which keeps format alive until the text is made.
    push_svalue(Vesk_sp() - args + 1);
    push_time_record_values();
    INT_TYPE sec, min, hour, mday, mon, year, isdst = -1, offset = 0;
    get_all_args("strftime", 8, "%i%i%i%i%i%i.%i%i", &sec, &min, &hour, &mday, &mon, &year, &isdst, &offset);
    pop_n_elems(8);
    if (format->size_shift) Vesk_error("Only 8bit strings are supported.\n");
    tm parts = time_parts(sec, min, hour, mday, mon, year);
    parts.tm_isdst = isdst;
    char text[8192];
    size_t length = strftime(text, sizeof text, format->str, &parts);
    pop_n_elems(args);
    push_string(debug_make_shared_binary_string(text, ptrdiff_t(length)));
}
}
