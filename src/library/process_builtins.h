// The script functions that reach the process and the run-time system as a
// whole: ending the process, the master object, compiling source text, the
// traditional password hash and the cycle collector.
#pragma once

extern "C" {
// exit(int code, void|string format, mixed ... values): writes the
// formatted text through werror when a format is given, then ends the
// process with the code by a throw that passes every ordinary catch. Only
// the first call in the process proceeds; later ones raise
// "exit already called!\n".
void f_exit(int args);
// _exit(int code): ends the process at once; no exit callbacks run.
void f__exit(int args);
// master(): the master object, or UNDEFINED when there is none.
void f_master(int args);
// replace_master(object o): o becomes the master object.
void f_replace_master(int args);
// compile(string source, ...): the program that the compile method of
// DefaultCompilerEnvironment makes of the arguments.
void f_compile(int args);
// crypt(string password): the password hashed with a salt drawn from the
// system's random source; crypt(string password, string crypted): 1 when
// the password hashes to crypted.
void f_crypt(int args);
// gc(mapping|mixed|void): with a mapping, removes its entries whose weak
// side has no other reference; otherwise one collector run. The number of
// things freed.
void f_gc(int args);
// _verify_internals(): one collector run at debug level 49.
void f__verify_internals(int args);
}
