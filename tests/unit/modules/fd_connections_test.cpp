// Fd's sockets, pipes and duplicates, over loopback and in a temporary
// directory per test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <string>

#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/fd_ref.h"
#include "modules/_Stdio/stdio_module.h"
#include "program/callable.h"
#include "program/object_index.h"
#include "types/type_printing.h"
#include "values/mapping.h"
#include "support/stdio_support.h"

namespace {

// A TCP socket of the layer listening on 127.0.0.1.
struct Listener {
    // The socket is opened by this initializer, before the constructor's body binds it.
    int fd = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The address was zeroed, so the port is 0 and the system picks a free one; tests running
        // side by side then do not compete for a fixed port.
        EXPECT_EQ(debug_fd_bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(debug_fd_listen(fd, 4), 0);
        // The length goes in as the room available and comes back as the size of the address, so
        // it has to be a variable.
        socklen_t length = sizeof a;
        EXPECT_EQ(debug_fd_getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
        // The port is stored in network byte order; the tests pass and print it in host order.
        port = ntohs(a.sin_port);
    }
    // Closing with the scope lets a test free the port early by putting the listener in an inner
    // block.
    ~Listener() { debug_fd_close(fd); }
};

class FdConnectionTest : public StdioTest {
public:
    // Public, unlike the rest, because window_of is a free function and needs a way to the
    // inherited method.
    static svalue *call_method(object *o, const char *name) { return method(o, name); }

protected:
    object *f = nullptr;
    void SetUp() override {
        StdioTest::SetUp();
        f = make("Fd");
    }
    void TearDown() override {
        do_free_object(f);
        StdioTest::TearDown();
    }
    // The object result of a call, popped (the caller's reference).
    static object *object_result() {
        EXPECT_EQ(Vesk_sp()[-1].type, T_OBJECT);
        object *o = Vesk_sp()[-1].u.object;
        // Popping drops the stack's reference, so one is added first; without it the object could
        // be destroyed before the caller sees it. The caller ends it with do_free_object.
        o->refs++;
        pop_stack();
        return o;
    }
    static std::string contents(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static INT_TYPE mode_of(object *o) { return (method(o, "mode"), int_result()); }
    static INT_TYPE errno_of(object *o) { return (method(o, "errno"), int_result()); }
    // The 1 asks for what is there now. Without it, a read of 10 on an open socket that holds 3
    // bytes would wait for the other 7.
    static std::string read_from(object *o, int size) { return (method(o, "read", size, 1), string_result()); }
    static INT_TYPE write_to(object *o, const std::string &data) { return (method(o, "write", data), int_result()); }
};

TEST_F(FdConnectionTest, PipeKindsFollowTheRequestedProperties) {
    struct Case {
        int request;         // -1: no argument
        int mine, others;    // open modes of the two ends
    } cases[] = {
        {-1, FILE_READ | FILE_WRITE | 14, FILE_READ | FILE_WRITE | 14},       // a socket pair
        {PROP_BIDIRECTIONAL, FILE_READ | FILE_WRITE | 14, FILE_READ | FILE_WRITE | 14},
        {0, FILE_READ | 9, FILE_WRITE | 9},                                    // a pipe
        {PROP_IPC, FILE_READ | 9, FILE_WRITE | 9},
        {PROP_IPC | PROP_REVERSE, FILE_WRITE | 9, FILE_READ | 9},
        {PROP_SHUTDOWN | PROP_REVERSE, FILE_READ | FILE_WRITE | 14, FILE_READ | FILE_WRITE | 14},
    };
    for (const Case &c : cases) {
        // A negative request stands for a call with no argument at all, which exercises the
        // default kind and not the value -1.
        if (c.request < 0) method(f, "pipe");
        else method(f, "pipe", c.request);
        object *other = object_result();
        EXPECT_EQ(mode_of(f), c.mine) << c.request;
        EXPECT_EQ(mode_of(other), c.others) << c.request;
        // In a one-way pipe the writer depends on the row: with PROP_IPC f can only read, so the
        // other end writes; adding PROP_REVERSE swaps them.
        object *writer = c.mine & FILE_WRITE ? f : other;
        object *reader = writer == f ? other : f;
        EXPECT_EQ(write_to(writer, "abc"), 3) << c.request;
        EXPECT_EQ(read_from(reader, 10), "abc") << c.request;
        // The write bit survives only if both ends have it, so the way back is tried for the
        // two-way kinds and skipped for pipes, where it would fail.
        if (c.mine & c.others & FILE_WRITE) {
            EXPECT_EQ(write_to(reader, "back"), 4);
            EXPECT_EQ(read_from(writer, 10), "back");
        }
        // f is not closed between rows, so the next pipe call has to replace the descriptor it
        // already holds.
        do_free_object(other);
    }
    // Properties that no kind of pipe can offer throw; they do not give 0.
    EXPECT_EQ(error_of([&] { method(f, "pipe", PROP_SEND_FD); }),
              "Cannot create a pipe matching those parameters.\n");
}

TEST_F(FdConnectionTest, ClosingOneDirectionOfASocketShutsItDown) {
    method(f, "pipe");
    object *other = object_result();
    // Closing one of two open directions gives 0, as the object stays open; the mode then loses
    // its read bit while the other direction goes on working.
    EXPECT_EQ((method(f, "close", std::string("r")), int_result()), 0);
    EXPECT_EQ(mode_of(f), FILE_WRITE | 14);
    EXPECT_EQ(write_to(f, "still"), 5);
    EXPECT_EQ(read_from(other, 10), "still");
    EXPECT_EQ((method(other, "close", std::string("w")), int_result()), 0);
    EXPECT_EQ(mode_of(other), FILE_READ | 14);
    // f lost its reading side above, so this closes what is left and gives 1.
    EXPECT_EQ((method(f, "close", std::string("w")), int_result()), 1); // its last direction
    EXPECT_EQ((method(f, "is_open"), int_result()), 0);
    // The peer has gone, so the read meets the end of the data and returns an empty string, where
    // an open peer would keep it waiting.
    EXPECT_EQ(read_from(other, 10), "");
    do_free_object(other);
}

TEST_F(FdConnectionTest, ConnectsOverLoopbackAndNamesBothEnds) {
    Listener l;
    std::string host = "127.0.0.1";
    // The system completes a connection for a listening socket before anyone accepts it, so one
    // thread can connect here and accept afterwards.
    ASSERT_EQ((method(f, "connect", host, l.port), int_result()), 1);
    EXPECT_EQ(errno_of(f), 0);
    EXPECT_EQ(mode_of(f), FILE_READ | FILE_WRITE | 14);
    int server = debug_fd_accept(l.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    // Without an argument the address is that of the far end, the listener; with 1 it is f's own.
    EXPECT_EQ((method(f, "query_address"), string_result()), "127.0.0.1 " + std::to_string(l.port));
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    // f's own port was picked by the system, so the expected value is taken from the other side,
    // where f is the peer.
    ASSERT_EQ(debug_fd_getpeername(server, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    EXPECT_EQ((method(f, "query_address", 1), string_result()), "127.0.0.1 " + std::to_string(ntohs(peer.sin_port)));
    EXPECT_EQ(write_to(f, "hello"), 5);
    char buf[16];
    EXPECT_EQ(debug_fd_read(server, buf, sizeof buf), 5);
    EXPECT_EQ(debug_fd_write(server, "back", 4), 4);
    EXPECT_EQ(read_from(f, 10), "back");
    EXPECT_EQ((method(f, "linger", 5), int_result()), 1);
    EXPECT_EQ((method(f, "linger"), int_result()), 1);
    EXPECT_EQ((method(f, "close", std::string("w")), int_result()), 0); // one direction shut
    // A read of 0 is the end of the data: the server sees the shutdown although f can still read.
    EXPECT_EQ(debug_fd_read(server, buf, sizeof buf), 0);
    debug_fd_close(server);
}

TEST_F(FdConnectionTest, ConnectFromAChosenSourceAndWithData) {
    Listener l;
    std::string host = "127.0.0.1", data = "not sent";
    // The port may also be text, and the third and fourth arguments choose the source, with port 0
    // for any free one. When data is passed, the result is the part not sent, here all of it, and
    // not 1.
    EXPECT_EQ((method(f, "connect", host, std::to_string(l.port), host, 0, data), string_result()), data);
    int server = debug_fd_accept(l.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    debug_fd_close(server);

    object *g = make("Fd");
    ASSERT_EQ((method(g, "open_socket", 0, host), int_result()), 1);
    std::string local = (method(g, "query_address", 1), string_result());
    // A rfind limited to position 0 tests for a prefix; the port after the address cannot be known
    // beforehand.
    EXPECT_EQ(local.rfind("127.0.0.1 ", 0), 0u) << local;
    EXPECT_EQ((method(g, "connect", host, l.port), int_result()), 1); // on the bound socket
    // An unchanged local address shows that connect used the socket already bound; a new socket
    // would have had another port.
    EXPECT_EQ((method(g, "query_address", 1), string_result()), local);
    do_free_object(g);
}

TEST_F(FdConnectionTest, FailedConnectsKeepTheErrorAndCloseWhatTheyOpened) {
    int port;
    {
        // The listener lives just long enough to learn a free port. Once the block closes it
        // nothing listens there, and a connect is refused at once.
        Listener gone;
        port = gone.port;
    }
    std::string host = "127.0.0.1";
    EXPECT_EQ((method(f, "connect", host, port), int_result()), 0);
    EXPECT_EQ(errno_of(f), VESK_ECONNREFUSED);
    // connect opened this socket itself, so it closes it on failure. The socket opened by
    // open_socket below belongs to the object and must survive the same failure.
    EXPECT_EQ((method(f, "is_open"), int_result()), 0);

    ASSERT_EQ((method(f, "open_socket"), int_result()), 1);
    // An open socket without a peer gives 0 and sets errno; only an object that is not open makes
    // query_address throw.
    EXPECT_EQ((method(f, "query_address"), int_result()), 0); // no peer
    EXPECT_EQ(errno_of(f), VESK_ENOTCONN);
    EXPECT_EQ((method(f, "connect", host, port), int_result()), 0);
    EXPECT_EQ((method(f, "is_open"), int_result()), 1); // the object's own socket stays

    // A pipe end is no socket.
    method(f, "pipe", PROP_IPC);
    object *other = object_result();
    // The object is open, so this is a failed system call reported through errno and not a thrown
    // error.
    EXPECT_EQ((method(f, "linger", 1), int_result()), 0);
    EXPECT_EQ(errno_of(f), VESK_ENOTSOCK);
    EXPECT_EQ((method(f, "query_address"), int_result()), 0);
    EXPECT_EQ(errno_of(f), VESK_ENOTSOCK);
    do_free_object(other);
}

TEST_F(FdConnectionTest, ArgumentAndStateErrors) {
    // A Stat is an object of the wrong class: it serves wherever neither a number, a string nor a
    // file is accepted.
    object *o = make("Stat");
    std::string host = "127.0.0.1", service = "no-such-service-here";
    // The lambdas hold references and run only in the loop below, in order, all on the same f. The
    // rows that expect an unopened file therefore come before those that call open_socket, connect
    // or pipe.
    struct Case {
        std::function<void()> call;
        const char *message;
    } cases[] = {
        {[&] { method(f, "query_address"); }, "Stdio.File->query_address(): Connection not open.\n"},
        {[&] { method(f, "linger"); }, "File not open.\n"},
        {[&] { method(f, "dup"); }, "File not open.\n"},
        {[&] { method(f, "dup2", f); }, "File not open.\n"},
        {[&] { method(f, "set_close_on_exec", 1); }, "File not open.\n"},
        {[&] { method(f, "open_socket", o); }, "Bad argument 1 to open_socket(). Expected int|string(8bit).\n"},
        {[&] { method(f, "open_socket", 0, 1); }, "Bad argument 2 to open_socket(). Expected string.\n"},
        {[&] { method(f, "open_socket", service); }, "Invalid service 'no-such-service-here'\n"},
        {[&] { method(f, "connect", host, o); }, "Bad argument 2 to connect(). Expected int|string(8bit).\n"},
        {[&] { method(f, "connect", host, 1, host, o); }, "Bad argument 4 to connect(). Expected int|string(8bit).\n"},
        {[&] { method(f, "connect", host, 1, o, 1, host); },
         "Bad argument 3 to connect(). Expected int|string(8bit).\n"},
        {[&] { method(f, "pipe", host); }, "Bad argument 1 to file->pipe(), (expecting int, got string)\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(error_of(c.call), c.message);
    // With f unopened, linger would stop at "File not open." and never look at the range of its
    // argument.
    method(f, "open_socket"), pop_stack();
    // 65536 is one above the largest value accepted.
    EXPECT_EQ(error_of([&] { method(f, "linger", 65536); }), "Bad argument 1 to linger(). Expected int(-1..65535).\n");
    EXPECT_EQ(error_of([&] { method(f, "dup2", o); }), "Bad argument 1 to dup2(). Expected Stdio.File.\n");
    do_free_object(o);
}

TEST_F(FdConnectionTest, DuplicatesShareTheFile) {
    std::string p = path("f");
    ASSERT_EQ((method(f, "open", p, std::string("wc")), int_result()), 1);
    method(f, "dup");
    object *copy = object_result();
    EXPECT_EQ(mode_of(copy), mode_of(f));
    // The copy has a descriptor of its own, which is why closing f below does not end it.
    EXPECT_NE(fd_from_object(copy), fd_from_object(f));
    EXPECT_EQ(write_to(f, "ab"), 2);
    method(f, "close"), pop_stack();
    // Duplicates share one file position: f wrote 2 bytes, so the copy goes on at offset 2 and
    // "cd" follows "ab" where a separate position would overwrite it.
    EXPECT_EQ(write_to(copy, "cd"), 2); // the copy outlives the original
    do_free_object(copy);
    EXPECT_EQ(contents(p), "abcd");

    // dup2 onto an open file redirects it; onto an unopened one opens it.
    std::string q = path("g");
    object *target = make("Fd");
    object *fresh = make("Fd");
    // Opening for append keeps the "abcd" already there and puts the later writes behind it.
    ASSERT_EQ((method(f, "open", p, std::string("wa")), int_result()), 1);
    ASSERT_EQ((method(target, "open", q, std::string("wc")), int_result()), 1);
    int target_fd = fd_from_object(target);
    EXPECT_EQ((method(f, "dup2", target), int_result()), 1);
    // dup2 changes the file behind the target's descriptor, not its number, so anything that
    // remembers the number now reaches the new file.
    EXPECT_EQ(fd_from_object(target), target_fd);
    EXPECT_EQ(write_to(target, "ef"), 2);
    EXPECT_EQ((method(f, "dup2", fresh), int_result()), 1);
    EXPECT_EQ(write_to(fresh, "gh"), 2);
    EXPECT_EQ(mode_of(fresh), mode_of(f));
    do_free_object(target);
    do_free_object(fresh);
    // "abcd" was there, then "ef" came through target and "gh" through fresh.
    EXPECT_EQ(contents(p), "abcdefgh");
    // The file was created when target opened it, and target was redirected before its first
    // write.
    EXPECT_EQ(contents(q), "");
}

TEST_F(FdConnectionTest, FdRefForwardsEveryMethod) {
    object *r = make("Fd_ref");
    // Going through the table of Fd's methods means that one added there but not forwarded by
    // Fd_ref fails here by name.
    for (int i = 0; i < fd_method_count; i++) {
        vesk_string *name = make_shared_string(fd_methods[i].name);
        int ref = really_low_find_shared_string_identifier(name, r->prog, SEE_PROTECTED);
        int original = really_low_find_shared_string_identifier(name, f->prog, SEE_PROTECTED);
        free_string(name);
        ASSERT_GE(ref, 0) << fd_methods[i].name;
        vesk_string *type = describe_type_string(ID_FROM_INT(r->prog, ref)->type);
        vesk_string *fd_type = describe_type_string(ID_FROM_INT(f->prog, original)->type);
        // The type of this operator is checked against a fixed text; for the other methods the two
        // classes must declare the same type.
        if (std::string(fd_methods[i].name) == "`<<")
            EXPECT_EQ(text_of(type), "function(mixed : object(implements 22))");
        else
            EXPECT_EQ(text_of(type), text_of(fd_type)) << fd_methods[i].name;
        // Each description is a string the test has to free, once for each class in each round.
        free_string(type);
        free_string(fd_type);
    }
    // Nothing was stored in _fd, so this also shows that a new Fd_ref comes with an Fd it can
    // open.
    method(r, "pipe");
    object *other = object_result();
    EXPECT_EQ(write_to(other, "xy"), 2);
    EXPECT_EQ(read_from(r, 10), "xy");
    method(r, "dup");
    object *copy = object_result();
    // The copy is a second descriptor for the same socket, so what it writes arrives at the same
    // far end.
    EXPECT_EQ(write_to(copy, "z"), 1);
    EXPECT_EQ(read_from(other, 10), "z");
    do_free_object(copy);
    do_free_object(other);
    do_free_object(r);
}

} // namespace

namespace {

TEST_F(FdConnectionTest, OutOfBandDataAndPeeking) {
    Listener l;
    std::string host = "127.0.0.1";
    ASSERT_EQ((method(f, "connect", host, l.port), int_result()), 1);
    int server = debug_fd_accept(l.fd, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ((method(f, "peek"), int_result()), 0);
    // The last byte of an out-of-band send is the urgent one; the rest goes
    // in line, in the same segment.
    ASSERT_EQ(debug_fd_send(server, "ty", 2, MSG_OOB), 2);
    // Looking for data first gives the segment time to arrive; read_oob before that might find no
    // urgent byte.
    EXPECT_EQ((method(f, "peek", 30), int_result()), 1);
    EXPECT_EQ((method(f, "read_oob", 1), string_result()), "y");
    EXPECT_EQ(read_from(f, 10), "t");
    EXPECT_EQ((method(f, "read_oob", 1), string_result()), ""); // no urgent byte left
    // The format gives "nx", hence 2. As the last byte "x" is the urgent one, and "n" travels in
    // line.
    EXPECT_EQ((method(f, "write_oob", std::string("n%c"), 'x'), int_result()), 2);
    // The in-line "n" makes the socket readable, which tells that the segment with the urgent byte
    // has come too.
    ASSERT_EQ(debug_fd_wait_readable(server, 30000), 1);
    char byte = 0;
    EXPECT_EQ(debug_fd_recv(server, &byte, 1, MSG_OOB), 1);
    EXPECT_EQ(byte, 'x');
    debug_fd_close(server);

    object *closed = make("Fd");
    // On an unopened object peek reports -1 and sets errno, where read_oob and write_oob throw.
    EXPECT_EQ((method(closed, "peek"), int_result()), -1);
    EXPECT_EQ(errno_of(closed), VESK_EBADF);
    std::string x = "x";
    EXPECT_EQ(error_of([&] { method(closed, "write_oob", x); }), "File not open for write_oob.\n");
    EXPECT_EQ(error_of([&] { method(closed, "read_oob"); }), "File not open.\n");
    // f is still connected, so the call gets past the check for an open file and fails on the type
    // of its argument.
    EXPECT_EQ(error_of([&] { method(f, "write_oob", 1); }), "Bad argument 1 to write_oob(). Expected string.\n");
    do_free_object(closed);
}

} // namespace

namespace {

// The rows and columns tcgetattr reports, or -1 and -1 for an empty mapping.
std::pair<INT_TYPE, INT_TYPE> window_of(object *o) {
    // m points at the result on the stack, and rows and columns point into its mapping, so the
    // numbers must be copied out before the pop.
    svalue *m = FdConnectionTest::call_method(o, "tcgetattr");
    std::pair<INT_TYPE, INT_TYPE> size = {-1, -1};
    svalue *rows = simple_mapping_string_lookup(m->u.mapping, "rows");
    svalue *columns = simple_mapping_string_lookup(m->u.mapping, "columns");
    if (rows && columns) size = {rows->u.integer, columns->u.integer};
    pop_stack();
    return size;
}

TEST_F(FdConnectionTest, TerminalPairsAndTheirWindowSize) {
    method(f, "pipe", PROP_TTY);
    object *console = object_result();
    EXPECT_EQ(mode_of(f), FILE_READ | FILE_WRITE | 25);
    EXPECT_EQ(mode_of(console), FILE_READ | FILE_WRITE | 25);
    // The newline matters: a terminal in line mode passes input on only when the line is complete,
    // and the read below would otherwise wait.
    EXPECT_EQ(write_to(f, "hi\n"), 3); // typed into the terminal
    EXPECT_EQ(read_from(console, 10), "hi\n");
    EXPECT_EQ(window_of(f), std::make_pair(INT_TYPE(25), INT_TYPE(80)));
    EXPECT_EQ(window_of(console), std::make_pair(INT_TYPE(25), INT_TYPE(80)));
    // Rows come first, then columns. The size belongs to the pair, so a change made through one
    // end shows at the other.
    EXPECT_EQ((method(f, "tcsetsize", 40, 100), int_result()), 1);
    EXPECT_EQ(window_of(console), std::make_pair(INT_TYPE(40), INT_TYPE(100)));
    do_free_object(console);

    method(f, "pipe");
    object *other = object_result();
    EXPECT_EQ(window_of(f), std::make_pair(INT_TYPE(-1), INT_TYPE(-1))); // a socket has no window
    // On a socket the call gives 0 and does not throw, just as tcgetattr gives an empty mapping.
    EXPECT_EQ((method(f, "tcsetsize", 40, 100), int_result()), 0);
    do_free_object(other);
}

} // namespace

namespace {

TEST_F(FdConnectionTest, AProxyCopiesToTheEndOfTheData) {
    method(f, "pipe", PROP_IPC);
    object *source_writer = object_result();
    object *reader = make("Fd");
    method(reader, "pipe", PROP_IPC);
    object *writer = object_result();
    // The data runs from source_writer through f to the proxy, which copies it into writer, to be
    // read at reader. The call returns at once with 0, before there is anything to copy.
    EXPECT_EQ((method(writer, "proxy", f), int_result()), 0);
    EXPECT_EQ(write_to(source_writer, "hello "), 6);
    EXPECT_EQ(write_to(source_writer, "world"), 5);
    // The proxy stops at the end of its source, which comes only when the writing end is closed;
    // without this the last read would never return.
    method(source_writer, "close"), pop_stack();
    method(writer, "close"), pop_stack(); // the proxy writes on its own copy
    // A read without a size collects everything up to the end, so it does not matter how the proxy
    // divided the two writes.
    EXPECT_EQ((method(reader, "read"), string_result()), "hello world");

    object *s = make("Fd");
    // s was never opened, so it has no descriptor for the proxy to duplicate.
    EXPECT_EQ(error_of([&] { method(writer, "proxy", s); }), "Failed to dup proxy fd. (errno=9)\n");
    EXPECT_EQ(error_of([&] { method(writer, "proxy", 1); }),
              "Bad argument 1 to Stdio.File->proxy(), (expecting object, got int)\n");
    do_free_object(s);
    for (object *o : {source_writer, reader, writer}) do_free_object(o);
}

TEST_F(FdConnectionTest, ProxyPipesForProcesses) {
    method(f, "pipe", PROP_IPC);
    object *feeder = object_result();
    // The new end is left on the stack, where object_result picks it up. Input goes from feeder to
    // f, through the proxy, and out at child_input.
    create_proxy_pipe(f, 1); // the reading end of a pipe fed from f
    object *child_input = object_result();
    EXPECT_EQ(write_to(feeder, "input"), 5);
    method(feeder, "close"), pop_stack();
    EXPECT_EQ((method(child_input, "read"), string_result()), "input");

    object *sink_reader = make("Fd");
    method(sink_reader, "pipe", PROP_IPC);
    object *sink = object_result();
    // The other way round: what is written to child_output goes through the proxy into sink and
    // comes out at sink_reader.
    create_proxy_pipe(sink, 0); // the writing end of a pipe emptied into sink
    object *child_output = object_result();
    EXPECT_EQ(write_to(child_output, "output"), 6);
    method(child_output, "close"), pop_stack();
    // The test's own sink has to go as well; while it is open the pipe still has a writer, and
    // sink_reader would never meet the end.
    method(sink, "close"), pop_stack();
    EXPECT_EQ((method(sink_reader, "read"), string_result()), "output");
    for (object *o : {feeder, child_input, sink_reader, sink, child_output}) do_free_object(o);
}

} // namespace

namespace {

TEST_F(FdConnectionTest, AnAdoptedSocketIsGuessedByItsName) {
    Listener bound;
    // The same kind of socket as the listener's but never bound, so it has no port; the two get
    // different modes although both are opened with "rw".
    int unbound = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    struct Case {
        int fd;
        INT_TYPE mode;
    } cases[] = {
        {bound.fd, FILE_READ | FILE_WRITE | PROP_NONBLOCK | PROP_SHUTDOWN | PROP_BIDIRECTIONAL},
        {unbound, FILE_READ | FILE_WRITE | PROP_IPC},
    };
    for (const Case &c : cases) {
        object *g = make("Fd");
        EXPECT_EQ((method(g, "open", c.fd, std::string("rw")), int_result()), 1);
        EXPECT_EQ(mode_of(g), c.mode) << c.fd;
        do_free_object(g); // adopted: left open
    }
    // Both descriptors outlive the objects that adopted them: this one is closed here, the other
    // by the listener.
    debug_fd_close(unbound);
}

} // namespace

namespace {

void callback_nothing(int args) {
    // A function called by the interpreter takes its arguments off the stack and leaves exactly
    // one result, whatever number it was given.
    pop_n_elems(args);
    push_int(0);
}

TEST_F(FdConnectionTest, ConnectWithCallbacksButNoBackend) {
    // The case depends on there being no backend, so the test stops here if something has already
    // made one.
    ASSERT_EQ(default_backend, nullptr);
    Listener l;
    callable *c = make_callable(callback_nothing, "nothing", "function(mixed...:mixed)", 0, nullptr, nullptr);
    // cb takes over the reference from make_callable, and the free_svalue at the end gives it up.
    svalue cb = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
    ASSERT_EQ((method(f, "open_socket"), int_result()), 1);
    method(f, "set_write_callback", cb), pop_stack();
    std::string host = "127.0.0.1";
    EXPECT_EQ((method(f, "connect", host, l.port), int_result()), 1);
    // Comparing the whole mask shows that the write event is kept after the connection is made and
    // that no other event has been added.
    EXPECT_EQ(fd_storage_of_object(f)->box.events, 1 << FD_EVENT_WRITE); // still wanted
    method(f, "close"), pop_stack();
    free_svalue(&cb);
}

} // namespace
