#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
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
#include "support/interpreter_support.h"
#include "support/wall_clock_support.h"

namespace {
TEST(Backend, UpdatesTheSharedTimeOfDay) {
    current_time = vesk_timeval{0, 0};
    time_t before = wall_seconds();
    update_current_time();
    EXPECT_GE(current_time.tv_sec, int32_t(before));
    EXPECT_LE(current_time.tv_sec, int32_t(wall_seconds()));
    EXPECT_GE(current_time.tv_usec, 0);
    EXPECT_LT(current_time.tv_usec, 1000000);
}

// What the boxes' callbacks saw: (descriptor, event, error number).
struct Call {
    int fd, event, error;
    bool operator==(const Call &) const = default;
};
std::vector<Call> calls;
int stop_at_fd = -1; // a callback for this descriptor returns -1

int record(fd_callback_box *box, int event) {
    calls.push_back({box->fd, event, *fd_errno_location()});
    return box->fd == stop_at_fd ? -1 : 0;
}

class BackendPassTest : public InterpreterTest {
protected:
    poll_backend b;
    select_backend_storage set;
    int pair[2] = {-1, -1};
    static void SetUpTestSuite() {
        InterpreterTest::SetUpTestSuite();
        static bool started = false;
        if (!started) init_fdlib();
        started = true;
    }
    void SetUp() override {
        init_poll_backend(&b, nullptr);
        init_select_backend(&set, &b);
        calls.clear();
        stop_at_fd = -1;
        ASSERT_EQ(debug_fd_socketpair(pair), 0);
    }
    void TearDown() override {
        exit_poll_backend(&b);
        for (int fd : pair) debug_fd_close(fd);
        InterpreterTest::TearDown();
    }
    void watch(fd_callback_box *box, int fd, int events) {
        *box = {};
        box->backend = &b.storage;
        box->fd = fd;
        box->events = events;
        box->callback = record;
        hook_fd_callback_box(box);
    }
};

constexpr int bit(int event) { return 1 << event; }

TEST_F(BackendPassTest, APassWithNothingReadyDoesNothing) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_READ));
    EXPECT_EQ(poll_backend_pass(&b, 0), 0);
    EXPECT_EQ(poll_backend_pass(&b, 0.001), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(BackendPassTest, CallsTheEventsFoundInTheirOrder) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_READ) | bit(FD_EVENT_WRITE) | bit(FD_EVENT_WRITE_OOB));
    ASSERT_EQ(debug_fd_write(pair[1], "x", 1), 1);
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    std::vector<Call> expected = {{pair[0], FD_EVENT_READ, 0}, {pair[0], FD_EVENT_WRITE_OOB, 0},
                                  {pair[0], FD_EVENT_WRITE, 0}};
    EXPECT_EQ(calls, expected);
    unhook_fd_callback_box(&box);
}

TEST_F(BackendPassTest, MinusOneEndsTheDispatchOfThePass) {
    fd_callback_box first, second;
    watch(&first, pair[0], bit(FD_EVENT_WRITE));
    watch(&second, pair[1], bit(FD_EVENT_WRITE));
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    ASSERT_EQ(calls.size(), 2u);
    stop_at_fd = calls[0].fd; // the box dispatched first
    calls.clear();
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    std::vector<Call> expected = {{stop_at_fd, FD_EVENT_WRITE, 0}};
    EXPECT_EQ(calls, expected);
    unhook_fd_callback_box(&first);
    unhook_fd_callback_box(&second);
}

TEST_F(BackendPassTest, ASocketErrorLeavesOnlyTheErrorEventWanted) {
    int port;
    {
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
    ASSERT_EQ(set_nonblocking(s, 1), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = debug_fd_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ASSERT_TRUE(connected == -1 && (*fd_errno_location() == VESK_EINPROGRESS || *fd_errno_location() == VESK_ECONNREFUSED));
    fd_callback_box box;
    watch(&box, s, bit(FD_EVENT_READ));
    EXPECT_EQ(poll_backend_pass(&b, -1), 1);
    std::vector<Call> expected = {{s, FD_EVENT_READ, VESK_ECONNREFUSED}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(box.events, bit(FD_EVENT_ERROR));
    unhook_fd_callback_box(&box);
    debug_fd_close(s);
}

int reenter(fd_callback_box *box, int) {
    poll_backend_pass(reinterpret_cast<poll_backend *>(box->backend), 0);
    return 0;
}

TEST_F(BackendPassTest, APassCannotBeReenteredAndAnErrorLeavesItFree) {
    fd_callback_box box;
    watch(&box, pair[0], bit(FD_EVENT_WRITE));
    box.callback = reenter;
    EXPECT_EQ(error_of([&] { poll_backend_pass(&b, -1); }), "Backend already running - cannot reenter.\n");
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
int read_plain(int fd, void *data) {
    char buf[8];
    plain_reads += int(debug_fd_read(fd, buf, sizeof buf));
    *static_cast<int *>(data) += 1;
    return 0;
}

TEST_F(BackendPassTest, PlainCallbacksOfTheDefaultBackend) {
    backend_storage *saved = default_backend;
    default_backend = &b.storage;
    int called = 0;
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

void note_call(int args) {
    events.push_back("call " + std::to_string(args ? Vesk_sp()[-args].u.integer : -1));
    pop_n_elems(args);
    push_int(0);
}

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
        for (call_out_storage &r : records) r.heap_index = -1;
    }
    void TearDown() override {
        exit_call_out_heap(&b.call_outs);
        for (call_out_storage &r : records)
            if (r.args) free_array(r.args);
        free_svalue(&fn);
        BackendPassTest::TearDown();
    }
    void call_out(int i, INT_TYPE delay) {
        push_svalue(&fn);
        push_int(i);
        svalue d = {T_INT, 0, {.integer = delay}};
        add_call_out(&b.call_outs, &records[i], aggregate_array(2), &d);
    }
};

TEST_F(BackendCallOutTest, AWaitWithoutLimitEndsForADueCallOut) {
    call_out(1, 0);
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
    add_ref_svalue(&around);
    b.after_callback = around;
    call_out(0, -1);
    EXPECT_EQ(poll_backend_pass(&b, 0), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"around", "around", "call 0"}));
}
} // namespace
