/*
 * Implements the script class that holds one open descriptor, and registers it. Each object keeps
 * its state in an fd_storage, whose box ties the descriptor to a backend; fd_init_storage puts a
 * descriptor in and fd_close_descriptor takes it out. Failed system calls in seek, tell, truncate
 * and stat leave their number in my_errno for errno(), while bad arguments raise. Slow calls run
 * with the interpreter lock released, so state can change around them. init_fd_class must run
 * before fd_storage_of_object can recognise an object.
 */
#include "modules/_Stdio/fd_class.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_paths.h"
#include "io/fd_socket.h"
#include "io/inet_address.h"
#include "io/fd_stat.h"
#include "io/fdlib.h"
#include "modules/_Stdio/fd_ref.h"
#include "modules/_Stdio/file_lock_key.h"
#include "modules/_Stdio/file_functions.h"
#include "modules/_Stdio/stat_class.h"
#include "modules/_Stdio/stdio_ids.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "threads/threads.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"
#include "strings/string_builder.h"

// Null before init_fd_class and after exit_fd_class; fd_storage_of_object tests for that.
program *file_program = nullptr;
// Numbers of two functions within the class, -1 while it is not registered.
int fd_fd_factory_fun_num = -1;
int fd_receive_fd_fun_num = -1;

namespace {

// Translates the class's mode bits to the descriptor layer's flags, one by one. Bits with no
// counterpart, such as the properties kept in open_mode, are left out.
int open_flags_of(int mode) {
    int flags = 0;
    if (mode & FILE_READ) flags |= FD_OPEN_READ;
    if (mode & FILE_WRITE) flags |= FD_OPEN_WRITE;
    if (mode & FILE_APPEND) flags |= FD_OPEN_APPEND;
    if (mode & FILE_CREATE) flags |= FD_OPEN_CREATE;
    if (mode & FILE_TRUNCATE) flags |= FD_OPEN_TRUNCATE;
    if (mode & FILE_EXCLUSIVE) flags |= FD_OPEN_EXCLUSIVE;
    return flags;
}

VESK_NORETURN void raise_close_failure(int code) {
    vesk_string *text = error_number_text(code);
    char buf[128];
    // Copied to the stack so that the counted string can be freed before Vesk_error, which does
    // not return. A text longer than 127 bytes is cut.
    snprintf(buf, sizeof buf, "%s", text->str);
    free_string(text);
    Vesk_error("Failed to close file: %s\n", buf);
}

// Closes a descriptor with the interpreter lock released for the call.
int close_outside(int fd) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // Other threads may run scripts until the lock is taken back, so callers first detach the
    // descriptor from its box. No interpreter data may be touched in between.
    vesk_threads_allow_ext(state);
    int result = debug_fd_close(fd);
    vesk_threads_disallow_ext(state);
    // Waits until the lock is held again, since the callbacks run in the interpreter.
    run_evaluator_callbacks();
    return result;
}

// The close of a destructed object's descriptor: a failure other than a bad
// descriptor reaches the master's handle_error, and the destruct goes on.
void close_at_exit(fd_storage *s) {
    int fd = s->box.fd;
    if (fd < 0) return;
    fd_release_extras(s);
    // Events are switched off while the box still has its descriptor, and the box is emptied
    // before the close. Once closed, the number may be given out again at once, and the backend
    // must not link it to this object.
    if (s->box.backend) set_fd_callback_events(&s->box, 0, 0);
    change_fd_for_box(&s->box, -1);
    if (close_outside(fd) == 0 || *fd_errno_location() == VESK_EBADF) return;
    s->my_errno = *fd_errno_location();
    recovery_context r;
    // The first pass gets 0 and goes on to raise the error below. That error jumps back here with
    // a nonzero value and is handed to the master, so it does not break off the destruct.
    if (SETJMP(r)) {
        UNSETJMP(r);
        call_handle_error();
        return;
    }
    raise_close_failure(s->my_errno);
}

void fd_init_event(object *o) {
    fd_storage *s = fd_this_storage();
    memset(&s->box, 0, sizeof s->box);
    // Zero is a valid descriptor, so the cleared box needs -1 to mean empty. The box must be
    // complete before fd_init_storage, which passes it on to change_fd_for_box.
    s->box.fd = -1;
    s->box.ref_obj = o;
    s->box.callback = fd_event_dispatch;
    fd_init_storage(s, o, -1, 0, 0);
}

void fd_exit_event(object *) {
    fd_storage *s = fd_this_storage();
    // A standard stream, a locked descriptor or one adopted by number stays open after the object
    // is gone; only the callbacks and the lock key are released.
    if (s->flags & (FILE_STDSTREAM | FILE_LOCK_FD | FILE_NOT_OPENED)) fd_release_extras(s);
    else close_at_exit(s);
    // Comes last on both paths, so that no backend keeps a pointer into storage that is about to
    // go.
    unhook_fd_callback_box(&s->box);
}

void fd_gc_recurse_event(object *) {
    fd_storage *s = fd_this_storage();
    if (!s->box.backend) return;
    int events = 0;
    // An event stays on when its callback is something other than an int. An int there means that
    // nobody listens, and the backend need not watch for it.
    for (int e = 0; e < NUM_FD_EVENTS; e++)
        if ((s->box.events & (1 << e)) && s->event_cbs[e].type != T_INT) events |= 1 << e;
    set_fd_callback_events(&s->box, events, 0);
}

VESK_NORETURN void not_open() { Vesk_error("File not open.\n"); }

void push_int64_result(INT64 n) { push_int64(n); }

void fd_open(int args) {
    fd_storage *s = fd_this_storage();
    object *o = fd_this_object();
    // Happens before the arguments are checked, so a call with bad arguments still closes what was
    // open.
    fd_close_descriptor(s);
    if (args < 2) wrong_number_of_args_error("open", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_STRING && argv[0].type != T_INT) bad_argument("open", args, 1, "string|int");
    if (argv[1].type != T_STRING) bad_argument("open", args, 2, "string");
    INT_TYPE access_bits = 0666;
    if (args > 2) {
        if (argv[2].type != T_INT) bad_argument("open", args, 3, "int");
        access_bits = argv[2].u.integer;
    }
    int mode = fd_mode_bits(argv[1].u.string);
    if (argv[0].type == T_STRING) {
        vesk_string *path = argv[0].u.string;
        bool nul = false;
        // The system ends a path at its first NUL, so one inside the string would open a different
        // file. Such a path is answered as not existing, without a system call.
        for (ptrdiff_t i = 0; i < path->len && !nul; i++) nul = index_shared_string(path, i) <= 0;
        if (nul) {
            s->my_errno = *fd_errno_location() = VESK_ENOENT;
            pop_n_elems(args);
            push_int(0);
            return;
        }
        if (!(mode & (FILE_READ | FILE_WRITE))) Vesk_error("Must open file for at least one of read and write.\n");
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        vesk_threads_allow_ext(state);
        // The length goes down in bytes: 10 characters with a size_shift of 1 are 20 bytes. The
        // path is still on the stack, which keeps it alive while other threads run.
        int fd = debug_fd_open(path->str, size_t(path->len) << path->size_shift, open_flags_of(mode),
                               int(access_bits));
        vesk_threads_disallow_ext(state);
        // Another thread may have destructed the object while the lock was released. Its storage
        // must then be left alone, and the new descriptor, which nobody else knows of, is closed
        // here.
        if (!o->prog) {
            if (fd >= 0) close_outside(fd);
            Vesk_error("Object destructed in Stdio.File->open()\n");
        }
        if (fd < 0) {
            s->my_errno = *fd_errno_location();
        } else {
            // The open mode keeps the requested bits together with the properties reported for the
            // descriptor.
            fd_init_storage(s, o, fd, mode | debug_fd_query_properties(fd, 0), 0);
            set_close_on_exec(fd, 1);
        }
    } else {
        INT_TYPE fd = argv[0].u.integer;
        if (fd < 0) Vesk_error("Not a valid FD.\n");
        // A descriptor given by number is adopted. FILE_NOT_OPENED keeps a destruct or a reopen
        // from closing it, while an explicit close() clears the flag first and does close it.
        fd_init_storage(s, o, int(fd), mode | fd_guess_properties(int(fd)), FILE_NOT_OPENED);
    }
    pop_n_elems(args);
    push_int(s->box.fd >= 0);
}

void fd_create(int args) {
    // Without arguments the object starts with no descriptor and can be opened later.
    if (args == 0) {
        push_int(0);
        return;
    }
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_INT && argv[0].type != T_STRING) bad_argument("create", args, 1, "int|string");
    fd_close_descriptor(fd_this_storage());
    fd_open(args);
    // The result of the open is dropped, since create returns nothing useful; a script finds a
    // failure through is_open() or errno().
    pop_stack();
    push_int(0);
}

// Closes the directions asked for: 1 when the descriptor was closed or none
// was held, 0 when nothing or only one direction closed.
int fd_close_direction(fd_storage *s, int directions) {
    if (s->box.fd < 0) return 1;
    s->my_errno = 0;
    int open_directions = s->open_mode & (FILE_READ | FILE_WRITE);
    int closing = directions & open_directions;
    if (!closing) return 0;
    // With both directions open and "r" asked for, closing is FILE_READ and differs from the two
    // open bits. When just that one direction was open, they are equal and the descriptor is
    // closed as a whole.
    if (closing != open_directions) {
        // One of two directions: that side of the socket is shut down and
        // its events are no longer wanted.
        bool reading = closing == FILE_READ;
        // The file system event goes with either side.
        int side_events = reading ? (1 << FD_EVENT_READ) | (1 << FD_EVENT_READ_OOB) | (1 << FD_EVENT_FS)
                                  : (1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB) | (1 << FD_EVENT_FS);
        if (s->box.backend) set_fd_callback_events(&s->box, s->box.events & ~side_events, s->box.flags);
        else s->box.events &= ~side_events;
        if (debug_fd_shutdown(s->box.fd, reading ? SHUT_RD : SHUT_WR) < 0) s->my_errno = *fd_errno_location();
        // With this bit gone, closing the other direction later counts as a full close. The bit
        // goes even when the shutdown failed, and the error is left in my_errno.
        s->open_mode = int16_t(s->open_mode & ~closing);
        return 0;
    }
    // An explicit close applies to an adopted descriptor too; with the flag still set,
    // fd_close_descriptor would let go of it without closing it.
    s->flags &= uint16_t(~FILE_NOT_OPENED);
    fd_close_descriptor(s);
    return 1;
}

void fd_close(int args) {
    fd_storage *s = fd_this_storage();
    // Without an argument both directions are closed.
    int directions = FILE_READ | FILE_WRITE;
    if (args > 0) {
        svalue *how = Vesk_sp() - args;
        if (how->type != T_STRING) Vesk_error("Bad argument 1 to file->close()\n");
        directions = fd_mode_bits(how->u.string) & (FILE_READ | FILE_WRITE);
    }
    if (s->flags & FILE_LOCK_FD) Vesk_error("close() has been temporarily disabled on this file.\n");
    // Dropping one of two open directions needs a descriptor that can be shut down by halves, such
    // as a socket. On another kind, close("r") of a file open for both raises before anything
    // changes.
    if (directions && (s->open_mode & ~directions & (FILE_READ | FILE_WRITE)) &&
        !(debug_fd_query_properties(s->box.fd, 0) & PROP_SHUTDOWN))
        Vesk_error("Cannot close one direction on this file.\n");
    int result = fd_close_direction(s, directions);
    pop_n_elems(args);
    push_int(result);
}

void fd_seek(int args) {
    fd_storage *s = fd_this_storage();
    if (args < 1) wrong_number_of_args_error("seek", args, 1);
    svalue *argv = Vesk_sp() - args;
    INT64 position = 0;
    if (argv[0].type == T_OBJECT && is_bignum_object(argv[0].u.object)) {
        // The converter is reached through a pointer that can be null, and it fails for values
        // beyond 64 bits; both cases raise.
        if (!int64_from_bignum || !int64_from_bignum(&position, argv[0].u.object))
            Vesk_error("Bad argument 1 to Stdio.File->seek(). Offset too large.\n");
    } else if (argv[0].type == T_INT) {
        position = argv[0].u.integer;
    } else {
        bad_argument("seek", args, 1, "int");
    }
    if (s->box.fd < 0) not_open();
    int whence = 0;
    if (args == 2 && argv[1].type == T_STRING) {
        // The code of the first character is passed down as the whence, and an empty string gives
        // 0.
        whence = argv[1].u.string->len ? int(index_shared_string(argv[1].u.string, 0)) : 0;
    } else {
        if (args > 1) {
            if (argv[1].type != T_INT) bad_argument("seek", args, 2, "int");
            // The numeric form is position times the second argument plus the third: seek(3, 512,
            // 10) goes to 1546.
            position *= argv[1].u.integer;
        }
        if (args > 2) {
            if (argv[2].type != T_INT) bad_argument("seek", args, 3, "int");
            position += argv[2].u.integer;
        }
        // A negative position counts from the end, so -10 means ten bytes before it.
        if (position < 0) whence = 2;
    }
    s->my_errno = 0;
    INT64 result = debug_fd_lseek(s->box.fd, position, whence);
    if (result < 0) s->my_errno = *fd_errno_location();
    pop_n_elems(args);
    push_int64_result(result);
}

void fd_tell(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) not_open();
    s->my_errno = 0;
    // Moving by 0 from the current place changes nothing and answers the position.
    INT64 result = debug_fd_lseek(s->box.fd, 0, 1);
    if (result < 0) s->my_errno = *fd_errno_location();
    pop_n_elems(args);
    push_int64_result(result);
}

void fd_truncate(int args) {
    fd_storage *s = fd_this_storage();
    if (args < 1) wrong_number_of_args_error("truncate", args, 1);
    svalue *length = Vesk_sp() - args;
    if (length->type != T_INT) bad_argument("truncate", args, 1, "int");
    if (s->box.fd < 0) not_open();
    s->my_errno = 0;
    int result = debug_fd_ftruncate(s->box.fd, INT64(length->u.integer));
    if (result < 0) s->my_errno = *fd_errno_location();
    pop_n_elems(args);
    push_int(result == 0);
}

void fd_stat(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) not_open();
    pop_n_elems(args);
    stat_record st;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // The lock is released for the call, which fills a local record, and is held again before the
    // storage is written or an object is made.
    vesk_threads_allow(state);
    int result = debug_fd_fstat(s->box.fd, &st);
    vesk_threads_disallow(state);
    if (result < 0) {
        s->my_errno = *fd_errno_location();
        push_int(0);
        return;
    }
    s->my_errno = 0;
    push_stat_object(&st);
}

void fd_errno(int args) {
    pop_n_elems(args);
    push_int(fd_this_storage()->my_errno);
}

void fd_mode(int args) {
    pop_n_elems(args);
    // Holds the property bits of the descriptor as well as the mode letters it was opened with.
    push_int(fd_this_storage()->open_mode);
}

void fd_is_open(int args) {
    pop_n_elems(args);
    push_int(fd_this_storage()->box.fd >= 0);
}

void fd_isatty(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    int result = debug_fd_isatty(s->box.fd);
    if (!result) s->my_errno = *fd_errno_location();
    push_int(result);
}

void fd_query_fd(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) not_open();
    pop_n_elems(args);
    push_int(s->box.fd);
}

void fd_release_fd(int args) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) not_open();
    int fd = s->box.fd;
    // The box lets go of the descriptor without closing it, so whoever gets the number must close
    // it.
    change_fd_for_box(&s->box, -1);
    pop_n_elems(args);
    push_int(fd);
}

void fd_take_fd(int args) {
    if (args < 1) wrong_number_of_args_error("take_fd", args, 1);
    svalue *fd = Vesk_sp() - args;
    if (fd->type != T_INT) bad_argument("take_fd", args, 1, "int");
    // Only the box gets the number; open_mode and the flags are not derived from it as in open().
    change_fd_for_box(&fd_this_storage()->box, int(fd->u.integer));
    pop_n_elems(args);
    push_int(0);
}

void fd_set_close_on_exec(int args) {
    svalue *on = Vesk_sp() - args;
    if (args < 1) wrong_number_of_args_error("set_close_on_exec", args, 1);
    if (fd_this_storage()->box.fd < 0) not_open();
    set_close_on_exec(fd_this_storage()->box.fd, svalue_is_true(on));
    pop_n_elems(args);
    push_int(0);
}

void fd_fd_factory(int args) {
    pop_n_elems(args);
    // The reference that comes with the new object passes to the stack.
    object *o = clone_object_from_object(fd_this_object(), 0);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

void fd_self(int args) {
    pop_n_elems(args);
    object *o = fd_this_object();
    // The stack holds a counted reference, so one is added for it.
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

void fd_sprintf(int args) {
    if (args < 1) wrong_number_of_args_error("_sprintf", args, 1);
    svalue *letter = Vesk_sp() - args;
    if (letter->type != T_INT) bad_argument("_sprintf", args, 1, "int");
    INT_TYPE c = letter->u.integer;
    int fd = fd_this_storage()->box.fd;
    pop_n_elems(args);
    // For the letter O the result looks like Fd(7), or Fd(-1) with no descriptor held. Letters not
    // handled here give UNDEFINED.
    if (c == 'O') {
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_strcat(&sb, "Fd(");
        string_builder_append_integer(&sb, fd, 10, APPEND_SIGNED, 0, 0);
        string_builder_strcat(&sb, ")");
        push_string(finish_string_builder(&sb));
    } else if (c == 't') {
        push_text("Fd");
    } else {
        push_undefined();
    }
}

} // namespace

// Letters count in either case and in any order, repeats change nothing and unknown letters are
// skipped. So "rw" sets the read and write bits, and a string without known letters gives 0.
int fd_mode_bits(const vesk_string *mode) {
    int bits = 0;
    for (ptrdiff_t i = 0; i < mode->len; i++) {
        switch (index_shared_string(mode, i)) {
        case 'r': case 'R': bits |= FILE_READ; break;
        case 'w': case 'W': bits |= FILE_WRITE; break;
        case 'a': case 'A': bits |= FILE_APPEND; break;
        case 'c': case 'C': bits |= FILE_CREATE; break;
        case 't': case 'T': bits |= FILE_TRUNCATE; break;
        case 'x': case 'X': bits |= FILE_EXCLUSIVE; break;
        default: break;
        }
    }
    return bits;
}

object *fd_this_object() { return Vesk_interpreter_pointer->frame_pointer->current_object; }
// Valid while a function of this class is running, since it comes from the current frame. Methods
// take it once at the start.
fd_storage *fd_this_storage() {
    return reinterpret_cast<fd_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// Registered in this order, before the variables.
const fd_method fd_methods[] = {
    {"open", fd_open, "function(string|int,string,void|int:int)"},
    {"close", fd_close, "function(string|void:int)"},
    {"read", fd_read, "function(int|void,int(0..1)|void:string(0..255))"},
    {"peek", fd_peek, "function(float|int|void,int|void:int)"},
    {"write", fd_write, "function(string|array(string),mixed...:int)"},
    {"read_oob", fd_read_oob, "function(int|void,int|void:string(0..255))"},
    {"write_oob", fd_write_oob, "function(string,mixed...:int)"},
    {"linger", fd_linger, "function(int(-1..65535)|void:int(0..1))"},
    {"seek", fd_seek, "function(int,string|int|void,int|void:int)"},
    {"tell", fd_tell, "function(:int)"},
    {"truncate", fd_truncate, "function(int:int)"},
    {"stat", fd_stat, "function(:object)"},
    {"errno", fd_errno, "function(:int)"},
    {"mode", fd_mode, "function(:int)"},
    {"set_close_on_exec", fd_set_close_on_exec, "function(int:void)"},
    {"set_nonblocking", fd_set_nonblocking, "function(:void)"},
    {"query_backend", fd_query_backend, "function(:object)"},
    {"set_backend", fd_set_backend, "function(object:void)"},
    {"set_read_callback", fd_set_read_callback, "function(mixed:void)"},
    {"set_write_callback", fd_set_write_callback, "function(mixed:void)"},
    {"set_read_oob_callback", fd_set_read_oob_callback, "function(mixed:void)"},
    {"set_write_oob_callback", fd_set_write_oob_callback, "function(mixed:void)"},
    {"set_fs_event_callback", fd_set_fs_event_callback, "function(mixed,int:void)"},
    {"query_fs_event_flags", fd_query_fs_event_flags, "function(:int)"},
    {"_enable_callbacks", fd_enable_callbacks, "function(:void)"},
    {"_disable_callbacks", fd_disable_callbacks, "function(:void)"},
    {"set_blocking", fd_set_blocking, "function(:void)"},
    {"is_open", fd_is_open, "function(:int)"},
    {"isatty", fd_isatty, "function(:int)"},
    {"query_fd", fd_query_fd, "function(:int)"},
    {"release_fd", fd_release_fd, "function(:int)"},
    {"take_fd", fd_take_fd, "function(int:void)"},
    {"dup2", fd_dup2, "function(object:int)"},
    {"dup", fd_dup, "function(:object)"},
    {"pipe", fd_pipe, "function(void|int:object)"},
    {"set_buffer", fd_set_buffer, "function(int,string|void:void)"},
    {"open_socket", fd_open_socket, "function(int|string|void,string|void,int|string|void:int)"},
    {"connect", fd_connect,
     "function(string,int|string:int)|function(string,int|string,string,int|string:int)|"
     "function(string,int|string,string,int|string,string(0..255):string)"},
    {"query_address", fd_query_address, "function(int(0..1)|void:string)"},
    {"create", fd_create, "function(void|int|string,void|string,void|int:void)"},
    {"`<<", fd_shift_left, "function(mixed:object)"},
    {"proxy", fd_proxy, "function(object:void)"},
    {"lock", fd_lock, "function(void|int:object)"},
    {"trylock", fd_trylock, "function(void|int:object)"},
    {"tcgetattr", fd_tcgetattr, "function(:mapping(mixed:mixed))"},
    {"tcsetsize", fd_tcsetsize, "function(int(0..2147483647),int(0..2147483647):int(0..1))"},
    {"set_keepalive", fd_set_keepalive, "function(int:int)"},
};
const int fd_method_count = int(std::size(fd_methods));

void run_evaluator_callbacks() {
    if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
}

bool is_narrow_string(const svalue *v) { return v->type == T_STRING && v->u.string->size_shift == 0; }

void close_retrying(int fd) {
    // The error number is put back afterwards, so a caller cleaning up after a failure still sees
    // the original cause.
    int saved = *fd_errno_location();
    while (debug_fd_close(fd) < 0 && *fd_errno_location() == VESK_EINTR) run_evaluator_callbacks();
    *fd_errno_location() = saved;
}

extern "C" {

fd_storage *fd_storage_of_object(object *o) {
    // A destructed object has no program and so no storage to look in.
    if (!o || !o->prog || !file_program) return nullptr;
    program *p = o->prog;
    // The class may be inherited at any place, so the storage is found through the offset of the
    // matching inherit.
    for (int i = 0; i < p->num_inherits; i++)
        if (p->inherits[i].prog == file_program)
            return reinterpret_cast<fd_storage *>(o->storage + p->inherits[i].storage_offset);
    // An object that just refers to another file is followed to its target, through several steps
    // if need be.
    const svalue *inner = fd_ref_target(o);
    return inner && inner->type == T_OBJECT ? fd_storage_of_object(inner->u.object) : nullptr;
}

int fd_class_has_receive_fd(object *o) {
    if (!o || !o->prog) return 0;
    vesk_string *name = make_shared_string("receive_fd");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    // Finding the name is not enough: the class itself declares receive_fd without a body, so
    // every object of it has the reference. A body exists when an inheriting program defines one.
    return ref >= 0 && (ID_FROM_INT(o->prog, ref)->identifier_flags & IDENTIFIER_HAS_BODY);
}

void fd_init_storage(fd_storage *s, object *o, int fd, int open_mode, int flags) {
    s->my_errno = 0;
    s->flags = uint16_t(flags);
    // The flags were replaced as a whole just above, so this one is worked out again from the
    // object's program each time.
    if (fd_class_has_receive_fd(o)) s->flags |= FILE_HAVE_RECV_FD;
    s->open_mode = int16_t(open_mode);
    for (svalue &cb : s->event_cbs) cb = {T_INT, 0, {.integer = 0}};
    s->key = nullptr;
    s->busy_threads = nullptr;
    change_fd_for_box(&s->box, fd);
}

void fd_release_extras(fd_storage *s) {
    // The key clears the file's pointer to it, which is not counted.
    if (s->key) destruct_object(s->key, DESTRUCT_EXPLICIT);
    for (svalue &cb : s->event_cbs) {
        free_svalue(&cb);
        // Set back to 0 so that a second call finds nothing left to free.
        cb = {T_INT, 0, {.integer = 0}};
    }
}

void fd_close_descriptor(fd_storage *s) {
    int fd = s->box.fd;
    if (fd < 0) return;
    fd_release_extras(s);
    if (s->box.backend) set_fd_callback_events(&s->box, 0, 0);
    change_fd_for_box(&s->box, -1);
    // An adopted descriptor is let go but stays open.
    if (s->flags & FILE_NOT_OPENED) return;
    // The descriptor layer repeats interrupted calls itself.
    if (close_outside(fd) == 0) return;
    int e = *fd_errno_location();
    // The number was not open, so the box stays empty instead of getting it back.
    if (e == VESK_EBADF) Vesk_error("Internal error: Closing a non-active file descriptor %d.\n", fd);
    s->my_errno = e;
    // After another failure the object holds its descriptor again and the close can be tried once
    // more. The callbacks and the lock key are already gone.
    change_fd_for_box(&s->box, fd);
    raise_close_failure(e);
}

int fd_guess_properties(int fd) {
    // The probes below may fail as a normal outcome, so the caller's error number is kept and put
    // back.
    int saved = *fd_errno_location();
    stat_record st;
    int result = debug_fd_fstat(fd, &st);
    *fd_errno_location() = saved;
    if (result < 0) return PROP_IPC;
    // The top four bits of the mode give the file type: 0x1000 is a pipe and 0xC000 below is a
    // socket.
    if ((st.mode & 0xF000) == 0x1000) return PROP_IPC | PROP_BUFFERED;
    if ((st.mode & 0xF000) == 0xC000) {
        inet_address name;
        socklen_t length = sizeof name;
        result = debug_fd_getsockname(fd, &name.sa, &length);
        *fd_errno_location() = saved;
        // Linux names an unbound internet socket too, with port 0.
        bool inet = result == 0 && (name.sa.sa_family == AF_INET || name.sa.sa_family == AF_INET6);
        // Zero is the same in either byte order, so the port needs no conversion for this test.
        bool unbound = inet && (name.sa.sa_family == AF_INET ? name.ipv4.sin_port : name.ipv6.sin6_port) == 0;
        // A bound internet socket, or a named socket of another family, gets the full set of
        // socket properties. Sockets that fail this test get the same answer as other files.
        if (result == 0 && !unbound) return PROP_NONBLOCK | PROP_SHUTDOWN | PROP_BIDIRECTIONAL;
    }
    return PROP_IPC;
}

void init_fd_class(void) {
    init_file_lock_key();
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = FD_PROGRAM_ID;
    // The storage must be added first, because its offset is the base for the variables mapped
    // below.
    ptrdiff_t at = low_add_storage(sizeof(fd_storage), alignof(fd_storage), 0);
    for (const fd_method &m : fd_methods) vesk_add_function2(m.name, m.function, m.type, 0, 0x24);
    map_variable("_errno", "int(0..2147483647)", ID_PROTECTED, at + ptrdiff_t(offsetof(fd_storage, my_errno)),
                 T_INT);
    static const struct {
        const char *name;
        int event;
    } callback_variables[] = {
        {"_read_callback", FD_EVENT_READ},         {"_write_callback", FD_EVENT_WRITE},
        {"_read_oob_callback", FD_EVENT_READ_OOB}, {"_write_oob_callback", FD_EVENT_WRITE_OOB},
        {"_fs_event_callback", FD_EVENT_FS},
    };
    // Each variable is laid over the event_cbs slot of its event, so scripts and the dispatcher
    // work on the same value.
    for (const auto &v : callback_variables)
        map_variable(v.name, "mixed", 0,
                     at + ptrdiff_t(offsetof(fd_storage, event_cbs) + sizeof(svalue) * size_t(v.event)),
                     VESK_T_MIXED);
    fd_fd_factory_fun_num = vesk_add_function2("fd_factory", fd_fd_factory, "function(:object)", ID_PROTECTED, 0);
    // Declared without a body, so that programs inheriting the class can supply one;
    // fd_class_has_receive_fd tells the two cases apart.
    fd_receive_fd_fun_num = vesk_add_function2("receive_fd", nullptr, "function(object:void)", ID_PROTECTED, 0);
    vesk_add_function2("`_fd", fd_self, "function(:object)", 0, 0);
    vesk_add_function2("_sprintf", fd_sprintf, "function(int,void|mapping:string)", ID_PROTECTED, 0);
    set_init_callback(fd_init_event);
    set_exit_callback(fd_exit_event);
    set_gc_recurse_callback(fd_gc_recurse_event);
    // Set once the class is complete, and from then on fd_storage_of_object can match against it.
    file_program = debug_end_program();
    add_program_constant("Fd", file_program, 0);
}

void exit_fd_class(void) {
    exit_file_lock_key();
    if (file_program) do_free_program(file_program);
    // Cleared so that later lookups answer null instead of comparing with a freed program.
    file_program = nullptr;
    fd_fd_factory_fun_num = fd_receive_fd_fun_num = -1;
}
}
