// The printed form of a mapping, for %O, errors and backtraces.
#pragma once

struct comparison_chain;
struct mapping;

extern "C" {
// Appends the description of m to the global buffer: "([ ])" when empty;
// "@N" when m is already on the chain of containers being described, N its
// depth there (the innermost enclosing one is 0); otherwise a header with
// the entry count, then each entry on its own line, indent spaces in, as the
// key and the value described with indent + 2 and separated by ": ", and
// the closing "])" indent - 2 spaces in. The entries come in the alpha order
// of their keys (an error raised by a comparison method is dropped and the
// keys keep the order reached), and each value is looked up again after the
// keys were taken, a key whose entry has gone meanwhile showing
// "** gone **" as its value. During the collector's passes, when no method
// may run, the entries are printed from the block as they lie.
void describe_mapping(mapping *m, const comparison_chain *chain, int indent);
}
