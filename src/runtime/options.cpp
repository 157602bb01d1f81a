#include "runtime/options.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "preprocessor/cpp.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"

int Vesk_stack_size = 100000;
int thread_stack_size = 1048576;
int debug_options;
int runtime_options;
int d_flag;
int a_flag, l_flag, p_flag;
int default_t_flag;
int gc_trace_level;
int exit_countdown;

namespace {
[[noreturn]] void missing_argument(const char *option) {
    fprintf(stderr, "Missing argument to %s\n", option);
    exit(1);
}

// The value of a letter: the rest of the word, or else the next word (which
// *word then points at); a missing next word ends the process.
const char *option_value(const char *rest, int *word, int argc, char **argv, const char *option) {
    if (*rest) return rest;
    if (*word + 1 >= argc) missing_argument(option);
    return argv[++*word];
}

int clamp_to_int(long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n); }

// *sum += n, held at the integer limits rather than wrapping: the counting
// options add up over repeated letters and words.
void add_saturating(int *sum, long n) { *sum = clamp_to_int(long(*sum) + clamp_to_int(n)); }

int debug_letter_bit(char c) {
    switch (c) {
    case 's': return DEBUG_OPTION_S;
    case 't': return DEBUG_NO_TAIL_RECURSION;
    case 'p': return DEBUG_NO_PEEPHOLE;
    case 'g': return DEBUG_OPTION_G;
    case 'T': return DEBUG_CHECKING_MUTEXES;
    case 'L': return DEBUG_KEEP_CRITICAL_ERRORS;
    case 'o': return DEBUG_NO_TREE_REWRITES;
    default: return 0;
    }
}

// Reads the letters after "-d"; returns where option letters go on.
const char *read_debug_letters(const char *p) {
    bool letters = false;
    for (;;) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            char *end;
            add_saturating(&d_flag, strtol(p, &end, 10));
            return end;
        }
        if (*p == 'c') return p;
        int bit = debug_letter_bit(*p);
        if (!bit) {
            if (!letters) add_saturating(&d_flag, 1);
            return p;
        }
        debug_options |= bit;
        letters = true;
        p++;
    }
}

// Reads the letters after "-t"; returns where option letters go on.
const char *read_trace_letters(const char *p) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    bool any = false;
    for (;;) {
        if (isdigit(static_cast<unsigned char>(*p))) {
            char *end;
            add_saturating(&state->trace_level, strtol(p, &end, 10));
            p = end;
        } else if (*p == 'g') {
            add_saturating(&gc_trace_level, 1);
            p++;
        } else {
            break;
        }
        any = true;
    }
    if (!any) add_saturating(&state->trace_level, 1);
    default_t_flag = state->trace_level;
    return p;
}

// -a, -l, -p: the number, or 1 without digits.
const char *read_count(const char *p, int *flag) {
    if (!isdigit(static_cast<unsigned char>(*p))) {
        add_saturating(flag, 1);
        return p;
    }
    char *end;
    add_saturating(flag, strtol(p, &end, 10));
    return end;
}

// Reads the letters of one option word; *word moves past the words its
// letters consume.
void read_option_word(int *word, int argc, char **argv) {
    const char *p = argv[*word] + 1;
    while (*p) {
        char letter = *p++;
        switch (letter) {
        case 'D':
            // An empty -D names no macro; a predefine with an empty name
            // would make every preprocessor run fail.
            if (*p) add_predefine(p);
            return;
        case 'm':
            option_value(p, word, argc, argv, "-m");
            return;
        case 'q':
            add_exit_countdown(clamp_to_int(strtol(option_value(p, word, argc, argv, "-q"), nullptr, 0)));
            return;
        case 's':
            if (*p == 's') {
                char *end;
                const char *value = option_value(p + 1, word, argc, argv, "-ss");
                thread_stack_size = clamp_to_int(strtol(value, &end, 0));
                if (value != p + 1) return;
                p = end;
            } else {
                long n = strtol(option_value(p, word, argc, argv, "-s"), nullptr, 0);
                if (n < MIN_STACK_SIZE) {
                    fputs("Stack size must at least be 256.\n", stderr);
                    exit(1);
                }
                Vesk_stack_size = clamp_to_int(n);
                return;
            }
            break;
        case 'r':
            for (;; p++) {
                if (*p == 't')
                    runtime_options |= RUNTIME_CHECK_TYPES;
                else if (*p == 'T')
                    runtime_options |= RUNTIME_STRICT_TYPES;
                else
                    break;
            }
            break;
        case 't': p = read_trace_letters(p); break;
        case 'd': p = read_debug_letters(p); break;
        case 'a': p = read_count(p, &a_flag); break;
        case 'l': p = read_count(p, &l_flag); break;
        case 'p':
            if (*p == 's') return;
            p = read_count(p, &p_flag);
            break;
        default:
            return;
        }
    }
}
} // namespace

extern "C" {

int set_debug_option(int bits, int mask) {
    debug_options = (debug_options & ~mask) | (bits & mask);
    return debug_options;
}

int set_runtime_option(int bits, int mask) {
    runtime_options = (runtime_options & ~mask) | (bits & mask);
    return runtime_options;
}

void add_exit_countdown(int n) {
    if (!n) return;
    if (!exit_countdown) debug_add_to_callback(&evaluator_callbacks, exit_countdown_callback, nullptr, nullptr);
    add_saturating(&exit_countdown, n);
}

void exit_countdown_callback(callback *, void *, void *) {
    // A negative count never runs out (counting it down would overflow).
    if (exit_countdown) {
        if (exit_countdown > 0) exit_countdown--;
        return;
    }
    // What the script function exit(0) does: end the process with code 0
    // through the exit path.
    free_svalue(&throw_value);
    throw_value = {T_INT, 0, {.integer = 0}};
    throw_severity = THROW_EXIT;
    vesk_throw();
}

void read_options(int argc, char **argv) {
    for (int word = 1; word < argc && argv[word][0] == '-'; word++) read_option_word(&word, argc, argv);
    if (debug_options & DEBUG_CHECKING_MUTEXES)
        fputs("Warning: -dT (error checking mutexes) not supported on this system.\n", stderr);
    if (d_flag) debug_options |= DEBUG_CHECKING_MUTEXES;
    // The process's critical-error mode (-dL) has no counterpart here.
}
}
