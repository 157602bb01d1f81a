// The compound assignments (+= and the nine others) rewritten into what the
// code generator compiles: the target assigned the operator's call on the
// target and the value, soft cast to the target's type. A target with side
// effects, or one the value may change, is evaluated once (the in-place
// form); any other is assigned plainly. Adding or subtracting the integer 1
// is an increment or decrement (and so is adding or subtracting -1 to a
// number), and adding an array or mapping literal appends its elements in
// place.
#pragma once

struct node_s;

extern "C" {
// Rewrites every compound assignment in the tree; consumes n and answers
// the tree that stands for it.
node_s *rewrite_compound_assignments(node_s *n);
}
