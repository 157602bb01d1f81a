// Calendar conversion between seconds since 1970-01-01 UTC and broken-down
// times held in a mapping (gmtime, localtime and mktime), and their
// formatting (strftime).
#pragma once

extern "C" {
// gmtime(t) and localtime(t): the mapping of "sec", "min", "hour", "mday",
// "mon" (0-11), "year" (from 1900), "wday", "yday", "isdst" and "timezone"
// (seconds west of UTC; 0 for gmtime).
void f_gmtime(int args);
void f_localtime(int args);
// mktime(sec, min, hour, mday, mon, year, isdst = -1, timezone?) or
// mktime(mapping): the seconds since the epoch. With a timezone the fields
// are read as UTC shifted by that many seconds west; without one, as local
// time. The process environment is never touched, so other threads never
// see a changed time zone.
void f_mktime(int args);
// strftime(format, time_mapping): the platform's formatting of the record's
// fields (read as for mktime, without the timezone) by an 8-bit format.
void f_strftime(int args);
}
