/*
 * Runs single passes of a poll backend and checks what they return, which callbacks they call and
 * in what order. The fixture builds a backend with a select set and a socket pair for a test;
 * boxes hooked through watch() report into the shared vector calls, while call-outs and per-pass
 * callbacks report into events. A time limit of -1 waits without limit, 0 only polls, and a
 * positive number is a wait in seconds. Tests that act on a wait in progress start a second
 * thread, which spins until the backend says it is waiting, and join it before they read what it
 * wrote.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <string>
#include <thread>
#include <vector>

#include "io/backend.h"
#include "io/backend_select.h"
#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "io/fdlib.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "program/callable.h"
#include "runtime/array_stack.h"
#include "support/fd_test_support.h"
#include "support/interpreter_support.h"
#include "support/wall_clock_support.h"

namespace {
TEST(Backend, UpdatesTheSharedTimeOfDay) {
    // Zeroed first, so that an update which does nothing fails the lower bound.
    current_time = vesk_timeval{0, 0};
    time_t before = wall_seconds();
    update_current_time();
    EXPECT_GE(current_time.tv_sec, int32_t(before));
    // The clock is read again here, so a second that ticks over during the test still lies between
    // the two bounds.
    EXPECT_LE(current_time.tv_sec, int32_t(wall_seconds()));
    EXPECT_GE(current_time.tv_usec, 0);
    EXPECT_LT(current_time.tv_usec, 1000000);
}

// What the boxes' callbacks saw: (descriptor, event, error number).
struct Call {
    int fd, event, error;
    // Lets whole vectors be compared, so a test checks number, order, descriptor and error of the
    // calls at once.
    bool operator==(const Call &) const = default;
};
std::vector<Call> calls;
int stop_at_fd = -1; // a callback for this descriptor returns -1

// The error number has to be read inside the callback, because later descriptor calls may
// overwrite it. The ordinary events expect 0 here, so the pass must not let a stale error through.
int record(fd_callback_box *box, int event) {
    calls.push_back({box->fd, event, *fd_errno_location()});
    return box->fd == stop_at_fd ? -1 : 0;
}

// A backend with nothing hooked yet, and a connected local socket pair whose two ends a test can
// watch or write to.
class BackendPassTest : public InterpreterTest {
protected:
    poll_backend b;
    select_backend_storage set;
    int pair[2] = {-1, -1};
    void SetUp() override {
        init_poll_backend(&b, nullptr);
        init_select_backend(&set, &b);
        // The vector and the stop descriptor are globals that outlive a test, so they are reset
        // before each one.
        calls.clear();
        stop_at_fd = -1;
        ASSERT_EQ(debug_fd_socketpair(pair), 0);
    }
    // The backend goes before the descriptors it may still watch. The base class comes last, since
    // it checks that the interpreter's stacks are empty and no thrown value is left. A test that
    // closes an end of the pair itself must put an open descriptor back.
    void TearDown() override {
        exit_poll_backend(&b);
        for (int fd : pair) debug_fd_close(fd);
        InterpreterTest::TearDown();
    }
    // Fills the box before hooking it, as the hook files it by descriptor and announces its
    // events. The box is wiped first, so it must not be hooked already. The backend keeps a
    // pointer to it, not a copy.
    void watch(fd_callback_box *box, int fd, int events) {
        *box = {};
        box->backend = &b.storage;
        box->fd = fd;
        box->events = events;
        box->callback = record;
        hook_fd_callback_box(box);
    }
};

// A box wants events as a mask, while its callback is given the event's number: number 2 becomes
// mask 4.
constexpr int bit(int event) { return 1 << event; }

TEST_F(BackendPassTest, APassWithNothingReadyDoesNothing) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_READ));
    EXPECT_EQ(poll_backend_pass(&b, 0), 0);
    // Cleared after the polling pass, so that the 1 checked below can only come from the pass that
    // waited.
    current_time_invalid = 0;
    EXPECT_EQ(poll_backend_pass(&b, 0.001), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(current_time_invalid, 1); // the wait left the shared time stale
}

TEST_F(BackendPassTest, CallsTheEventsFoundInTheirOrder) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_READ) | bit(FD_EVENT_WRITE) | bit(FD_EVENT_WRITE_OOB));
    // With one unread byte and room to send, the end is readable and writable at once, so a single
    // pass finds the three events.
    ASSERT_EQ(debug_fd_write(pair[1], "x", 1), 1);
    // The result is 1 although three callbacks run: it is no count of callbacks.
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    std::vector<Call> expected = {{pair[0], FD_EVENT_READ, 0}, {pair[0], FD_EVENT_WRITE_OOB, 0},
                                  {pair[0], FD_EVENT_WRITE, 0}};
    EXPECT_EQ(calls, expected);
    unhook_fd_callback_box(&box);
}

// Both ends are writable at once. The order of the two boxes is not assumed: a first pass finds it
// out, and the second pass stops at the box that came first, so the other must be missing from the
// calls.
TEST_F(BackendPassTest, MinusOneEndsTheDispatchOfThePass) {
    fd_callback_box first, second;
    watch(&first, pair[0], bit(FD_EVENT_WRITE));
    watch(&second, pair[1], bit(FD_EVENT_WRITE));
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    ASSERT_EQ(calls.size(), 2u);
    stop_at_fd = calls[0].fd; // the box dispatched first
    calls.clear();
    // Still 1, as a stopped pass has done work too.
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    std::vector<Call> expected = {{stop_at_fd, FD_EVENT_WRITE, 0}};
    EXPECT_EQ(calls, expected);
    unhook_fd_callback_box(&first);
    unhook_fd_callback_box(&second);
}

TEST_F(BackendPassTest, ASocketErrorLeavesOnlyTheErrorEventWanted) {
    int port;
    {
        // The port stays 0 in the zeroed address, so the kernel picks a free one; getsockname
        // reads it back. Closing the socket leaves a port number that refuses connections.
        int probe = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(debug_fd_bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        ASSERT_EQ(debug_fd_getsockname(probe, reinterpret_cast<sockaddr *>(&a), &length), 0);
        port = ntohs(a.sin_port);
        debug_fd_close(probe); // nobody listens there
    }
    int s = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    // Without this the connect would wait for the outcome itself and leave nothing for the pass to
    // find.
    ASSERT_EQ(set_nonblocking(s, 1), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = debug_fd_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // The refusal may come at once or after the call has returned, so both errors are accepted.
    ASSERT_TRUE(connected == -1 && (*fd_errno_location() == VESK_EINPROGRESS || *fd_errno_location() == VESK_ECONNREFUSED));
    fd_callback_box box;
    watch(&box, s, bit(FD_EVENT_READ));
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    // The box wanted reading only, so the failure reaches it as a read event with the error number
    // set.
    std::vector<Call> expected = {{s, FD_EVENT_READ, VESK_ECONNREFUSED}};
    EXPECT_EQ(calls, expected);
    // The pass rewrites the wanted events even though the callback returned 0. Without that a
    // failed socket would stay ready and be reported in every pass.
    EXPECT_EQ(box.events, bit(FD_EVENT_ERROR));
    unhook_fd_callback_box(&box);
    debug_fd_close(s);
}

// A connected TCP pair on the loopback interface: {connecting end, accepted end}.
void tcp_pair(int ends[2]) {
    // Needs no second thread: the kernel completes the handshake for a listening socket, so the
    // connect returns before the accept is made. The ends come back through the array because
    // ASSERT macros work only in functions returning void.
    int listener = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(debug_fd_bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(debug_fd_listen(listener, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(debug_fd_getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length), 0);
    ends[0] = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(debug_fd_connect(ends[0], reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ends[1] = debug_fd_accept(listener, nullptr, nullptr);
    ASSERT_GE(ends[1], 0);
    // The accepted socket does not depend on the listener, which can go.
    debug_fd_close(listener);
}

// What a box that wants some events is called with over passes without
// limit, when the descriptor is in a given state.
struct InterestCase {
    const char *name;
    bool tcp;                      // a TCP pair, else a local socket pair
    int wants;
    void (*prepare)(int ends[2]); // may close ends[1] and set it to -1
    // The first pass waits without limit, further ones only poll.
    int passes;
    std::vector<std::pair<int, int>> calls; // (event, error number), over every pass
    int wants_after;
};

void send_data(int ends[2]) { ASSERT_EQ(debug_fd_write(ends[1], "x", 1), 1); }
// Urgent data needs the TCP pair. The byte travels out of band, so a box that wants only that
// event is woken by it.
void send_urgent(int ends[2]) { ASSERT_EQ(debug_fd_send(ends[1], "!", 1, MSG_OOB), 1); }
// For states that need no preparation: a fresh pair can be written to at once.
void nothing(int[2]) {}
void reset_by_peer(int ends[2]) {
    // Lingering switched on with a time of zero makes the close send a reset instead of an orderly
    // end, which the other end sees as ECONNRESET rather than end of file.
    linger abort = {1, 0};
    ASSERT_EQ(debug_fd_setsockopt(ends[1], SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    debug_fd_close(ends[1]);
    // Marks the end as gone, so that the cleanup loop does not close a number that may be in use
    // again.
    ends[1] = -1;
}

// Each row puts a fresh pair into a state, hooks a box on its first end, runs the passes and
// compares the events seen and the mask left in the box.
TEST_F(BackendPassTest, WantedEventsAndDescriptorStates) {
    const int read = bit(FD_EVENT_READ), write = bit(FD_EVENT_WRITE);
    const InterestCase cases[] = {
        {"read with data", false, read, send_data, 1, {{FD_EVENT_READ, 0}}, read},
        {"write on an empty pair", false, write, nothing, 1, {{FD_EVENT_WRITE, 0}}, write},
        {"both", false, read | write, send_data, 1, {{FD_EVENT_READ, 0}, {FD_EVENT_WRITE, 0}}, read | write},
        {"urgent byte", true, bit(FD_EVENT_READ_OOB), send_urgent, 1, {{FD_EVENT_READ_OOB, 0}}, bit(FD_EVENT_READ_OOB)},
        // Called once: the error event alone is then wanted, which the set
        // does not wait for.
        {"reset by the peer", true, read, reset_by_peer, 2, {{FD_EVENT_READ, VESK_ECONNRESET}}, bit(FD_EVENT_ERROR)},
    };
    for (const InterestCase &c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        if (c.tcp) tcp_pair(ends);
        else ASSERT_EQ(debug_fd_socketpair(ends), 0);
        // Comes before the hook, so the state is already there when the first pass starts.
        c.prepare(ends);
        fd_callback_box box;
        watch(&box, ends[0], c.wants);
        calls.clear();
        // The first pass may wait without limit because every row has an event coming. The second
        // must not: after the reset nothing is left to wake it, and it would hang.
        for (int i = 0; i < c.passes; i++) poll_backend_pass(&b, i ? 0 : -1);
        std::vector<std::pair<int, int>> seen;
        for (const Call &call : calls) {
            EXPECT_EQ(call.fd, ends[0]);
            seen.push_back({call.event, call.error});
        }
        EXPECT_EQ(seen, c.calls);
        EXPECT_EQ(box.events, c.wants_after);
        unhook_fd_callback_box(&box);
        for (int fd : ends) debug_fd_close(fd);
    }
}

TEST_F(BackendPassTest, ADescriptorTheKernelCannotWaitOnIsReadyEveryPass) {
    char name[] = "/tmp/vesk-backend-XXXXXX";
    int handle = mkstemp(name);
    ASSERT_GE(handle, 0);
    // The name goes at once; the file itself lives until its handle is closed, so nothing is left
    // in the directory.
    unlink(name);
    int fd = fdtest::wrap(FD_CONSOLE, handle); // a standard stream redirected from a file
    fd_callback_box box;
    watch(&box, fd, bit(FD_EVENT_READ));
    // The kernel's epoll refuses regular files, so the backend has to treat this one as ready by
    // itself. Neither pass may block, though neither has a limit, and an empty file counts as
    // readable.
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    std::vector<Call> expected = {{fd, FD_EVENT_READ, 0}, {fd, FD_EVENT_READ, 0}};
    EXPECT_EQ(calls, expected);
    unhook_fd_callback_box(&box);
    debug_fd_close(fd);
}

// Covers a descriptor that another thread closes while the pass sleeps on it: the pass must wake,
// report it and drop it from the set, and a later descriptor with the same number must not revive
// the old box.
TEST_F(BackendPassTest, ADescriptorClosedUnderAWaitIsReportedAndDropped) {
    int other[2];
    ASSERT_EQ(debug_fd_socketpair(other), 0);
    fd_callback_box closed, remaining;
    watch(&closed, pair[0], bit(FD_EVENT_READ));
    watch(&remaining, other[0], bit(FD_EVENT_READ));
    // Taken here, on the thread that will wait; inside the lambda it would name the closer.
    pid_t waiter = pid_t(syscall(SYS_gettid));
    std::thread closer([&] {
        while (!b.waiting) std::this_thread::yield();
        // The waiting flag alone does not prove that the thread has entered the kernel, so the
        // closer also waits until it is inside the system call.
        fdtest::wait_for_syscall(waiter, SYS_epoll_pwait2);
        debug_fd_close(pair[0]);
    });
    testing::internal::CaptureStderr();
    poll_backend_pass(&b, 60); // a limit, so that a lost wake-up fails rather than hangs
    closer.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Bad filedescriptor to select().\nfd closed in another thread?\n");
    EXPECT_TRUE(calls.empty());
    // A new descriptor under the same number gives the old box nothing; the
    // other box is dispatched.
    int again[2];
    // The number just closed is handed out again, which the next line checks; the rest of the test
    // depends on it.
    ASSERT_EQ(debug_fd_socketpair(again), 0);
    EXPECT_EQ(again[0], pair[0]);
    // Both watched numbers now have data, so a missing call for the first can only mean that its
    // box was dropped.
    ASSERT_EQ(debug_fd_write(again[1], "x", 1), 1);
    ASSERT_EQ(debug_fd_write(other[1], "y", 1), 1);
    calls.clear();
    while (calls.empty()) poll_backend_pass(&b, 60);
    std::vector<Call> expected = {{other[0], FD_EVENT_READ, 0}};
    EXPECT_EQ(calls, expected);
    unhook_fd_callback_box(&closed);
    unhook_fd_callback_box(&remaining);
    // Hands the new descriptor to TearDown, which closes the pair.
    pair[0] = again[0];
    for (int fd : {again[1], other[0], other[1]}) debug_fd_close(fd);
}

// Runs at the start and at the end of a pass. Only the start passes the backend as data, so the
// null check makes it act once, before the wait. The result goes out through arg.
void lower_to_now(callback *, void *arg, void *data) {
    if (data) *static_cast<int64_t *>(arg) = backend_lower_timeout(static_cast<backend_storage *>(data), current_time.tv_sec, current_time.tv_usec);
}

TEST_F(BackendPassTest, LoweringTheWakeUpTime) {
    // Before the wait: a pass without limit does not wait.
    int64_t lowered = 0;
    callback *before = backend_debug_add_backend_callback(&b.storage, lower_to_now, &lowered, nullptr);
    // Lowered to the current time, the unlimited wait has no time left, so the pass returns with
    // nothing done.
    EXPECT_EQ(poll_backend_pass(&b, -1), 0);
    EXPECT_GT(lowered, 0);
    remove_callback(before);
    // During the wait, from another thread: a later time changes nothing,
    // an earlier one stays, and the wake-up ends the wait.
    int64_t later = -1, earlier = -1;
    vesk_timeval during = {};
    std::thread other([&] {
        while (!b.waiting) std::this_thread::yield();
        // Copied while the wait is on, since the next lines may change it.
        during = b.wake_up;
        later = backend_lower_timeout(&b.storage, b.wake_up.tv_sec + 1, 0);
        // One second after the epoch is long past, so it is earlier than the wake-up time in
        // force.
        earlier = backend_lower_timeout(&b.storage, 1, 0);
        backend_wake_up_backend(&b.storage);
    });
    EXPECT_EQ(poll_backend_pass(&b, 1000), 1);
    other.join();
    EXPECT_EQ(later, 0);
    // The limit of 1000 seconds puts the wake-up that far ahead; the 100 seconds of slack allow
    // for a slow run.
    EXPECT_GT(during.tv_sec, current_time.tv_sec + 900);
    EXPECT_EQ(earlier, 1);
    // The end of the wait does not put the former time back.
    EXPECT_EQ(b.wake_up.tv_sec, 1);
}

// Works only while the storage is the first member of poll_backend, because the box holds a
// pointer to the storage and not to the whole backend.
int reenter(fd_callback_box *box, int) {
    poll_backend_pass(reinterpret_cast<poll_backend *>(box->backend), 0);
    return 0;
}

TEST_F(BackendPassTest, APassCannotBeReenteredAndAnErrorLeavesItFree) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_WRITE));
    box.callback = reenter;
    // The inner pass throws, and the throw leaves through the callback and the outer pass to the
    // recovery point in error_of.
    EXPECT_EQ(error_of([&] { poll_backend_pass(&b, -1); }), "Backend already running - cannot reenter.\n");
    // If the outer pass stayed marked as running, the next one would be refused as well.
    EXPECT_EQ(b.executing, nullptr);
    box.callback = record;
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_EQ(calls.size(), 1u);
    unhook_fd_callback_box(&box);
}

TEST_F(BackendPassTest, AWaitWithoutLimitIsWokenFromAnotherThread) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_READ));
    std::thread waker([&] {
        while (!b.waiting) std::this_thread::yield();
        backend_wake_up_backend(&b.storage);
    });
    EXPECT_EQ(poll_backend_pass(&b, -1), 1); // the wake-up pair fired
    waker.join();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(poll_backend_pass(&b, 0), 0);  // and was drained
    unhook_fd_callback_box(&box);
}

int plain_reads = 0;
// Counts its calls through the data pointer, which shows that the pointer given at registration
// arrives, and adds up the bytes read. Reading also empties the socket.
int read_plain(int fd, void *data) {
    char buf[8];
    plain_reads += int(debug_fd_read(fd, buf, sizeof buf));
    *static_cast<int *>(data) += 1;
    return 0;
}

TEST_F(BackendPassTest, PlainCallbacksOfTheDefaultBackend) {
    // The plain functions take no backend and use the default one, so the test's backend stands in
    // for it and the former one is put back at the end.
    backend_storage *saved = default_backend;
    default_backend = &b.storage;
    int called = 0;
    plain_reads = 0;
    set_read_callback(pair[0], read_plain, &called);
    EXPECT_EQ(query_read_callback(pair[0]), read_plain);
    ASSERT_EQ(debug_fd_write(pair[1], "abc", 3), 3);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(plain_reads, 3);
    set_read_callback(pair[0], nullptr, nullptr);
    EXPECT_EQ(query_read_callback(pair[0]), nullptr);
    default_backend = saved;
}

// What the script-level functions called by a pass saw, in order.
std::vector<std::string> events;

// Called with its arguments on the interpreter stack, the first one args places below the top. It
// must pop them and leave one result; the 0 lets the run of call-outs go on.
void note_call(int args) {
    events.push_back("call " + std::to_string(args ? Vesk_sp()[-args].u.integer : -1));
    pop_n_elems(args);
    push_int(0);
}

// Data is set at the start of a pass and null at its end, which is how the two calls are told
// apart.
void note_pass_callback(callback *, void *, void *data) { events.push_back(data ? "pass start" : "pass end"); }

// A pass that also runs call-outs; its call-outs are stand-alone records.
class BackendCallOutTest : public BackendPassTest {
protected:
    call_out_storage records[4] = {};
    svalue fn{};
    void SetUp() override {
        BackendPassTest::SetUp();
        events.clear();
        fn = {T_FUNCTION, SUBTYPE_CALLABLE,
              {.efun = make_callable(note_call, "note_call", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
        // Index -1 means not in the heap; the zero left by the initializer would be a valid place.
        for (call_out_storage &r : records) r.heap_index = -1;
    }
    void TearDown() override {
        // The heap lets go of the records first. Their argument arrays stay with the records, even
        // after a call-out has run, and are freed here.
        exit_call_out_heap(&b.call_outs);
        for (call_out_storage &r : records)
            if (r.args) free_array(r.args);
        free_svalue(&fn);
        BackendPassTest::TearDown();
    }
    // The two pushed values, function and argument, are gathered into the array that the record
    // keeps. A negative delay gives a due time in the past.
    void call_out(int i, INT_TYPE delay) {
        push_svalue(&fn);
        push_int(i);
        svalue d = {T_INT, 0, {.integer = delay}};
        add_call_out(&b.call_outs, &records[i], aggregate_array(2), &d);
    }
};

TEST_F(BackendCallOutTest, AWaitWithoutLimitEndsForADueCallOut) {
    call_out(1, 0);
    // No descriptor is ready, so only the due call-out can end this wait and make the result 1.
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_EQ(events, std::vector<std::string>{"call 1"});
    EXPECT_EQ(b.call_outs.count, 0);
    EXPECT_EQ(poll_backend_pass(&b, 0), 0);
}

TEST_F(BackendCallOutTest, PerPassCallbacksSurroundTheWaitAndTheCallOuts) {
    backend_debug_add_backend_callback(&b.storage, note_pass_callback, nullptr, nullptr);
    call_out(2, -1);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"pass start", "call 2", "pass end"}));
}

// The call-outs come after the boxes in a pass, so a box that stops the pass keeps them waiting in
// the heap, still due, until the box is gone.
TEST_F(BackendCallOutTest, MinusOneFromABoxLeavesTheCallOutsForTheNextPass) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_WRITE));
    stop_at_fd = pair[0];
    call_out(3, -1);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(b.call_outs.count, 1);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1); // the box still wants writing and stops this pass too
    unhook_fd_callback_box(&box);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    EXPECT_EQ(events, std::vector<std::string>{"call 3"});
}

void record_around_wait(int args) {
    events.push_back(args == 1 && Vesk_sp()[-1].type == T_INT ? "around" : "bad arguments");
    pop_n_elems(args);
    push_int(0);
}

TEST_F(BackendCallOutTest, BeforeAndAfterCallbacksAroundTheWait) {
    svalue around = {T_FUNCTION, SUBTYPE_CALLABLE,
                     {.efun = make_callable(record_around_wait, "around", "function(mixed...:mixed)", 0, nullptr, nullptr)}};
    b.before_callback = around;
    // Two fields hold the same function, so a second reference is needed; the first came with
    // make_callable.
    add_ref_svalue(&around);
    b.after_callback = around;
    call_out(0, -1);
    EXPECT_EQ(poll_backend_pass(&b, 0), 1);
    // The after callback follows the wait directly, ahead of the call-outs.
    EXPECT_EQ(events, (std::vector<std::string>{"around", "around", "call 0"}));
}
} // namespace
