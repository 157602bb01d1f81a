// Fd's proxy: a thread of its own copies everything readable from one file
// into another, on duplicates of their descriptors, until the end of the
// data; and the proxy pipes that process creation builds on it.
#include <cstring>

#include "base/heap.h"
#include "io/fd_ops.h"
#include "io/fd_select.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/stdio_module.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/os_threads.h"
#include "threads/threads.h"
#include "strings/stralloc.h"

namespace {

constexpr size_t copy_size = 8192;
constexpr size_t proxy_stack_size = 32768;

struct proxy_block {
    int from, to;
    char buffer[copy_size];
};

void close_keeping_errno(int fd) {
    int saved = *fd_errno_location();
    debug_fd_close(fd);
    *fd_errno_location() = saved;
}

// Whether the last call found no data or no room yet. The copies share the
// mode of the files they were made from, which may be non-blocking; the
// copy then waits instead of ending with data still to come.
bool would_block() {
    int e = *fd_errno_location();
    return e == VESK_EWOULDBLOCK || e == VESK_EAGAIN;
}

// Waits until the descriptor can be written (or has failed): false when
// the wait itself fails.
bool wait_writable(int fd) {
    debug_fd_set writable;
    debug_fd_set_zero(&writable);
    debug_fd_set_add(&writable, fd);
    return debug_fd_select(fd + 1, nullptr, &writable, nullptr, -1) >= 0;
}

// Reads into the buffer, waiting while a non-blocking source has nothing
// yet: the count, 0 at the end of the data, or -1 on failure.
ptrdiff_t read_source(proxy_block *b) {
    for (;;) {
        ptrdiff_t n = debug_fd_read(b->from, b->buffer, copy_size);
        if (n >= 0 || !would_block() || debug_fd_wait_readable(b->from, -1) < 0) return n;
    }
}

// Writes the bytes read, waiting while a non-blocking destination has no
// room: false when the destination takes no more (a write gives 0 or
// fails).
bool write_destination(proxy_block *b, ptrdiff_t n) {
    for (ptrdiff_t written = 0; written < n;) {
        ptrdiff_t w = debug_fd_write(b->to, b->buffer + written, size_t(n - written));
        if (w < 0 && would_block() && wait_writable(b->to)) continue;
        if (w <= 0) return false;
        written += w;
    }
    return true;
}

// Runs without the interpreter lock, on the block alone, until the source
// ends or the destination takes no more (reading on would only throw the
// data away, and closing both copies lets the source's writer see that its
// reader is gone); the lock is taken only to leave the thread count.
// Interrupted calls are repeated by the descriptor layer.
void proxy_copy_thread(void *arg) {
    proxy_block *b = static_cast<proxy_block *>(arg);
    for (ptrdiff_t n; (n = read_source(b)) > 0 && write_destination(b, n);) {
    }
    debug_fd_close(b->to);
    debug_fd_close(b->from);
    vesk_low_lock_interpreter();
    num_threads--;
    vesk_unlock_interpreter();
    dlfree(b);
}

// Calls a method of an object with the arguments on the stack; the result
// stays on the stack.
void call_method(object *o, const char *name, int args) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    mega_apply(APPLY_LOW, args, o, ref);
}

} // namespace

void fd_proxy(int args) {
    fd_storage *s = fd_this_storage();
    check_all_args("Stdio.File->proxy", args, BIT_OBJECT, 0u);
    fd_storage *source = fd_storage_of_object(Vesk_sp()[-args].u.object);
    if (!source) {
        svalue *argv = Vesk_sp() - args;
        bad_arg_error("proxy", argv, args, 1, "Stdio.File", argv, "Bad argument %d to %s(). Expected %s.\n", 1,
                      "proxy", "Stdio.File");
    }
    int from = debug_fd_dup(source->box.fd);
    if (from < 0) {
        s->my_errno = *fd_errno_location();
        Vesk_error("Failed to dup proxy fd. (errno=%d)\n", s->my_errno);
    }
    int to = debug_fd_dup(s->box.fd);
    if (to < 0) {
        s->my_errno = *fd_errno_location();
        close_keeping_errno(from);
        Vesk_error("Failed to dup proxy fd.\n");
    }
    proxy_block *b = static_cast<proxy_block *>(dlmalloc(sizeof(proxy_block)));
    if (!b) {
        debug_fd_close(from);
        debug_fd_close(to);
        Vesk_error("Failed to create thread.\n");
    }
    b->from = from;
    b->to = to;
    // Counted before the thread starts, so that blocking calls release the
    // interpreter lock from now on.
    num_threads++;
    pid_t id;
    if (low_nt_create_thread(proxy_stack_size, proxy_copy_thread, b, &id) != 0) {
        num_threads--;
        dlfree(b);
        debug_fd_close(from);
        debug_fd_close(to);
        Vesk_error("Failed to create thread.\n");
    }
    pop_n_elems(args);
    push_int(0);
}

extern "C" void create_proxy_pipe(object *o, int for_reading) {
    object *end = file_make_object_from_fd(-1, 0, 0);
    push_int(PROP_IPC);
    call_method(end, "pipe", 1);
    if (Vesk_sp()[-1].type != T_OBJECT) {
        int error = fd_storage_of_object(end)->my_errno;
        pop_stack();
        do_free_object(end);
        Vesk_error("Failed to create proxy pipe (errno=%d)!\n", error);
    }
    object *other = Vesk_sp()[-1].u.object;
    if (for_reading) {
        // The object's data flow into the pipe, read at the new end.
        o->refs++;
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
        call_method(other, "proxy", 1);
        pop_n_elems(2);
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = end}};
    } else {
        // What is written into the pipe flows into the object.
        end->refs++;
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = end}};
        call_method(o, "proxy", 1);
        pop_stack();
        do_free_object(end);
    }
}
