// Array reshaping: reverse (also of strings and of an integer's bits),
// sort, uniq_array, splice, everynth, transpose and permute.
#pragma once

extern "C" {
// reverse(x, start = 0, end = -1): the range [start, end] reversed; an
// unshared array in place. An integer gives its 32 bits in reverse order.
void f_reverse(int args);
// sort(array, more_arrays...): the first array sorted in place, the others
// permuted alike (stably when there are others).
void f_sort(int args);
void f_uniq_array(int args);
void f_splice(int args);
void f_everynth(int args);
void f_transpose(int args);
void f_permute(int args);
}
