// The constant objects SOCK and IPPROTO of the _Stdio module: the socket
// types and the IP protocol numbers, as integer constants of two nameless
// classes.
#pragma once

extern "C" {
// Adds both objects as constants of the program being built.
void init_socket_constants(void);
}
