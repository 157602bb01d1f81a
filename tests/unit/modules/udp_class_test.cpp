// What only the descriptor shows of UDP: the socket options its bind sets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "io/fd_ops.h"
#include "io/fd_socket.h"
#include "support/stdio_support.h"

namespace {

class UdpTest : public StdioTest {
protected:
    static int option(int fd, int name) {
        int value = -1;
        socklen_t length = sizeof value;
        EXPECT_EQ(debug_fd_getsockopt(fd, SOL_SOCKET, name, &value, &length), 0);
        return value;
    }
    // A UDP port of loopback that was free a moment ago.
    static int free_port() {
        int fd = debug_fd_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(debug_fd_bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        EXPECT_EQ(debug_fd_getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
        debug_fd_close(fd);
        return ntohs(a.sin_port);
    }
    static int bound_fd(object *u) { return (method(u, "query_fd"), int(int_result())); }
};

// Implicit reuse shares the port only with sockets of the same user, so no
// other user's socket can take its datagrams.
TEST_F(UdpTest, ImplicitReuseOfANonzeroPortIsKeptToTheSameUser) {
    object *u = make("UDP");
    method(u, "bind", free_port(), std::string("127.0.0.1"));
    pop_stack();
    EXPECT_EQ(option(bound_fd(u), SO_REUSEPORT), 1);
    EXPECT_EQ(option(bound_fd(u), SO_REUSEADDR), 0);
    do_free_object(u);
}

TEST_F(UdpTest, PortZeroAndExplicitRefusalSetNoReuse) {
    object *u = make("UDP");
    method(u, "bind", 0, std::string("127.0.0.1"));
    pop_stack();
    EXPECT_EQ(option(bound_fd(u), SO_REUSEPORT), 0);
    method(u, "bind", free_port(), std::string("127.0.0.1"), 1);
    pop_stack();
    EXPECT_EQ(option(bound_fd(u), SO_REUSEPORT), 0);
    EXPECT_EQ(option(bound_fd(u), SO_REUSEADDR), 0);
    do_free_object(u);
}

} // namespace
