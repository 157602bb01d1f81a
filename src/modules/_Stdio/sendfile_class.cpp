#include "modules/_Stdio/sendfile_class.h"

#include <cstring>

#include "base/callback.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "io/backend.h"
#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "modules/_Stdio/backend_boxes.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/fd_ref.h"
#include "modules/_Stdio/stdio_ids.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/farm.h"
#include "threads/threads.h"
#include "values/array.h"

namespace {

sendfile_storage *this_sendfile() {
    return reinterpret_cast<sendfile_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

VESK_NORETURN void bad_arg(int args, int which, const char *expected) {
    svalue *argv = Vesk_sp() - args;
    bad_arg_error("create", argv, args, which, expected, which <= args ? argv + which - 1 : nullptr,
                  "Bad argument %d to %s(). Expected %s.\n", which, "create", expected);
}

// The Fd an object stands for: itself when it is or inherits one, else the
// Fd in an Fd_ref's _fd; null for anything else.
object *file_object(object *o) {
    if (!o || !o->prog) return nullptr;
    if (get_storage(o, file_program)) return o;
    const svalue *inner = fd_ref_target(o);
    return inner && inner->type == T_OBJECT ? file_object(inner->u.object) : nullptr;
}

// The open Fd, not in use by another copy, that the argument stands for;
// otherwise a bad argument.
object *usable_file(object *o, int args, int which) {
    object *file = file_object(o);
    fd_storage *s = file ? fd_storage_of_object(file) : nullptr;
    if (!s || (s->flags & FILE_LOCK_FD) || s->box.fd < 0) bad_arg(args, which, "object(Stdio.File)");
    return file;
}

void check_strings(array *a, int args, int which) {
    if (!a) return;
    for (int i = 0; i < a->size; i++)
        if (a->item[i].type != T_STRING || a->item[i].u.string->size_shift)
            bad_arg(args, which, "array(string)");
}

// A counted array of the strings that no other holder can change.
array *unshared(array *a) {
    if (!a) return nullptr;
    if (a->refs > 1) return copy_array(a);
    a->refs++;
    return a;
}

int count_pairs(const array *a) {
    int n = 0;
    for (int i = 0; a && i < a->size; i++) n += a->item[i].u.string->len > 0;
    return n;
}

iovec *fill_pairs(iovec *pair, const array *a) {
    for (int i = 0; a && i < a->size; i++) {
        vesk_string *s = a->item[i].u.string;
        if (s->len) *pair++ = {s->str, size_t(s->len)};
    }
    return pair;
}

// Makes a file blocking for the copy, its non-blocking mode bit cleared.
void make_blocking(object *file) {
    fd_storage *s = fd_storage_of_object(file);
    set_nonblocking(s->box.fd, 0);
    s->open_mode = int16_t(s->open_mode & ~PROP_IS_NONBLOCKING);
}

void free_job(sendfile_job *j) {
    if (j->headers) free_array(j->headers);
    if (j->trailers) free_array(j->trailers);
    if (j->from) do_free_object(j->from);
    if (j->to) do_free_object(j->to);
    dlfree(j->pairs);
    dlfree(j->copy_buffer);
    if (j->self) do_free_object(j->self);
    dlfree(j);
}

void free_job_cleanup(void *j) { free_job(static_cast<sendfile_job *>(j)); }

void sendfile_create(int args) {
    sendfile_storage *s = this_sendfile();
    if (s->started) Vesk_error("sendfile->create(): Called a second time!\n");
    free_svalue(&s->callback);
    s->callback = {T_INT, 0, {.integer = 0}};
    array *headers = nullptr, *trailers = nullptr;
    object *from = nullptr, *to = nullptr;
    INT64 offset = 0, len = 0;
    svalue *callback = nullptr;
    get_all_args("create", args, "%A%O%l%l%A%o%*", &headers, &from, &offset, &len, &trailers, &to, &callback);
    to = usable_file(to, args, 6);
    if (len == 0) from = nullptr;
    if (from) from = usable_file(from, args, 2);
    check_strings(headers, args, 1);
    check_strings(trailers, args, 5);

    // Everything that can raise comes first, while the partial job is
    // released by the cleanup; the files and the object change only after.
    auto *j = static_cast<sendfile_job *>(debug_xalloc(sizeof(sendfile_job)));
    memset(j, 0, sizeof *j);
    onerror_entry release;
    set_onerror(&release, free_job_cleanup, j);
    j->header_count = count_pairs(headers);
    j->trailer_count = count_pairs(trailers);
    if (j->header_count + j->trailer_count)
        j->pairs = static_cast<iovec *>(debug_xalloc(sizeof(iovec) * size_t(j->header_count + j->trailer_count)));
    if (from) j->copy_buffer = static_cast<char *>(debug_xalloc(SENDFILE_CHUNK));
    j->headers = unshared(headers);
    j->trailers = unshared(trailers);
    int extra = args > 7 ? args - 7 : 0;
    array *rest = allocate_array(extra);
    unset_onerror(&release);

    fill_pairs(fill_pairs(j->pairs, j->headers), j->trailers);
    j->owner = s;
    if (from) {
        make_blocking(from);
        if (offset < 0) {
            offset = debug_fd_lseek(fd_storage_of_object(from)->box.fd, 0, 1);
            if (offset < 0) offset = 0;
        }
        from->refs++;
        j->from = from;
        j->from_fd_storage = fd_storage_of_object(from);
        j->from_fd = j->from_fd_storage->box.fd;
        j->from_fd_storage->flags |= FILE_LOCK_FD;
    }
    make_blocking(to);
    j->offset = offset;
    j->len = len;
    to->refs++;
    j->to = to;
    j->to_fd_storage = fd_storage_of_object(to);
    j->to_fd = j->to_fd_storage->box.fd;
    j->to_fd_storage->flags |= FILE_LOCK_FD;
    assign_svalues(&s->callback, callback, 1, BIT_MIXED);
    for (int i = 0; i < extra; i++) assign_svalues_no_free(rest->item + i, Vesk_sp() - extra + i, 1, BIT_MIXED);
    free_svalue(&s->args);
    s->args = {T_ARRAY, 0, {.array = rest}};
    pop_n_elems(args);
    j->self = Vesk_interpreter_pointer->frame_pointer->current_object;
    j->self->refs++;
    s->job = j;
    s->started = 1;
    num_threads++;
    sendfile_starting = j;
    th_farm(sendfile_worker, j);
    sendfile_starting = nullptr;
}

void sendfile_init_event(object *) {
    sendfile_storage *s = this_sendfile();
    s->callback = {T_INT, 0, {.integer = 0}};
    s->args = {T_INT, 0, {.integer = 0}};
    s->job = nullptr;
    s->started = 0;
}

// A job the worker still runs is only let go of; the completion releases
// it. One waiting for its completion is released here.
void sendfile_exit_event(object *) {
    sendfile_storage *s = this_sendfile();
    if (sendfile_job *j = s->job) {
        s->job = nullptr;
        j->owner = nullptr;
        if (j->done_entry) {
            remove_callback(j->done_entry);
            free_job(j);
        }
    }
}

} // namespace

void sendfile_done(callback *record, void *arg, void *pass) {
    remove_callback(record);
    // Run before the pass's wait (pass is the backend then): the completion
    // is this pass's event, so the pass must not go on to block.
    if (pass) backend_lower_timeout(static_cast<backend_storage *>(pass), 0, 0);
    auto *j = static_cast<sendfile_job *>(arg);
    j->done_entry = nullptr;
    // The object stays on the stack, so that it lives until the call is
    // over, and so do the callback and its arguments.
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = j->self}};
    j->self = nullptr;
    sendfile_storage *s = j->owner;
    INT64 sent = j->sent;
    free_job(j);
    if (!s) {
        pop_stack();
        return;
    }
    s->job = nullptr;
    *Vesk_sp()++ = s->args;
    *Vesk_sp()++ = s->callback;
    s->callback = s->args = {T_INT, 0, {.integer = 0}};
    svalue *callback = Vesk_sp() - 1;
    if (callback->type != T_INT && !is_destructed_callback(*callback)) {
        push_int64(sent);
        int count = 1;
        if (array *rest = callback[-1].type == T_ARRAY ? callback[-1].u.array : nullptr) {
            for (int i = 0; i < rest->size; i++) push_svalue(rest->item + i);
            count += rest->size;
        }
        apply_svalue(callback, count);
        pop_stack();
    }
    pop_n_elems(3);
}

extern "C" {

void init_sendfile_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = SENDFILE_PROGRAM_ID;
    ptrdiff_t at = low_add_storage(sizeof(sendfile_storage), alignof(sendfile_storage), 0);
    map_variable("_callback", "function(int,mixed...:void)", 0, at + ptrdiff_t(offsetof(sendfile_storage, callback)),
                 VESK_T_MIXED);
    map_variable("_args", "array", 0, at + ptrdiff_t(offsetof(sendfile_storage, args)), VESK_T_MIXED);
    vesk_add_function2("create", sendfile_create,
                       "function(array(string),object,int,int,array(string),object,function(int,mixed...:void),"
                       "mixed...:void)",
                       0, 0);
    set_init_callback(sendfile_init_event);
    set_exit_callback(sendfile_exit_event);
    program *p = debug_end_program();
    add_program_constant("sendfile", p, 0);
    do_free_program(p);
}
}
