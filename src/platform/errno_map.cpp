/*
 * Translates the host's errno values into the interpreter's own error numbering and keeps the
 * latest one for each thread. A failed call's errno goes through system_number and, for socket
 * calls, on through socket_number, and the result is stored. Code that reports errors reads it
 * back through fd_errno_location.
 */
#include "platform/errno_map.h"

namespace {
// One value per thread, so a failure in one thread never replaces the number another is about to
// read.
thread_local int fd_errno_value;

// Takes a host errno, not an already translated number. Call it only after a failure, since 0 has
// no case and falls to the default, VESK_EIO. Linux gives some errors two names for one value,
// such as EWOULDBLOCK and EAGAIN; a second case for the same value would not compile.
int system_number(int os_errno) {
    switch (os_errno) {
        case EPERM: return VESK_EPERM;
        case ENOENT: return VESK_ENOENT;
        case ESRCH: return VESK_ESRCH;
        case EINTR: return VESK_EINTR;
        case EIO: return VESK_EIO;
        case ENXIO: return VESK_ENXIO;
        case E2BIG: return VESK_E2BIG;
        case ENOEXEC: return VESK_ENOEXEC;
        case EBADF: return VESK_EBADF;
        case ECHILD: return VESK_ECHILD;
        // Covers EWOULDBLOCK as well; for socket calls socket_number then turns the result into
        // VESK_EWOULDBLOCK.
        case EAGAIN: return VESK_EAGAIN;
        case ENOMEM: return VESK_ENOMEM;
        case EACCES: return VESK_EACCES;
        case EFAULT: return VESK_EFAULT;
        case EBUSY: return VESK_EBUSY;
        case EEXIST: return VESK_EEXIST;
        case EXDEV: return VESK_EXDEV;
        case ENODEV: return VESK_ENODEV;
        case ENOTDIR: return VESK_ENOTDIR;
        case EISDIR: return VESK_EISDIR;
        case EINVAL: return VESK_EINVAL;
        case ENFILE: return VESK_ENFILE;
        case EMFILE: return VESK_EMFILE;
        case ENOTTY: return VESK_ENOTTY;
        case EFBIG: return VESK_EFBIG;
        case ENOSPC: return VESK_ENOSPC;
        case ESPIPE: return VESK_ESPIPE;
        case EROFS: return VESK_EROFS;
        case EMLINK: return VESK_EMLINK;
        case EPIPE: return VESK_EPIPE;
        case EDOM: return VESK_EDOM;
        case ERANGE: return VESK_ERANGE;
        case EDEADLK: return VESK_EDEADLK;
        case ENAMETOOLONG: return VESK_ENAMETOOLONG;
        case ENOLCK: return VESK_ENOLCK;
        case ENOSYS: return VESK_ENOSYS;
        case ENOTEMPTY: return VESK_ENOTEMPTY;
        case EILSEQ: return VESK_EILSEQ;
        // A file in use by a running program: the sharing violation of the
        // system's numbering.
        case ETXTBSY: return VESK_EACCES;
        // An offset or size that does not fit the system call's type.
        case EOVERFLOW: return VESK_EINVAL;

        // The network errors from here on have one number for both kinds of call, so socket_number
        // passes them through unchanged.
        case EINPROGRESS: return VESK_EINPROGRESS;
        case EALREADY: return VESK_EALREADY;
        case ENOTSOCK: return VESK_ENOTSOCK;
        case EDESTADDRREQ: return VESK_EDESTADDRREQ;
        case EMSGSIZE: return VESK_EMSGSIZE;
        case EPROTOTYPE: return VESK_EPROTOTYPE;
        case ENOPROTOOPT: return VESK_ENOPROTOOPT;
        case EPROTONOSUPPORT: return VESK_EPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return VESK_ESOCKTNOSUPPORT;
        case EOPNOTSUPP: return VESK_EOPNOTSUPP;
        case EPFNOSUPPORT: return VESK_EPFNOSUPPORT;
        case EAFNOSUPPORT: return VESK_EAFNOSUPPORT;
        case EADDRINUSE: return VESK_EADDRINUSE;
        case EADDRNOTAVAIL: return VESK_EADDRNOTAVAIL;
        case ENETDOWN: return VESK_ENETDOWN;
        case ENETUNREACH: return VESK_ENETUNREACH;
        case ENETRESET: return VESK_ENETRESET;
        case ECONNABORTED: return VESK_ECONNABORTED;
        case ECONNRESET: return VESK_ECONNRESET;
        case ENOBUFS: return VESK_ENOBUFS;
        case EISCONN: return VESK_EISCONN;
        case ENOTCONN: return VESK_ENOTCONN;
        case ESHUTDOWN: return VESK_ESHUTDOWN;
        case ETOOMANYREFS: return VESK_ETOOMANYREFS;
        case ETIMEDOUT: return VESK_ETIMEDOUT;
        case ECONNREFUSED: return VESK_ECONNREFUSED;
        case ELOOP: return VESK_ELOOP;
        case EHOSTDOWN: return VESK_EHOSTDOWN;
        case EHOSTUNREACH: return VESK_EHOSTUNREACH;
        case EUSERS: return VESK_EUSERS;
        case EDQUOT: return VESK_EDQUOT;
        case ESTALE: return VESK_ESTALE;
        case EREMOTE: return VESK_EREMOTE;
        // Media, protocol and device failures that the numbering has no
        // name for.
        default: return VESK_EIO;
    }
}

// The socket twin of a number, or the number itself.
int socket_number(int number) {
    // Works on the output of system_number, so merged codes follow along: EOVERFLOW first becomes
    // VESK_EINVAL and then, for a socket call, VESK_WSAEINVAL. A number with a twin must be listed
    // here, or socket callers would see the file-call number.
    switch (number) {
        case VESK_EINTR: return VESK_WSAEINTR;
        case VESK_EBADF: return VESK_WSAEBADF;
        case VESK_EACCES: return VESK_WSAEACCES;
        case VESK_EFAULT: return VESK_WSAEFAULT;
        case VESK_EINVAL: return VESK_WSAEINVAL;
        case VESK_EMFILE: return VESK_WSAEMFILE;
        case VESK_EAGAIN: return VESK_EWOULDBLOCK;
        case VESK_ENAMETOOLONG: return VESK_WSAENAMETOOLONG;
        case VESK_ENOTEMPTY: return VESK_WSAENOTEMPTY;
        default: return number;
    }
}
} // namespace

extern "C" {

// The address belongs to the calling thread's copy, so it must not be handed to another thread to
// read that thread's errors.
int *fd_errno_location(void) { return &fd_errno_value; }

int *set_errno_from_win32_error(int os_errno, int socket_call) {
    int number = system_number(os_errno);
    // The flag decides what callers compare against: an interrupted file call stores VESK_EINTR,
    // which retried_file_call tests for, while an interrupted socket call stores VESK_WSAEINTR.
    fd_errno_value = socket_call ? socket_number(number) : number;
    // The same address as fd_errno_location gives, so a caller can read the translated number at
    // once, as with_scratch does.
    return &fd_errno_value;
}
}
