// One echo round trip through a busy socket pair while many idle pairs are
// watched too: a backend pass over its event set, the poll pass it replaced
// (every descriptor handed to poll on every pass) and a plain epoll loop in
// C. Argument: the idle pairs (9000: both ends of each stay open, within a
// limit of 20000 descriptors). Reported: round trips per second
// ("items_per_second"), one pass or wait each.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "io/backend.h"
#include "io/backend_select.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "io/fdlib.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"

namespace {

void start() {
    static bool started = false;
    if (started) return;
    started = true;
    init_shared_string_table();
    init_interpreter();
    init_fdlib();
}

int echo_box(fd_callback_box *box, int) {
    char buf[64];
    ptrdiff_t n = debug_fd_read(box->fd, buf, sizeof buf);
    if (n > 0) debug_fd_write(box->fd, buf, size_t(n));
    return 0;
}

int idle_box(fd_callback_box *, int) { return 0; }

void watch(fd_callback_box *box, backend_storage *b, int fd, fd_box_callback *callback) {
    *box = {};
    box->backend = b;
    box->fd = fd;
    box->events = 1 << FD_EVENT_READ;
    box->callback = callback;
    hook_fd_callback_box(box);
}

void BM_BackendPass(benchmark::State &state) {
    start();
    int idle = int(state.range(0));
    static poll_backend b;
    static select_backend_storage set;
    init_poll_backend(&b, nullptr);
    init_select_backend(&set, &b);
    std::vector<int> fds;
    std::vector<fd_callback_box> boxes(size_t(idle) + 1);
    for (int i = 0; i < idle; i++) {
        int pair[2];
        if (debug_fd_socketpair(pair) < 0) {
            state.SkipWithError("no more descriptors");
            break;
        }
        fds.insert(fds.end(), {pair[0], pair[1]});
        watch(&boxes[size_t(i)], &b.storage, pair[0], idle_box);
    }
    int busy[2];
    debug_fd_socketpair(busy);
    watch(&boxes[size_t(idle)], &b.storage, busy[0], echo_box);
    poll_backend_pass(&b, 0); // makes the wake-up pair
    char c = 'x';
    for (auto _ : state) {
        debug_fd_write(busy[1], &c, 1);
        poll_backend_pass(&b, -1);
        debug_fd_read(busy[1], &c, 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    for (fd_callback_box &box : boxes)
        if (box.backend) unhook_fd_callback_box(&box);
    exit_poll_backend(&b);
    for (int fd : fds) debug_fd_close(fd);
    debug_fd_close(busy[0]);
    debug_fd_close(busy[1]);
}

// Kernel socket pairs: the idle ones' first ends, then the busy pair.
struct kernel_pairs {
    std::vector<int> watched, others;
    int busy[2] = {-1, -1};
    explicit kernel_pairs(int idle) {
        for (int i = 0; i < idle; i++) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) break;
            watched.push_back(pair[0]);
            others.push_back(pair[1]);
        }
        socketpair(AF_UNIX, SOCK_STREAM, 0, busy);
        watched.push_back(busy[0]);
    }
    ~kernel_pairs() {
        for (int fd : watched) close(fd);
        for (int fd : others) close(fd);
        close(busy[1]);
    }
};

void echo(int fd) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) (void)!write(fd, buf, size_t(n));
}

void BM_PollPass(benchmark::State &state) {
    kernel_pairs k(int(state.range(0)));
    std::vector<pollfd> fds(k.watched.size());
    char c = 'x';
    for (auto _ : state) {
        (void)!write(k.busy[1], &c, 1);
        for (size_t i = 0; i < k.watched.size(); i++) fds[i] = {k.watched[i], POLLIN, 0};
        int ready = poll(fds.data(), nfds_t(fds.size()), -1);
        for (size_t i = 0; ready > 0 && i < fds.size(); i++)
            if (fds[i].revents & POLLIN) echo(fds[i].fd);
        (void)!read(k.busy[1], &c, 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_EpollLoop(benchmark::State &state) {
    kernel_pairs k(int(state.range(0)));
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : k.watched) {
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    epoll_event found[256];
    char c = 'x';
    for (auto _ : state) {
        (void)!write(k.busy[1], &c, 1);
        int ready = epoll_wait(ep, found, 256, -1);
        for (int i = 0; i < ready; i++) echo(found[i].data.fd);
        (void)!read(k.busy[1], &c, 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    close(ep);
}

BENCHMARK(BM_BackendPass)->Arg(0)->Arg(9000);
BENCHMARK(BM_PollPass)->Arg(0)->Arg(9000);
BENCHMARK(BM_EpollLoop)->Arg(0)->Arg(9000);

} // namespace
