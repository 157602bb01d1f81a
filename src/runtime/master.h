// The master object, and calls of its methods by name. Each method's reference
// number is looked up once and kept with the id of the master's program; a
// master of another program makes it look again.
// get_master, get_loaded_master and debug_master are a lowered interface:
// main/ loads the master and defines them, but the layers below (value
// descriptions, program ids, the codec, the preprocessor's and compiler's
// reports) must reach the master without including main/'s headers, so they
// are declared here, as base/fatal.h declares the raisers.
#pragma once

#include "base/global.h"

struct object;
struct vesk_string;

// The methods the system calls.
enum master_method : int {
    MASTER_MAIN,                   // (array of command-line words)
    MASTER_HANDLE_ERROR,           // (thrown value)
    MASTER_DESCRIBE_BACKTRACE,     // (backtrace or error object) -> string
    MASTER_DESCRIBE_OBJECT,        // (object) -> string or false
    MASTER_DESCRIBE_MODULE,        // (object) -> string or false
    MASTER_DESCRIBE_PROGRAM,       // (program) -> string or false
    MASTER_CAST_TO_OBJECT,         // (string, file name or 0) -> object
    MASTER_CAST_TO_PROGRAM,        // (string, file name or 0) -> program
    MASTER_RESOLV,                 // (module path) -> module
    MASTER_THREAD_QUANTA_EXCEEDED, // (thread object, elapsed ns)
    NUM_MASTER_METHODS,
};

extern "C" {
// The master object, or null: while the static modules are not started
// (nothing is read then), while loading (a re-entrant call), after loading
// failed, or when the compiled program is not a program. The first request
// loads it (main/master_loading.h). A master source that cannot be read
// throws a MasterLoadError with "Couldn't load master program from %s.\n";
// a heap that cannot hold the compiled form's name raises "Out of memory -
// failed to allocate %ld bytes.\n". These errors and those of cpp, compile
// and the initialisers propagate, and from then on there is no master. A
// destructed master object is replaced by a new clone of the same program.
object *get_master(void);
// The master object as loaded so far (perhaps destructed), or null; never
// loads one.
object *get_loaded_master(void);
// get_master, or the fatal error "Couldn't load master object.\n".
object *debug_master(void);

// The method's name.
const char *master_method_name(master_method method);
// The method's reference number in the master's program, or -1.
int find_master_method(object *master, master_method method);
// Calls the method of the master (debug_master) with the topmost args
// values, leaving its result in their place. A master without the method
// raises "Cannot call undefined function \"%s\" in master.\n"; errors
// propagate.
void apply_master(master_method method, int args);
// apply_master under its own recovery point: an error (a missing method
// included) is reported through call_handle_error and leaves the integer 0,
// and so does the lack of a master (get_master), unreported. Returns 1 when
// the method returned.
int safe_apply_master(master_method method, int args);

// The thread layer's report of a thread that used up its quantum: with the
// thread object and the elapsed ns pushed, calls the master's
// thread_quanta_exceeded with them through safe_apply_master, leaving its
// one result. Installed as thread_quanta_exceeded_hook at start-up.
void master_thread_quanta_exceeded(void);

// The dynamic-module layer's request to resolve a module by name: calls the
// master's resolv with the name through safe_apply_master and drops the
// result. Installed as resolv_module_in_master at start-up.
void master_resolv_module(vesk_string *module_name);
}
