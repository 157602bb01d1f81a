// Calendar times over the C library's reentrant calls, with 64-bit
// seconds: the clock text, broken-down local and UTC times, the seconds of
// broken-down fields, and the formatting of one directive.
//
// Refused range: a time whose year does not fit the C library's int year
// is refused by every conversion; the clock text (ctime_r) also refuses
// years beyond 9999, whose text does not fit its 26 bytes.
#pragma once

#include <cstddef>
#include <ctime>

#include "base/global.h"

extern "C" {
// Writes the 24 characters of the local time of t ("Thu Jan  1 00:00:00
// 1970"), a line feed and a NUL into out (26 bytes): 1, or 0 when refused.
int time_text_local(INT64 t, char out[26]);
// The broken-down local or UTC time of t: 1, or 0 when refused (out is then
// untouched).
int time_local(INT64 t, tm *out);
int time_utc(INT64 t, tm *out);
// The seconds that the fields stand for, read as UTC or as local time;
// out-of-range fields roll over into the others and the week and year
// days are filled in, as mktime does: 1, or 0 when the fields cannot be
// converted (the fields are then untouched).
int time_from_fields(tm *fields, int utc, INT64 *out);
// Formats the one directive (a '%' and its letter or letters) with the
// fields into out, which has room bytes: the bytes written, without the
// terminating NUL; 0 when the expansion is empty or does not fit. The
// fields' zone is "UTC" when utc is set, else the local zone's name.
size_t time_format_directive(char *out, size_t room, const char *directive, const tm *fields, int utc);
}
