// UDP's datagrams: receiving one with its sender, sending one, waiting for
// one, and fixing the peer.
#include <arpa/inet.h>
#include <cstdio>
#include <sys/socket.h>

#include "base/heap.h"
#include "io/fd_control.h"
#include "io/fd_select.h"
#include "io/fd_socket.h"
#include "io/inet_address.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/udp_class.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/mapping.h"

namespace {

// The largest datagram read takes.
constexpr size_t UDP_READ_SIZE = 65536;
// Longer waits are cut to this many seconds, which still fit the
// microsecond count.
constexpr FLOAT_TYPE UDP_LONGEST_WAIT = 1e9;

// Turns off the box's events so that the backend stops watching a descriptor that has failed. A
// box without a backend has nothing to turn off.
void disarm(udp_storage *u) {
    if (u->box.backend) set_fd_callback_events(&u->box, 0, 0);
}

// Takes over the caller's reference to value: both the key made here and the value are released
// once the mapping has them. A caller can therefore pass a fresh string without freeing it.
void insert(mapping *m, const char *key, svalue value) {
    vesk_string *k = make_shared_string(key);
    mapping_string_insert(m, k, &value);
    free_string(k);
    free_svalue(&value);
}

} // namespace

void udp_read(int args) {
    int flags = 0;
    if (args > 0 && Vesk_sp()[-args].type == T_INT) {
        INT_TYPE asked = Vesk_sp()[-args].u.integer;
        // Only bits 0 and 1 are known, so 4 is refused while 3 asks for both. The script's bits
        // are translated one by one since they need not equal the system's MSG_ values.
        if (asked & ~INT_TYPE(3)) Vesk_error("Illegal 'flags' value passed to udp->read([int flags])\n");
        if (asked & 1) flags |= MSG_OOB;
        if (asked & 2) flags |= MSG_PEEK;
    }
    pop_n_elems(args);
    udp_storage *u = udp_this();
    if (u->box.fd < 0) Vesk_error("Stdio.UDP->read: not open\n");
    // A UDP payload over IPv4 is at most 65507 bytes, so one datagram fits whole. The buffer is
    // plain heap memory and must be freed on each way out.
    char *buffer = static_cast<char *>(dlmalloc(UDP_READ_SIZE));
    if (!buffer) Vesk_error("Out of memory\n");
    inet_address from;
    socklen_t from_length = sizeof from;
    int fd = u->box.fd;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // Other threads may run while the receive blocks. Until vesk_threads_disallow, only locals are
    // used, which is why the descriptor was copied beforehand.
    vesk_threads_allow(state);
    ptrdiff_t count = debug_fd_recvfrom(fd, buffer, UDP_READ_SIZE, flags, &from.sa, &from_length);
    vesk_threads_disallow(state);
    run_evaluator_callbacks();
    int error = *fd_errno_location();
    u->my_errno = error;
    if (count < 0) {
        // Freed before the switch because Vesk_error does not return. The cases below rely on that
        // too: they have no break after it.
        dlfree(buffer);
        switch (error) {
        case VESK_EIO:
            disarm(u);
            Vesk_error("I/O error\n");
        case VESK_EBADF:
        case VESK_WSAEBADF:
            disarm(u);
            Vesk_error("Socket closed\n");
        case VESK_ENOMEM:
            Vesk_error("Out of memory\n");
        case VESK_EINVAL:
        case VESK_WSAEINVAL:
            // EINVAL for out-of-band data counts as nothing to read and gives 0, like EWOULDBLOCK.
            // For an ordinary read it is raised.
            if (flags & MSG_OOB) break;
            Vesk_error("Socket read failed with EINVAL.\n");
        case VESK_EWOULDBLOCK:
            break;
        default:
            Vesk_error("Socket read failed with errno %d.\n", error);
        }
        push_int(0);
        return;
    }
    // The mapping goes on the stack before it is filled, so the stack owns it while the strings
    // are made. It is also the return value, with the keys data, ip and port.
    mapping *m = allocate_mapping(3);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    insert(m, "data", {T_STRING, 0, {.string = make_shared_binary_string(buffer, count)}});
    dlfree(buffer);
    char text[INET6_ADDRSTRLEN + 8];
    const char *ip = udp_address_text(&from, text, sizeof text);
    insert(m, "ip", {T_STRING, 0, {.string = make_shared_string(ip ? ip : "UNSUPPORTED")}});
    // The port sits at a family-specific place and in network byte order: the bytes 0 and 53 give
    // 53.
    int port = ntohs(from.sa.sa_family == AF_INET6 ? from.ipv6.sin6_port : from.ipv4.sin_port);
    insert(m, "port", {T_INT, 0, {.integer = port}});
    // A blocking read may have waited for any length of time, so the cached time can no longer be
    // relied on.
    if (!(u->address_flags & UDP_NONBLOCKING)) current_time_invalid = 1;
}

void udp_send(int args) {
    udp_storage *u = udp_this();
    if (u->box.fd < 0) Vesk_error("UDP: not open\n");
    check_all_args("send", args, BIT_STRING, BIT_INT | BIT_STRING, BIT_STRING, BIT_INT | BIT_VOID, 0u);
    svalue *argv = Vesk_sp() - args;
    // The type check accepts strings of any width, but host and service are handed on as char
    // text, so wide ones are refused here.
    if (!is_narrow_string(&argv[0])) bad_argument("send", args, 1, "string(8bit)");
    if (argv[1].type == T_STRING && !is_narrow_string(&argv[1])) bad_argument("send", args, 2, "int|string(8bit)");
    // A wide message has no bytes to send.
    if (!is_narrow_string(&argv[2])) bad_argument("send", args, 3, "string(8bit)");
    int flags = 0;
    if (args > 3) {
        INT_TYPE asked = argv[3].u.integer;
        if (asked & ~INT_TYPE(3))
            Vesk_error("Illegal 'flags' value passed to Stdio.UDP->send(string to, int|string port, string message, "
                       "int flags)\n");
        if (asked & 1) flags |= MSG_OOB;
        if (asked & 2) flags |= MSG_DONTROUTE;
    }
    inet_address to;
    // A string port is looked up as a service name, with -1 for the number. An integer port is
    // passed as the number with no service. The returned length is the size of the address that
    // sendto needs.
    int length = argv[1].type == T_STRING ? udp_resolve(u, &to, argv[0].u.string->str, argv[1].u.string->str, -1)
                                          : udp_resolve(u, &to, argv[0].u.string->str, nullptr,
                                                        int(argv[1].u.integer));
    // The message is borrowed from the argument on the stack. The arguments must stay there until
    // the send is over, so they are popped only at the end.
    vesk_string *message = argv[2].u.string;
    int fd = u->box.fd;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    ptrdiff_t sent = debug_fd_sendto(fd, message->str, size_t(message->len), flags, &to.sa, socklen_t(length));
    vesk_threads_disallow(state);
    run_evaluator_callbacks();
    if (sent < 0) {
        switch (*fd_errno_location()) {
        case VESK_EBADF:
        case VESK_WSAEBADF:
            // The descriptor is no longer valid, so the backend must stop watching it before the
            // error is raised.
            disarm(u);
            Vesk_error("Socket closed\n");
        case VESK_ENOMEM:
            Vesk_error("Out of memory\n");
        case VESK_EINVAL:
        case VESK_WSAEINVAL:
        case VESK_EWOULDBLOCK:
            Vesk_error("Message would block.\n");
        default:
            break;
        }
    }
    pop_n_elems(args);
    push_int(sent);
    if (!(u->address_flags & UDP_NONBLOCKING)) current_time_invalid = 1;
}

void udp_wait(int args) {
    FLOAT_TYPE timeout;
    get_all_args("wait", args, "%F", &timeout);
    // A negative wait becomes 0, which makes select look once and return at once.
    if (timeout < 0) timeout = 0;
    if (timeout > UDP_LONGEST_WAIT) timeout = UDP_LONGEST_WAIT;
    udp_storage *u = udp_this();
    int fd = u->box.fd;
    if (fd < 0) Vesk_error("udp->wait(): Port not bound!\n");
    debug_fd_set readable;
    debug_fd_set_zero(&readable);
    debug_fd_set_add(&readable, fd);
    INT64 seconds = INT64(timeout);
    // Whole seconds and the fraction are converted apart: 1.5 gives 1000000 + 500000 = 1500000.
    // The longest wait gives 10^15, well within 64 bits.
    INT64 microseconds = seconds * 1000000 + INT64((timeout - FLOAT_TYPE(seconds)) * 1e6);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int ready = debug_fd_select(fd + 1, &readable, nullptr, nullptr, microseconds);
    vesk_threads_disallow(state);
    if (ready < 0) Vesk_error("udp->wait(): select() failed with errno %d\n", *fd_errno_location());
    pop_n_elems(args);
    // Gives 1 when a datagram can be read and 0 when the time ran out. Nothing is taken from the
    // socket, so a read must follow.
    push_int(ready > 0 && debug_fd_set_has(&readable, fd));
}

void udp_connect(int args) {
    vesk_string *host;
    svalue *port;
    get_all_args("connect", args, "%S%*", &host, &port);
    if (port->type != T_INT && !is_narrow_string(port)) bad_argument("connect", args, 2, "int|string(8bit)");
    udp_storage *u = udp_this();
    inet_address address;
    // Resolving comes first because the family of a new socket is taken from the resolved address.
    int length = port->type == T_STRING ? udp_resolve(u, &address, host->str, port->u.string->str, -1)
                                        : udp_resolve(u, &address, host->str, nullptr, int(port->u.integer));
    // A socket that is already open, for instance a bound one, is kept and only gets its peer
    // fixed. Otherwise a new one is made and handed to the box.
    if (u->box.fd < 0) {
        int fd = debug_fd_socket(address.sa.sa_family, SOCK_DGRAM, 0);
        if (fd < 0) {
            u->my_errno = *fd_errno_location();
            Vesk_error("Stdio.UDP->connect: failed to create socket\n");
        }
        change_fd_for_box(&u->box, fd);
        set_close_on_exec(fd, 1);
    }
    int fd = u->box.fd;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    // Connecting a datagram socket exchanges no packets. It records the peer, and from then on the
    // system delivers only datagrams from that address.
    int result = debug_fd_connect(fd, &address.sa, socklen_t(length));
    vesk_threads_disallow(state);
    if (!(u->address_flags & UDP_NONBLOCKING)) current_time_invalid = 1;
    if (result < 0) {
        u->my_errno = *fd_errno_location();
        Vesk_error("Stdio.UDP->connect: failed to connect\n");
    }
    u->my_errno = 0;
    pop_n_elems(args);
    push_int(1);
}
