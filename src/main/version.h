// The version of the system: its text and the compact form that stamps
// encoded programs.
#pragma once

constexpr int VESK_MAJOR = 8;
constexpr int VESK_MINOR = 0;
constexpr int VESK_BUILD = 1964;
constexpr char VESK_VERSION_TEXT[] = "Vesk v8.0 release 1964";

extern "C" {
// The script function version: pops its arguments and pushes
// "Vesk v8.0 release 1964".
void f_version(int args);
// Pushes the compact version: a string of the three characters major, minor
// and build (stored in the narrowest width that holds them, as every string
// is), made once and kept.
void push_version_triplet(void);
}
