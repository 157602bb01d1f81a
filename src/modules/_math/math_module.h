// The _math module: elementary functions, square roots and powers, rounding,
// and the order-based min, max, limit, abs and sgn.
#pragma once

extern "C" {
// The module's start-up (run while its class is being built) registers its
// global functions; its shutdown drops the method names it keeps.
void init_math_module(void);
void exit_math_module(void);

// The script functions min and max over the topmost args values: the
// smallest (largest) by the core's ordering test, with its own type; 0
// without arguments. Among equal values the first argument stays, among
// later ones the one nearer the end wins. Values that cannot be ordered
// raise. Pops the arguments and pushes the result.
void f_min(int args);
void f_max(int args);
}
