// The options the system itself reads from the command line, and the -q
// countdown. The variables are set while the options are read and not
// changed afterwards; they are exported for loadable modules.
#pragma once

#include "base/callback.h"

// Bits of debug_options (-d letters).
enum : int {
    DEBUG_OPTION_S = 0x1,              // -ds; read by nothing
    DEBUG_NO_TAIL_RECURSION = 0x2,     // -dt
    DEBUG_NO_PEEPHOLE = 0x4,           // -dp
    DEBUG_OPTION_G = 0x8,              // -dg; read by nothing
    DEBUG_CHECKING_MUTEXES = 0x10,     // -dT, and any debug level
    DEBUG_KEEP_CRITICAL_ERRORS = 0x20, // -dL; no effect on this platform
    DEBUG_NO_TREE_REWRITES = 0x40,     // -do: the tree optimiser folds and rewrites nothing
};

// Bits of runtime_options (-r letters).
enum : int {
    RUNTIME_CHECK_TYPES = 0x1,  // -rt: run-time type checks
    RUNTIME_STRICT_TYPES = 0x2, // -rT: compilations start with strict types
};

// The least number of value-stack entries -s accepts.
constexpr long MIN_STACK_SIZE = 256;

extern "C" {
// Entries of the value stack and of the mark stack (-s).
extern int Vesk_stack_size;
// Bytes of native stack for new threads (-ss).
extern int thread_stack_size;
extern int debug_options;
extern int runtime_options;
// The debug level (-d); a fatal error stops with a processor trap while it
// is not 0.
extern int d_flag;
// Counted by -a, -l and -p; read by nothing in the system.
extern int a_flag, l_flag, p_flag;
// The trace level copied into every interpreter state made later (-t).
extern int default_t_flag;
// The collector's trace level, raised by the g letters of -t.
extern int gc_trace_level;
// The -q countdown: evaluator-callback runs left before the process ends.
extern int exit_countdown;

// debug_options becomes its old bits outside mask, OR bits inside mask;
// returns the new value (bits and mask 0 only read it).
int set_debug_option(int bits, int mask);
// The same on runtime_options.
int set_runtime_option(int bits, int mask);

// Adds n to the countdown, held at the integer limits; the first non-zero
// count adds exit_countdown_callback to evaluator_callbacks. n = 0 does
// nothing.
void add_exit_countdown(int n);
// The evaluator callback of the countdown: counts a positive count down, and
// once the count is 0 ends the process with code 0 as the script function
// exit(0) does; a negative count stays.
void exit_countdown_callback(callback *record, void *arg, void *data);

// Reads the options from the second word on, up to the first word that does
// not begin with '-', then applies the debug options' start-up effects. The
// text of each non-empty -D goes to the preprocessor's predefines. The
// counts that repeated letters and words add up (-d, -t, -a, -l, -p, -q) are
// held at the integer limits. A
// missing value ("Missing argument to -m\n", -q, -s, -ss) or a value stack
// below 256 entries ("Stack size must at least be 256.\n") ends the process
// with code 1.
void read_options(int argc, char **argv);
}
