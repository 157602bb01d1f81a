// The file object Fd: the class of an open descriptor of the descriptor
// layer, its storage and the native interface its methods share.
//
// Failures of the system are not raised: a method gives 0 (or -1 where its
// comment says) and keeps the error number in the object's _errno, which
// its errno method returns. Argument errors are raised.
#pragma once

#include <cstdint>

#include "io/fd_callback_box.h"
#include "program/program.h"
#include "values/svalue.h"

struct object;
struct program;
struct thread_state;
struct vesk_string;

// Mode bits of open_mode, set by the mode letters r w a c t x.
constexpr int FILE_READ = 0x1000;
constexpr int FILE_WRITE = 0x2000;
constexpr int FILE_APPEND = 0x4000;
constexpr int FILE_CREATE = 0x8000;
constexpr int FILE_TRUNCATE = 0x0100;
constexpr int FILE_EXCLUSIVE = 0x0200;

// Property bits of descriptors (ORed into open_mode too).
constexpr int PROP_IPC = 1;
constexpr int PROP_NONBLOCK = 2;
constexpr int PROP_SHUTDOWN = 4;
constexpr int PROP_BUFFERED = 8;
constexpr int PROP_BIDIRECTIONAL = 16;
constexpr int PROP_REVERSE = 32;
constexpr int PROP_SEND_FD = 64;
constexpr int PROP_TTY = 128;
constexpr int PROP_IS_NONBLOCKING = 0x400;

// Flags of an Fd.
constexpr uint16_t FILE_STDSTREAM = 0x02; // a standard stream: not closed at destruction
constexpr uint16_t FILE_LOCK_FD = 0x04;   // closing is disabled for now
constexpr uint16_t FILE_NOT_OPENED = 0x10; // an adopted descriptor: not closed at destruction
constexpr uint16_t FILE_HAVE_RECV_FD = 0x20; // the class defines receive_fd

struct fd_storage {
    fd_callback_box box;         // the descriptor, -1 when none; its ref object is the Fd itself
    svalue event_cbs[NUM_FD_EVENTS]; // one callback per fd_event, int 0 when unset
    int16_t open_mode;
    uint16_t flags;
    int32_t my_errno;            // the script variable _errno
    object *key;                 // the lock key holding this file's lock, or null (not counted)
    thread_state *busy_threads;  // threads inside read, write and peek
};

extern "C" {
// The class and the reference numbers of fd_factory and receive_fd in it;
// while the module is started.
extern program *file_program;
extern int fd_fd_factory_fun_num;
extern int fd_receive_fd_fun_num;

// The storage of an object that is an Fd or inherits one, or of the Fd in
// an Fd_ref's _fd; otherwise null.
fd_storage *fd_storage_of_object(object *o);

// Sets a fresh storage (or one emptied by fd_close_descriptor) to the
// descriptor, open mode and flags (adding FILE_HAVE_RECV_FD for a class
// that defines receive_fd), with _errno 0 and no callbacks.
void fd_init_storage(fd_storage *s, object *o, int fd, int open_mode, int flags);
// 1 when the object's class defines receive_fd with a body, else 0.
int fd_class_has_receive_fd(object *o);
// Destructs the lock key and drops the callbacks.
void fd_release_extras(fd_storage *s);
// Closes the descriptor (a not-owned one is only forgotten). A failure
// other than a bad descriptor is stored and raised.
void fd_close_descriptor(fd_storage *s);

// The property bits a descriptor looks as if it had, the process error
// number kept: 9 for a FIFO, 22 for a bound socket, else 1.
int fd_guess_properties(int fd);

// Builds the class as the constant Fd of the program being built, and
// releases it.
void init_fd_class(void);
void exit_fd_class(void);
}

// Copies the state of one Fd to another that now holds a duplicate of its
// descriptor: open mode, flags (a standard stream by the target's number),
// close-on-exec, the backend with the wanted events, and the callbacks.
void fd_copy_state(fd_storage *from, fd_storage *to);

// The public methods, in their order of registration; Fd_ref forwards each.
struct fd_method {
    const char *name;
    identifier_native_function *function;
    const char *type;
};
extern const fd_method fd_methods[];
extern const int fd_method_count;

// The callback of every Fd's box: takes the event off the wanted ones
// (except the file-system event, which stays armed), drops a callback of a
// destructed object, and calls the event's callback (the file-system event
// with the flags found). -1 when the callback returned -1.
int fd_event_dispatch(fd_callback_box *box, int event);
// Arms the event again when its callback is set, as reading and writing do
// when they finish.
void fd_rearm_if_set(fd_storage *s, int event);

// Methods defined beside the class: reading and writing, connections and
// event callbacks.
void fd_read(int args);
void fd_write(int args);
void fd_shift_left(int args);
void fd_read_oob(int args);
void fd_write_oob(int args);
void fd_peek(int args);
void fd_open_socket(int args);
void fd_connect(int args);
void fd_query_address(int args);
void fd_linger(int args);
void fd_pipe(int args);
void fd_dup(int args);
void fd_dup2(int args);
void fd_set_buffer(int args);
void fd_set_keepalive(int args);
void fd_tcgetattr(int args);
void fd_proxy(int args);
void fd_tcsetsize(int args);
void fd_set_read_callback(int args);
void fd_set_write_callback(int args);
void fd_set_read_oob_callback(int args);
void fd_set_write_oob_callback(int args);
void fd_set_fs_event_callback(int args);
void fd_query_fs_event_flags(int args);
void fd_enable_callbacks(int args);
void fd_disable_callbacks(int args);
void fd_set_nonblocking(int args);
void fd_set_blocking(int args);
void fd_query_backend(int args);
void fd_set_backend(int args);
// The mode bits of a mode string's letters (r w a c t x, either case;
// other characters are ignored).
int fd_mode_bits(const vesk_string *mode);
// The object and storage of the running Fd method.
object *fd_this_object();
fd_storage *fd_this_storage();
// Runs the evaluator callbacks when any are registered.
void run_evaluator_callbacks();
// Closes a descriptor, retrying after EINTR, the error number kept.
void close_retrying(int fd);
// Whether the value is a string of 8-bit characters.
bool is_narrow_string(const svalue *v);
