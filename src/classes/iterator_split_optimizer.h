// The compile-time hook of string_split_iterator (the class's optimise
// callback): a split of a string whose other separators were first replaced
// by the split character becomes a split on all of them at once, sparing
// the replace.
#pragma once

#include "compiler/syntax_tree.h"

extern "C" {
// string_split_iterator(replace(s, from, allocate(n, c)), code, rest...)
// with from n one-character strings (a constant array or an aggregate call)
// and code the character of c becomes string_split_iterator(s, ({ code,
// from's characters... }), rest...). Null for any other shape.
node_s *split_iterator_optimizer(node_s *call);
}
