// The printed form of a multiset, for %O, errors and backtraces.
#pragma once

struct comparison_chain;
struct multiset;

extern "C" {
// Appends the description of m to the global buffer: "@N" when m is on the
// chain of containers being described, N its depth there (the innermost
// enclosing one is 0); "(< >)" when empty; otherwise a header with the
// element count, then the elements in order, each on its own line, indent
// spaces in and described with indent + 2, and the closing ">)" indent - 2
// spaces in.
void describe_multiset_value(multiset *m, int indent, const comparison_chain *chain);
}
