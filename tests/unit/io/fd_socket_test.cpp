// Socket and pipe descriptors of the layer, over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>

#include "io/fd_control.h"
#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "support/fd_test_support.h"

using namespace fdtest;

namespace {
// Port and address go into the structure in network byte order. Port 0 leaves the choice to the
// kernel when the address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}
sockaddr *as_address(sockaddr_in *a) { return reinterpret_cast<sockaddr *>(a); }

// A TCP socket listening on 127.0.0.1 at a port the kernel picks.
struct Listener {
    int fd = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a = loopback(0);
        EXPECT_EQ(debug_fd_bind(fd, as_address(&a), sizeof a), 0);
        EXPECT_EQ(debug_fd_listen(fd, 4), 0);
        socklen_t length = sizeof a;
        // Replaces port 0 in a with the port chosen at bind. It is kept in host order, because
        // loopback converts it again when a client builds its target address.
        EXPECT_EQ(debug_fd_getsockname(fd, as_address(&a), &length), 0);
        port = ntohs(a.sin_port);
    }
    ~Listener() { debug_fd_close(fd); }
};

// Makes one receive call for at most size bytes and cuts the string to what came: 4 bytes into a
// size of 10 give a string of 4. A failure and the end of the data both give an empty string, so
// the caller cannot tell them apart here.
std::string received(int fd, size_t size) {
    std::string s(size, '\0');
    ptrdiff_t n = debug_fd_recv(fd, s.data(), size, 0);
    s.resize(n < 0 ? 0 : size_t(n));
    return s;
}
} // namespace

TEST(FdSocket, PipeReadsAtElementZero) {
    int fds[2];
    ASSERT_EQ(debug_fd_pipe(fds), 0);
    EXPECT_STREQ(debug_fd_info(fds[0]), "IS PIPE");
    EXPECT_EQ(debug_fd_write(fds[1], "abc", 3), 3);
    char buf[10];
    EXPECT_EQ(debug_fd_read(fds[0], buf, sizeof buf), 3);
    // With the only writer closed and the three bytes consumed, the next read returns 0 for the
    // end of the data. With the writer open it would wait.
    EXPECT_EQ(debug_fd_close(fds[1]), 0);
    EXPECT_EQ(debug_fd_read(fds[0], buf, sizeof buf), 0);
    EXPECT_EQ(debug_fd_close(fds[0]), 0);
}

TEST(FdSocket, ConnectsAcceptsAndTalksOverLoopback) {
    Listener l;
    int client = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    EXPECT_STREQ(debug_fd_info(client), "IS SOCKET");
    sockaddr_in to = loopback(l.port);
    // One thread can play both sides because the connection completes in the listener's queue. The
    // accept below then finds it there and does not wait.
    ASSERT_EQ(debug_fd_connect(client, as_address(&to), sizeof to), 0);
    sockaddr_in from = {};
    socklen_t length = sizeof from;
    int server = debug_fd_accept(l.fd, as_address(&from), &length);
    ASSERT_GE(server, 0);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    sockaddr_in peer = {};
    // The length is read as the room available and written as the size used, so it is set afresh
    // before each call that takes it.
    length = sizeof peer;
    ASSERT_EQ(debug_fd_getpeername(server, as_address(&peer), &length), 0);
    // The address from accept and the peer name of the accepted socket both describe the client's
    // end, so the ports must agree.
    EXPECT_EQ(peer.sin_port, from.sin_port);

    EXPECT_EQ(debug_fd_send(client, "ping", 4, 0), 4);
    EXPECT_EQ(received(server, 10), "ping");
    EXPECT_EQ(debug_fd_write(server, "pong", 4), 4); // the plain calls work on sockets too
    EXPECT_EQ(received(client, 10), "pong");
    // Ends only the client's sending direction, after which the server reads the end of the data
    // while both descriptors are still open.
    EXPECT_EQ(debug_fd_shutdown(client, SHUT_WR), 0);
    EXPECT_EQ(received(server, 10), "");            // end of data
    EXPECT_EQ(debug_fd_close(server), 0);
    EXPECT_EQ(debug_fd_close(client), 0);
}

TEST(FdSocket, FailuresGiveTheSocketNumbers) {
    Listener l;
    // Nothing connects to this listener, so a blocking accept would hang the test. In nonblocking
    // mode it fails at once instead.
    EXPECT_EQ(set_nonblocking(l.fd, 1), 0);
    EXPECT_EQ(debug_fd_accept(l.fd, nullptr, nullptr), -1);
    EXPECT_EQ(err(), VESK_EWOULDBLOCK);

    int closed_port;
    {
        // The listener closes at the end of this block, which leaves a port number that was valid
        // a moment ago and has no listener. Connecting to it is refused.
        Listener gone;
        closed_port = gone.port;
    }
    int client = debug_fd_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = loopback(closed_port);
    EXPECT_EQ(debug_fd_connect(client, as_address(&to), sizeof to), -1);
    EXPECT_EQ(err(), VESK_ECONNREFUSED);
    sockaddr_in a = {};
    socklen_t length = sizeof a;
    // The refused connect left the socket open but without a peer, so asking for the peer's
    // address fails.
    EXPECT_EQ(debug_fd_getpeername(client, as_address(&a), &length), -1);
    EXPECT_EQ(err(), VESK_ENOTCONN);
    debug_fd_close(client);

    EXPECT_EQ(debug_fd_socket(12345, SOCK_STREAM, 0), -1);
    EXPECT_EQ(err(), VESK_EAFNOSUPPORT);
}

TEST(FdSocket, SocketCallsNeedASocket) {
    int fds[2];
    ASSERT_EQ(debug_fd_pipe(fds), 0);
    // The number is kept after the close to serve as a free descriptor. No descriptor may be
    // opened before the loop ends, because the slot freed last is reused first and the number
    // would then be valid again.
    int closed = fds[0];
    debug_fd_close(closed);
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    int one = 1;
    char buf[4];
    // Each entry fixes all arguments except the descriptor, so one loop can run every call on an
    // open pipe, which gives ENOTSOCK, and on a free slot, which gives EBADF. The common result
    // type long holds both the int and the byte count results.
    const std::function<long(int)> calls[] = {
        [&](int fd) { return debug_fd_accept(fd, nullptr, nullptr); },
        [&](int fd) { return debug_fd_bind(fd, as_address(&a), sizeof a); },
        [&](int fd) { return debug_fd_connect(fd, as_address(&a), sizeof a); },
        [&](int fd) { return debug_fd_listen(fd, 1); },
        [&](int fd) { return debug_fd_getsockopt(fd, SOL_SOCKET, SO_TYPE, &one, &length); },
        [&](int fd) { return debug_fd_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); },
        [&](int fd) { return debug_fd_recv(fd, buf, sizeof buf, 0); },
        [&](int fd) { return debug_fd_recvfrom(fd, buf, sizeof buf, 0, nullptr, nullptr); },
        [&](int fd) { return debug_fd_send(fd, "x", 1, 0); },
        [&](int fd) { return debug_fd_sendto(fd, "x", 1, 0, as_address(&a), sizeof a); },
        [&](int fd) { return debug_fd_getsockname(fd, as_address(&a), &length); },
        [&](int fd) { return debug_fd_getpeername(fd, as_address(&a), &length); },
        [&](int fd) { return debug_fd_shutdown(fd, SHUT_RDWR); },
    };
    for (size_t i = 0; i < std::size(calls); i++) {
        EXPECT_EQ(calls[i](fds[1]), -1) << i;
        EXPECT_EQ(err(), VESK_ENOTSOCK) << i;
        EXPECT_EQ(calls[i](closed), -1) << i;
        EXPECT_EQ(err(), VESK_EBADF) << i;
    }
    debug_fd_close(fds[1]);
}

TEST(FdSocket, DatagramsCarryTheirSender) {
    int receiver = debug_fd_socket(AF_INET, SOCK_DGRAM, 0);
    int sender = debug_fd_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(debug_fd_bind(receiver, as_address(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ASSERT_EQ(debug_fd_getsockname(receiver, as_address(&a), &length), 0);
    // The sender was never bound, so the kernel gives it a port during this send. Its own name is
    // therefore read only afterwards.
    EXPECT_EQ(debug_fd_sendto(sender, "hello", 5, 0, as_address(&a), sizeof a), 5);
    char buf[16];
    sockaddr_in from = {};
    length = sizeof from;
    EXPECT_EQ(debug_fd_recvfrom(receiver, buf, sizeof buf, 0, as_address(&from), &length), 5);
    sockaddr_in mine = {};
    socklen_t mine_length = sizeof mine;
    ASSERT_EQ(debug_fd_getsockname(sender, as_address(&mine), &mine_length), 0);
    // Only the ports are compared: a sender bound implicitly can still report the wildcard address
    // as its own, while the receiver sees 127.0.0.1.
    EXPECT_EQ(from.sin_port, mine.sin_port);
    debug_fd_close(receiver);
    debug_fd_close(sender);
}

TEST(FdSocket, SocketPairsTalkBothWaysAndShutDownOneDirection) {
    int fds[2];
    ASSERT_EQ(debug_fd_socketpair(fds), 0);
    EXPECT_STREQ(debug_fd_info(fds[1]), "IS SOCKET");
    EXPECT_EQ(debug_fd_write(fds[0], "ab", 2), 2);
    EXPECT_EQ(received(fds[1], 8), "ab");
    EXPECT_EQ(debug_fd_write(fds[1], "cd", 2), 2);
    EXPECT_EQ(received(fds[0], 8), "cd");
    EXPECT_EQ(debug_fd_shutdown(fds[0], SHUT_WR), 0);
    EXPECT_EQ(received(fds[1], 8), "");
    EXPECT_EQ(debug_fd_write(fds[1], "e", 1), 1); // the other direction stays open
    EXPECT_EQ(received(fds[0], 8), "e");
    // The failure has to come back as -1 with EPIPE. A SIGPIPE with its default action would end
    // the test process here.
    EXPECT_EQ(debug_fd_write(fds[0], "f", 1), -1);
    EXPECT_EQ(err(), VESK_EPIPE);
    debug_fd_close(fds[0]);
    debug_fd_close(fds[1]);
}

TEST(FdSocket, AddressesAsText) {
    // inet_pton turns the text into bytes and the layer must print the very same text, so each
    // entry has to be in the shortest usual form. In 2001:db8::1:0:0:1 there are two runs of two
    // zero groups, and the first is the one shortened.
    struct Case {
        int family;
        const char *text; // read back with inet_pton to get the bytes
    } cases[] = {
        {AF_INET, "127.0.0.1"},       {AF_INET, "10.0.255.3"},        {AF_INET6, "::1"},
        {AF_INET6, "::"},              {AF_INET6, "2001:db8::1:0:0:1"}, {AF_INET6, "::ffff:127.0.0.1"},
        {AF_INET6, "fe80::1:2"},
    };
    for (const Case &c : cases) {
        // Sixteen bytes hold an IPv6 address; for AF_INET only the first four are filled and read.
        unsigned char bytes[16];
        ASSERT_EQ(inet_pton(c.family, c.text, bytes), 1) << c.text;
        char buf[64];
        EXPECT_STREQ(debug_fd_inet_ntop(c.family, bytes, buf, sizeof buf), c.text);
    }
    unsigned char bytes[16] = {};
    char buf[64];
    EXPECT_EQ(debug_fd_inet_ntop(AF_UNIX, bytes, buf, sizeof buf), nullptr);
    EXPECT_EQ(err(), VESK_EAFNOSUPPORT);
    EXPECT_EQ(debug_fd_inet_ntop(AF_INET, bytes, buf, 4), nullptr);
    EXPECT_EQ(err(), VESK_ENOSPC);
}
