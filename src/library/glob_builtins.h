// glob: shell-style patterns ("*" any run, "?" one character, everything
// else itself; no escapes, no classes) against strings of any width.
#pragma once

struct vesk_string;

extern "C" {
// 1 when the whole subject matches the whole pattern, else 0. Runs in time
// bounded by the product of the two lengths, however many "*" there are.
int glob_match(const vesk_string *subject, const vesk_string *pattern);
// glob(string|array(string) patterns, string|array(string) subjects): for
// one subject, whether any pattern matches it; for an array, the subjects
// that some pattern matches, in their order.
void f_glob(int args);
}
