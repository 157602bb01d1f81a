/*
 * Turns kernel sockets and pipes into numbered slots of the descriptor table and runs socket calls
 * through those slots. Creation reserves slots first, then asks the kernel for the objects and
 * publishes them by releasing the slots. Calls on an existing socket hand a lambda to one
 * template, which pins the slot, repeats the call after a signal and translates the error before
 * unpinning. Accept combines both, pinning the listening slot while it creates a new one.
 */
#include "io/fd_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "io/fd_slots_internal.h"
#include "platform/errno_map.h"

namespace {
// Runs a call on the kernel socket of a socket descriptor, with the slot
// held shared; a failure sets the socket number of the kernel's error.
template <typename Call> auto on_socket(int fd, Call call) -> decltype(call(0)) {
    int handle;
    if (lock_socket_slot(fd, &handle, 0)) return -1;
    auto result = retry_on_eintr([&] { return call(handle); });
    if (result < 0) fd_fail_os(1);
    release_fd_slot(fd);
    return result;
}

// Takes count new slots of the kind around kernel descriptors made by
// make (which fills handles and returns -1 on failure, errno set); the
// descriptors go to fds. On failure every slot is freed.
template <typename Make> int make_descriptors(fd_kind kind, int count, int *fds, int socket_call, Make make) {
    for (int i = 0; i < count; i++) {
        // Reserving before the kernel call means that a full table fails with no kernel object to
        // dispose of. When the second of two fails, i is 1 and the loop frees fds[0] alone.
        fds[i] = alloc_fd_slot(kind, -1);
        if (fds[i] < 0) {
            while (i--) free_fd_slot(fds[i]);
            return -1;
        }
    }
    // Room for two is the limit on count.
    int handles[2];
    if (make(handles) < 0) {
        fd_fail_os(socket_call);
        for (int i = 0; i < count; i++) free_fd_slot(fds[i]);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        // The slot is still exclusive here, so a thread that already uses the number waits until
        // the handle is in place. In a reused slot 0 to 2 the handle moves onto that stream's
        // number and loses close-on-exec.
        set_fd_slot_handle(fds[i], handles[i]);
        release_fd_slot(fds[i]);
    }
    return 0;
}

// Waits for a connect that a signal interrupted and gives its outcome as
// connect would.
int finish_interrupted_connect(int handle) {
    // A failed connect ends the poll too, because errors are reported whatever events asks for;
    // the outcome is therefore read from SO_ERROR, such as ECONNREFUSED, and handed on in errno.
    pollfd p = {handle, POLLOUT, 0};
    if (retry_on_eintr([&] { return poll(&p, 1, -1); }) < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
    if (!error) return 0;
    errno = error;
    return -1;
}
} // namespace

extern "C" {

int debug_fd_socket(int family, int type, int protocol) {
    int fd;
    if (make_descriptors(FD_SOCKET, 1, &fd, 1, [&](int *h) {
            return h[0] = socket(family, type | SOCK_CLOEXEC, protocol);
        }) < 0)
        return -1;
    return fd;
}

int debug_fd_accept(int fd, sockaddr *address, socklen_t *length) {
    int handle;
    if (lock_socket_slot(fd, &handle, 0)) return -1;
    int result;
    // The retry sits inside because make_descriptors runs make once. The new slot stays taken for
    // as long as accept4 blocks.
    int status = make_descriptors(FD_SOCKET, 1, &result, 1, [&](int *h) {
        return h[0] = retry_on_eintr([&] { return accept4(handle, address, length, SOCK_CLOEXEC); });
    });
    release_fd_slot(fd);
    return status < 0 ? -1 : result;
}

int debug_fd_pipe(int fds[2]) {
    return make_descriptors(FD_PIPE, 2, fds, 0, [](int *h) { return pipe2(h, O_CLOEXEC); });
}

int debug_fd_socketpair(int fds[2]) {
    return make_descriptors(FD_SOCKET, 2, fds, 1,
                            [](int *h) { return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, h); });
}

int debug_fd_bind(int fd, const sockaddr *address, socklen_t length) {
    return on_socket(fd, [&](int h) { return bind(h, address, length); });
}

int debug_fd_connect(int fd, const sockaddr *address, socklen_t length) {
    return on_socket(fd, [&](int h) {
        // EINTR must not reach the retry in on_socket: a second connect on the same socket could
        // report EALREADY or EISCONN instead of the result.
        if (connect(h, address, length) == 0) return 0;
        if (errno != EINTR) return -1;
        int flags = fcntl(h, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK)) {
            errno = EINPROGRESS; // the connection goes on in the background
            return -1;
        }
        return finish_interrupted_connect(h);
    });
}

int debug_fd_listen(int fd, int backlog) {
    return on_socket(fd, [&](int h) { return listen(h, backlog); });
}

int debug_fd_getsockopt(int fd, int level, int option, void *value, socklen_t *length) {
    return on_socket(fd, [&](int h) { return getsockopt(h, level, option, value, length); });
}

int debug_fd_setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    return on_socket(fd, [&](int h) { return setsockopt(h, level, option, value, length); });
}

ptrdiff_t debug_fd_recv(int fd, void *buf, size_t size, int flags) {
    return on_socket(fd, [&](int h) { return recv(h, buf, size, flags); });
}

ptrdiff_t debug_fd_recvfrom(int fd, void *buf, size_t size, int flags, sockaddr *address, socklen_t *length) {
    return on_socket(fd, [&](int h) { return recvfrom(h, buf, size, flags, address, length); });
}

ptrdiff_t debug_fd_send(int fd, const void *data, size_t length, int flags) {
    // MSG_NOSIGNAL makes a closed stream peer show up as EPIPE whatever the process does with
    // SIGPIPE.
    return on_socket(fd, [&](int h) { return send(h, data, length, flags | MSG_NOSIGNAL); });
}

ptrdiff_t debug_fd_sendto(int fd, const void *data, size_t length, int flags, const sockaddr *address,
                          socklen_t address_length) {
    return on_socket(fd, [&](int h) {
        return sendto(h, data, length, flags | MSG_NOSIGNAL, address, address_length);
    });
}

int debug_fd_getsockname(int fd, sockaddr *address, socklen_t *length) {
    return on_socket(fd, [&](int h) { return getsockname(h, address, length); });
}

int debug_fd_getpeername(int fd, sockaddr *address, socklen_t *length) {
    return on_socket(fd, [&](int h) { return getpeername(h, address, length); });
}

int debug_fd_shutdown(int fd, int how) {
    return on_socket(fd, [&](int h) { return shutdown(h, how); });
}

const char *debug_fd_inet_ntop(int family, const void *address, char *buf, size_t size) {
    if (family != AF_INET && family != AF_INET6) {
        fd_fail(VESK_EAFNOSUPPORT);
        return nullptr;
    }
    if (inet_ntop(family, address, buf, socklen_t(size))) return buf;
    fd_fail_os();
    return nullptr;
}
}
