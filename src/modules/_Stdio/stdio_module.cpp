/*
 * Starts and stops the module, and wraps raw descriptors in Fd objects for other native code.
 * Start-up runs the class initialisers one by one, then adds the constants and two plain functions
 * to the program being built. The standard streams come after init_fd_class because they are
 * clones of file_program. A descriptor on its way into an object has one owner at a time: an error
 * handler closes it while script code may raise, and the object's box holds it once
 * take_descriptor has run.
 */
#include "modules/_Stdio/stdio_module.h"

#include <sys/socket.h>

#include "base/heap.h"
#include "io/fd_ops.h"
#include "io/fd_stat.h"
#include "io/fd_socket_pairs.h"
#include "io/fdlib.h"
#include "modules/_Stdio/buffer_class.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/fd_ref.h"
#include "modules/_Stdio/file_functions.h"
#include "modules/_Stdio/port_class.h"
#include "modules/_Stdio/sendfile_class.h"
#include "modules/_Stdio/socket_constants.h"
#include "modules/_Stdio/stat_class.h"
#include "modules/_Stdio/stdio_ids.h"
#include "modules/_Stdio/udp_class.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// Makes a new object's box hold the descriptor, with its open mode.
void take_descriptor(fd_storage *s, int fd, int mode, int guess) {
    change_fd_for_box(&s->box, fd);
    // A negative descriptor has no properties to query, so its open mode is 0 whatever mode the
    // caller passed.
    s->open_mode = int16_t(fd < 0 ? 0 : mode | debug_fd_query_properties(fd, guess));
}

// An error handler gets a single pointer, so the descriptor number itself is carried in the
// pointer's value; nothing is allocated and nothing is dereferenced.
void close_descriptor_on_error(void *fd) { debug_fd_close(int(reinterpret_cast<intptr_t>(fd))); }

// Finds the open descriptors by trying fstat on one number after another; a number counts as open
// when the call succeeds. With 0, 1, 2 and 7 open the result is ({ 0, 1, 2, 7 }), in rising order.
void f_get_all_active_fd(int args) {
    pop_n_elems(args);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // Probed with the lock released, into a heap list; pushed after.
    int *open = static_cast<int *>(dlmalloc(sizeof(int) * FD_TABLE_SIZE));
    if (!open) Vesk_error("Out of memory.\n");
    int count = 0;
    vesk_threads_allow(state);
    // The loop tries at most FD_TABLE_SIZE - 1 numbers, so count cannot run past the FD_TABLE_SIZE
    // entries of the list.
    for (int fd = 0; fd < FD_TABLE_SIZE - 1; fd++) {
        stat_record st;
        if (debug_fd_fstat(fd, &st) == 0) open[count++] = fd;
    }
    vesk_threads_disallow(state);
    // The array is a value of the interpreter, so it is allocated only once the lock is held
    // again.
    array *a = allocate_array(count);
    for (int i = 0; i < count; i++) a->item[i] = {T_INT, 0, {.integer = open[i]}};
    // The type field is the set of types found in the array: integers only, or no type at all when
    // it is empty.
    a->type_field = count ? BIT_INT : 0;
    dlfree(open);
    push_array(a);
}

void f_gethostip(int args) {
    pop_n_elems(args);
    mapping *m = allocate_mapping(0);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
}

// Adds an Fd on a standard descriptor as an object constant.
void add_standard_stream(const char *name, int fd, int mode) {
    object *o = file_make_object_from_fd(fd, mode | fd_guess_properties(fd), PROP_NONBLOCK);
    fd_storage_of_object(o)->flags |= FILE_STDSTREAM;
    add_object_constant(name, o, 0);
    // The reference returned by file_make_object_from_fd belongs to this function and is given up
    // once the constant has been added.
    do_free_object(o);
}

} // namespace

extern "C" {

// The test looks at the class whose method is running, not at the object's own program, so a
// method of Fd called in an object of a subclass also takes the first branch and clones that
// object.
object *file_make_object_from_fd(int fd, int mode, int guess) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    object *o;
    if (f && f->context && f->context->prog == file_program) {
        onerror_entry cleanup;
        // Cloning from the current object can run script code that raises; the handler then closes
        // the descriptor, which no object holds yet.
        set_onerror(&cleanup, close_descriptor_on_error, reinterpret_cast<void *>(intptr_t(fd)));
        o = clone_object_from_object(f->current_object, 0);
        unset_onerror(&cleanup);
        // An object without a program has been destructed, so there is no storage left to put the
        // descriptor in.
        if (!o->prog) {
            do_free_object(o);
            return nullptr;
        }
        fd_storage_of_object(o)->flags |= fd_this_storage()->flags & FILE_HAVE_RECV_FD;
    } else {
        o = low_clone(file_program);
        call_c_initializers(o);
    }
    take_descriptor(fd_storage_of_object(o), fd, mode, guess);
    return o;
}

void push_new_fd_object(int factory_fun, int fd, int mode, int guess) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    onerror_entry cleanup;
    set_onerror(&cleanup, close_descriptor_on_error, reinterpret_cast<void *>(intptr_t(fd)));
    // factory_fun counts from the start of the running class, while the call needs a number within
    // the whole object. Adding identifier_level converts it: function 5 of a class inherited at
    // level 12 is number 17.
    mega_apply(APPLY_LOW, 0, f->current_object, factory_fun + f->context->identifier_level);
    svalue *made = Vesk_sp() - 1;
    // The Fd is the inherit the value is seen through, or else the Fd a
    // subclass inherits.
    fd_storage *s = nullptr;
    object *o = made->type == T_OBJECT ? made->u.object : nullptr;
    if (o && o->prog && o->prog->inherits[made->subtype].prog == file_program)
        s = reinterpret_cast<fd_storage *>(o->storage + o->prog->inherits[made->subtype].storage_offset);
    else if (o && o->prog && made->subtype == 0)
        s = static_cast<fd_storage *>(get_storage(o, file_program));
    if (!s) Vesk_error("Invalid return value from fd_factory(). Expected object(is Stdio.Fd).\n");
    // An Fd that already holds a descriptor is refused, since taking the new one would drop the
    // old. The error handler is still set here, so the error closes the new descriptor.
    if (s->box.fd >= 0)
        Vesk_error("Invalid return value from fd_factory(). Expected unopened object(is Stdio.Fd). fd:%d\n",
                   s->box.fd);
    // The handler is removed before the box takes the descriptor; otherwise both would own it.
    unset_onerror(&cleanup);
    take_descriptor(s, fd, mode, guess);
    if (fd_class_has_receive_fd(o)) s->flags |= FILE_HAVE_RECV_FD;
}

int vesk_make_pipe(int fds[2]) { return loopback_socket_pair_retry(AF_UNIX, SOCK_STREAM, 0, fds); }

int fd_from_object(object *o) {
    if (fd_storage *s = fd_storage_of_object(o)) return s->box.fd;
    // port_program is tested first because there may be no port class to look for, and o->prog
    // because a destructed object has no program to search.
    if (port_program && o->prog)
        if (auto *p = static_cast<port_storage *>(get_storage(o, port_program))) return p->box.fd;
    return -1;
}

void init_stdio_module(void) {
    Vesk_compiler->new_program->id = STDIO_MODULE_PROGRAM_ID;
    init_file_functions();
    init_stat_class();
    init_buffer_class();
    init_fd_class();
    add_standard_stream("_stdin", 0, FILE_READ);
    add_standard_stream("_stdout", 1, FILE_WRITE);
    add_standard_stream("_stderr", 2, FILE_WRITE);
    init_fd_ref_class();
    init_port_class();
    init_sendfile_class();
    init_udp_class();
    init_socket_constants();

    static const struct {
        const char *name;
        int value;
    } properties[] = {
        {"PROP_IPC", PROP_IPC},
        {"PROP_NONBLOCK", PROP_NONBLOCK},
        {"PROP_SEND_FD", PROP_SEND_FD},
        {"PROP_SHUTDOWN", PROP_SHUTDOWN},
        {"PROP_BUFFERED", PROP_BUFFERED},
        {"PROP_BIDIRECTIONAL", PROP_BIDIRECTIONAL},
        {"PROP_REVERSE", PROP_REVERSE},
        {"PROP_TTY", PROP_TTY},
        {"PROP_IS_NONBLOCKING", PROP_IS_NONBLOCKING},
    };
    for (const auto &p : properties) add_integer_constant(p.name, p.value, 0);
    // These arrays have no terminating null, so each length is given in the table and the strings
    // are made as binary strings.
    static const char seek_cur[] = {1}, seek_end[] = {2};
    const struct {
        const char *name;
        const char *text;
        ptrdiff_t length;
    } origins[] = {{"SEEK_CUR", seek_cur, 1}, {"SEEK_SET", "", 0}, {"SEEK_END", seek_end, 1}};
    // The name and the text are each made with a reference of their own, which is freed after the
    // constant is added.
    for (const auto &o : origins) {
        vesk_string *name = make_shared_string(o.name);
        svalue text = {T_STRING, 0, {.string = make_shared_binary_string(o.text, o.length)}};
        add_constant(name, &text, 0);
        free_string(name);
        free_string(text.u.string);
    }
    add_integer_constant("__HAVE_OOB__", 1, 0);
    add_integer_constant("__OOB__", -1, 0);
    add_integer_constant("__HAVE_FS_EVENTS__", 0, 0);
    add_integer_constant("__HAVE_UTF8_FS__", 1, 0);
    add_function_constant("get_all_active_fd", f_get_all_active_fd, "function(:array(int))", 0x20);
    add_function_constant("gethostip", f_gethostip, "function(:mapping)", 0x20);
}

// Only some of the classes have a release step. UDP, for one, needs none, because init_udp_class
// gives up its own reference to the program as soon as the constant is added.
void exit_stdio_module(void) {
    exit_stat_class();
    exit_buffer_class();
    exit_fd_class();
    exit_fd_ref_class();
    exit_port_class();
}
}
