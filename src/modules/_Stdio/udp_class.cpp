/*
 * Implements the UDP class around one storage record, whose callback box holds the socket.
 * set_type picks the socket type and protocol, bind resolves an address, creates the socket and
 * gives it to the box, and setting a read callback makes the box want read events. The backend
 * then calls udp_read_dispatch, which runs the script callback. Failures in bind and the
 * dispatcher record the error number in my_errno, which errno reports. Closing or destructing the
 * object unhooks the box before the socket is closed.
 */
#include "modules/_Stdio/udp_class.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "io/inet_address.h"
#include "modules/_Stdio/backend_boxes.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/stdio_ids.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/svalue_compare.h"

// The storage is that of the running frame, so this is valid only while a method or event function
// of this class runs.
udp_storage *udp_this() {
    return reinterpret_cast<udp_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
object *udp_this_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }

int udp_resolve(udp_storage *u, inet_address *address, const char *host, const char *service, int port) {
    int length = resolve_inet_address(address, host, service, port, u->address_flags & (UDP_DATAGRAM | UDP_IPV6));
    // A name lookup can take a long time, so the cached current time is marked stale.
    current_time_invalid = 1;
    return length;
}

const char *udp_address_text(const inet_address *address, char *buf, size_t size) {
    bool v6 = address->sa.sa_family == AF_INET6;
    const void *bytes = v6 ? static_cast<const void *>(&address->ipv6.sin6_addr)
                           : static_cast<const void *>(&address->ipv4.sin_addr);
    const char *text = debug_fd_inet_ntop(address->sa.sa_family, bytes, buf, size);
    if (text && !strncasecmp(text, "::ffff:", 7) && !strchr(text + 7, ':')) text += 7;
    return text;
}

namespace {

void push_this_object(int args) {
    pop_n_elems(args);
    object *o = udp_this_object();
    // The stack slot owns a reference of its own, so one is added before the object is pushed.
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

// Called when the socket has something to read. The cast from box to storage needs the box to be
// the first field of udp_storage. The result is -1 only when the callback returned the integer -1,
// and 0 for other values.
int udp_read_dispatch(fd_callback_box *box, int) {
    udp_storage *u = reinterpret_cast<udp_storage *>(box);
    // Saved first, because the calls below may change the error number.
    u->my_errno = *fd_errno_location();
    // A callback whose object has been destructed is replaced by a zero, which then counts as
    // false in the next test and turns the events off.
    if (is_destructed_callback(u->read_callback)) {
        free_svalue(&u->read_callback);
        u->read_callback = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
    }
    if (!svalue_is_true(&u->read_callback)) {
        // With nobody to read the data the socket would stay readable, so the events are switched
        // off to keep the backend from calling again and again.
        set_fd_callback_events(box, 0, 0);
        return 0;
    }
    // The callback may destruct the object: the storage is not touched
    // after the call.
    svalue callback = u->read_callback;
    // The copy holds its own reference, so the function stays alive even when it replaces the read
    // callback or destructs the object. The handler frees the copy if the call raises; otherwise
    // call_and_unset_onerror frees it.
    add_ref_svalue(&callback);
    onerror_entry release;
    set_onerror(&release, do_free_svalue, &callback);
    apply_svalue(&callback, 0);
    call_and_unset_onerror(&release);
    bool stop = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].u.integer == -1;
    pop_stack();
    return stop ? -1 : 0;
}

// The box lets go of the socket, which is then closed with the lock
// released: the result of the close, or 0 when none was open.
int udp_close_descriptor(udp_storage *u) {
    // The number is kept in a local because the box is set to -1 before the close. Once the lock
    // is released, other threads find an object without a socket and cannot use or close the
    // number again.
    int fd = u->box.fd;
    unhook_fd_callback_box(&u->box);
    change_fd_for_box(&u->box, -1);
    if (fd < 0) return 0;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int result = debug_fd_close(fd);
    vesk_threads_disallow(state);
    return result;
}

// Puts the storage in its starting state: no socket, a datagram type and protocol 0. The memset
// wipes whatever the box held, so a box in use must go through udp_close_descriptor first. The
// read callback is left alone.
void udp_reset(udp_storage *u, object *o) {
    memset(&u->box, 0, sizeof u->box);
    // After the memset the descriptor would be 0, which is a valid one, so "none" has to be set
    // explicitly.
    u->box.fd = -1;
    u->box.ref_obj = o;
    u->box.callback = udp_read_dispatch;
    u->my_errno = 0;
    u->address_flags = UDP_DATAGRAM;
    u->type = SOCK_DGRAM;
    u->protocol = 0;
}

// The number of the protocol named "ip", looked up once.
int ip_protocol_level() {
    static int level = [] {
        protoent *p = getprotobyname("ip");
        // When the name is unknown the level is 0, which is also the value of IPPROTO_IP.
        return p ? p->p_proto : 0;
    }();
    return level;
}

// Takes a port number or service name, an optional address, and an optional flag that turns off
// port sharing. The new socket stays in a local variable until everything has succeeded; each
// failure after its creation closes it and raises, so the box never holds a half-prepared socket.
void udp_bind(int args) {
    if (args < 1) wrong_number_of_args_error("bind", args, 1);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT && !is_narrow_string(&argv[0])) bad_argument("bind", args, 1, "int|string(8bit)");
    if (args > 1 && argv[1].type == T_STRING && !is_narrow_string(&argv[1]))
        bad_argument("bind", args, 2, "string(8bit)");
    if (args > 2 && argv[2].type != T_INT) bad_argument("bind", args, 3, "int(0..1)");
    udp_storage *u = udp_this();
    // A socket from an earlier bind is given up before the new one is made, so a bind that fails
    // afterwards leaves the object without a socket.
    if (u->box.fd >= 0) {
        int fd = u->box.fd;
        change_fd_for_box(&u->box, -1);
        close_retrying(fd);
    }
    // udp_resolve passes this flag on, so it is cleared to keep the address family of an earlier
    // bind from influencing this one.
    u->address_flags &= ~UDP_IPV6;

    const char *host = args > 1 && argv[1].type == T_STRING ? argv[1].u.string->str : nullptr;
    const char *service = argv[0].type == T_STRING ? argv[0].u.string->str : nullptr;
    inet_address address;
    // With a service name in the first argument, the port is passed as -1 and the name decides.
    int length = udp_resolve(u, &address, host, service, argv[0].type == T_INT ? int(argv[0].u.integer) : -1);
    int family = address.sa.sa_family;
    if (family == AF_INET6) u->address_flags |= UDP_IPV6;
    // Read back from the resolved address, so a service name also yields its number for the test
    // below and for the error message.
    int port = ntohs(family == AF_INET6 ? address.ipv6.sin6_port : address.ipv4.sin_port);
    // Port 0 lets the system pick a free port, so there is nothing to share. Thus bind(5000) asks
    // for reuse, while bind(0) and bind(5000, 0, 1) do not.
    bool reuse = port != 0 && (args < 3 || argv[2].u.integer == 0);

    int fd = debug_fd_socket(family, u->type, u->protocol);
    if (fd < 0) {
        pop_n_elems(args);
        u->my_errno = *fd_errno_location();
        Vesk_error("Stdio.UDP->bind: failed to create socket (%d, %d, %d)\n", family, u->type, u->protocol);
    }
    // Keeps the socket from being inherited by programs this process starts.
    set_close_on_exec(fd, 1);
    // Implicit reuse lets other sockets of the same user share the port;
    // SO_REUSEADDR would let any user's socket take its datagrams.
    int on = 1;
    if (reuse && debug_fd_setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) {
        // The error number is saved before the close, which could overwrite it.
        u->my_errno = *fd_errno_location();
        close_retrying(fd);
        Vesk_error("Stdio.UDP->bind: setsockopt SO_REUSEADDR failed\n");
    }
    // On such a raw socket the sender supplies the IP header itself, and IP_HDRINCL tells the
    // system not to add one.
    if (u->type == SOCK_RAW && u->protocol == IPPROTO_RAW &&
        debug_fd_setsockopt(fd, ip_protocol_level(), IP_HDRINCL, &on, sizeof on) < 0) {
        u->my_errno = *fd_errno_location();
        close_retrying(fd);
        Vesk_error("Stdio.UDP->bind: setsockopt IP_HDRINCL failed\n");
    }
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow_ext(state);
    int result = debug_fd_bind(fd, &address.sa, socklen_t(length));
    vesk_threads_disallow_ext(state);
    if (result < 0) {
        u->my_errno = *fd_errno_location();
        close_retrying(fd);
        Vesk_error("Stdio.UDP->bind: failed to bind to port %d\n", port);
    }
    // Other threads could run during the bind and destruct the object. Its exit event has then
    // already run, so a socket put in the box now would not be closed by it.
    if (!udp_this_object()->prog) {
        close_retrying(fd);
        Vesk_error("Object destructed in Stdio.UDP->bind()\n");
    }
    change_fd_for_box(&u->box, fd);
    push_this_object(args);
}

// Replaces the held socket with the given descriptor, which from then on is closed by close or by
// destruction. The type, protocol and address flags keep their values and are not read from the
// new descriptor.
void udp_set_fd(int args) {
    INT_TYPE fd;
    get_all_args("set_fd", args, "%d", &fd);
    udp_storage *u = udp_this();
    if (u->box.fd >= 0) {
        int old = u->box.fd;
        // The box lets go before the close, so that it does not refer to a number the system may
        // hand out again.
        change_fd_for_box(&u->box, -1);
        debug_fd_close(old);
    }
    change_fd_for_box(&u->box, int(fd));
    push_this_object(args);
}

void udp_query_fd(int args) {
    pop_n_elems(args);
    push_int(udp_this()->box.fd);
}

// Returns 1 when the close succeeded and also when no socket was open, since udp_close_descriptor
// gives 0 for both. The reset drops a type chosen with set_type, so it must be chosen again before
// the next bind.
void udp_close(int args) {
    pop_n_elems(args);
    udp_storage *u = udp_this();
    int result = udp_close_descriptor(u);
    udp_reset(u, udp_this_object());
    push_int(result == 0);
}

// Only stores the numbers; a socket already open is not changed. bind passes them to the socket
// call, where an impossible pair makes it fail. Without a second argument the protocol is 0, the
// system's default for the type.
void udp_set_type(int args) {
    INT_TYPE type, protocol = 0;
    get_all_args("set_type", args, "%d.%d", &type, &protocol);
    udp_storage *u = udp_this();
    u->type = int32_t(type);
    u->protocol = int32_t(protocol);
    push_this_object(args);
}

void udp_get_type(int args) {
    pop_n_elems(args);
    udp_storage *u = udp_this();
    array *a = allocate_array(2);
    a->item[0] = {T_INT, 0, {.integer = u->type}};
    a->item[1] = {T_INT, 0, {.integer = u->protocol}};
    a->type_field = BIT_INT;
    push_array(a);
}

// Stores the read callback; a true one makes the read event the only one
// wanted (joining the default backend when the box has none), a false one
// leaves none wanted.
void set_read_callback(udp_storage *u, const svalue *callback) {
    assign_svalues(&u->read_callback, callback, 1, BIT_MIXED);
    if (!svalue_is_true(callback)) {
        // A box that has no backend has no events to withdraw.
        if (u->box.backend) set_fd_callback_events(&u->box, 0, 0);
        return;
    }
    box_want_events(&u->box, 1 << FD_EVENT_READ, 0, udp_read_dispatch);
}

void udp_set_read_callback(int args) {
    if (args < 1) wrong_number_of_args_error("set_read_callback", args, 1);
    set_read_callback(udp_this(), Vesk_sp() - args);
    push_this_object(args);
}

void udp_set_nonblocking(int args) {
    udp_storage *u = udp_this();
    // Tested before the callback is stored, so a failing call changes nothing.
    if (u->box.fd < 0) Vesk_error("File not open.\n");
    // Without an argument the callback set earlier stays in force.
    if (args > 0) set_read_callback(u, Vesk_sp() - args);
    set_nonblocking(u->box.fd, 1);
    u->address_flags |= UDP_NONBLOCKING;
    push_this_object(args);
}

// Changes only the blocking mode; a read callback and its events are left as they are.
void udp_set_blocking(int args) {
    udp_storage *u = udp_this();
    if (u->box.fd < 0) Vesk_error("File not open.\n");
    set_nonblocking(u->box.fd, 0);
    u->address_flags &= ~UDP_NONBLOCKING;
    push_this_object(args);
}

void udp_query_address(int args) {
    udp_storage *u = udp_this();
    if (u->box.fd < 0) Vesk_error("Stdio.UDP->query_address(): Port not bound yet.\n");
    pop_n_elems(args);
    inet_address address;
    socklen_t length = sizeof address;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // Copied while the lock is held, because another thread may change the box during the call.
    int fd = u->box.fd;
    vesk_threads_allow(state);
    int result = debug_fd_getsockname(fd, &address.sa, &length);
    vesk_threads_disallow(state);
    char text[INET6_ADDRSTRLEN + 8];
    // A length shorter than an IPv4 address means the record was not filled far enough to be read.
    const char *host = result < 0 || length < sizeof(sockaddr_in) ? nullptr
                                                                 : udp_address_text(&address, text, sizeof text);
    if (!host) {
        push_int(0);
        return;
    }
    int port = ntohs(address.sa.sa_family == AF_INET6 ? address.ipv6.sin6_port : address.ipv4.sin_port);
    // The extra 12 bytes leave room for the space, a port of at most five digits and the
    // terminating null.
    char with_port[sizeof text + 12];
    snprintf(with_port, sizeof with_port, "%s %d", host, port);
    push_text(with_port);
}

void udp_set_backend(int args) {
    if (args < 1) wrong_number_of_args_error("set_backend", args, 1);
    backend_storage *b = backend_of_value(Vesk_sp() - args);
    if (!b) bad_argument("set_backend", args, 1, "Vesk.Backend");
    // The box is changed before the arguments are popped, so the stack still holds the backend
    // meanwhile.
    box_set_backend(&udp_this()->box, b, udp_read_dispatch);
    pop_n_elems(args);
}

void udp_query_backend(int args) {
    pop_n_elems(args);
    push_box_backend(&udp_this()->box);
}

// Reports the error number last saved in the storage, not the system's current one. udp_reset sets
// it back to 0, so it does not survive a close.
void udp_errno(int args) {
    pop_n_elems(args);
    push_int(udp_this()->my_errno);
}

void udp_init_event(object *o) {
    udp_reset(udp_this(), o);
    // udp_reset does not touch the callback, so a new object needs it set to an integer zero here,
    // which counts as no callback.
    udp_this()->read_callback = {T_INT, 0, {.integer = 0}};
}

// Takes the box away from its backend as well as closing the socket, so no event can reach the
// storage of a destructed object.
void udp_exit_event(object *) { udp_close_descriptor(udp_this()); }

} // namespace

extern "C" {

void init_udp_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = UDP_PROGRAM_ID;
    ptrdiff_t at = low_add_storage(sizeof(udp_storage), alignof(udp_storage), 0);
    // The storage begins at offset at within the object. Adding the field's own offset makes the
    // script variable and the C field the same slot, so a callback stored by the methods is the
    // variable's value.
    map_variable("_read_callback", "function(:int(-1..0))", ID_PROTECTED | ID_PRIVATE,
                 at + ptrdiff_t(offsetof(udp_storage, read_callback)), VESK_T_MIXED);
    static const struct {
        const char *name;
        identifier_native_function *function;
        const char *type;
    } methods[] = {
        {"set_type", udp_set_type, "function(int,void|int:object)"},
        {"get_type", udp_get_type, "function(:array(int))"},
        {"close", udp_close, "function(:int(0..1))"},
        {"bind", udp_bind, "function(int|string,void|string,void|int:object)"},
        {"set_fd", udp_set_fd, "function(int:object)"},
        {"query_fd", udp_query_fd, "function(:int)"},
        {"enable_broadcast", udp_enable_broadcast, "function(:int(0..1))"},
        {"enable_multicast", udp_enable_multicast, "function(string:int(0..1))"},
        {"set_multicast_ttl", udp_set_multicast_ttl, "function(int:int)"},
        {"add_membership", udp_add_membership, "function(string,void|string,void|int:int)"},
        {"drop_membership", udp_drop_membership, "function(string,void|string,void|int:int)"},
        {"wait", udp_wait, "function(int|float:int)"},
        {"read", udp_read, "function(int|void:mapping(string:int|string))"},
    };
    for (const auto &m : methods) vesk_add_function2(m.name, m.function, m.type, 0, 0x24);
    add_integer_constant("MSG_OOB", 1, 0);
    add_integer_constant("MSG_PEEK", 2, 0);
    static const struct {
        const char *name;
        identifier_native_function *function;
        const char *type;
    } more[] = {
        {"send", udp_send, "function(string,int|string,string,void|int:int)"},
        {"connect", udp_connect, "function(string,int|string:int)"},
        {"_set_nonblocking", udp_set_nonblocking, "function(function(void:void)|void:object)"},
        {"_set_read_callback", udp_set_read_callback, "function(function(void:void):object)"},
        {"set_blocking", udp_set_blocking, "function(void:object)"},
        {"query_address", udp_query_address, "function(:string)"},
        {"set_backend", udp_set_backend, "function(object:void)"},
        {"query_backend", udp_query_backend, "function(void:object)"},
        {"errno", udp_errno, "function(:int)"},
        {"set_buffer", udp_set_buffer, "function(int,string|void:void)"},
    };
    for (const auto &m : more) vesk_add_function2(m.name, m.function, m.type, 0, 0x24);
    // These two run when an object is made and when it is destructed; without the first, the box
    // of a new object would not start with descriptor -1.
    set_init_callback(udp_init_event);
    set_exit_callback(udp_exit_event);
    program *p = debug_end_program();
    add_program_constant("UDP", p, 0);
    do_free_program(p);
}
}
