// The system's error numbers and the one place that turns an operating-system
// error into one of them.
//
// Scripts see a numbering of their own, not Linux's: the runtime numbers
// below 50 and, for socket errors, numbers from 10000 up. Every call of the
// descriptor layer that fails leaves such a number in the calling thread's
// error number (fd_errno_location); Linux's errno is never what callers read.
#pragma once

#include <cerrno>

extern "C" {
// The system's error numbers that the layer produces.
enum vesk_errno_value {
    VESK_EPERM = 1,
    VESK_ENOENT = 2,
    VESK_ESRCH = 3,
    VESK_EINTR = 4,
    VESK_EIO = 5,
    VESK_ENXIO = 6,
    VESK_E2BIG = 7,
    VESK_ENOEXEC = 8,
    VESK_EBADF = 9,
    VESK_ECHILD = 10,
    VESK_EAGAIN = 11,
    VESK_ENOMEM = 12,
    VESK_EACCES = 13,
    VESK_EFAULT = 14,
    VESK_EBUSY = 16,
    VESK_EEXIST = 17,
    VESK_EXDEV = 18,
    VESK_ENODEV = 19,
    VESK_ENOTDIR = 20,
    VESK_EISDIR = 21,
    VESK_EINVAL = 22,
    VESK_ENFILE = 23,
    VESK_EMFILE = 24,
    VESK_ENOTTY = 25,
    VESK_EFBIG = 27,
    VESK_ENOSPC = 28,
    VESK_ESPIPE = 29,
    VESK_EROFS = 30,
    VESK_EMLINK = 31,
    VESK_EPIPE = 32,
    VESK_EDOM = 33,
    VESK_ERANGE = 34,
    VESK_EDEADLK = 36,
    VESK_ENAMETOOLONG = 38,
    VESK_ENOLCK = 39,
    VESK_ENOSYS = 40,
    VESK_ENOTEMPTY = 41,
    VESK_EILSEQ = 42,

    // Socket errors; the plain names and their WSAE twins share these values.
    VESK_EWOULDBLOCK = 10035,
    VESK_EINPROGRESS = 10036,
    VESK_EALREADY = 10037,
    VESK_ENOTSOCK = 10038,
    VESK_EDESTADDRREQ = 10039,
    VESK_EMSGSIZE = 10040,
    VESK_EPROTOTYPE = 10041,
    VESK_ENOPROTOOPT = 10042,
    VESK_EPROTONOSUPPORT = 10043,
    VESK_ESOCKTNOSUPPORT = 10044,
    VESK_EOPNOTSUPP = 10045,
    VESK_EPFNOSUPPORT = 10046,
    VESK_EAFNOSUPPORT = 10047,
    VESK_EADDRINUSE = 10048,
    VESK_EADDRNOTAVAIL = 10049,
    VESK_ENETDOWN = 10050,
    VESK_ENETUNREACH = 10051,
    VESK_ENETRESET = 10052,
    VESK_ECONNABORTED = 10053,
    VESK_ECONNRESET = 10054,
    VESK_ENOBUFS = 10055,
    VESK_EISCONN = 10056,
    VESK_ENOTCONN = 10057,
    VESK_ESHUTDOWN = 10058,
    VESK_ETOOMANYREFS = 10059,
    VESK_ETIMEDOUT = 10060,
    VESK_ECONNREFUSED = 10061,
    VESK_ELOOP = 10062,
    VESK_EHOSTDOWN = 10064,
    VESK_EHOSTUNREACH = 10065,
    VESK_EUSERS = 10068,
    VESK_EDQUOT = 10069,
    VESK_ESTALE = 10070,
    VESK_EREMOTE = 10071,

    // The socket twins of runtime numbers: what a socket call reports where
    // another call reports the runtime number.
    VESK_WSAEINTR = 10004,
    VESK_WSAEBADF = 10009,
    VESK_WSAEACCES = 10013,
    VESK_WSAEFAULT = 10014,
    VESK_WSAEINVAL = 10022,
    VESK_WSAEMFILE = 10024,
    VESK_WSAENAMETOOLONG = 10063,
    VESK_WSAENOTEMPTY = 10066,
};

// The address of the calling thread's error number.
int *fd_errno_location(void);

// The one place that turns a system error into the system's error number:
// stores the number for a Linux errno value in the calling thread's
// error number and returns its address. With socket_call set the error came
// from a call on a socket, which reports the socket twin where one exists
// (EAGAIN becomes 10035, EINVAL 10022, ...). Values without a counterpart
// become EIO.
int *set_errno_from_win32_error(int os_errno, int socket_call);
}

// Helpers for the layer's own calls: each stores an error number and gives
// the -1 that failing calls return.
inline int fd_fail(int vesk_errno) {
    *fd_errno_location() = vesk_errno;
    return -1;
}
inline int fd_fail_os(int socket_call = 0) {
    set_errno_from_win32_error(errno, socket_call);
    return -1;
}

// Repeats a system call for as long as it is interrupted by a signal, so
// that the layer's calls never fail with EINTR.
template <typename Call> inline auto retry_on_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}
