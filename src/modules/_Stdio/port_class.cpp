/*
 * Implements a listening TCP socket as a script class. A port gets its descriptor from port_bind,
 * port_listen_fd or the "stdin" form of port_create, and keeps it in a callback box that a backend
 * can watch. When a connection is waiting, the backend calls port_accept_dispatch, which runs the
 * script's callback; the script then calls port_accept to obtain the connection as a new file
 * object. System failures are kept in the port's own my_errno, while wrong arguments and use of an
 * unopened port raise errors.
 */
#include "modules/_Stdio/port_class.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "io/fdlib.h"
#include "io/inet_address.h"
#include "modules/_Stdio/backend_boxes.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/stdio_ids.h"
#include "modules/_Stdio/stdio_module.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/threads.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

program *port_program = nullptr;

namespace {

// Every listen of a port asks for this backlog; the system caps it.
constexpr int PORT_BACKLOG = 16384;

// Set by init_port_class when it registers fd_factory; port_accept passes it on to have the object
// for a new connection made.
int port_fd_factory_fun_num = -1;

port_storage *this_port() {
    return reinterpret_cast<port_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}
object *this_port_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }

void finish(int args, INT_TYPE result) {
    pop_n_elems(args);
    push_int(result);
}

// The box lets go of the descriptor before it is closed, so that no
// backend still watches a closed number.
void port_close_descriptor(port_storage *p) {
    int fd = p->box.fd;
    if (fd < 0) return;
    change_fd_for_box(&p->box, -1);
    close_retrying(fd);
}

// The box pointer is turned straight into the port, which requires box to stay the first member of
// port_storage. The error number is saved first, as the script code run by the callback may change
// it. The callback receives the port's id, and its result is dropped.
int port_accept_dispatch(fd_callback_box *box, int) {
    port_storage *p = reinterpret_cast<port_storage *>(box);
    p->my_errno = *fd_errno_location();
    push_svalue(&p->id);
    apply_svalue(&p->accept_callback, 1);
    pop_stack();
    return 0;
}

// Stores the accept callback; a true one arms the read event (joining the
// default backend when the box has none) with the descriptor non-blocking,
// a false one disarms it with the descriptor blocking.
void port_set_accept_callback(port_storage *p, const svalue *callback) {
    // A caller may pass the stored callback itself, in which case there is nothing to assign.
    if (callback != &p->accept_callback) assign_svalues(&p->accept_callback, callback, 1, BIT_MIXED);
    fd_callback_box *box = &p->box;
    if (!svalue_is_true(callback)) {
        if (box->backend) set_fd_callback_events(box, 0, 0);
        set_nonblocking(box->fd, 0);
        return;
    }
    box_want_events(box, 1 << FD_EVENT_READ, 0, port_accept_dispatch);
    set_nonblocking(box->fd, 1);
}

void port_bind(int args) {
    port_storage *p = this_port();
    // The old descriptor goes before the arguments are looked at, so a bind that fails or raises
    // leaves the port closed.
    port_close_descriptor(p);
    if (args < 1) wrong_number_of_args_error("bind", args, 1);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT && !is_narrow_string(&argv[0])) bad_argument("bind", args, 1, "int|string(8bit)");
    const char *host = nullptr;
    // A third argument that is not a string is passed over, and the address is resolved without a
    // host.
    if (args > 2 && argv[2].type == T_STRING) {
        if (!is_narrow_string(&argv[2])) bad_argument("bind", args, 3, "string(8bit)");
        host = argv[2].u.string->str;
    }
    // Exactly one of the two forms is used: a string is a service name and leaves port at -1, an
    // integer is the port number and leaves service null.
    const char *service = argv[0].type == T_STRING ? argv[0].u.string->str : nullptr;
    int port = argv[0].type == T_INT ? int(argv[0].u.integer) : -1;
    inet_address address;
    int length = resolve_inet_address(&address, host, service, port, 0);
    current_time_invalid = 1;

    int fd = debug_fd_socket(address.sa.sa_family, SOCK_STREAM, 0);
    if (fd < 0) {
        p->my_errno = *fd_errno_location();
        finish(args, 0);
        return;
    }
    set_close_on_exec(fd, 1);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow_ext(state);
    int result = debug_fd_bind(fd, &address.sa, socklen_t(length));
    if (result >= 0) result = debug_fd_listen(fd, PORT_BACKLOG);
    vesk_threads_disallow_ext(state);
    // Another thread may have destructed this object while the lock was released. The new
    // descriptor is not in the box yet, so the exit handler can't have closed it, and it must be
    // closed here before the error is raised.
    if (!this_port_object()->prog) {
        close_retrying(fd);
        Vesk_error("Object destructed in Stdio.Port->bind()\n");
    }
    if (result < 0) {
        // Saved before closing, which could replace the error number.
        p->my_errno = *fd_errno_location();
        close_retrying(fd);
        finish(args, 0);
        return;
    }
    // The box takes over the descriptor once it is listening; until then each failing path has to
    // close it. The callback comes after this step because arming it changes the blocking mode of
    // the descriptor in the box.
    change_fd_for_box(&p->box, fd);
    if (args > 1) port_set_accept_callback(p, Vesk_sp() - args + 1);
    p->my_errno = 0;
    finish(args, 1);
}

void port_close(int args) {
    port_close_descriptor(this_port());
    pop_n_elems(args);
}

void port_listen_fd(int args) {
    port_storage *p = this_port();
    port_close_descriptor(p);
    INT_TYPE fd = -1;
    svalue *callback = nullptr;
    get_all_args("listen_fd", args, "%d.%*", &fd, &callback);
    // Checked before the value is narrowed to int: 4294967296 would otherwise turn into descriptor
    // 0.
    if (fd < 0 || fd > INT32_MAX) {
        p->my_errno = *fd_errno_location() = VESK_EBADF;
        finish(args, 0);
        return;
    }
    // On failure the descriptor is neither stored nor closed, so it stays with the caller.
    if (debug_fd_listen(int(fd), PORT_BACKLOG) < 0) {
        p->my_errno = *fd_errno_location();
        finish(args, 0);
        return;
    }
    change_fd_for_box(&p->box, int(fd));
    if (callback) port_set_accept_callback(p, callback);
    p->my_errno = 0;
    finish(args, 1);
}

void port_set_id(int args) {
    check_all_args("Port->set_id", args, BIT_MIXED, 0u);
    port_storage *p = this_port();
    // Stored before the argument is popped, so the value keeps a reference throughout; the result
    // is then read back from the port.
    assign_svalues(&p->id, Vesk_sp() - args, 1, BIT_MIXED);
    pop_n_elems(args);
    push_svalue(&p->id);
}

void port_query_id(int args) {
    pop_n_elems(args);
    push_svalue(&this_port()->id);
}

void port_query_address(int args) {
    port_storage *p = this_port();
    if (p->box.fd < 0) Vesk_error("Stdio.Port->query_address(): Socket not bound yet.\n");
    pop_n_elems(args);
    inet_address address;
    socklen_t length = sizeof address;
    char text[INET6_ADDRSTRLEN + 8];
    int result = debug_fd_getsockname(p->box.fd, &address.sa, &length);
    const void *bytes = address.sa.sa_family == AF_INET6 ? static_cast<const void *>(&address.ipv6.sin6_addr)
                                                          : static_cast<const void *>(&address.ipv4.sin_addr);
    // The length test comes before the conversion, so an address too short to hold an IPv4 one is
    // refused instead of being read.
    if (result < 0 || length < sizeof(sockaddr_in) ||
        !debug_fd_inet_ntop(address.sa.sa_family, bytes, text, sizeof text)) {
        p->my_errno = *fd_errno_location();
        push_int(0);
        return;
    }
    int port = ntohs(address.sa.sa_family == AF_INET6 ? address.ipv6.sin6_port : address.ipv4.sin_port);
    char with_port[sizeof text + 12];
    snprintf(with_port, sizeof with_port, "%s %d", text, port);
    push_text(with_port);
}

void port_errno(int args) {
    pop_n_elems(args);
    push_int(this_port()->my_errno);
}

void port_fd_factory(int args) {
    // Gives an Fd with no descriptor yet, created without arguments.
    pop_n_elems(args);
    object *o = debug_clone_object(file_program, 0);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

void port_accept(int args) {
    port_storage *p = this_port();
    if (p->box.fd < 0) Vesk_error("port->accept(): Port not open.\n");
    // Forgets the event already reported, as this call is about to take the connection.
    p->box.revents = 0;
    inet_address address;
    socklen_t length = sizeof address;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // The number is copied while the lock is held, because another thread may change the box
    // during the wait.
    int listening = p->box.fd;
    vesk_threads_allow(state);
    int fd;
    // An interrupted wait is started again, so a signal doesn't show up as a failed accept.
    do fd = debug_fd_accept(listening, &address.sa, &length);
    while (fd < 0 && *fd_errno_location() == VESK_EINTR);
    vesk_threads_disallow(state);
    // The wait may have been long, so the cached time can no longer be relied on.
    current_time_invalid = 1;
    if (fd < 0) {
        p->my_errno = *fd_errno_location();
        finish(args, 0);
        return;
    }
    int on = 1;
    // Repeated while interrupted; any other failure is ignored and the connection is still handed
    // out.
    while (debug_fd_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 && *fd_errno_location() == VESK_EINTR) {
    }
    set_close_on_exec(fd, 1);
    pop_n_elems(args);
    push_new_fd_object(port_fd_factory_fun_num, fd, FILE_READ | FILE_WRITE, 22);
    // The new file joins the backend the port uses, so its events arrive in the same place.
    // Without one on the port, its box is left as created.
    if (p->box.backend) change_backend_for_box(&fd_storage_of_object(Vesk_sp()[-1].u.object)->box, p->box.backend);
}

void port_create(int args) {
    // A port created without arguments stays closed until bind or listen_fd is called.
    if (args < 1) return;
    svalue *argv = Vesk_sp() - args;
    // Length and width are compared first, so memcmp reads five bytes just from a narrow string
    // that has them. This form listens on descriptor 0, for a process started with a socket as its
    // standard input.
    if (argv[0].type == T_STRING && argv[0].u.string->len == 5 && argv[0].u.string->size_shift == 0 &&
        !memcmp(argv[0].u.string->str, "stdin", 5)) {
        port_storage *p = this_port();
        port_close_descriptor(p);
        change_fd_for_box(&p->box, 0);
        // A failure here is left in my_errno and not raised, and the box keeps descriptor 0.
        if (debug_fd_listen(0, PORT_BACKLOG) < 0) p->my_errno = *fd_errno_location();
        else if (args > 1) port_set_accept_callback(p, argv + 1);
        pop_n_elems(args);
        return;
    }
    if (argv[0].type != T_INT && argv[0].type != T_STRING) bad_argument("create", args, 1, "int|string");
    port_bind(args);
}

void port_set_backend(int args) {
    if (args < 1) wrong_number_of_args_error("set_backend", args, 1);
    // A value that is no backend gives null and becomes an argument error, leaving the box as it
    // was.
    backend_storage *b = backend_of_value(Vesk_sp() - args);
    if (!b) bad_argument("set_backend", args, 1, "object(Vesk.Backend)");
    box_set_backend(&this_port()->box, b, port_accept_dispatch);
    pop_n_elems(args);
}

void port_query_backend(int args) {
    pop_n_elems(args);
    push_box_backend(&this_port()->box);
}

void port_query_fd(int args) {
    pop_n_elems(args);
    push_int(this_port()->box.fd);
}

void port_init_event(object *o) {
    port_storage *p = this_port();
    memset(&p->box, 0, sizeof p->box);
    // Zero is a valid descriptor, so the cleared box must be marked as empty with -1; otherwise
    // the first close would shut standard input.
    p->box.fd = -1;
    p->box.ref_obj = o;
    p->box.callback = port_accept_dispatch;
    p->my_errno = 0;
    p->accept_callback = p->id = {T_INT, 0, {.integer = 0}};
}

void port_exit_event(object *) {
    port_storage *p = this_port();
    // The descriptor is released while the box is still attached, so the backend learns of it;
    // after that the box itself is taken out.
    port_close_descriptor(p);
    unhook_fd_callback_box(&p->box);
}

} // namespace

extern "C" {

void init_port_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = PORT_PROGRAM_ID;
    ptrdiff_t at = low_add_storage(sizeof(port_storage), alignof(port_storage), 0);
    // Both values are declared as variables of the class at their offsets in port_storage, so
    // script code can refer to them by name.
    map_variable("_accept_callback", "mixed", 0, at + ptrdiff_t(offsetof(port_storage, accept_callback)),
                 VESK_T_MIXED);
    map_variable("_id", "mixed", 0, at + ptrdiff_t(offsetof(port_storage, id)), VESK_T_MIXED);
    static const struct {
        const char *name;
        identifier_native_function *function;
        const char *type;
        int flags;
    } methods[] = {
        {"bind", port_bind, "function(int|string,void|mixed,void|string,void|int:int)", 0},
        {"close", port_close, "function(:void)", 0},
        {"listen_fd", port_listen_fd, "function(int,void|mixed:int)", 0},
        {"set_id", port_set_id, "function(mixed:mixed)", 0},
        {"query_id", port_query_id, "function(:mixed)", 0},
        {"query_address", port_query_address, "function(:string)", 0},
        {"errno", port_errno, "function(:int)", 0},
        {"fd_factory", port_fd_factory, "function(:object)", ID_PROTECTED},
        {"accept", port_accept, "function(:object)", 0},
        {"create", port_create, "function(void|string|int,void|mixed,void|string:void)", 0},
        {"set_backend", port_set_backend, "function(object:void)", 0},
        {"query_backend", port_query_backend, "function(void:object)", 0},
        {"query_fd", port_query_fd, "function(void:int)", 0},
    };
    for (const auto &m : methods) {
        // The number is needed later for fd_factory alone, which is recognised by its function
        // pointer rather than its place in the table.
        int ref = vesk_add_function2(m.name, m.function, m.type, m.flags, 0x24);
        if (m.function == port_fd_factory) port_fd_factory_fun_num = ref;
    }
    set_init_callback(port_init_event);
    set_exit_callback(port_exit_event);
    port_program = debug_end_program();
    add_program_constant("_port", port_program, 0);
}

void exit_port_class(void) {
    if (port_program) do_free_program(port_program);
    port_program = nullptr;
    // Reset together with the program, since the number has no meaning without it.
    port_fd_factory_fun_num = -1;
}
}
