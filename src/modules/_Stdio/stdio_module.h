// The _Stdio module: files, sockets, buffers, file status and file-system functions.
#pragma once

extern "C" {
// The module's start-up (run while its class is being built) and shutdown:
// its row of the static module table. Neither does anything yet, so the
// class is registered empty.
void init_stdio_module(void);
void exit_stdio_module(void);
}
