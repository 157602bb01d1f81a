// Connected socket pairs for pipes that read and write at both ends (file
// objects' bidirectional pipes, the backend's wake-up pipe).
//
// The pair is a local stream socket pair made by the kernel: nothing
// listens for it, so no other process can join it.
#pragma once

extern "C" {
// Two connected FD_SOCKET descriptors in pair. Only domain 1 (AF_UNIX),
// type 1 (SOCK_STREAM) and protocol 0 are served: anything else gives
// EINVAL with no descriptor made. 0, or -1 with the error number and no slot taken.
int loopback_socket_pair(int domain, int type, int protocol, int pair[2]);

// The same, retrying a pair refused for want of resources (EAGAIN) a
// bounded number of times; any other failure, a full table (EMFILE)
// included, is returned at once.
int loopback_socket_pair_retry(int domain, int type, int protocol, int pair[2]);
}
