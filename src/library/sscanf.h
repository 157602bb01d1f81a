// The ways into the scanning engine: the sscanf construct, which assigns
// the extracted values to lvalues, the global functions array_sscanf and
// array_sscanf_76, which return them as an array, and the two dispatchers
// that choose the engine variant by character widths.
#pragma once

#include <cstddef>

struct vesk_string;

extern "C" {
// Scans input against format with the engine for their widths; the values
// are left on the value stack. Answers the conversion count. Raises
// "C stack overflow.\n" when the native stack runs low.
int low_sscanf_dispatch(vesk_string *input, vesk_string *format, int flags);

// The same over raw runs of characters of width shift 0, 1 or 2 (any other
// shift raises "impossible"); *position is set to the input position reached.
int low_sscanf_charspan(const void *input, int input_shift, ptrdiff_t input_length, const void *format,
                        int format_shift, ptrdiff_t format_length, ptrdiff_t *position, int flags);

// The construct over the top `args` stack entries: the input string, the
// format string, then one lvalue (two entries) per target. Assigns the values
// to the lvalues in order (later lvalues keep their contents), raises "Too
// few arguments for sscanf format.\n" when the values outnumber them, and
// replaces the entries by the conversion count.
void sscanf_construct(int args, int flags);

// array_sscanf(string data, string format): the values as an array.
void f_sscanf(int args);
// The same with '^' always negating a set.
void f_sscanf_76(int args);
}
