#include "io/inet_address.h"

#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "base/fatal.h"

namespace {
constexpr size_t name_limit = 1024;

// The longest address of a lookup with these hints, the first among equals;
// 0 when the lookup fails or gives none.
socklen_t lookup(inet_address *address, const char *host, const char *service, const addrinfo &hints) {
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0) return 0;
    socklen_t best = 0;
    for (addrinfo *a = list; a; a = a->ai_next)
        if (a->ai_addr && a->ai_addrlen > best && a->ai_addrlen <= sizeof *address) {
            best = a->ai_addrlen;
            memcpy(address, a->ai_addr, a->ai_addrlen);
        }
    freeaddrinfo(list);
    return best;
}

[[noreturn]] void invalid(const char *what, const char *name) {
    if (strlen(name) >= name_limit) Vesk_error("Invalid %s\n", what);
    Vesk_error("Invalid %s '%s'\n", what, name);
}
} // namespace

extern "C" int resolve_inet_address(inet_address *address, const char *host, const char *service, int port,
                                    int flags) {
    memset(address, 0, sizeof *address);
    addrinfo hints = {};
    bool datagram = flags & INET_DATAGRAM;
    hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
    if (!host || !strcmp(host, "*")) {
        host = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_flags = AI_PASSIVE;
    } else if (flags & INET_IPV6) {
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_V4MAPPED;
    }
    char port_text[16];
    if (!service && port > 0 && (port & 0xffff)) {
        snprintf(port_text, sizeof port_text, "%d", port & 0xffff);
        service = port_text;
        hints.ai_flags |= AI_NUMERICSERV;
    }
    hints.ai_flags |= AI_NUMERICHOST;
    socklen_t length = lookup(address, host, service, hints);
    if (!length) {
        hints.ai_flags &= ~AI_NUMERICHOST;
        length = lookup(address, host, service, hints);
    }
    if (length) return int(length);

    // Either part failed, or there was nothing to look up: each part alone.
    if (service == port_text) service = nullptr;
    memset(address, 0, sizeof *address);
    if (host) {
        addrinfo host_hints = {};
        host_hints.ai_family = flags & INET_IPV6 ? AF_INET6 : AF_UNSPEC;
        host_hints.ai_flags = flags & INET_IPV6 ? AI_V4MAPPED : 0;
        host_hints.ai_socktype = hints.ai_socktype;
        if (!lookup(address, host, nullptr, host_hints)) invalid("address", host);
    } else {
        address->sa.sa_family = flags & INET_IPV6 ? AF_INET6 : AF_INET;
    }
    in_port_t network_port = port >= 0 ? htons(in_port_t(port)) : 0;
    if (service) {
        servent *entry = getservbyname(service, datagram ? "udp" : "tcp");
        if (!entry) invalid("service", service);
        network_port = in_port_t(entry->s_port);
    }
    if (address->sa.sa_family == AF_INET) {
        address->ipv4.sin_port = network_port;
        return sizeof address->ipv4;
    }
    address->ipv6.sin6_port = network_port;
    return sizeof address->ipv6;
}
