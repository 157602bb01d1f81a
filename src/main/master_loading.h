// Loading of the one master object (get_master and debug_master, declared
// in runtime/master.h): loaded at the first request from the master's
// compiled form (master_file with ".o" appended, a string encode_value
// wrote) when that is not older than the source, else from the source
// through cpp and compile; then cloned and initialised. The functions are
// found in the built-in constants under their names; while one that is
// needed is not registered, loading fails with
// "Cannot load the master program: %s() is not available.\n".
#pragma once

struct object;
struct vesk_string;

extern "C" {
// The shutdown of the master: from now on get_master gives null; the master
// object gets destroy with DESTRUCT_CLEANUP (once), is destructed with that
// reason and released, and so is its program.
void exit_master(void);
// Makes o (live, seen through no inherit) the master object and its program
// the master program, each taking a reference and releasing the earlier
// one's, and sets its is_vesk_master variable to 1.
void replace_master_object(object *o);
// The whole file as an 8-bit shared string (a new reference), or null when
// it cannot be opened. A file larger than 31 bits and a failing or short
// read are fatal.
vesk_string *low_read_file(const char *path);
// Compiles the master's source again and writes its compiled form (with the
// optimised records of its functions) beside it: 0, or 1 after the message
// "%s.o: cannot write the compiled master.\n" when it cannot be written.
// Compile errors raise.
int dump_compiled_master(void);
}
