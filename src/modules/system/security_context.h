// The _system module's SecurityContext class: the server side of an
// authentication exchange through a security package. No package exists on
// this platform, so create raises for every package name.
#pragma once

struct program;

extern "C" {
// Makes the class and adds it to the module under construction; the
// shutdown drops the program.
void init_security_context_class(void);
void exit_security_context_class(void);
}
