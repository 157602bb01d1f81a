// Signals and processes as scripts see them: the names and numbers of the
// signals the system knows, signalling a process, the process's own id and
// scheduling priorities.
//
// Signal numbers are the system's own, 0 to 22: 2 SIGINT, 4 SIGILL,
// 8 SIGFPE, 9 SIGKILL, 11 SIGSEGV and 15 SIGTERM are Linux's; 21 (break)
// is SIGQUIT and 22 (abort) SIGABRT.
#pragma once

extern "C" {
// Creates the process-creation lock, installs the platform handlers
// (low_init_signals) and registers the global functions below. Called once
// at start-up.
void init_signals(void);
// Unlinks and destroys the process-creation lock.
void exit_signals(void);

// Installs the platform handler of every signal by restore_signal_handler.
void low_init_signals(void);
// Installs the platform handler of one signal (nothing for a number outside
// 0 to 22) by its state: the handler that feeds check_signals when it has a
// true script handler or a default handler, ignoring for a false script
// handler, the platform's default action for a fault signal (4, 8, 11)
// without either; another signal is left as it is.
void restore_signal_handler(int number);

// Runs the script handler of each signal that arrived since the last call,
// once per arrival, with the signal number; a signal that arrives again
// while its handler runs makes it run once more afterwards, however often
// it came. Errors of handlers are reported and the rest still run. Runs
// under the interpreter lock, from the evaluator callbacks (once signal was
// first called) and when the default backend wakes for a signal.
void check_signals(void);

// signal(int number, void|function handler): runs check_signals, then sets
// the script handler of the signal and returns the previous one (int 0 for
// none). A true handler is called with the number for each arrival; a false
// one (0, a destructed object's function) makes the process ignore the
// signal; none restores the platform's default action. A fault signal (4,
// 8, 11) is recorded and then takes its default action: a handler never
// returns into the faulting code. A number outside 0 to 22 raises "Signal
// out of range.\n".
void f_signal(int args);

// set_priority(string name, int|void pid): the scheduling priority of a
// process (the current one when pid is absent or 0) by name: "realtime"
// and "highest" -20, "higher" -10, "high" -5, "normal" 0, "low" 10,
// "lowest" 19, as setpriority(2) niceness. 1 on success, else 0. Another
// name raises "bad priority %s".
void f_set_priority(int args);
// kill(int|object process, int signal): a process id above 0, or a
// create_process object whose child was not reaped yet (else ESRCH, so a
// reused id is never signalled). Signal 0 probes the process (1 when it
// exists and may be signalled; else 0 with EPERM or ESRCH), 9 kills it (1,
// or 0 with the error number); any other signal gives 0 with EINVAL.
void f_kill(int args);
// signame(int): "SIGINT", "SIGILL", "SIGABRT", "SIGFPE", "SIGKILL",
// "SIGSEGV", "SIGTERM" or "SIGBREAK" for 2, 4, 22, 8, 9, 11, 15 and 21;
// int 0 for another number.
void f_signame(int args);
// signum(string): the number of a name of the table, compared without
// regard to case, whole or without its "SIG" (so "int" gives 2); -1 when
// none matches.
void f_signum(int args);
// atexit(mixed f): f is called without arguments at exit, after the ones
// added later. f is held weakly: an object that only the list holds is
// gone by exit once the collector ran (a value that cannot be called is skipped, an error is
// reported and the next one runs). The first call makes the interrupt (2)
// and break (21) signals, when they have no script handler, end the
// process through exit with the signal number as its code.
void f_atexit(int args);
// getpid(): the process id.
void f_getpid(int args);
}
