// The listening port _port: a TCP socket bound and listening (or a
// descriptor taken over), whose connections are accepted as new Fd objects,
// optionally announced by an accept callback run from the backend.
//
// Failures of the system are not raised: a method gives 0 and keeps the
// error number in the port, which its errno method returns.
#pragma once

#include <cstdint>

#include "io/fd_callback_box.h"
#include "values/svalue.h"

struct program;

struct port_storage {
    fd_callback_box box;     // the listening descriptor, -1 when none; its ref object is the port
    int32_t my_errno;        // the error number of the last failing operation
    svalue accept_callback;  // the script variable _accept_callback
    svalue id;               // the script variable _id, the callback's argument
};

extern "C" {
// The class, while the module is started.
extern program *port_program;

// Builds the class as the constant _port of the program being built, and
// releases it.
void init_port_class(void);
void exit_port_class(void);
}
