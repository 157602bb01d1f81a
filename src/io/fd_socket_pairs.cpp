#include "io/fd_socket_pairs.h"

#include <sys/socket.h>

#include "io/fd_socket.h"
#include "platform/errno_map.h"

namespace {
// Attempts of the retrying form; EAGAIN comes from a transient shortage of
// kernel memory, which a few immediate retries may outlast.
constexpr int pair_attempts = 20;

bool resources_short(int error) { return error == VESK_EAGAIN || error == VESK_EWOULDBLOCK; }
} // namespace

extern "C" {

int loopback_socket_pair(int domain, int type, int protocol, int pair[2]) {
    if (domain != AF_UNIX || type != SOCK_STREAM || protocol != 0) return fd_fail(VESK_EINVAL);
    return debug_fd_socketpair(pair);
}

int loopback_socket_pair_retry(int domain, int type, int protocol, int pair[2]) {
    int result = -1;
    for (int attempt = 0; attempt < pair_attempts; attempt++) {
        result = loopback_socket_pair(domain, type, protocol, pair);
        if (result == 0 || !resources_short(*fd_errno_location())) break;
    }
    return result;
}
}
