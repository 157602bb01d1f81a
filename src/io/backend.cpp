#include "io/backend.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/socket.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/backend_select.h"
#include "io/fd_slots_internal.h"
#include "io/fd_socket.h"
#include "modules/_Stdio/stdio_module.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "platform/port.h"
#include "program/object.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "runtime/interpret.h"
#include "threads/threads.h"

namespace {

constexpr int read_side = (1 << FD_EVENT_READ) | (1 << FD_EVENT_READ_OOB);
constexpr int wake_drain_size = 1024;
constexpr int ready_room = 256;

poll_backend *of(backend_storage *s) { return reinterpret_cast<poll_backend *>(s); }

// The pending socket error of a descriptor: 0 for none, -1 when it cannot
// be read.
int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (debug_fd_getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
    return error;
}

int drain_wake_box(fd_callback_box *box, int) {
    char buf[wake_drain_size];
    debug_fd_read(box->fd, buf, sizeof buf);
    return 0;
}

void make_wake_pair(poll_backend *b) {
    int ends[2];
    if (vesk_make_pipe(ends) < 0) Vesk_error("Couldn't create backend wakeup pipe! errno=%d.\n", *fd_errno_location());
    for (int end : ends) {
        set_nonblocking(end, 1);
        set_close_on_exec(end, 1);
    }
    b->wake_send = ends[1];
    fd_kind kind;
    int handle;
    if (lock_fd_slot(ends[1], &kind, &handle, 0) == 0) {
        b->wake_kernel.store(handle);
        release_fd_slot(ends[1]);
    }
    fd_callback_box *box = &b->wake_box;
    change_fd_for_box(box, ends[0]);
    set_fd_callback_events(box, 1 << FD_EVENT_READ, 0);
}

// One byte to the wake-up pair, by a plain send on its kernel descriptor:
// no lock, no interpreter state, so a signal handler may call it. A full
// pair already holds the bytes that wake the backend.
void send_wake_byte(poll_backend *b) {
    int handle = b->wake_kernel.load();
    if (handle < 0) return;
    char zero = 0;
    while (send(handle, &zero, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The evaluator callbacks (signal handlers among them) run before and after
// each wait, so that what woke the wait is handled by this pass.
void run_evaluator_callbacks() {
    if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
}

// The pending ring: the last box points at the first; a box off the ring
// has a null link.
void push_pending(poll_backend *b, fd_callback_box *box) {
    if (b->pending) {
        box->next = b->pending->next;
        b->pending->next = box;
    } else {
        box->next = box;
        b->pending = box;
    }
}

fd_callback_box *take_pending(poll_backend *b) {
    fd_callback_box *first = b->pending->next;
    if (first == b->pending) b->pending = nullptr;
    else b->pending->next = first->next;
    first->next = nullptr;
    return first;
}

void release_pending_reference(fd_callback_box *box) {
    if (box->ref_obj) do_free_object(box->ref_obj);
}

// The cleanup of a pass left by an error, or ended: the boxes still pending
// are released and the backend is free for the next pass.
void end_pass(void *backend) {
    poll_backend *b = static_cast<poll_backend *>(backend);
    while (b->pending) release_pending_reference(take_pending(b));
    b->executing = nullptr;
}

void drop_reference(void *box) { release_pending_reference(static_cast<fd_callback_box *>(box)); }

// Calls the box for each event it wants and found; -1 when a callback asks
// to end the dispatch.
int dispatch_box(fd_callback_box *box) {
    static const int order[] = {FD_EVENT_READ_OOB, FD_EVENT_READ, FD_EVENT_WRITE_OOB, FD_EVENT_WRITE, FD_EVENT_FS};
    backend_storage *b = box->backend;
    for (int event : order) {
        if (box->backend != b || !(box->events & box->revents & (1 << event))) continue;
        *fd_errno_location() = 0;
        if (box->callback(box, event) == -1) return -1;
    }
    if (box->backend != b || !(box->revents & (1 << FD_EVENT_ERROR))) return 0;
    int error = socket_error(box->fd);
    *fd_errno_location() = error > 0 ? set_errno_from_win32_error(error, 1)[0] : VESK_EPIPE;
    int wanted = box->events;
    box->revents = box->rflags = 0;
    set_fd_callback_events(box, 1 << FD_EVENT_ERROR, box->flags);
    int event = wanted & (1 << FD_EVENT_ERROR) ? FD_EVENT_ERROR
                : wanted & read_side             ? FD_EVENT_READ
                : wanted & (1 << FD_EVENT_WRITE) ? FD_EVENT_WRITE
                                                 : -1;
    return event >= 0 && box->callback(box, event) == -1 ? -1 : 0;
}

// The set of the backend's SelectBackend.
select_backend_storage *set_of(poll_backend *b) {
    if (b->storage.update_fd_set_handler != select_backend_update_fd_set) Vesk_fatal("Backend without an event set.\n");
    return static_cast<select_backend_storage *>(b->storage.handler_data);
}

// Waits until the wake-up time for the boxes' descriptors and puts the
// ready boxes on the ring; returns how many there are.
int wait_for_events(poll_backend *b) {
    int64_t wait = -1;
    if (b->wake_up.tv_sec >= 0) {
        wait = (b->wake_up.tv_sec - current_time.tv_sec) * 1000000 + (b->wake_up.tv_usec - current_time.tv_usec);
        wait = std::max(wait, int64_t(0));
    }
    select_ready ready[ready_room];
    b->waiting = 1;
    int count = select_backend_wait(set_of(b), wait, ready, ready_room);
    b->waiting = 0;
    current_time_invalid = 1;
    int found = 0;
    for (int at = 0; at < count; at++) {
        fd_callback_box *box = get_fd_callback_box_for_fd(&b->storage, ready[at].fd);
        if (!box || !box->events) continue;
        box->revents = ready[at].found;
        box->rflags = 0;
        if (!box->revents || box->next) continue;
        if (box->ref_obj) box->ref_obj->refs++;
        push_pending(b, box);
        found++;
    }
    return found;
}

// The wake-up time: the wait asked for from now (none when negative),
// lowered to the due time of the first call-out.
void set_wake_up(poll_backend *b, double seconds) {
    refresh_current_time();
    b->wake_up = {-1, 0};
    if (seconds >= 0) {
        double whole = std::floor(std::min(seconds, 1e15));
        int64_t usec = current_time.tv_usec + int64_t((seconds - whole) * 1e6);
        b->wake_up = {current_time.tv_sec + int64_t(whole) + usec / 1000000, int32_t(usec % 1000000)};
    }
    if (b->call_outs.count) {
        const vesk_timeval &due = b->call_outs.heap[0]->due;
        backend_lower_timeout(&b->storage, due.tv_sec, due.tv_usec);
    }
}

// The before and after callbacks: an error they throw is reported and the
// pass goes on.
void call_around_wait(poll_backend *b, svalue *callback) {
    if (callback->type == T_INT) return;
    svalue f = *callback;
    add_ref_svalue(&f);
    onerror_entry release;
    set_onerror(&release, do_free_svalue, &f);
    object *owner = b->storage.backend_obj;
    if (owner) {
        owner->refs++;
        *Vesk_sp()++ = {T_OBJECT, 0, {.object = owner}};
    } else {
        push_int(0);
    }
    safe_apply_svalue(&f, 1, 1);
    pop_stack();
    call_and_unset_onerror(&release);
}

} // namespace

extern "C" {

void update_current_time(void) { refresh_current_time(); }

void init_poll_backend(poll_backend *b, object *owner) {
    memset(&b->storage, 0, sizeof b->storage);
    b->storage.backend_obj = owner;
    b->executing = nullptr;
    co_init(&b->pass_done);
    b->activity = 0;
    b->wake_send = -1;
    b->wake_kernel.store(-1);
    memset(&b->wake_box, 0, sizeof b->wake_box);
    b->wake_box.fd = -1;
    b->wake_box.callback = drain_wake_box;
    b->waiting = 0;
    b->wake_up = {-1, 0};
    b->pending = nullptr;
    b->wake_box.backend = &b->storage;
    hook_fd_callback_box(&b->wake_box);
    init_call_out_heap(&b->call_outs);
    b->pass_callbacks = {};
    b->before_callback = b->after_callback = {T_INT, 0, {.integer = 0}};
}

void exit_poll_backend(poll_backend *b) {
    backend_storage *s = &b->storage;
    // The set goes first: the close hook may then no longer wake this
    // backend while its wake-up pair closes.
    if (s->update_fd_set_handler == select_backend_update_fd_set)
        exit_select_backend(static_cast<select_backend_storage *>(s->handler_data));
    unhook_fd_callback_box(&b->wake_box);
    b->wake_kernel.store(-1);
    if (b->wake_box.fd >= 0) debug_fd_close(b->wake_box.fd);
    if (b->wake_send >= 0) debug_fd_close(b->wake_send);
    b->wake_send = -1;
    for (int i = 0; i < s->fd_boxes_size; i++)
        if (s->fd_boxes[i]) set_backend_for_fd(s->fd_boxes[i]->fd, nullptr);
    for (int i = 0; i < s->inactive_boxes_size; i++) {
        fd_callback_box **entry = &s->inactive_boxes[i];
        auto *link = reinterpret_cast<fd_callback_box **>(*entry);
        bool free_entry = !*entry || (link >= s->inactive_boxes && link < s->inactive_boxes + s->inactive_boxes_size);
        if (!free_entry) unhook_fd_callback_box(*entry);
    }
    dlfree(s->fd_boxes);
    dlfree(s->inactive_boxes);
    s->fd_boxes = s->inactive_boxes = nullptr;
    s->free_inactive_box = nullptr;
    s->fd_boxes_size = s->inactive_boxes_size = 0;
    exit_call_out_heap(&b->call_outs);
    free_callback_list(&b->pass_callbacks);
    free_svalue(&b->before_callback);
    free_svalue(&b->after_callback);
    b->before_callback = b->after_callback = {T_INT, 0, {.integer = 0}};
    co_destroy(&b->pass_done);
}

int poll_backend_pass(poll_backend *b, double seconds) {
    Vesk_interpreter *me = Vesk_interpreter_pointer;
    if (b->wake_send < 0) make_wake_pair(b);
    if (b->executing == me) Vesk_error("Backend already running - cannot reenter.\n");
    if (b->executing) {
        int before = b->activity;
        if (seconds < 0) {
            vesk_wait_interpreter(&b->pass_done);
        } else if (seconds > 0) {
            double whole = std::floor(seconds);
            vesk_timedwait_interpreter(&b->pass_done, long(whole), std::max(1L, long((seconds - whole) * 1e9)));
        }
        return b->activity != before;
    }
    b->executing = me;
    onerror_entry cleanup;
    set_onerror(&cleanup, end_pass, b);
    set_wake_up(b, seconds);
    low_call_callback(&b->pass_callbacks, &b->storage);
    call_around_wait(b, &b->before_callback);
    run_evaluator_callbacks();
    bool active = wait_for_events(b) > 0;
    run_evaluator_callbacks();
    call_around_wait(b, &b->after_callback);
    bool stopped = false;
    while (b->pending && !stopped) {
        fd_callback_box *box = take_pending(b);
        onerror_entry reference;
        set_onerror(&reference, drop_reference, box);
        stopped = dispatch_box(box) == -1;
        call_and_unset_onerror(&reference);
    }
    if (!stopped) {
        int run = run_due_call_outs(&b->call_outs);
        if (run != 0) active = true;
        if (run >= 0) low_call_callback(&b->pass_callbacks, nullptr);
    }
    if (active) b->activity++;
    co_broadcast(&b->pass_done);
    call_and_unset_onerror(&cleanup);
    return active;
}

void backend_wake_up_backend(backend_storage *s) {
    if (!s) return;
    poll_backend *b = of(s);
    if (b->waiting) send_wake_byte(b);
}

void wake_up_backend(void) {
    backend_storage *s = default_backend;
    if (s) send_wake_byte(of(s));
}

int64_t backend_lower_timeout(backend_storage *s, int64_t seconds, int32_t microseconds) {
    poll_backend *b = of(s);
    const vesk_timeval &at = b->wake_up;
    bool earlier = at.tv_sec < 0 || seconds < at.tv_sec || (seconds == at.tv_sec && microseconds <= at.tv_usec);
    if (!earlier) return 0;
    b->wake_up = {seconds, microseconds};
    return seconds;
}

callback *backend_debug_add_backend_callback(backend_storage *b, callback_func *call, void *arg,
                                             callback_func *free_func) {
    return debug_add_to_callback(&of(b)->pass_callbacks, call, arg, free_func);
}

callback *debug_add_backend_callback(callback_func *call, void *arg, callback_func *free_func) {
    return default_backend ? backend_debug_add_backend_callback(default_backend, call, arg, free_func) : nullptr;
}
}
