/*
 * Turns an error number into fixed English text by searching one constant table from the top.
 * Runtime and socket numbers share the table, and some conditions have a row for each kind with
 * different wording, so a script can tell which layer failed. The table is never changed and
 * nothing is allocated, so the lookup can be used at any time and from any thread.
 */
#include "modules/_Stdio/error_texts.h"

#include "platform/errno_map.h"

namespace {
// One row: a number and its text. The texts are string literals, so the pointers handed out stay
// valid for the whole run and must not be freed.
struct error_text {
    int code;
    const char *text;
};

// In the system's numbering, so that every number the descriptor layer and
// the runtime leave for scripts has its own text.
const error_text error_texts[] = {
    {0, "No error"},
    {VESK_EPERM, "Operation not permitted"},
    {VESK_ENOENT, "No such file or directory"},
    {VESK_ESRCH, "No such process"},
    {VESK_EINTR, "Interrupted function call"},
    {VESK_EIO, "Input/output error"},
    {VESK_ENXIO, "No such device or address"},
    {VESK_E2BIG, "Arg list too long"},
    {VESK_ENOEXEC, "Exec format error"},
    {VESK_EBADF, "Bad file descriptor"},
    {VESK_ECHILD, "No child processes"},
    {VESK_EAGAIN, "Resource temporarily unavailable"},
    {VESK_ENOMEM, "Not enough space"},
    {VESK_EACCES, "Permission denied"},
    {VESK_EFAULT, "Bad address"},
    {VESK_EBUSY, "Resource device"},
    {VESK_EEXIST, "File exists"},
    {VESK_EXDEV, "Improper link"},
    {VESK_ENODEV, "No such device"},
    {VESK_ENOTDIR, "Not a directory"},
    {VESK_EISDIR, "Is a directory"},
    {VESK_EINVAL, "Invalid argument"},
    {VESK_ENFILE, "Too many open files in system"},
    {VESK_EMFILE, "Too many open files"},
    {VESK_ENOTTY, "Inappropriate I/O control operation"},
    {VESK_EFBIG, "File too large"},
    {VESK_ENOSPC, "No space left on device"},
    {VESK_ESPIPE, "Invalid seek"},
    {VESK_EROFS, "Read-only file system"},
    {VESK_EMLINK, "Too many links"},
    {VESK_EPIPE, "Broken pipe"},
    {VESK_EDOM, "Domain error"},
    {VESK_ERANGE, "Result too large"},
    {VESK_EDEADLK, "Resource deadlock avoided"},
    {VESK_ENAMETOOLONG, "Filename too long"},
    {VESK_ENOLCK, "No locks available"},
    {VESK_ENOSYS, "Function not implemented"},
    {VESK_ENOTEMPTY, "Directory not empty"},
    {VESK_EILSEQ, "Illegal byte sequence"},
    {VESK_WSAEINTR, "Interrupted socket call"},
    {VESK_WSAEBADF, "Bad socket descriptor"},
    {VESK_WSAEACCES, "Socket access denied"},
    {VESK_WSAEFAULT, "Bad address in socket call"},
    {VESK_WSAEINVAL, "Invalid argument to socket call"},
    {VESK_WSAEMFILE, "Too many open sockets"},
    {VESK_EWOULDBLOCK, "Operation would block"},
    {VESK_EINPROGRESS, "Operation now in progress"},
    {VESK_EALREADY, "Operation already in progress"},
    {VESK_ENOTSOCK, "Socket operation on non-socket"},
    {VESK_EDESTADDRREQ, "Destination address required"},
    {VESK_EMSGSIZE, "Message too long"},
    {VESK_EPROTOTYPE, "Protocol wrong type for socket"},
    {VESK_ENOPROTOOPT, "Protocol not available"},
    {VESK_EPROTONOSUPPORT, "Protocol not supported"},
    {VESK_ESOCKTNOSUPPORT, "Socket type not supported"},
    {VESK_EOPNOTSUPP, "Operation not supported"},
    {VESK_EPFNOSUPPORT, "Protocol family not supported"},
    {VESK_EAFNOSUPPORT, "Address family not supported by protocol family"},
    {VESK_EADDRINUSE, "Address already in use"},
    {VESK_EADDRNOTAVAIL, "Cannot assign requested address"},
    {VESK_ENETDOWN, "Network is down"},
    {VESK_ENETUNREACH, "Network is unreachable"},
    {VESK_ENETRESET, "Network dropped connection on reset"},
    {VESK_ECONNABORTED, "Software caused connection abort"},
    {VESK_ECONNRESET, "Connection reset by peer"},
    {VESK_ENOBUFS, "No buffer space available"},
    {VESK_EISCONN, "Socket is already connected"},
    {VESK_ENOTCONN, "Socket is not connected"},
    {VESK_ESHUTDOWN, "Cannot send after socket shutdown"},
    {VESK_ETOOMANYREFS, "Too many references"},
    {VESK_ETIMEDOUT, "Connection timed out"},
    {VESK_ECONNREFUSED, "Connection refused"},
    {VESK_ELOOP, "Too many levels of symbolic links"},
    {VESK_WSAENAMETOOLONG, "Name too long"},
    {VESK_EHOSTDOWN, "Host is down"},
    {VESK_EHOSTUNREACH, "No route to host"},
    {VESK_WSAENOTEMPTY, "Directory not empty"},
    {VESK_EUSERS, "Too many users"},
    {VESK_EDQUOT, "Disk quota exceeded"},
    {VESK_ESTALE, "Stale file handle"},
    {VESK_EREMOTE, "Object is remote"},
};
} // namespace

// The first row with the number wins, so if two names ever had the same value, the later row would
// not be reached. VESK_EPIPE gives "Broken pipe", while VESK_EBADF and VESK_WSAEBADF give
// different texts for a file and a socket. The rows need no order, and a new one can go anywhere.
extern "C" const char *vesk_error_text(int code) {
    // Zero is an ordinary row here and gives "No error", so a caller cannot use a null result to
    // test for success.
    for (const error_text &e : error_texts)
        if (e.code == code) return e.text;
    // Negative numbers end here too, as does any other number without a row. Callers must check
    // for null before using the text.
    return nullptr;
}
