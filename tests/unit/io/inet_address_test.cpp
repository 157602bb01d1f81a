// Host and service names to socket addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "io/inet_address.h"
#include "support/interpreter_support.h"

namespace {
// The family in sa tells which of the ipv4 and ipv6 views holds the address. An address that
// cannot be printed gives "?", which matches no expected text.
std::string host_of(const inet_address &a) {
    char text[INET6_ADDRSTRLEN];
    const void *bytes = a.sa.sa_family == AF_INET ? static_cast<const void *>(&a.ipv4.sin_addr)
                                                  : static_cast<const void *>(&a.ipv6.sin6_addr);
    return inet_ntop(a.sa.sa_family, bytes, text, sizeof text) ? text : "?";
}
int port_of(const inet_address &a) {
    return ntohs(a.sa.sa_family == AF_INET ? a.ipv4.sin_port : a.ipv6.sin6_port);
}
} // namespace

TEST(InetAddress, ResolvesHostsPortsAndServices) {
    struct Case {
        const char *host, *service;
        int port, flags;
        int family, length;
        const char *address;
        int result_port;
    } cases[] = {
        {"*", nullptr, 80, 0, AF_INET, 16, "0.0.0.0", 80},
        {"*", nullptr, 80, INET_IPV6, AF_INET, 16, "0.0.0.0", 80},
        {nullptr, nullptr, -1, 0, AF_INET, 16, "0.0.0.0", 0},
        {nullptr, nullptr, -1, INET_IPV6, AF_INET6, 28, "::", 0},
        {nullptr, nullptr, 0, 0, AF_INET, 16, "0.0.0.0", 0},
        {"127.0.0.1", nullptr, 8080, 0, AF_INET, 16, "127.0.0.1", 8080},
        {"127.0.0.1", "8081", -1, 0, AF_INET, 16, "127.0.0.1", 8081},
        {"::1", nullptr, 443, 0, AF_INET6, 28, "::1", 443},
        {"127.0.0.1", nullptr, 7, INET_IPV6, AF_INET6, 28, "::ffff:127.0.0.1", 7},
        {"localhost", nullptr, 9, 0, -1, 0, nullptr, 9}, // family and address depend on the host's tables
    };
    for (const Case &c : cases) {
        inet_address a;
        int length = resolve_inet_address(&a, c.host, c.service, c.port, c.flags);
        std::string label = std::string(c.host ? c.host : "(null)") + " " + std::to_string(c.port);
        EXPECT_EQ(port_of(a), c.result_port) << label;
        // A negative family marks a host whose result may be of either family, so only the
        // agreement between length and family is checked.
        if (c.family < 0) {
            EXPECT_EQ(length, a.sa.sa_family == AF_INET ? 16 : 28) << label;
            continue;
        }
        EXPECT_EQ(a.sa.sa_family, c.family) << label;
        EXPECT_EQ(length, c.length) << label;
        EXPECT_EQ(host_of(a), c.address) << label;
    }
}

class InetAddressErrors : public InterpreterTest {};

// Addresses that cannot be resolved raise, and leave nothing behind.
TEST_F(InetAddressErrors, RefusesPortsAndNumbersOutOfRange) {
    struct Case {
        const char *host, *service;
        int port, flags;
        const char *message;
    } cases[] = {
        {"127.0.0.1", nullptr, 65536 + 5, 0, "Invalid port 65541\n"},
        {"*", nullptr, 70000, 0, "Invalid port 70000\n"},
        {"1.2.3.999", nullptr, 80, 0, "Malformed ip number.\n"},
        {"1.2.3.999", nullptr, 80, INET_IPV6, "Malformed ip number.\n"},
        {"127.0.0.1", "no-such-service-here", -1, 0, "Invalid service 'no-such-service-here'\n"},
    };
    for (const Case &c : cases) {
        inet_address a;
        EXPECT_EQ(error_of([&] { resolve_inet_address(&a, c.host, c.service, c.port, c.flags); }), c.message)
            << c.host << " " << c.port;
    }
}
