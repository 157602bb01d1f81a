/*
 * Turns 64-bit second counts into text or calendar fields and back through the C library's
 * reentrant calls. Each conversion from seconds first checks that the count survives time_t.
 * Calendar results are built in a local and copied out on success, so a refusal leaves the
 * caller's fields as they were.
 */
#include "platform/time_layer.h"

#include <cerrno>
#include <cstring>

namespace {

// A 32-bit time_t would turn 2147483648 into -2147483648, which differs from t and is refused.
bool fits_time_t(INT64 t) { return INT64(time_t(t)) == t; }

} // namespace

extern "C" {

int time_text_local(INT64 t, char out[26]) {
    if (!fits_time_t(t)) return 0;
    time_t value = time_t(t);
    return ctime_r(&value, out) ? 1 : 0;
}

int time_local(INT64 t, tm *out) {
    if (!fits_time_t(t)) return 0;
    time_t value = time_t(t);
    tm result;
    if (!localtime_r(&value, &result)) return 0;
    *out = result;
    return 1;
}

int time_utc(INT64 t, tm *out) {
    if (!fits_time_t(t)) return 0;
    time_t value = time_t(t);
    tm result;
    if (!gmtime_r(&value, &result)) return 0;
    *out = result;
    return 1;
}

int time_from_fields(tm *fields, int utc, INT64 *out) {
    // Both calls normalize their argument in place, so they get a copy.
    tm work = *fields;
    // -1 is also a valid answer (one second before the epoch): errno tells.
    errno = 0;
    time_t result = utc ? timegm(&work) : mktime(&work);
    if (result == time_t(-1) && errno != 0) return 0;
    *fields = work;
    *out = INT64(result);
    return 1;
}

size_t time_format_directive(char *out, size_t room, const char *directive, const tm *fields, int utc) {
    // Only the calendar fields are trusted; the zone comes from the mark.
    tm work;
    memset(&work, 0, sizeof work);
    work.tm_sec = fields->tm_sec;
    work.tm_min = fields->tm_min;
    work.tm_hour = fields->tm_hour;
    work.tm_mday = fields->tm_mday;
    work.tm_mon = fields->tm_mon;
    work.tm_year = fields->tm_year;
    work.tm_wday = fields->tm_wday;
    work.tm_yday = fields->tm_yday;
    work.tm_isdst = fields->tm_isdst;
    if (utc) {
        work.tm_zone = "UTC";
    } else {
        tzset();
        // A negative tm_isdst (unknown) takes the standard name, tzname[0].
        work.tm_zone = tzname[work.tm_isdst > 0 ? 1 : 0];
    }
    if (room == 0) return 0;
    return strftime(out, room, directive, &work);
}
}
