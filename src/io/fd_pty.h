// Pseudo-terminal pairs in the descriptor layer, and their window size.
#pragma once

extern "C" {
// Makes a pseudo-terminal pair of FD_PTY descriptors: what is written to
// the controlling end is read at the console end as terminal input, and
// what the console end writes is read at the controlling end. The window is
// rows by columns (25 by 80 when both are 0). 0, or -1 with the slots freed.
int debug_fd_openpty(int *controlling, int *console, int rows, int columns);

// The window size of a pseudo-terminal end; ENOTTY for any other kind.
int debug_fd_get_window_size(int fd, int *rows, int *columns);
// Sets it, rows and columns each taken to 16 bits.
int debug_fd_set_window_size(int fd, int rows, int columns);
}
