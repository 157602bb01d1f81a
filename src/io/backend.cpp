#include "io/backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_slots_internal.h"
#include "io/fd_socket.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "platform/port.h"
#include "program/object.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "threads/threads.h"

namespace {

constexpr int read_side = (1 << FD_EVENT_READ) | (1 << FD_EVENT_READ_OOB);
constexpr int wake_drain_size = 1024;

poll_backend *of(backend_storage *s) { return reinterpret_cast<poll_backend *>(s); }

// The poll events for the wanted events of a box.
short poll_events_of(int events) {
    short wanted = 0;
    if (events & (1 << FD_EVENT_READ)) wanted |= POLLIN;
    if (events & (1 << FD_EVENT_READ_OOB)) wanted |= POLLPRI;
    if (events & ((1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB))) wanted |= POLLOUT;
    return wanted;
}

// The pending socket error of a descriptor: 0 for none, -1 when it cannot
// be read.
int socket_error(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (debug_fd_getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
    return error;
}

// The events poll found, in the events of boxes. A socket error stands
// alone: its number stays pending (reading it would clear it) until the
// dispatch reads it.
int found_events(short revents) {
    if (revents & POLLERR) return 1 << FD_EVENT_ERROR;
    int found = 0;
    if (revents & POLLPRI) found |= 1 << FD_EVENT_READ_OOB;
    if (revents & (POLLIN | POLLHUP)) found |= 1 << FD_EVENT_READ;
    if (revents & POLLOUT) found |= (1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB);
    return found;
}

int drain_wake_box(fd_callback_box *box, int) {
    char buf[wake_drain_size];
    debug_fd_read(box->fd, buf, sizeof buf);
    return 0;
}

void make_wake_pair(poll_backend *b) {
    int ends[2];
    if (debug_fd_socketpair(ends) < 0) Vesk_error("Couldn't create backend wakeup pipe! errno=%d.\n", *fd_errno_location());
    for (int end : ends) {
        set_nonblocking(end, 1);
        set_close_on_exec(end, 1);
    }
    b->wake_send = ends[1];
    fd_callback_box *box = &b->wake_box;
    change_fd_for_box(box, ends[0]);
    set_fd_callback_events(box, 1 << FD_EVENT_READ, 0);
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

// Waits for the boxes' descriptors and puts the ready boxes on the ring;
// returns how many there are.
int wait_for_events(poll_backend *b, double seconds) {
    backend_storage *s = &b->storage;
    int count = 0;
    // The kernel descriptors to wait for, then the descriptors of the layer
    // they belong to.
    size_t room = size_t(s->fd_boxes_size);
    pollfd *fds = static_cast<pollfd *>(dlmalloc((sizeof(pollfd) + sizeof(int)) * room + 1));
    if (!fds) Vesk_error("Out of memory.\n");
    int *descriptors = reinterpret_cast<int *>(fds + room);
    for (int i = 0; i < s->fd_boxes_size; i++) {
        fd_callback_box *box = s->fd_boxes[i];
        if (!box || !box->events) continue;
        fd_kind kind;
        int handle;
        if (lock_fd_slot(box->fd, &kind, &handle, 0)) continue; // closed under the backend
        release_fd_slot(box->fd);
        descriptors[count] = box->fd;
        fds[count++] = {handle, poll_events_of(box->events), 0};
    }
    int timeout = seconds < 0 ? -1 : int(std::min(std::ceil(seconds * 1000), 2147483647.0));
    b->waiting = 1;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int ready = retry_on_eintr([&] { return poll(fds, nfds_t(count), timeout); });
    vesk_threads_disallow(state);
    b->waiting = 0;
    int found = 0;
    // Looked up again: the boxes may have changed while the lock was
    // released.
    for (int at = 0; ready > 0 && at < count; at++) {
        if (!fds[at].revents || (fds[at].revents & POLLNVAL)) continue;
        fd_callback_box *box = get_fd_callback_box_for_fd(s, descriptors[at]);
        if (!box || !box->events) continue;
        box->revents = found_events(fds[at].revents);
        box->rflags = 0;
        if (!box->revents || box->next) continue;
        if (box->ref_obj) box->ref_obj->refs++;
        push_pending(b, box);
        found++;
    }
    dlfree(fds);
    return found;
}

// The wait, shortened so that it ends when the first call-out is due.
double wait_until_call_out(poll_backend *b, double seconds) {
    if (!b->call_outs.count) return seconds;
    update_current_time();
    const vesk_timeval &due = b->call_outs.heap[0]->due;
    double left = double(due.tv_sec - current_time.tv_sec) + double(due.tv_usec - current_time.tv_usec) / 1e6;
    left = std::max(left, 0.0);
    return seconds < 0 ? left : std::min(seconds, left);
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

void update_current_time(void) { GETTIMEOFDAY(&current_time); }

// Boxes gain events only through this handler, so a wait in progress is
// woken to take the new interest into account.
void poll_backend_update_fd_set(backend_storage *s, void *, int, int old_events, int new_events, int) {
    if (new_events & ~old_events) backend_wake_up_backend(s);
}

void init_poll_backend(poll_backend *b, object *owner) {
    memset(&b->storage, 0, sizeof b->storage);
    b->storage.backend_obj = owner;
    b->storage.update_fd_set_handler = poll_backend_update_fd_set;
    b->executing = nullptr;
    co_init(&b->pass_done);
    b->activity = 0;
    b->wake_send = -1;
    memset(&b->wake_box, 0, sizeof b->wake_box);
    b->wake_box.fd = -1;
    b->wake_box.callback = drain_wake_box;
    b->waiting = 0;
    b->pending = nullptr;
    b->wake_box.backend = &b->storage;
    hook_fd_callback_box(&b->wake_box);
    init_call_out_heap(&b->call_outs);
    b->pass_callbacks = {};
    b->before_callback = b->after_callback = {T_INT, 0, {.integer = 0}};
}

void exit_poll_backend(poll_backend *b) {
    backend_storage *s = &b->storage;
    unhook_fd_callback_box(&b->wake_box);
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
    seconds = wait_until_call_out(b, seconds);
    low_call_callback(&b->pass_callbacks, &b->storage);
    call_around_wait(b, &b->before_callback);
    bool active = wait_for_events(b, seconds) > 0;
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
    if (!b->waiting || b->wake_send < 0) return;
    char zero = 0;
    debug_fd_write(b->wake_send, &zero, 1);
}

callback *backend_debug_add_backend_callback(backend_storage *b, callback_func *call, void *arg,
                                             callback_func *free_func) {
    return debug_add_to_callback(&of(b)->pass_callbacks, call, arg, free_func);
}

callback *debug_add_backend_callback(callback_func *call, void *arg, callback_func *free_func) {
    return default_backend ? backend_debug_add_backend_callback(default_backend, call, arg, free_func) : nullptr;
}
}
