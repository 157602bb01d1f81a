// Host and service names to socket addresses, for the socket classes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

// Room for an IPv4 or an IPv6 socket address; the family field tells which.
union inet_address {
    sockaddr sa;
    sockaddr_in ipv4;
    sockaddr_in6 ipv6;
};

// Flags of resolve_inet_address.
constexpr int INET_DATAGRAM = 1; // UDP and its service table, else TCP
constexpr int INET_IPV6 = 2;     // an IPv6 address wanted; IPv4 results are mapped into it

extern "C" {
// Fills the address for a host (null or "*": any address; a numeric address
// or a name) and a service (a name or a number as text; null: the port,
// where a port below 0 means none, that is 0). Among several results the
// longest address wins, the first among equals, so a name with both kinds
// gives its IPv6 address. Returns the valid length of the address. Raises
// "Invalid address '%s'\n" for a host and "Invalid service '%s'\n" for a
// service that cannot be resolved (without the name when it is 1024 bytes
// or longer).
int resolve_inet_address(inet_address *address, const char *host, const char *service, int port, int flags);
}
