/*
 * Turns the events that descriptor boxes want into registrations in a kernel epoll set, and turns
 * what a wait finds back into box events. Changes of interest enter through
 * select_backend_update_fd_set, which keeps a table indexed by descriptor; select_backend_wait
 * sleeps without holding sets_mutex, then has collect check the results against that table. The
 * closed counter links the closing side to the waiting side: it is raised under the mutex and
 * cleared by the next wait. A set must go through init_select_backend before its other uses.
 */
#include "io/backend_select.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "io/backend.h"
#include "io/fd_slots_internal.h"
#include "platform/port.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "threads/os_threads.h"
#include "threads/threads.h"

namespace {

// Guards every set's table and the list of sets.
pthread_mutex_t sets_mutex = PTHREAD_MUTEX_INITIALIZER;
// A set joins this list once its epoll_fd is valid and leaves it when that becomes -1, so
// exit_select_backend can tell from epoll_fd whether there is anything to unlink.
select_backend_storage *all_sets;

// The most kernel events taken in one wait. Descriptors beyond it stay ready, the set being
// level-triggered, and turn up in a later wait.
constexpr int wait_room = 256;
const char closed_text[] = "Bad filedescriptor to select().\nfd closed in another thread?\n";

// The kernel events for the wanted events of a box.
uint32_t kernel_events_of(int events) {
    uint32_t wanted = 0;
    if (events & (1 << FD_EVENT_READ)) wanted |= EPOLLIN;
    if (events & (1 << FD_EVENT_READ_OOB)) wanted |= EPOLLPRI;
    if (events & ((1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB))) wanted |= EPOLLOUT;
    return wanted;
}

// The box events for what the kernel found. A socket error stands alone:
// its number stays pending (reading it would clear it) until the dispatch
// reads it.
int found_events(uint32_t found) {
    if (found & EPOLLERR) return 1 << FD_EVENT_ERROR;
    int events = 0;
    if (found & EPOLLPRI) events |= 1 << FD_EVENT_READ_OOB;
    // The kernel reports EPOLLHUP even when it was not asked for; it is passed on as a read event.
    if (found & (EPOLLIN | EPOLLHUP)) events |= 1 << FD_EVENT_READ;
    if (found & EPOLLOUT) events |= (1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB);
    return events;
}

select_interest *entry_of(select_backend_storage *s, int fd) {
    return fd < s->interest_size ? &s->interest[fd] : nullptr;
}

// The entry of a descriptor, the table grown to hold it.
select_interest *grown_entry(select_backend_storage *s, int fd) {
    if (fd >= s->interest_size) {
        // Doubling keeps repeated growth cheap, and fd + 1 covers a jump: from 64 entries,
        // descriptor 70 gives 128 and descriptor 200 gives 201.
        int size = std::max(fd + 1, s->interest_size * 2);
        size = std::max(size, 64);
        void *grown = dlrealloc(s->interest, sizeof(select_interest) * size_t(size));
        if (!grown) Vesk_fatal("Out of memory in backend.\n");
        s->interest = static_cast<select_interest *>(grown);
        for (int i = s->interest_size; i < size; i++) s->interest[i] = {-1, 0, 0, INTEREST_NONE};
        s->interest_size = size;
    }
    return &s->interest[fd];
}

// Takes the descriptor out of the set and out of the count it is in.
void drop_entry(select_backend_storage *s, int fd) {
    select_interest *e = entry_of(s, fd);
    if (!e) return;
    // epoll follows the open file, not the number: if a duplicate were still open elsewhere,
    // closing the handle alone would leave its events coming.
    if (e->state == INTEREST_IN_SET && s->epoll_fd >= 0) epoll_ctl(s->epoll_fd, EPOLL_CTL_DEL, e->handle, nullptr);
    if (e->state == INTEREST_ALWAYS_READY) s->always_ready--;
    *e = {-1, 0, e->serial, INTEREST_NONE};
    while (s->highest >= 0 && s->interest[s->highest].state == INTEREST_NONE) s->highest--;
}

VESK_NORETURN void refused(int fd, int error) {
    debug_fatal("Filedescriptor %d (%s) caused fatal error %d in backend.\n", fd, debug_fd_info(fd), error);
}

// Registers the kernel descriptor of an open descriptor with the events.
void register_entry(select_backend_storage *s, int fd, int handle, uint32_t events) {
    select_interest *e = grown_entry(s, fd);
    // The descriptor now stands for another kernel descriptor, so the old registration goes first
    // and the new one starts as an add with a new serial.
    if (e->state != INTEREST_NONE && e->handle != handle) drop_entry(s, fd);
    if (e->state == INTEREST_ALWAYS_READY || (e->state == INTEREST_IN_SET && e->events == events)) {
        e->events = events;
        return;
    }
    epoll_event event = {};
    event.events = events;
    bool in_set = e->state == INTEREST_IN_SET;
    if (!in_set) e->serial = s->next_serial++;
    // The serial fills the high 32 bits and the descriptor the low 32: serial 3 for descriptor 7
    // gives 0x300000007, which collect splits again. A mere change of events keeps the serial, so
    // results already fetched stay valid.
    event.data.u64 = uint64_t(e->serial) << 32 | uint32_t(fd);
    int result = epoll_ctl(s->epoll_fd, in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle, &event);
    // The two retries settle a disagreement between table and kernel: an add of a known handle
    // becomes a change, a change of an unknown one becomes an add.
    if (result < 0 && errno == EEXIST) result = epoll_ctl(s->epoll_fd, EPOLL_CTL_MOD, handle, &event);
    if (result < 0 && errno == ENOENT) result = epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, handle, &event);
    if (result < 0 && errno == EPERM) {
        e->state = INTEREST_ALWAYS_READY;
        s->always_ready++;
    } else if (result < 0) {
        refused(fd, errno);
    } else {
        e->state = INTEREST_IN_SET;
    }
    e->handle = handle;
    e->events = events;
    s->highest = std::max(s->highest, fd);
}

// Drops the descriptors closed under the backend from the table's count and
// reports them; true when there were any.
bool report_closed(select_backend_storage *s) {
    mt_lock(&sets_mutex);
    // Reading and clearing under one hold of the mutex means a close from another thread is
    // counted either now or in the next call, never lost.
    bool any = s->closed > 0;
    s->closed = 0;
    mt_unlock(&sets_mutex);
    if (any) write_to_stderr(closed_text, sizeof closed_text - 1);
    return any;
}

// Collects what the kernel found into ready, dropping late events of
// registrations that are gone, then adds the always-ready descriptors.
int collect(select_backend_storage *s, const epoll_event *events, int count, select_ready *ready, int room) {
    int found = 0;
    mt_lock(&sets_mutex);
    for (int i = 0; i < count && found < room; i++) {
        int fd = int(uint32_t(events[i].data.u64));
        uint32_t serial = uint32_t(events[i].data.u64 >> 32);
        select_interest *e = entry_of(s, fd);
        // Another thread may have dropped the descriptor since the wait, or it may be registered
        // anew: an event with serial 3 is skipped once the entry has serial 4.
        if (!e || e->state != INTEREST_IN_SET || e->serial != serial) continue;
        ready[found++] = {fd, found_events(events[i].events)};
    }
    // These descriptors have no kernel result, so their wanted events count as found. Kernel
    // results come first; when they fill the room, these are left for a later wait.
    for (int fd = 0; s->always_ready && fd <= s->highest && found < room; fd++)
        if (s->interest[fd].state == INTEREST_ALWAYS_READY) ready[found++] = {fd, found_events(s->interest[fd].events)};
    mt_unlock(&sets_mutex);
    std::sort(ready, ready + found, [](const select_ready &a, const select_ready &b) { return a.fd < b.fd; });
    return found;
}

} // namespace

extern "C" {

void init_select_backend(select_backend_storage *s, poll_backend *b) {
    memset(s, 0, sizeof *s);
    s->backend = b;
    s->highest = -1;
    s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (s->epoll_fd < 0) Vesk_error("Couldn't create backend event set! errno=%d.\n", errno);
    mt_lock(&sets_mutex);
    s->next_set = all_sets;
    if (all_sets) all_sets->prev_set = s;
    all_sets = s;
    mt_unlock(&sets_mutex);
    b->storage.update_fd_set_handler = select_backend_update_fd_set;
    b->storage.handler_data = s;
}

void exit_select_backend(select_backend_storage *s) {
    mt_lock(&sets_mutex);
    if (s->epoll_fd >= 0) {
        if (s->prev_set) s->prev_set->next_set = s->next_set;
        else all_sets = s->next_set;
        if (s->next_set) s->next_set->prev_set = s->prev_set;
        close(s->epoll_fd);
        s->epoll_fd = -1;
    }
    s->next_set = s->prev_set = nullptr;
    dlfree(s->interest);
    s->interest = nullptr;
    s->interest_size = 0;
    s->highest = -1;
    s->always_ready = s->closed = 0;
    mt_unlock(&sets_mutex);
}

void select_backend_update_fd_set(backend_storage *b, void *data, int fd, int old_events, int new_events, int) {
    select_backend_storage *s = static_cast<select_backend_storage *>(data);
    // With no wanted events this is 0: the slot is not locked and the entry is dropped without
    // counting as closed.
    uint32_t events = kernel_events_of(new_events);
    fd_kind kind;
    int handle = -1;
    // The slot is held while the kernel descriptor is registered, so that
    // it cannot close meanwhile.
    bool open = events && lock_fd_slot(fd, &kind, &handle, 0) == 0;
    mt_lock(&sets_mutex);
    if (s->epoll_fd < 0) {
        // The backend is going: nothing more to register.
    } else if (open) {
        register_entry(s, fd, handle, events);
    } else {
        drop_entry(s, fd);
        if (events) s->closed++;
    }
    mt_unlock(&sets_mutex);
    if (open) release_fd_slot(fd);
    // Newly wanted events wake the backend: going from read to read and write does, dropping write
    // again does not.
    if (new_events & ~old_events) backend_wake_up_backend(b);
}

int select_backend_wait(select_backend_storage *s, int64_t microseconds, select_ready *ready, int room) {
    if (report_closed(s)) return 0;
    mt_lock(&sets_mutex);
    // The kernel set would not wake for an always-ready descriptor, so the wait becomes a mere
    // poll.
    if (s->always_ready) microseconds = 0;
    mt_unlock(&sets_mutex);
    // 1500000 microseconds become 1 second and 500000000 nanoseconds. For a negative time this
    // value is not used.
    timespec limit = {time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
    epoll_event events[wait_room];
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int count = epoll_pwait2(s->epoll_fd, events, wait_room, microseconds < 0 ? nullptr : &limit, nullptr);
    // Saved before the interpreter lock is taken back, which may change errno. After EINTR the
    // count of -1 is passed on as 0 events.
    int error = errno;
    vesk_threads_disallow(state);
    if (count < 0 && error == EINVAL) debug_fatal("Invalid timeout to select().\n");
    if (count < 0 && error != EINTR) debug_fatal("Error in backend %d\n", error);
    if (report_closed(s)) return 0;
    return collect(s, events, std::max(count, 0), ready, room);
}

void select_backends_forget_fd(int fd, int handle) {
    mt_lock(&sets_mutex);
    for (select_backend_storage *s = all_sets; s; s = s->next_set) {
        select_interest *e = entry_of(s, fd);
        // The handle must match too, so that an entry already registered for another kernel
        // descriptor survives the closing of the old one.
        if (!e || e->state == INTEREST_NONE || e->handle != handle) continue;
        drop_entry(s, fd);
        s->closed++;
        backend_wake_up_backend(&s->backend->storage);
    }
    mt_unlock(&sets_mutex);
}
}
