#include "io/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/callback.h"
#include "base/fatal.h"
#include "base/heap.h"
#include "io/fd_callback_box.h"
#include "io/process_creation.h"
#include "library/builtin_table.h"
#include "library/predicate_builtins.h"
#include "library/process_builtins.h"
#include "main/vesk_main.h"
#include "platform/errno_map.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/os_threads.h"
#include "values/array.h"
#include "values/svalue.h"
#include "values/svalue_compare.h"

namespace {
struct signal_name {
    int number;
    const char *name;
};
const signal_name signal_names[] = {
    {2, "SIGINT"},   {4, "SIGILL"},   {22, "SIGABRT"}, {8, "SIGFPE"},
    {9, "SIGKILL"},  {11, "SIGSEGV"}, {15, "SIGTERM"}, {21, "SIGBREAK"},
};

struct priority_name {
    const char *name;
    int niceness;
};
const priority_name priority_names[] = {
    {"realtime", -20}, {"highest", -20}, {"higher", -10}, {"high", -5},
    {"normal", 0},     {"low", 10},      {"lowest", 19},
};

// Whether the text is the name, regardless of case.
bool names(const vesk_string *text, const char *name) {
    return text->size_shift == 0 && size_t(text->len) == strlen(name) && !strncasecmp(text->str, name, strlen(name));
}

// The system's signal numbers, 0 to 22, and the Linux signal behind each
// one the platform delivers (0: stored only).
constexpr int NUM_SIGNALS = 23;
int linux_signal(int number) {
    switch (number) {
        case 2: return SIGINT;
        case 4: return SIGILL;
        case 8: return SIGFPE;
        case 11: return SIGSEGV;
        case 15: return SIGTERM;
        case 21: return SIGQUIT;
        case 22: return SIGABRT;
    }
    return 0;
}
int system_signal(int linux_number) {
    for (int number = 0; number < NUM_SIGNALS; number++)
        if (linux_signal(number) == linux_number) return number;
    return 0;
}
bool is_fault(int linux_number) {
    return linux_number == SIGILL || linux_number == SIGFPE || linux_number == SIGSEGV;
}

// Script handlers (int 0 when none) and the marks of running handlers: 1
// while one runs, 2 when its signal came again meanwhile.
svalue script_handlers[NUM_SIGNALS];
int running_marks[NUM_SIGNALS];

// Native handlers for signals without a script handler; null when none.
typedef void default_signal_handler(int number);
default_signal_handler *default_handlers[NUM_SIGNALS];

// The functions given to atexit, run from the last at exit; null before the
// first call. A weak array: being on it keeps no object alive.
array *exit_list;

// The ring the platform handler writes and check_signals reads: a writer
// that laps the reader loses the unread numbers.
constexpr int RING_SIZE = 0x4000;
unsigned char signal_ring[RING_SIZE];
std::atomic<int> ring_write_index;
int ring_read_index;

bool signals_checked_by_evaluator;

// Only the ring, the backend's wake-up byte and, for a fault, the default
// action: nothing here takes a lock or touches interpreter state.
void on_signal(int linux_number) {
    int saved = errno;
    int at = (ring_write_index.load(std::memory_order_relaxed) + 1) % RING_SIZE;
    signal_ring[at] = (unsigned char)system_signal(linux_number);
    ring_write_index.store(at, std::memory_order_release);
    wake_up_backend();
    if (is_fault(linux_number)) {
        // Never back into the faulting code: the default action, once this
        // handler returns and the signal is unblocked.
        signal(linux_number, SIG_DFL);
        raise(linux_number);
    }
    errno = saved;
}

enum class platform_action { handle, ignore, fall_back };

void install(int number, platform_action action) {
    int linux_number = linux_signal(number);
    if (!linux_number) return;
    struct sigaction a = {};
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESTART;
    a.sa_handler = action == platform_action::handle ? on_signal
                   : action == platform_action::ignore ? SIG_IGN
                                                       : SIG_DFL;
    sigaction(linux_number, &a, nullptr);
}

void run_handler(int number) {
    svalue handler = script_handlers[number];
    if (!svalue_is_true(&handler)) {
        if (default_handlers[number]) default_handlers[number](number);
        return;
    }
    // The handler may replace itself while it runs.
    add_ref_svalue(&handler);
    push_int(number);
    safe_apply_svalue(&handler, 1, 1);
    pop_n_elems(1);
    free_svalue(&handler);
}

void check_signals_callback(callback *, void *, void *) { check_signals(); }

// From the first call of signal or atexit on, arrivals are drained by the
// evaluator callbacks, which the default backend runs when it wakes.
void start_checking_signals() {
    if (signals_checked_by_evaluator) return;
    debug_add_to_callback(&evaluator_callbacks, check_signals_callback, nullptr, nullptr);
    signals_checked_by_evaluator = true;
}

// The platform's action for a signal without a script handler.
platform_action action_without_script_handler(int number) {
    return default_handlers[number] ? platform_action::handle : platform_action::fall_back;
}

bool has_script_handler(int number) {
    return script_handlers[number].type != T_INT || script_handlers[number].u.integer != 0;
}

void set_default_handler(int number, default_signal_handler *handler) {
    default_handlers[number] = handler;
    if (!has_script_handler(number)) install(number, action_without_script_handler(number));
}

// The default handler atexit gives the interrupt and break signals.
void exit_with_signal_number(int number) {
    push_int(number);
    f_exit(1);
}

void run_exit_list(callback *, void *, void *) {
    // A function run here may add another: it runs next.
    while (exit_list->size > 0) {
        svalue f = exit_list->item[exit_list->size - 1];
        add_ref_svalue(&f);
        exit_list = array_shrink(exit_list, exit_list->size - 1);
        if (callablep(&f)) {
            safe_apply_svalue(&f, 0, 1);
            pop_n_elems(1);
        }
        free_svalue(&f);
    }
    free_array(exit_list);
    exit_list = nullptr;
}

const builtin_function_row signal_functions[] = {
#include "io/signals_methods.inc"
};
} // namespace

extern "C" {

void init_signals(void) {
    init_interleave_mutex(&process_creation_mutex);
    low_init_signals();
    for (const builtin_function_row &r : signal_functions)
        quick_add_efun(r.name, r.name_length, r.function, r.type, r.type_length, r.flags, nullptr, nullptr);
}

void exit_signals(void) {
    exit_interleave_mutex(&process_creation_mutex);
    mt_destroy(&process_creation_mutex.lock);
}

void restore_signal_handler(int number) {
    if (number < 0 || number >= NUM_SIGNALS) return;
    if (has_script_handler(number)) {
        install(number, svalue_is_true(&script_handlers[number]) ? platform_action::handle : platform_action::ignore);
    } else if (default_handlers[number]) {
        install(number, platform_action::handle);
    } else if (is_fault(linux_signal(number))) {
        install(number, platform_action::fall_back);
    }
}

void low_init_signals(void) {
    for (int number = 0; number < NUM_SIGNALS; number++) restore_signal_handler(number);
}

void check_signals(void) {
    for (;;) {
        int at = ring_write_index.load(std::memory_order_acquire);
        if (ring_read_index == at) return;
        ring_read_index = (ring_read_index + 1) % RING_SIZE;
        int number = signal_ring[ring_read_index];
        if (number >= NUM_SIGNALS) continue;
        if (running_marks[number]) {
            running_marks[number] = 2;
            continue;
        }
        running_marks[number] = 1;
        do run_handler(number);
        while (--running_marks[number]);
    }
}

void f_signal(int args) {
    check_signals();
    if (args < 1) wrong_number_of_args_error("signal", args, 1);
    svalue *base = Vesk_sp() - args;
    if (base[0].type != T_INT)
        bad_arg_error("signal", base, args, 1, "int", base, "Bad argument %d to %s(). Expected %s.\n", 1, "signal",
                      "int");
    INT_TYPE number = base[0].u.integer;
    if (number < 0 || number >= NUM_SIGNALS) Vesk_error("Signal out of range.\n");
    start_checking_signals();
    svalue previous = script_handlers[number];
    if (args < 2) {
        script_handlers[number] = svalue{T_INT, 0, {.integer = 0}};
        install(int(number), action_without_script_handler(int(number)));
    } else {
        add_ref_svalue(&base[1]);
        script_handlers[number] = base[1];
        install(int(number), svalue_is_true(&base[1]) ? platform_action::handle : platform_action::ignore);
    }
    pop_n_elems(args);
    *Vesk_sp()++ = previous;
}

void f_set_priority(int args) {
    char *name;
    INT_TYPE pid = 0;
    get_all_args("set_priority", args, "%s.%i", &name, &pid);
    const priority_name *found = nullptr;
    for (const priority_name &p : priority_names)
        if (!strcmp(p.name, name)) found = &p;
    if (!found) Vesk_error("bad priority %s", name);
    if (pid == getpid()) pid = 0;
    int result = setpriority(PRIO_PROCESS, id_t(pid), found->niceness) == 0;
    if (!result) fd_fail_os();
    pop_n_elems(args);
    push_int(result);
}

void f_kill(int args) {
    if (args < 2) wrong_number_of_args_error("kill", args, 2);
    svalue *base = Vesk_sp() - args;
    INT_TYPE pid = 0, number;
    int child = 0, known = 0;
    if (base[0].type == T_OBJECT) known = create_process_pid(base[0].u.object, &child);
    if ((base[0].type != T_INT && base[0].type != T_OBJECT) || known == -2)
        bad_arg_error("kill", base, args, 1, "int|object", base, "Bad argument %d to %s(). Expected %s.\n", 1,
                      "kill", "int|object");
    if (base[0].type == T_INT) pid = base[0].u.integer;
    if (base[0].type == T_OBJECT) pid = known == 0 ? child : -1;
    if (base[1].type != T_INT)
        bad_arg_error("kill", base, args, 2, "int", base + 1, "Bad argument %d to %s(). Expected %s.\n", 2, "kill",
                      "int");
    number = base[1].u.integer;
    int result = 0;
    if (pid <= 0 || pid != INT_TYPE(pid_t(pid))) {
        // Never a process group or every process: only one process by id.
        fd_fail(VESK_ESRCH);
    } else if (number == 0 || number == 9) {
        result = kill(pid_t(pid), number == 9 ? SIGKILL : 0) == 0;
        if (!result) fd_fail_os();
    } else {
        fd_fail(VESK_EINVAL);
    }
    pop_n_elems(args);
    push_int(result);
    if (number == 9) check_signals();
}

void f_signame(int args) {
    if (args < 1) wrong_number_of_args_error("signame", args, 1);
    INT_TYPE number;
    get_all_args("signame", args, "%i", &number);
    pop_n_elems(args);
    for (const signal_name &s : signal_names)
        if (s.number == number) return push_text(s.name);
    push_int(0);
}

void f_signum(int args) {
    vesk_string *text;
    get_all_args("signum", args, "%t", &text);
    int number = -1;
    for (const signal_name &s : signal_names)
        if (names(text, s.name) || names(text, s.name + 3)) number = s.number;
    pop_n_elems(args);
    push_int(number);
}

void f_atexit(int args) {
    if (args < 1) wrong_number_of_args_error("atexit", args, 1);
    if (!exit_list) {
        start_checking_signals();
        set_default_handler(2, exit_with_signal_number);
        set_default_handler(21, exit_with_signal_number);
        add_exit_callback(run_exit_list, nullptr, nullptr);
        exit_list = real_allocate_array(0, 4);
        exit_list->flags |= ARRAY_FLAG_WEAK;
    }
    exit_list = array_insert(exit_list, Vesk_sp() - args, exit_list->size);
    pop_n_elems(args);
}

void f_getpid(int args) {
    pop_n_elems(args);
    push_int(getpid());
}
}
