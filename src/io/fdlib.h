// The descriptor layer: everything the system reads and writes (files,
// terminals, pipes, pseudo-terminal ends and sockets) behind small integer
// descriptors 0 to 65535, each slot of the table holding one Linux kernel
// descriptor of its kind.
//
// Every call returns -1 (or null) on failure and leaves one of the system's
// error numbers (errno_map.h) in the calling thread's error number. Any
// thread may call the layer; it never touches interpreter state, so callers
// release the interpreter lock around calls that may block.
//
// Kernel descriptors the layer makes are close-on-exec. Descriptors 0, 1 and
// 2 are the process's standard streams: their slots always hold the kernel
// descriptors 0, 1 and 2 (inheritable), so that storing another object in
// one of them (opening into a freed slot, duplicating onto it) redirects the
// process's stream, and closing one leaves /dev/null behind in the kernel
// descriptor so that no later file takes over the stream's number.
#pragma once

#include <cstdint>

// The kind of an open descriptor, stored negative in its slot.
enum fd_kind : int32_t {
    FD_FILE = -2,
    FD_CONSOLE = -3,  // a terminal, and each standard stream at start
    FD_SOCKET = -4,
    FD_PIPE = -5,
    FD_PTY = -6,      // a pseudo-terminal end
};

// Descriptors are 0 to FD_TABLE_SIZE - 1.
constexpr int FD_TABLE_SIZE = 65536;

extern "C" {
// Starts the layer: descriptors 0, 1 and 2 become FD_CONSOLE slots of the
// standard streams (a stream that is closed at start is bound to /dev/null
// first), every other descriptor is free, and SIGPIPE is ignored so that a
// write to a pipe or socket without a reader fails with EPIPE. Fatal on
// failure. Called once during process set-up.
void init_fdlib(void);
// Releases what init_fdlib keeps for itself; the system never calls it.
void exit_fdlib(void);

// A text for messages, read without locking: "BAD" for a negative
// descriptor, "OUT OF RANGE" from FD_TABLE_SIZE up, "NOT OPEN" for a free
// slot, else "IS FILE", "IS CONSOLE", "IS SOCKET", "IS PIPE" or "IS PTY".
const char *debug_fd_info(int fd);

// 1 when the descriptor is a terminal; otherwise 0 with ENOTTY, or 0 with
// EBADF for a bad descriptor.
int debug_fd_isatty(int fd);

// The property bits of the descriptor's kind (the PROP_* numbering of file
// objects): FD_FILE 1, FD_CONSOLE 3, FD_SOCKET 14, FD_PIPE 9, FD_PTY 25;
// 0 for a bad descriptor. The second argument is not used.
int debug_fd_query_properties(int fd, int guess);
}
