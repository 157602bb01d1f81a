// The methods of Fd that make or join connections and share descriptors:
// sockets, pipes and duplicates.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_pty.h"
#include "io/fd_socket.h"
#include "io/fdlib.h"
#include "io/inet_address.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/stdio_module.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "program/object.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/threads.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

VESK_NORETURN void not_open() { Vesk_error("File not open.\n"); }

// Callers test a port or service with this before service_and_port, which turns a value of another
// type into a null service and port -1 without complaint.
bool is_int_or_narrow_string(const svalue *v) { return v->type == T_INT || is_narrow_string(v); }

// The service text and port number an argument names: a string is a
// service, an int a port.
void service_and_port(const svalue *v, const char **service, int *port) {
    *service = v->type == T_STRING ? v->u.string->str : nullptr;
    *port = v->type == T_INT ? int(v->u.integer) : -1;
}

// Closing can set the process error number itself, so the number of the failure that led here is
// put back afterwards.
void close_keeping_errno(int fd) {
    int saved = *fd_errno_location();
    debug_fd_close(fd);
    *fd_errno_location() = saved;
}

// Ends a method with an int result after popping its arguments.
void finish(int args, INT_TYPE result) {
    // Pointers into the arguments are dead after the pop, so callers work out the result, and
    // store any error, before they come here.
    pop_n_elems(args);
    push_int(result);
}

// Makes the running object hold a fresh TCP socket, bound to the port (or
// service) and host when one is given: 1, or 0 with the error in _errno.
INT_TYPE open_socket_with(int args) {
    fd_storage *s = fd_this_storage();
    object *o = fd_this_object();
    // The old descriptor goes before the arguments are looked at, so a failure further down leaves
    // the object with no open file.
    fd_close_descriptor(s);
    svalue *argv = Vesk_sp() - args;
    // -1 means undecided. An explicit third argument wins, then the family of the resolved bind
    // address, then AF_INET. An int 0 as third argument leaves it undecided.
    int family = -1;
    if (args >= 3) {
        if (argv[2].type == T_INT && argv[2].u.integer) {
            family = int(argv[2].u.integer);
        } else if (is_narrow_string(&argv[2])) {
            inet_address probe;
            // A string as third argument is an address whose family is wanted; the resolved
            // address itself is dropped.
            resolve_inet_address(&probe, argv[2].u.string->str, nullptr, -1, 0);
            family = probe.sa.sa_family;
        }
    }
    inet_address address;
    // Length 0 doubles as the mark for no bind address: a missing or negative port skips the block
    // below, and the bind after it.
    int length = 0;
    if (args > 0 && !(argv[0].type == T_INT && argv[0].u.integer < 0)) {
        if (!is_int_or_narrow_string(&argv[0])) bad_argument("open_socket", args, 1, "int|string(8bit)");
        const char *host = nullptr;
        if (args > 1 && svalue_is_true(&argv[1])) {
            if (argv[1].type != T_STRING) bad_argument("open_socket", args, 2, "string");
            host = argv[1].u.string->str;
        }
        const char *service;
        int port;
        service_and_port(&argv[0], &service, &port);
        length = resolve_inet_address(&address, host, service, port, 0);
        if (family == -1) family = address.sa.sa_family;
    }
    int fd = debug_fd_socket(family == -1 ? AF_INET : family, SOCK_STREAM, 0);
    if (fd < 0) {
        s->my_errno = *fd_errno_location();
        return 0;
    }
    int on = 1;
    // The order of the two calls matters: SO_REUSEADDR affects a bind only if it is set
    // beforehand, and the short-circuit keeps them in that order.
    if (debug_fd_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (length && debug_fd_bind(fd, &address.sa, socklen_t(length)) < 0)) {
        s->my_errno = *fd_errno_location();
        close_keeping_errno(fd);
        return 0;
    }
    // From here the storage owns the descriptor. Flags 0 leave out FILE_STDSTREAM and
    // FILE_NOT_OPENED, so it is closed at destruction.
    fd_init_storage(s, o, fd, FILE_READ | FILE_WRITE | debug_fd_query_properties(fd, 0), 0);
    set_close_on_exec(fd, 1);
    s->my_errno = 0;
    return 1;
}

} // namespace

// The work is in open_socket_with so that connect can run it too and take the result as a C value
// rather than from the stack.
void fd_open_socket(int args) {
    INT_TYPE result = open_socket_with(args);
    finish(args, result);
}

namespace {

// Calls open_socket of the running object with the source port and host,
// or with -1, 0 and the family; its result.
INT_TYPE open_socket_for_connect(const svalue *source_port, const svalue *source_host, int family) {
    // open_socket_with reads its arguments from the stack top, so they are pushed above those of
    // connect. The port goes first here, while connect takes the source host before the source
    // port. With a source given no family is passed, and the source address decides it.
    if (source_port) {
        push_svalue(source_port);
        push_svalue(source_host);
    } else {
        push_int(-1);
        push_int(0);
        push_int(family);
    }
    int args = source_port ? 2 : 3;
    INT_TYPE result = open_socket_with(args);
    // Only the pushed copies are removed, so connect still finds its own arguments on top.
    pop_n_elems(args);
    return result;
}

} // namespace

// Resolves the target first, opens a socket if the object has none, then connects with events
// paused. Gives 1, or the data string when one was passed, on success or a connection under way,
// and 0 with _errno on a failed connect.
void fd_connect(int args) {
    fd_storage *s = fd_this_storage();
    vesk_string *host = nullptr, *data = nullptr;
    svalue *port = nullptr, *source_host = nullptr, *source_port = nullptr;
    if (args < 4) {
        get_all_args("connect", args, "%S%*", &host, &port);
    } else if (args == 4) {
        vesk_string *source;
        get_all_args("connect", args, "%S%*%S%*", &host, &port, &source, &source_port);
        // The third argument was parsed as a string, but open_socket_for_connect needs the svalue,
        // hence the pointer to its stack slot.
        source_host = Vesk_sp() - args + 2;
    } else {
        get_all_args("connect", args, "%S%*%*%*%S", &host, &port, &source_host, &source_port, &data);
        if (!is_int_or_narrow_string(source_host)) bad_argument("connect", args, 3, "int|string(8bit)");
    }
    if (!is_int_or_narrow_string(port)) bad_argument("connect", args, 2, "int|string(8bit)");
    if (source_port && !is_int_or_narrow_string(source_port)) bad_argument("connect", args, 4, "int|string(8bit)");

    const char *service;
    int port_number;
    service_and_port(port, &service, &port_number);
    inet_address target;
    int length = resolve_inet_address(&target, host->str, service, port_number, 0);

    // Records who opened the socket: one opened here is closed again when connecting fails, while
    // one the caller had opened stays open.
    bool made_here = false;
    if (s->box.fd < 0) {
        if (!open_socket_for_connect(source_port, source_host, target.sa.sa_family) || s->box.fd < 0)
            Vesk_error("Stdio.File->connect(): Failed to open socket.\n");
        made_here = true;
    }
    int events = s->box.backend ? s->box.events : 0; // paused while connecting
    if (events) set_fd_callback_events(&s->box, 0, s->box.flags);
    // The connect may block, so other threads may run meanwhile. The target address is a local
    // copy and does not depend on them.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int result = debug_fd_connect(s->box.fd, &target.sa, socklen_t(length));
    vesk_threads_disallow(state);
    if (events) set_fd_callback_events(&s->box, events, s->box.flags);

    // On a nonblocking file a connection still in progress counts as success, so 1 does not prove
    // that the peer has answered. The same error numbers on a blocking file are failures.
    if (result >= 0 || ((*fd_errno_location() == VESK_EINPROGRESS || *fd_errno_location() == VESK_EWOULDBLOCK) && (s->open_mode & PROP_IS_NONBLOCKING))) {
        s->my_errno = 0;
        if (data) {
            // The extra reference keeps the string alive when the pop drops the one held by the
            // argument; the push then hands it to the result.
            data->refs++;
            pop_n_elems(args);
            push_string(data); // nothing of it is sent by the connect itself
        } else {
            finish(args, 1);
        }
        return;
    }
    s->my_errno = *fd_errno_location();
    if (made_here) {
        // The number is saved and the box set to -1 before closing, so that the box never refers
        // to a number the system may already have given to another file.
        int fd = s->box.fd;
        change_fd_for_box(&s->box, -1);
        close_keeping_errno(fd);
    }
    finish(args, 0);
}

void fd_query_address(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) Vesk_error("Stdio.File->query_address(): Connection not open.\n");
    // Read before the pop, which discards the argument. A true value asks for this side's address,
    // otherwise the peer's is given.
    bool local = args > 0 && svalue_is_true(Vesk_sp() - args);
    pop_n_elems(args);
    inet_address address;
    socklen_t length = sizeof address;
    int result = local ? debug_fd_getsockname(s->box.fd, &address.sa, &length)
                       : debug_fd_getpeername(s->box.fd, &address.sa, &length);
    char text[INET6_ADDRSTRLEN + 8];
    const void *bytes = address.sa.sa_family == AF_INET ? static_cast<const void *>(&address.ipv4.sin_addr)
                                                        : static_cast<const void *>(&address.ipv6.sin6_addr);
    if (result < 0 || !debug_fd_inet_ntop(address.sa.sa_family, bytes, text, sizeof text)) {
        s->my_errno = *fd_errno_location();
        push_int(0);
        return;
    }
    // Both port fields are in network byte order, hence ntohs.
    int port = ntohs(address.sa.sa_family == AF_INET ? address.ipv4.sin_port : address.ipv6.sin6_port);
    const char *shown = text;
    // An IPv4 address mapped into IPv6 is shown as IPv4.
    if (!strncasecmp(text, "::ffff:", 7) && !strchr(text + 7, ':')) shown = text + 7;
    // The 12 extra bytes hold the space and a port of at most five digits; sizeof text already
    // counts the terminating null.
    char with_port[sizeof text + 12];
    snprintf(with_port, sizeof with_port, "%s %d", shown, port);
    push_text(with_port);
}

void fd_linger(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) not_open();
    // Stays -1 when the optional argument is left out, which turns lingering off.
    INT_TYPE seconds = -1;
    get_all_args("linger", args, ".%d", &seconds);
    if (seconds < -1 || seconds > 65535) bad_argument("linger", args, 1, "int(-1..65535)");
    // -1 gives {0, 15}, where the time is ignored because lingering is off; 0 gives {1, 0}; 30
    // gives {1, 30}.
    linger record = {seconds >= 0, seconds >= 0 ? int(seconds) : 15};
    int result = debug_fd_setsockopt(s->box.fd, SOL_SOCKET, SO_LINGER, &record, sizeof record);
    if (result < 0) s->my_errno = *fd_errno_location();
    finish(args, result >= 0);
}

namespace {

// The kinds of connected pair, tried in this order for a request whose
// properties they all offer.
struct pair_kind {
    // A request fits when it has no bit outside this mask.
    int offered;
    // The properties reported for the new pair. It must not be 0, since fd_pipe reads 0 as every
    // attempt having failed.
    int chosen;
    // Fills both descriptors and returns 0 on success; another result sends fd_pipe on to the next
    // fitting kind.
    int (*make)(int fds[2]);
};
int make_pty_pair(int fds[2]) { return debug_fd_openpty(&fds[0], &fds[1], 0, 0); }
// Order is preference. A request of 0 fits every row and tries the plain pipe first. The default,
// 2 + 16 = 18, has bits outside the first row's 1 + 8 = 9 but fits the second row's 2 + 4 + 16 =
// 22. PROP_TTY fits only the last row, and PROP_SEND_FD fits none and raises the error.
const pair_kind pair_kinds[] = {
    {PROP_IPC | PROP_BUFFERED, PROP_IPC | PROP_BUFFERED, debug_fd_pipe},
    {PROP_NONBLOCK | PROP_SHUTDOWN | PROP_BIDIRECTIONAL, PROP_NONBLOCK | PROP_SHUTDOWN | PROP_BIDIRECTIONAL,
     vesk_make_pipe},
    {PROP_IPC | PROP_NONBLOCK | PROP_BIDIRECTIONAL | PROP_TTY, PROP_IPC | PROP_NONBLOCK | PROP_BIDIRECTIONAL | PROP_TTY,
     make_pty_pair},
};

} // namespace

// Keeps one end of a new pair in the running object and returns the other as a new object, or 0
// with _errno when each fitting kind failed.
void fd_pipe(int args) {
    fd_storage *s = fd_this_storage();
    object *o = fd_this_object();
    check_all_args("file->pipe", args, BIT_INT | BIT_VOID, 0u);
    svalue *request = args > 0 ? Vesk_sp() - args : nullptr;
    // An undefined value counts as no argument. The request is read here because the pop below
    // invalidates the pointer.
    int wanted = request && request->subtype != UNDEFINED ? int(request->u.integer)
                                                           : PROP_NONBLOCK | PROP_BIDIRECTIONAL;
    bool reverse = wanted & PROP_REVERSE;
    // PROP_REVERSE only picks which end this object keeps. No row offers it, so left in it would
    // rule out every kind.
    wanted &= ~PROP_REVERSE;
    fd_close_descriptor(s);
    pop_n_elems(args);
    s->my_errno = 0;

    int ends[2] = {-1, -1};
    int chosen = 0;
    bool tried = false;
    for (const pair_kind &kind : pair_kinds) {
        // More than one row can fit: if the second row fails for the default 18, the third,
        // offering 1 + 2 + 16 + 128 = 147, is tried as well.
        if (wanted & ~kind.offered) continue;
        tried = true;
        if (kind.make(ends) == 0) {
            chosen = kind.chosen;
            break;
        }
    }
    if (!tried) Vesk_error("Cannot create a pipe matching those parameters.\n");
    if (!chosen) {
        // With several failed attempts this is the error of the last one.
        s->my_errno = *fd_errno_location();
        push_int(0);
        return;
    }
    // Element 0 is the reading end and element 1 the writing end, unless the kind is bidirectional
    // and both do both.
    int modes[2] = {FILE_READ, FILE_WRITE};
    if (chosen & PROP_BIDIRECTIONAL) modes[0] = modes[1] = FILE_READ | FILE_WRITE;
    // Normally this object reads and the returned one writes; PROP_REVERSE swaps them.
    int mine = reverse ? 1 : 0;
    fd_init_storage(s, o, ends[mine], modes[mine] | debug_fd_query_properties(ends[mine], 0), 0);
    set_close_on_exec(ends[0], 1);
    set_close_on_exec(ends[1], 1);
    s->my_errno = 0;
    // The new object takes over the other descriptor and, with the arguments already popped, is
    // the method's result.
    push_new_fd_object(fd_fd_factory_fun_num, ends[1 - mine], modes[1 - mine], chosen);
}

namespace {

// The storage of the Fd object on top of the stack, as the factory made it.
fd_storage *storage_on_top() { return fd_storage_of_object(Vesk_sp()[-1].u.object); }

} // namespace

void fd_dup(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    if (s->box.fd < 0) not_open();
    int copy = debug_fd_dup(s->box.fd);
    if (copy < 0) {
        s->my_errno = *fd_errno_location();
        push_int(0);
        return;
    }
    push_new_fd_object(fd_fd_factory_fun_num, copy, s->open_mode, s->open_mode);
    s->my_errno = 0;
    // The new object must still be on top of the stack here, as storage_on_top looks nowhere else.
    fd_copy_state(s, storage_on_top());
}

void fd_dup2(int args) {
    fd_storage *s = fd_this_storage();
    if (args < 1) wrong_number_of_args_error("dup2", args, 1);
    if (s->box.fd < 0) not_open();
    svalue *argv = Vesk_sp() - args;
    // Takes an Fd, an object inheriting one, or an Fd_ref, whose inner Fd then becomes the target.
    fd_storage *target = argv[0].type == T_OBJECT ? fd_storage_of_object(argv[0].u.object) : nullptr;
    if (!target) bad_argument("dup2", args, 1, "Stdio.File");
    // A target without a descriptor gets whatever number dup hands out; an open one keeps its
    // number, and the system closes what was behind it. That implied close is why FILE_LOCK_FD is
    // checked only in the second case.
    if (target->box.fd < 0) {
        int copy = debug_fd_dup(s->box.fd);
        if (copy < 0) {
            s->my_errno = *fd_errno_location();
            finish(args, 0);
            return;
        }
        change_fd_for_box(&target->box, copy);
    } else {
        if (target->flags & FILE_LOCK_FD) Vesk_error("File has been temporarily locked from closing.\n");
        if (debug_fd_dup2(s->box.fd, target->box.fd) < 0) {
            s->my_errno = *fd_errno_location();
            finish(args, 0);
            return;
        }
    }
    // Events already found belonged to the file the target had before.
    target->box.revents = 0;
    s->my_errno = 0;
    fd_copy_state(s, target);
    finish(args, 1);
}

void fd_set_buffer(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) Vesk_error("Stdio.File->set_buffer() on closed file.\n");
    if (args < 1) wrong_number_of_args_error("set_buffer", args, 1);
    if (args > 2) wrong_number_of_args_error("set_buffer", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT) bad_argument("set_buffer", args, 1, "int");
    INT_TYPE size = argv[0].u.integer;
    if (size < 0) Vesk_error("Bufsize must be larger than zero.\n");
    int directions = FILE_READ | FILE_WRITE;
    if (args > 1) {
        if (argv[1].type != T_STRING) bad_argument("set_buffer", args, 2, "string");
        directions = fd_mode_bits(argv[1].u.string);
    }
    int value = int(size);
    // Directions the file was not opened for are dropped: "rw" on a file open only for reading
    // sets just the receive buffer.
    directions &= s->open_mode;
    // Failures are of no consequence: the sizes are hints.
    if (directions & FILE_READ) debug_fd_setsockopt(s->box.fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    if (directions & FILE_WRITE) debug_fd_setsockopt(s->box.fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    pop_n_elems(args);
}

void fd_set_keepalive(int args) {
    fd_storage *s = fd_this_storage();
    INT_TYPE on;
    get_all_args("set_keepalive", args, "%i", &on);
    int value = int(on);
    int result = debug_fd_setsockopt(s->box.fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
    // Written on success too, so an earlier error is cleared; linger writes it only on failure.
    s->my_errno = result < 0 ? *fd_errno_location() : 0;
    finish(args, result >= 0);
}

void fd_tcgetattr(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) not_open();
    pop_n_elems(args);
    int rows, columns;
    bool known = debug_fd_get_window_size(s->box.fd, &rows, &columns) == 0;
    // When the window size cannot be had, the result is an empty mapping, not 0, and _errno is
    // left alone.
    mapping *m = allocate_mapping(known ? 2 : 0);
    if (known) {
        svalue value = {T_INT, 0, {.integer = rows}};
        vesk_string *key = make_shared_string("rows");
        mapping_string_insert(m, key, &value);
        free_string(key);
        value.u.integer = columns;
        key = make_shared_string("columns");
        mapping_string_insert(m, key, &value);
        free_string(key);
    }
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
}

void fd_tcsetsize(int args) {
    INT_TYPE rows, columns;
    get_all_args("tcsetsize", args, "%i%i", &rows, &columns);
    int result = debug_fd_set_window_size(fd_this_storage()->box.fd, int(rows), int(columns));
    finish(args, result == 0);
}

// The target must already hold its own descriptor, since the number is not copied. Its lock key,
// busy_threads and _errno are left as they are.
void fd_copy_state(fd_storage *from, fd_storage *to) {
    int fd = to->box.fd;
    // Numbers 0 to 2 stay open across an exec, so a started program inherits them as its standard
    // streams.
    set_close_on_exec(fd, fd > 2);
    to->open_mode = from->open_mode;
    // These three flags describe one particular descriptor. A duplicate of standard input at
    // number 5 loses FILE_STDSTREAM and is closed at destruction, while any file duplicated onto
    // number 1 gains it.
    to->flags = uint16_t(from->flags & ~(FILE_STDSTREAM | FILE_LOCK_FD | FILE_NOT_OPENED));
    if (fd >= 0 && fd <= 2) to->flags |= FILE_STDSTREAM;
    // The box leaves its old backend before the fields change, and is hooked again only once
    // backend, events, flags and callback are all set. If the source has no backend, it stays
    // unhooked.
    unhook_fd_callback_box(&to->box);
    if (from->box.backend) {
        to->box.backend = from->box.backend;
        to->box.events = from->box.events;
        to->box.flags = from->box.flags;
        to->box.callback = from->box.callback;
        hook_fd_callback_box(&to->box);
    }
    // Unset callbacks are copied as int 0, which clears old ones of the target. The test covers
    // dup2 of a file onto itself, where there is nothing to copy.
    if (from != to) assign_svalues(to->event_cbs, from->event_cbs, NUM_FD_EVENTS, BIT_MIXED);
}
