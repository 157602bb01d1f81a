#include "io/inet_address.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "runtime/interpret.h"
#include "threads/threads.h"

namespace {
constexpr size_t name_limit = 1024;

// Heap copies of the names, which the lookups read with the interpreter
// lock released; nothing may raise while they are held. Both lie in one
// block, so that making them raises at most once, before anything is held.
struct name_copies {
    char *block;
    char *host;
    char *service;
};

char *copy_into(char *&at, const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(memcpy(at, text, n));
    at += n;
    return copy;
}

name_copies copy_names(const char *host, const char *service) {
    size_t size = (host ? strlen(host) + 1 : 0) + (service ? strlen(service) + 1 : 0);
    if (!size) return {};
    name_copies names = {static_cast<char *>(debug_xalloc(size)), nullptr, nullptr};
    char *at = names.block;
    names.host = copy_into(at, host);
    names.service = copy_into(at, service);
    return names;
}

void free_copies(name_copies &names) {
    dlfree(names.block);
    names = {};
}

// The longest address of a lookup with these hints, the first among equals;
// 0 when the lookup fails or gives none. The lookup runs with the
// interpreter lock released, so that a slow name server stops only the
// calling thread.
socklen_t lookup(inet_address *address, const char *host, const char *service, const addrinfo &hints) {
    addrinfo *list = nullptr;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int failed = getaddrinfo(host, service, &hints, &list);
    vesk_threads_disallow(state);
    if (failed != 0) return 0;
    socklen_t best = 0;
    for (addrinfo *a = list; a; a = a->ai_next)
        if (a->ai_addr && a->ai_addrlen > best && a->ai_addrlen <= sizeof *address) {
            best = a->ai_addrlen;
            memcpy(address, a->ai_addr, a->ai_addrlen);
        }
    freeaddrinfo(list);
    return best;
}

// Raises for the name, after the copies are freed: the message is made from
// a copy of its own.
[[noreturn]] void invalid(const char *what, const char *name, name_copies &names) {
    char text[name_limit];
    bool long_name = strlen(name) >= name_limit;
    if (!long_name) strcpy(text, name);
    free_copies(names);
    if (long_name) Vesk_error("Invalid %s\n", what);
    Vesk_error("Invalid %s '%s'\n", what, text);
}

// Four groups of optional spaces and digits, the first three each ended by
// '.', the last by optional spaces and the end of the text.
bool is_dotted_quad(const char *text) {
    for (int group = 0; group < 4; group++) {
        while (*text == ' ') text++;
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
        while (isdigit(static_cast<unsigned char>(*text))) text++;
        if (group < 3 && *text++ != '.') return false;
    }
    while (*text == ' ') text++;
    return !*text;
}

// The port of a service name in network order, looked up with the lock
// released; false when the table has no such service.
bool service_port(const char *service, bool datagram, in_port_t *port) {
    servent entry, *found = nullptr;
    char buffer[1024];
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    getservbyname_r(service, datagram ? "udp" : "tcp", &entry, buffer, sizeof buffer, &found);
    vesk_threads_disallow(state);
    if (found) *port = in_port_t(found->s_port);
    return found != nullptr;
}
} // namespace

extern "C" int resolve_inet_address(inet_address *address, const char *host, const char *service, int port,
                                    int flags) {
    memset(address, 0, sizeof *address);
    if (port > 0xffff) Vesk_error("Invalid port %d\n", port);
    name_copies names = copy_names(host, service);
    host = names.host;
    service = names.service;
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
    if (length) {
        free_copies(names);
        return int(length);
    }

    // Either part failed, or there was nothing to look up: each part alone.
    if (service == port_text) service = nullptr;
    memset(address, 0, sizeof *address);
    if (host && is_dotted_quad(host)) {
        in_addr_t ipv4 = inet_addr(host);
        if (ipv4 == INADDR_NONE) {
            free_copies(names);
            Vesk_error("Malformed ip number.\n");
        }
        if (flags & INET_IPV6) {
            address->ipv6.sin6_family = AF_INET6;
            address->ipv6.sin6_addr.s6_addr[10] = 0xff;
            address->ipv6.sin6_addr.s6_addr[11] = 0xff;
            memcpy(&address->ipv6.sin6_addr.s6_addr[12], &ipv4, 4);
        } else {
            address->ipv4.sin_family = AF_INET;
            address->ipv4.sin_addr.s_addr = ipv4;
        }
    } else if (host) {
        addrinfo host_hints = {};
        host_hints.ai_family = flags & INET_IPV6 ? AF_INET6 : AF_UNSPEC;
        host_hints.ai_flags = flags & INET_IPV6 ? AI_V4MAPPED : 0;
        host_hints.ai_socktype = hints.ai_socktype;
        if (!lookup(address, host, nullptr, host_hints)) invalid("address", host, names);
    } else {
        address->sa.sa_family = flags & INET_IPV6 ? AF_INET6 : AF_INET;
    }
    in_port_t network_port = port >= 0 ? htons(in_port_t(port)) : 0;
    if (service && !service_port(service, datagram, &network_port)) invalid("service", service, names);
    free_copies(names);
    if (address->sa.sa_family == AF_INET) {
        address->ipv4.sin_port = network_port;
        return sizeof address->ipv4;
    }
    address->ipv6.sin6_port = network_port;
    return sizeof address->ipv6;
}
