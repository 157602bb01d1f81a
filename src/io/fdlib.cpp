#include "io/fdlib.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/errno_map.h"
#include "runtime/error.h"
#include "io/backend_select.h"
#include "io/fd_slots_internal.h"
#include "threads/os_threads.h"

namespace {
// One slot of the table. While the slot is open, kind_or_link holds its
// fd_kind; while it is free, the next free slot or -1. It is atomic only so
// that debug_fd_info may read it without the mutex; every change is made
// with the mutex held. handle is left as it was when the slot is freed.
// busy: 0 unused, n > 0 held by n calls, -1 held exclusively. used: the
// slot has been open. pty: the record of an open FD_PTY slot, else null.
struct fd_slot {
    std::atomic<int32_t> kind_or_link{0};
    int32_t handle = 0;
    int32_t busy = 0;
    bool used = false;
    pty_record *pty = nullptr;
};

// The table is all zero until used, so that its pages are only touched as
// descriptors are handed out: slots from high_water up that were never used
// are free and on no list; the free list holds the slots given back (in
// the order they are handed out again) and ends in -1. A slot above
// high_water that replace_fd_slot opened is used, and so skipped when
// high_water reaches it. The order of handing out is that of one list of
// every free slot: those given back, last first, then the unused ones from
// the lowest.
constinit fd_slot fd_table[FD_TABLE_SIZE];
int32_t free_head = -1;
int32_t high_water = 0;
pthread_mutex_t fd_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t fd_cond = PTHREAD_COND_INITIALIZER;

// Kept open for the process's life: a closed standard stream points at it.
int null_descriptor = -1;

constexpr int standard_streams = 3;

// Property bits in the numbering of file objects.
constexpr int PROP_IPC = 1, PROP_NONBLOCK = 2, PROP_SHUTDOWN = 4, PROP_BUFFERED = 8,
              PROP_BIDIRECTIONAL = 16;

bool in_range(int fd) { return fd >= 0 && fd < FD_TABLE_SIZE; }
bool is_open_kind(int32_t kind) { return kind >= FD_PTY && kind <= FD_FILE; }

int32_t kind_or_link(int fd) { return fd_table[fd].kind_or_link.load(std::memory_order_relaxed); }
void set_kind_or_link(int fd, int32_t value) {
    fd_table[fd].kind_or_link.store(value, std::memory_order_relaxed);
}

void take_table() { mt_lock(&fd_mutex); }
void give_table() { mt_unlock(&fd_mutex); }
void wait_table() { THREAD_CALL(pthread_cond_wait(&fd_cond, &fd_mutex)); }
void wake_waiters() { THREAD_CALL(pthread_cond_broadcast(&fd_cond)); }

[[noreturn]] void init_fatal(const char *message, int line) {
    vesk_fatal_location("fdlib", line);
    debug_fatal("%s", message);
}

// Makes the kernel descriptor handle the standard stream fd: moved onto the
// stream's number (without close-on-exec, which dup2 clears). Returns the
// descriptor now held; the handle itself when it could not be moved.
int bind_standard_stream(int fd, int handle) {
    if (handle == fd) return fd;
    if (retry_on_eintr([&] { return dup2(handle, fd); }) < 0) return handle;
    close(handle);
    return fd;
}

// A standard stream that is closed at start is bound to /dev/null, so that
// its number is never handed out for another file.
void fill_closed_standard_stream(int fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) return;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) init_fatal("fdlib: Cannot open /dev/null.\n", __LINE__);
    bind_standard_stream(fd, null_fd);
}
} // namespace

int lock_fd_slot(int fd, fd_kind *kind, int *handle, int exclusive) {
    if (!in_range(fd)) return fd_fail(VESK_EBADF);
    take_table();
    fd_slot &slot = fd_table[fd];
    while (slot.busy == -1 || (exclusive && slot.busy != 0)) wait_table();
    int32_t k = kind_or_link(fd);
    if (!is_open_kind(k)) {
        give_table();
        return fd_fail(VESK_EBADF);
    }
    slot.busy = exclusive ? -1 : slot.busy + 1;
    *kind = fd_kind(k);
    *handle = slot.handle;
    give_table();
    return 0;
}

int lock_socket_slot(int fd, int *handle, int exclusive) {
    fd_kind kind;
    if (lock_fd_slot(fd, &kind, handle, exclusive)) return -1;
    if (kind == FD_SOCKET) return 0;
    release_fd_slot(fd);
    return fd_fail(VESK_ENOTSOCK);
}

void release_fd_slot(int fd) {
    if (!in_range(fd)) return;
    take_table();
    fd_slot &slot = fd_table[fd];
    if (slot.busy == -1)
        slot.busy = 0;
    else if (slot.busy > 0)
        slot.busy--;
    wake_waiters();
    give_table();
}

int alloc_fd_slot(fd_kind kind, int handle) {
    if (!is_open_kind(kind)) return fd_fail(VESK_EINVAL);
    take_table();
    int fd = free_head;
    if (fd >= 0) {
        free_head = kind_or_link(fd);
    } else {
        while (high_water < FD_TABLE_SIZE && fd_table[high_water].used) high_water++;
        if (high_water == FD_TABLE_SIZE) {
            give_table();
            return fd_fail(VESK_EMFILE);
        }
        fd = high_water++;
    }
    fd_table[fd].used = true;
    set_kind_or_link(fd, kind);
    fd_table[fd].handle = -1;
    fd_table[fd].busy = -1;
    fd_table[fd].pty = nullptr;
    give_table();
    if (handle >= 0) set_fd_slot_handle(fd, handle);
    return fd;
}

void set_fd_slot_handle(int fd, int handle) {
    if (!in_range(fd)) return;
    // Moving onto a stream's number happens outside the mutex: it closes
    // what the number held. The slot is the caller's alone meanwhile.
    if (fd < standard_streams && handle >= 0) handle = bind_standard_stream(fd, handle);
    take_table();
    fd_table[fd].handle = handle;
    give_table();
}

int replace_fd_slot(fd_kind kind, int fd, int handle) {
    if (!in_range(fd) || !is_open_kind(kind)) return fd_fail(VESK_EINVAL);
    take_table();
    fd_slot &slot = fd_table[fd];
    while (slot.busy != 0) wait_table();
    int32_t old_kind = kind_or_link(fd);
    int old_handle = slot.handle;
    if (!is_open_kind(old_kind) && slot.used) {
        // Unlink the free slot from the free list; old_kind is its link.
        if (free_head == fd) {
            free_head = old_kind;
        } else {
            int prev = free_head;
            while (prev >= 0 && kind_or_link(prev) != fd) prev = kind_or_link(prev);
            if (prev < 0) {
                give_table();
                return fd_fail(VESK_EMFILE);
            }
            set_kind_or_link(prev, old_kind);
        }
    }
    release_pty_record_locked(slot.pty);
    slot.pty = nullptr;
    slot.used = true;
    set_kind_or_link(fd, kind);
    slot.busy = -1;
    give_table();
    // A standard stream's old object goes when the new one is moved onto its
    // number; any other is closed first.
    if (is_open_kind(old_kind) && fd >= standard_streams) close_fd_handle(fd, fd_kind(old_kind), old_handle);
    set_fd_slot_handle(fd, handle);
    return fd;
}

void free_fd_slot(int fd) {
    if (!in_range(fd)) return;
    take_table();
    if (is_open_kind(kind_or_link(fd))) {
        release_pty_record_locked(fd_table[fd].pty);
        fd_table[fd].pty = nullptr;
        set_kind_or_link(fd, free_head);
        free_head = fd;
        fd_table[fd].busy = 0;
        wake_waiters();
    }
    give_table();
}

void lock_fd_table(void) { take_table(); }
void unlock_fd_table(void) { give_table(); }

pty_record *fd_slot_pty(int fd) { return in_range(fd) ? fd_table[fd].pty : nullptr; }
void set_fd_slot_pty(int fd, pty_record *record) {
    if (in_range(fd)) fd_table[fd].pty = record;
}

int close_fd_handle(int fd, fd_kind kind, int handle) {
    // No backend may keep waiting on an object that the slot no longer holds.
    select_backends_forget_fd(fd, handle);
    if (fd < standard_streams && handle == fd) {
        if (retry_on_eintr([&] { return dup2(null_descriptor, fd); }) < 0) return fd_fail_os();
        return 0;
    }
    if (close(handle) == 0 || errno == EINTR) return 0;
    return fd_fail_os(kind == FD_SOCKET);
}

extern "C" {

void init_fdlib(void) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    for (int fd = 0; fd < standard_streams; fd++) fill_closed_standard_stream(fd);
    null_descriptor = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_descriptor < 0) init_fatal("fdlib: Cannot open /dev/null.\n", __LINE__);

    take_table();
    for (int fd = 0; fd < standard_streams; fd++) {
        fd_table[fd].used = true;
        set_kind_or_link(fd, FD_CONSOLE);
        fd_table[fd].handle = fd;
    }
    high_water = standard_streams;
    give_table();
}

void exit_fdlib(void) {
    close(null_descriptor);
    null_descriptor = -1;
}

const char *debug_fd_info(int fd) {
    if (fd < 0) return "BAD";
    if (fd >= FD_TABLE_SIZE) return "OUT OF RANGE";
    switch (kind_or_link(fd)) {
        case FD_FILE: return "IS FILE";
        case FD_CONSOLE: return "IS CONSOLE";
        case FD_SOCKET: return "IS SOCKET";
        case FD_PIPE: return "IS PIPE";
        case FD_PTY: return "IS PTY";
        default: return "NOT OPEN";
    }
}

int debug_fd_isatty(int fd) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return 0;
    int is_terminal = isatty(handle);
    release_fd_slot(fd);
    if (is_terminal) return 1;
    fd_fail(VESK_ENOTTY);
    return 0;
}

int debug_fd_query_properties(int fd, int) {
    fd_kind kind;
    int handle;
    if (lock_fd_slot(fd, &kind, &handle, 0)) return 0;
    release_fd_slot(fd);
    switch (kind) {
        case FD_FILE: return PROP_IPC;
        case FD_CONSOLE: return PROP_IPC | PROP_NONBLOCK;
        case FD_SOCKET: return PROP_NONBLOCK | PROP_SHUTDOWN | PROP_BUFFERED;
        case FD_PIPE: return PROP_IPC | PROP_BUFFERED;
        case FD_PTY: return PROP_IPC | PROP_BUFFERED | PROP_BIDIRECTIONAL;
    }
    return 0;
}
}
