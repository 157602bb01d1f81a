// Which master program the process loads: settled from the environment, the
// path field an installer may write into the executable, the registry store
// and the compiled-in default, then replaced by a -m option.
#pragma once

#include "platform/registry.h"

// The marker in the executable's constant data, and the path field after it.
constexpr int MASTER_COOKIE_LENGTH = 24;
constexpr int MASTER_PATH_FIELD_LENGTH = 260;
// Where the registry keeps the master's path.
constexpr char MASTER_REGISTRY_KEY[] = "SOFTWARE\\Vesk\\8.0.1964";
constexpr char MASTER_REGISTRY_VALUE[] = "VESK_MASTER";
// The default master, relative to the executable's folder.
constexpr char DEFAULT_MASTER[] = "../lib/master.vesk";

extern "C" {
// The marker "(#*&)@(*&$Master Cookie:" followed by the path field, all
// zero as built.
extern const char master_cookie[MASTER_COOKIE_LENGTH + MASTER_PATH_FIELD_LENGTH];
// The master's path, NUL-terminated: the path field at first, afterwards a
// copy on the general heap.
extern char *master_file;

// Settles master_file: VESK_MASTER when set, else the path field, else the
// registry value of the current user and then of the local machine, else the
// default. A path that does not begin with '/', '\' or a letter and ':' is
// joined to the executable's folder; when that folder cannot be had, "Failed
// to get path to exe file: %d\n" (the error number) goes to standard error
// and the path stays relative. It runs before the interpreter exists, so a
// heap that cannot hold a path is the fatal error "Out of memory - failed to
// allocate %ld bytes.\n", here and in scan_master_option.
void locate_master_file(void);
// Sets master_file from the registry value, when master_file is empty and
// the value exists under the root.
void read_master_from_registry(registry_root root);
// locate_master_file, then the last -m option (as -mPATH or -m PATH) among
// the option words replaces master_file unchanged. A -m without its path
// prints "Missing argument to -m\n" and ends the process with code 1.
// The word "--dump-master" among them sets master_dump_requested.
void scan_master_option(int argc, char **argv);
// Whether the command line asks for the compiled master to be written in
// place of running a script.
extern bool master_dump_requested;
}
