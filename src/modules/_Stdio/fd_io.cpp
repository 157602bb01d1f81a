// Fd's reading and writing on blocking descriptors: read, write and `<<.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/dynamic_buffer.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "io/signals.h"
#include "library/sprintf.h"
#include "modules/_Stdio/fd_class.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "program/object.h"
#include "runtime/bignum.h"
#include "runtime/cast.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/thread_state.h"
#include "threads/threads.h"
#include "values/array.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "values/svalue_compare.h"

namespace {

// The running thread in the file's busy list, for the length of a call;
// unlinked again by leave or, when an error passes, by the cleanup record.
struct busy_entry {
    fd_storage *s;
    thread_state *thread;
    onerror_entry cleanup;
};

void unlink_busy(void *arg) {
    busy_entry *b = static_cast<busy_entry *>(arg);
    thread_state *t = b->thread;
    if (!t) return;
    if (t->busy_prev) t->busy_prev->busy_next = t->busy_next;
    else if (b->s->busy_threads == t) b->s->busy_threads = t->busy_next;
    if (t->busy_next) t->busy_next->busy_prev = t->busy_prev;
    t->busy_prev = t->busy_next = nullptr;
}

void enter_busy(busy_entry *b, fd_storage *s) {
    b->s = s;
    b->thread = Vesk_interpreter_pointer->owning_thread;
    if (b->thread) {
        b->thread->busy_prev = nullptr;
        b->thread->busy_next = s->busy_threads;
        if (s->busy_threads) s->busy_threads->busy_prev = b->thread;
        s->busy_threads = b->thread;
    }
    set_onerror(&b->cleanup, unlink_busy, b);
}

void leave_busy(busy_entry *b) { call_and_unset_onerror(&b->cleanup); }

// One read of the descriptor with the interpreter lock released.
ptrdiff_t read_outside(int fd, void *buf, size_t size) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    ptrdiff_t n = debug_fd_read(fd, buf, size);
    vesk_threads_disallow(state);
    run_evaluator_callbacks();
    return n;
}

// The next request of a growing read: what the last call brought and more.
ptrdiff_t next_request(ptrdiff_t count, ptrdiff_t request, ptrdiff_t room, ptrdiff_t remaining) {
    ptrdiff_t next = count < request ? count + 2048 : count + (room - count) / 2;
    if (next < 2048) next = 2048;
    if (next > remaining - 2048) next = remaining;
    return next;
}

bool power_of_two(ptrdiff_t n) { return n > 0 && !(n & (n - 1)); }

void free_string_on_error(void *s) { free_string(static_cast<vesk_string *>(s)); }
void free_buffer_on_error(void *b) { toss_buffer(static_cast<dynamic_buffer *>(b)); }

// Reads up to length bytes (all of them, or until the end of the data, when
// read_all is set; else what the first successful call brings). Null when
// the first call failed; the error number goes to *error.
vesk_string *fd_do_read(fd_storage *s, ptrdiff_t length, bool read_all, int32_t *error) {
    *error = 0;
    bool twice_fits = length <= INT32_MAX / 2;
    ptrdiff_t total = 0;
    bool failed = false;
    if (length <= 65536 || (read_all && twice_fits && !power_of_two(length))) {
        vesk_string *str = begin_shared_string(length);
        onerror_entry cleanup;
        set_onerror(&cleanup, free_string_on_error, str);
        ptrdiff_t request = length;
        while (total < length || length == 0) {
            int fd = s->box.fd;
            if (fd < 0) break;
            ptrdiff_t n = read_outside(fd, str->str + total, size_t(request));
            if (n > 0) {
                total += n;
                if (!read_all) break;
            } else if (n == 0) {
                break;
            } else if (*fd_errno_location() == VESK_EINTR) {
                n = -1;
            } else {
                *error = *fd_errno_location();
                failed = total == 0;
                break;
            }
            if (length == 0) break;
            request = next_request(n, request, length - total, length - total);
        }
        unset_onerror(&cleanup);
        if (failed) {
            free_string(str);
            return nullptr;
        }
        return end_and_resize_shared_string(str, total);
    }
    dynamic_buffer buf;
    debug_initialize_buf(&buf);
    onerror_entry cleanup;
    set_onerror(&cleanup, free_buffer_on_error, &buf);
    ptrdiff_t request = read_all && twice_fits ? 65536 : 8192;
    while (total < length) {
        int fd = s->box.fd;
        if (fd < 0) break;
        char *room = low_make_buf_space(size_t(request), &buf);
        ptrdiff_t n = read_outside(fd, room, size_t(request));
        buf.length -= size_t(n > 0 ? request - n : request);
        if (n > 0) {
            total += n;
            if (!read_all) break;
        } else if (n == 0) {
            break;
        } else if (*fd_errno_location() != VESK_EINTR) {
            *error = *fd_errno_location();
            failed = total == 0;
            break;
        }
        request = next_request(n, request, 65536, length - total);
    }
    unset_onerror(&cleanup);
    if (failed) {
        toss_buffer(&buf);
        return nullptr;
    }
    vesk_string *result = debug_low_free_buf(&buf);
    return result ? result : make_shared_binary_string("", 0);
}

// One write with the interpreter lock released.
ptrdiff_t write_outside(int fd, const char *data, size_t length) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    ptrdiff_t n = debug_fd_write(fd, data, length);
    vesk_threads_disallow(state);
    run_evaluator_callbacks();
    return n;
}

// One send of out-of-band data with the interpreter lock released.
ptrdiff_t send_outside(int fd, const char *data, size_t length) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    ptrdiff_t n = debug_fd_send(fd, data, length, MSG_OOB);
    vesk_threads_disallow(state);
    run_evaluator_callbacks();
    return n;
}

// The array argument joined into one string, its elements checked.
vesk_string *joined(array *a, int args) {
    for (ptrdiff_t i = a->size - 1; i >= 0; i--) {
        if (a->item[i].type != T_STRING) bad_argument("write", args, 1, "string|array(string)");
        if (a->item[i].u.string->size_shift)
            Vesk_error("Bad argument 1 to file->write().\nElement %ld is a wide string.\n", long(i));
    }
    string_builder sb;
    init_string_builder(&sb, 0);
    for (ptrdiff_t i = 0; i < a->size; i++) string_builder_shared_strcat(&sb, a->item[i].u.string);
    return finish_string_builder(&sb);
}

// Writes all of the text (one call in non-blocking mode) and ends the
// method: the count, or -1 when the first call failed. Out-of-band data goes
// with MSG_OOB on a socket.
void finish_write(fd_storage *s, vesk_string *text, int args, bool oob) {
    busy_entry busy;
    enter_busy(&busy, s);
    INT64 total = 0;
    int received = (1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB);
    while (total < text->len) {
        int fd = s->box.fd;
        if (fd < 0) break;
        ptrdiff_t n = oob ? send_outside(fd, text->str + total, size_t(text->len - total))
                          : write_outside(fd, text->str + total, size_t(text->len - total));
        int e = n < 0 ? *fd_errno_location() : 0;
        // Signals that arrive during a long write are handled between its
        // pieces.
        if (!oob) check_signals();
        if (n >= 0) {
            total += n;
            if (s->open_mode & PROP_IS_NONBLOCKING) break;
            continue;
        }
        if (e == VESK_EINTR) continue;
        if (e == VESK_EWOULDBLOCK) break;
        s->my_errno = e;
        pop_n_elems(args);
        leave_busy(&busy);
        s->box.revents &= ~received;
        push_int64(total ? total : -1);
        return;
    }
    s->box.revents &= ~received;
    fd_rearm_if_set(s, oob ? FD_EVENT_WRITE_OOB : FD_EVENT_WRITE);
    s->my_errno = 0;
    leave_busy(&busy);
    pop_n_elems(args);
    push_int64(total);
}

// Reads out-of-band data (at most 65536 bytes): all of it, or
// what the first successful call brings without read_all. Null when the
// first call failed; the error number goes to *error.
vesk_string *fd_do_read_oob(fd_storage *s, ptrdiff_t length, bool read_all, int32_t *error) {
    *error = 0;
    // Out-of-band data come a byte at a time (a socket holds at most one
    // urgent byte), so no request needs the room of a whole default length.
    length = std::min<ptrdiff_t>(length, 65536);
    vesk_string *str = begin_shared_string(length);
    onerror_entry cleanup;
    set_onerror(&cleanup, free_string_on_error, str);
    ptrdiff_t total = 0;
    bool failed = false;
    while (total < length) {
        int fd = s->box.fd;
        if (fd < 0) break;
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        vesk_threads_allow(state);
        ptrdiff_t n = debug_fd_recv(fd, str->str + total, size_t(length - total), MSG_OOB);
        vesk_threads_disallow(state);
        run_evaluator_callbacks();
        if (n > 0) {
            total += n;
            if (!read_all) break;
            continue;
        }
        if (n == 0 || *fd_errno_location() == VESK_WSAEINVAL || *fd_errno_location() == VESK_EINVAL) break;
        if (*fd_errno_location() == VESK_EINTR) continue;
        *error = *fd_errno_location();
        failed = total == 0;
        break;
    }
    unset_onerror(&cleanup);
    if (failed) {
        free_string(str);
        return nullptr;
    }
    return end_and_resize_shared_string(str, total);
}

// read and read_oob: (length, not all) arguments, the read by the reader
// under the busy mark, the string or 0 with the error number kept, and the
// event re-armed after a read. An UNDEFINED length counts as none where
// undefined_is_absent is set.
void read_method(int args, const char *name, bool undefined_is_absent,
                 vesk_string *(*reader)(fd_storage *, ptrdiff_t, bool, int32_t *), int event) {
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) Vesk_error("File not open.\n");
    svalue *argv = Vesk_sp() - args;
    ptrdiff_t length = INT32_MAX;
    bool read_all = true;
    if (args > 0 && !(undefined_is_absent && argv[0].type == T_INT && argv[0].subtype == UNDEFINED)) {
        if (argv[0].type != T_INT) bad_argument(name, args, 1, "int");
        if (argv[0].u.integer < 0) Vesk_error("Cannot read negative number of characters.\n");
        length = argv[0].u.integer;
    }
    if (args > 1) read_all = !svalue_is_true(&argv[1]);
    busy_entry busy;
    enter_busy(&busy, s);
    pop_n_elems(args);
    vesk_string *result = reader(s, length, read_all, &s->my_errno);
    if (result) {
        push_string(result);
        fd_rearm_if_set(s, event);
    } else {
        *fd_errno_location() = s->my_errno;
        push_int(0);
    }
    leave_busy(&busy);
    s->box.revents &= ~((1 << FD_EVENT_READ) | (1 << FD_EVENT_READ_OOB));
}
} // namespace

void fd_read(int args) { read_method(args, "read", true, fd_do_read, FD_EVENT_READ); }

void fd_write(int args) {
    fd_storage *s = fd_this_storage();
    svalue *argv = Vesk_sp() - args;
    if (args < 1 || (argv[0].type != T_STRING && argv[0].type != T_ARRAY))
        bad_argument("write", args, 1, "string|array(string)");
    if (s->box.fd < 0) Vesk_error("File not open for write.\n");
    if (argv[0].type == T_ARRAY) {
        vesk_string *text = joined(argv[0].u.array, args);
        free_svalue(&argv[0]);
        argv[0] = {T_STRING, 0, {.string = text}};
    }
    if (args > 1) {
        // The text is a format for the further arguments.
        f_sprintf(args);
        args = 1;
        argv = Vesk_sp() - 1;
    }
    vesk_string *text = argv[0].u.string;
    if (text->size_shift) Vesk_error("Stdio.File->write(): cannot output wide strings.\n");
    finish_write(s, text, args, false);
}

void fd_write_oob(int args) {
    fd_storage *s = fd_this_storage();
    svalue *argv = Vesk_sp() - args;
    if (args < 1 || argv[0].type != T_STRING) bad_argument("write_oob", args, 1, "string");
    if (s->box.fd < 0) Vesk_error("File not open for write_oob.\n");
    if (args > 1) {
        f_sprintf(args);
        args = 1;
        argv = Vesk_sp() - 1;
    }
    vesk_string *text = argv[0].u.string;
    if (text->size_shift) Vesk_error("Stdio.File->write_oob(): cannot output wide strings.\n");
    finish_write(s, text, args, true);
}

void fd_read_oob(int args) { read_method(args, "read_oob", false, fd_do_read_oob, FD_EVENT_READ_OOB); }

void fd_peek(int args) {
    fd_storage *s = fd_this_storage();
    FLOAT_TYPE timeout = 0;
    INT_TYPE unused = 0;
    get_all_args("peek", args, ".%F%d", &timeout, &unused);
    // Whole microseconds, then milliseconds rounded up so that a short wait
    // still waits.
    INT64 microseconds = timeout > 0 ? INT64(double(timeout) * 1000000) : 0;
    int milliseconds = int(std::min<INT64>((microseconds + 999) / 1000, INT_MAX));
    busy_entry busy;
    enter_busy(&busy, s);
    pop_n_elems(args);
    int ready;
    if (milliseconds) {
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        vesk_threads_allow(state);
        ready = debug_fd_wait_readable(s->box.fd, milliseconds);
        vesk_threads_disallow(state);
    } else {
        ready = debug_fd_wait_readable(s->box.fd, 0);
    }
    leave_busy(&busy);
    if (ready < 0) s->my_errno = *fd_errno_location();
    push_int(ready);
}

void fd_shift_left(int args) {
    if (args < 1) wrong_number_of_args_error("`<<", args, 1);
    if (args > 1) pop_n_elems(args - 1);
    o_cast_to_string();
    ptrdiff_t length = Vesk_sp()[-1].u.string->len;
    fd_write(1);
    bool written = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].u.integer == length;
    pop_stack();
    if (!written) Vesk_error("Stdio.File << failed.\n");
    object *o = fd_this_object();
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}
