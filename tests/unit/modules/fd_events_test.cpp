// Fd's event callbacks, run by passes of a backend made the default one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "io/backend.h"
#include "io/backend_select.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "modules/_Stdio/fd_class.h"
#include "program/callable.h"
#include "support/stdio_support.h"

namespace {

// The calls of the test callbacks, by name; what each returns.
std::vector<std::string> calls;
object *read_target = nullptr; // the callback "reader" reads from it
// The stopper returns this value. With -1 a pass ends right after that callback, so other armed
// events stay pending for the next pass.
int result_of_stopper = -1;

// Drops the arguments before the caller pushes its result, so every test callback leaves exactly
// one value on the stack whatever number of arguments the event passed.
void record(const char *name, int args) {
    calls.push_back(name);
    pop_n_elems(args);
}
void cb_plain(int args) {
    record("plain", args);
    push_int(0);
}
void cb_stopper(int args) {
    record("stopper", args);
    push_int(result_of_stopper);
}
void cb_reader(int args);

// Wraps a native function as a function value that the Fd methods accept. The returned value owns
// the new callable, so whoever keeps it has to release it with free_svalue, as TearDown does for
// its three.
svalue callback(vesk_native_function *f, const char *name) {
    callable *c = make_callable(f, name, "function(mixed...:mixed)", 0, nullptr, nullptr);
    return {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
}

// Runs each test on a private backend. SetUp makes it the default and connects f and other as the
// two ends of one pipe, so writing to one end makes the other readable. Tests arm callbacks, run
// single passes by hand and compare the returned event count with the names gathered in calls.
class FdEventTest : public StdioTest {
public:
    using StdioTest::method;

protected:
    poll_backend backend;
    select_backend_storage set;
    object *owner = nullptr;
    backend_storage *saved = nullptr;
    object *f = nullptr, *other = nullptr;
    svalue plain{}, stopper{}, reader{};

    // The backend has to be the default before the Fds are used, because their events must reach
    // the one that pass() drives. The list of calls is shared by the whole process and is
    // therefore emptied here.
    void SetUp() override {
        StdioTest::SetUp();
        owner = make("Stat");
        init_poll_backend(&backend, owner);
        init_select_backend(&set, &backend);
        saved = default_backend;
        default_backend = &backend.storage;
        calls.clear();
        plain = callback(cb_plain, "plain");
        stopper = callback(cb_stopper, "stopper");
        reader = callback(cb_reader, "reader");
        f = make("Fd");
        method(f, "pipe");
        // The stack holds the reference to the new end. Taking another one before pop_stack keeps
        // the object alive for the fixture.
        other = Vesk_sp()[-1].u.object;
        other->refs++;
        pop_stack();
    }
    // Undoes SetUp in reverse: the ends are closed while the backend still exists, then the
    // callbacks go, then the backend, and only after that does the former default return.
    void TearDown() override {
        for (object *o : {f, other}) {
            // A destructed object has no program and so no close method to call; its memory still
            // has to be released.
            if (o->prog) method(o, "close"), pop_stack();
            do_free_object(o);
        }
        for (svalue *v : {&plain, &stopper, &reader}) free_svalue(v);
        exit_poll_backend(&backend);
        default_backend = saved;
        do_free_object(owner);
        StdioTest::TearDown();
    }
    // Events between the ends of a local socket pair are there at once, so
    // most passes need not wait.
    INT_TYPE pass() { return poll_backend_pass(&backend, 0); }
    // Waits without a time limit, for events that the kernel may deliver late. It would hang if
    // nothing were armed.
    INT_TYPE wait_pass() { return poll_backend_pass(&backend, -1); }
    static fd_storage *storage(object *o) { return fd_storage_of_object(o); }
};

// Reads up to 100 bytes from read_target, which consumes the waiting data and arms the read event
// again. The result of the read is popped so that only the 0 pushed at the end remains.
void cb_reader(int args) {
    record("reader", args);
    FdEventTest::method(read_target, "read", 100, 1);
    pop_stack();
    push_int(0);
}

TEST_F(FdEventTest, CallbacksNeedASocket) {
    object *g = make("Fd");
    EXPECT_EQ(error_of([&] { method(g, "set_read_callback", plain); }), "Setting backend callback on a non-socket!\n");
    // Clearing a callback is allowed even on an Fd that is not open; it leaves one result on the
    // stack, hence the depth of 1.
    EXPECT_EQ((method(g, "set_read_callback", 0), vesk_stack_depth()), 1);
    pop_stack();
    std::string p = path("f");
    method(g, "open", p, std::string("wc")), pop_stack();
    EXPECT_EQ(error_of([&] { method(g, "set_write_callback", plain); }), "Setting backend callback on a non-socket!\n");
    EXPECT_EQ(error_of([&] { method(g, "set_nonblocking"); }), "This file does not support nonblocking operation.\n");
    EXPECT_EQ(error_of([&] { method(g, "set_fs_event_callback", plain); }),
              "Too few arguments to set_fs_event_callback(). Expected at least 2 (got 1).\n");
    do_free_object(g);
}

// Follows the arming of one read callback. An event disarms it, and _enable_callbacks, setting a
// callback anew or reading from the file arms it again.
TEST_F(FdEventTest, AReadCallbackFiresOncePerArming) {
    method(f, "set_read_callback", plain), pop_stack();
    EXPECT_EQ(pass(), 0);
    method(other, "write", std::string("data")), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"plain"});
    EXPECT_EQ(pass(), 0); // not read, but disarmed
    EXPECT_EQ(calls.size(), 1u);
    // The four bytes are still unread, so arming is enough to make the next pass fire without
    // another write.
    method(f, "_enable_callbacks"), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls.size(), 2u);
    // A callback that reads re-arms itself.
    read_target = f;
    method(f, "set_read_callback", reader), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls.back(), "reader");
    method(other, "write", std::string("more")), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"plain", "plain", "reader", "reader"}));
    // The last read had armed the event again, so only this call keeps the waiting "x" from being
    // reported.
    method(f, "_disable_callbacks"), pop_stack();
    method(other, "write", std::string("x")), pop_stack();
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(calls.size(), 4u);
}

// An empty pipe is writable at once, so the first pass fires. The second finds the event disarmed,
// and the write of "x" arms it again.
TEST_F(FdEventTest, AWriteCallbackFiresAgainAfterAWrite) {
    method(f, "set_write_callback", plain), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(pass(), 0);
    method(f, "write", std::string("x")), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"plain", "plain"}));
    // Without a callback a write arms nothing, so the pass after "y" counts 0 events although the
    // pipe is still writable.
    method(f, "set_write_callback", 0), pop_stack();
    method(f, "write", std::string("y")), pop_stack();
    EXPECT_EQ(pass(), 0);
}

// Both ends are writable together, so a single pass could serve two events. The -1 limits it to
// one; the end that ran is then disarmed, and the second pass reaches the other. Which end comes
// first is left open.
TEST_F(FdEventTest, MinusOneStopsTheRestOfThePass) {
    method(f, "set_write_callback", stopper), pop_stack();
    method(other, "set_write_callback", stopper), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(pass(), 1); // the other one is still armed
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(FdEventTest, ACallbackOfADestructedObjectIsDropped) {
    object *g = make("Fd");
    vesk_string *name = make_shared_string("is_open");
    int ref = really_low_find_shared_string_identifier(name, g->prog, SEE_PROTECTED);
    free_string(name);
    // A bound method is the object plus the number of its identifier as subtype. This value
    // borrows g without counting a reference, so it is never freed here.
    svalue bound = {T_FUNCTION, uint16_t(ref), {.object = g}};
    method(f, "set_write_callback", bound), pop_stack();
    // The object loses its program but keeps its memory, because the test still holds a reference.
    // The pass therefore meets a callback whose object can no longer be called.
    destruct_object(g, DESTRUCT_EXPLICIT);
    // The event counts as handled although no function runs. The slot turns into a destructed zero
    // and the event mask becomes empty, so later passes do not report it again.
    EXPECT_EQ(pass(), 1);
    const svalue &slot = storage(f)->event_cbs[FD_EVENT_WRITE];
    EXPECT_EQ(slot.type, T_INT);
    EXPECT_EQ(slot.subtype, SUBTYPE_DESTRUCTED);
    EXPECT_EQ(storage(f)->box.events, 0);
    do_free_object(g);
}

TEST_F(FdEventTest, NonblockingModeAndTheBackendObject) {
    // The starting mode is kept as the reference: nonblocking may add exactly one flag, and
    // set_blocking has to bring back the same number.
    INT_TYPE mode = (method(f, "mode"), int_result());
    method(f, "set_nonblocking"), pop_stack();
    EXPECT_EQ((method(f, "mode"), int_result()), mode | PROP_IS_NONBLOCKING);
    EXPECT_EQ((method(f, "read", 10, 1), int_result()), 0); // nothing waiting
    EXPECT_EQ((method(f, "errno"), int_result()), VESK_EWOULDBLOCK);
    method(f, "set_blocking"), pop_stack();
    EXPECT_EQ((method(f, "mode"), int_result()), mode);
    svalue *b = method(f, "query_backend");
    EXPECT_EQ(b->type, T_OBJECT);
    // The answer is the object the backend was initialised with, compared while the stack still
    // keeps it.
    EXPECT_EQ(b->u.object, owner);
    pop_stack();
    method(f, "set_fs_event_callback", plain, 7), pop_stack();
    EXPECT_EQ((method(f, "query_fs_event_flags"), int_result()), 7);
}

// Connects to a listener in the same process. The connection needs no accept, since the kernel
// completes it from the listen backlog, and the write event reports that it is done.
TEST_F(FdEventTest, ANonblockingConnectCompletesThroughAWriteCallback) {
    int listener = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    // The port stays 0, so bind chooses a free one; getsockname then fills in the number that
    // connect needs.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(debug_fd_bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(debug_fd_listen(listener, 1), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(debug_fd_getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length), 0);
    object *g = make("Fd");
    method(g, "open_socket"), pop_stack();
    method(g, "set_nonblocking"), pop_stack();
    method(g, "set_write_callback", plain), pop_stack();
    std::string host = "127.0.0.1";
    EXPECT_EQ((method(g, "connect", host, int(ntohs(a.sin_port))), int_result()), 1);
    // A nonblocking connect may still be under way when it returns 1, so this pass has to wait
    // rather than poll.
    EXPECT_EQ(wait_pass(), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"plain"});
    EXPECT_EQ((method(g, "query_address"), string_result()), "127.0.0.1 " + std::to_string(ntohs(a.sin_port)));
    method(g, "close"), pop_stack();
    do_free_object(g);
    debug_fd_close(listener);
}

// A duplicate starts with the callback, the backend and the armed event of its source. Clearing
// the callback on f afterwards proves that the copy has its own: the single call can only come
// from the copy.
TEST_F(FdEventTest, DuplicatesTakeTheCallbacksAlong) {
    method(f, "set_read_callback", plain), pop_stack();
    method(f, "dup");
    object *copy = Vesk_sp()[-1].u.object;
    copy->refs++;
    pop_stack();
    EXPECT_EQ(storage(copy)->box.backend, &backend.storage);
    // The mask has one bit per event number, so only the read bit may be set.
    EXPECT_EQ(storage(copy)->box.events, 1 << FD_EVENT_READ);
    method(f, "set_read_callback", 0), pop_stack();
    method(other, "write", std::string("z")), pop_stack();
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(calls, std::vector<std::string>{"plain"});
    // TearDown knows just f and other, so the copy is closed and released here.
    method(copy, "close"), pop_stack();
    do_free_object(copy);
}

} // namespace
