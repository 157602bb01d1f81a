// UDP's socket options: broadcast, the interface, time to live and groups
// of multicast, and the buffer sizes.
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "io/fd_socket.h"
#include "io/inet_address.h"
#include "modules/_Stdio/udp_class.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "runtime/error.h"
#include "runtime/interpret.h"

namespace {

// The result is a plain int and owes nothing to the arguments. Callers must be done with strings
// read from the arguments before this pops them.
void finish(int args, int result) {
    pop_n_elems(args);
    push_int(result);
}

// Linux chooses the interface of sent IPv6 multicast by its index: that of
// the interface holding the address, 0 (the system's choice) for the any
// address; -1 when no interface holds it.
int ipv6_interface_index(const in6_addr &address) {
    // The any address "::" belongs to no interface, so it is answered before the list is fetched.
    // Index 0 makes IPV6_MULTICAST_IF fall back to the system's choice.
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) return 0;
    ifaddrs *list;
    if (getifaddrs(&list) < 0) return -1;
    int index = -1;
    // The search stops at the first interface with a matching address. An entry may carry no
    // address at all, so the pointer is tested before its family is read, and index stays -1 when
    // nothing matches.
    for (ifaddrs *i = list; i && index < 0; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 &&
            !memcmp(&reinterpret_cast<sockaddr_in6 *>(i->ifa_addr)->sin6_addr, &address, sizeof address))
            index = int(if_nametoindex(i->ifa_name));
    freeifaddrs(list);
    return index;
}

// Joins (on join) or leaves a multicast group, on an optional interface.
void change_membership(const char *fname, int args, bool join) {
    const char *group = nullptr, *interface = nullptr;
    INT_TYPE unused = 0;
    // Only the group is required. The dot makes the interface and the number optional, and the
    // number is accepted but has no effect.
    get_all_args(fname, args, "%s.%s%d", &group, &interface, &unused);
    udp_storage *u = udp_this();
    inet_address address;
    udp_resolve(u, &address, group, nullptr, -1);
    int result;
    // The family the socket was bound with picks the branch, not the family of the group. Each
    // family has its own request structure and option level, so a group of the other family is
    // refused before its union member is read.
    if (u->address_flags & UDP_IPV6) {
        if (interface) Vesk_error("Interface address is not supported for IPv6.\n");
        if (address.sa.sa_family != AF_INET6) Vesk_error("Mixing IPv6 and other multicast is not supported.\n");
        // Zeroing leaves the interface index at 0, which lets the system choose the interface.
        ipv6_mreq request = {};
        request.ipv6mr_multiaddr = address.ipv6.sin6_addr;
        result = debug_fd_setsockopt(u->box.fd, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                                     &request, sizeof request);
    } else {
        if (address.sa.sa_family != AF_INET) Vesk_error("Mixing IPv6 and IPv4 multicast is not supported.\n");
        // A zeroed imr_interface is the any address, so without an interface argument the system
        // chooses where to join.
        ip_mreq request = {};
        request.imr_multiaddr = address.ipv4.sin_addr;
        if (interface) {
            inet_address local;
            udp_resolve(u, &local, interface, nullptr, -1);
            if (local.sa.sa_family != AF_INET) Vesk_error("Mixing IPv6 and IPv4 multicast is not supported.\n");
            request.imr_interface = local.ipv4.sin_addr;
        }
        result = debug_fd_setsockopt(u->box.fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                                     sizeof request);
    }
    // A failed join or leave is returned to the script as -1 and not raised. Only mismatched
    // families and bad arguments raise here.
    finish(args, result);
}

} // namespace

void udp_enable_broadcast(int args) {
    pop_n_elems(args);
    udp_storage *u = udp_this();
    int on = 1;
    // Without SO_BROADCAST the system refuses to send to a broadcast address.
    int result = debug_fd_setsockopt(u->box.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    u->my_errno = *fd_errno_location();
    push_int(result);
}

void udp_enable_multicast(int args) {
    const char *interface;
    get_all_args("enable_multicast", args, "%s", &interface);
    udp_storage *u = udp_this();
    inet_address address;
    udp_resolve(u, &address, interface, nullptr, -1);
    int result;
    if (u->address_flags & UDP_IPV6) {
        if (address.sa.sa_family != AF_INET6) Vesk_error("Multicast only supported for IPv6.\n");
        int index = ipv6_interface_index(address.ipv6.sin6_addr);
        // The lookup may fail without setting an error number, so the comma expression sets one
        // first and then yields -1, the same shape as a failed setsockopt.
        result = index < 0 ? (*fd_errno_location() = VESK_EADDRNOTAVAIL, -1)
                           : debug_fd_setsockopt(u->box.fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
    } else {
        if (address.sa.sa_family != AF_INET) Vesk_error("Multicast only supported for IPv4.\n");
        // IPv4 names the interface by its own address, so no index lookup is needed as it is for
        // IPv6.
        result = debug_fd_setsockopt(u->box.fd, IPPROTO_IP, IP_MULTICAST_IF, &address.ipv4.sin_addr,
                                     sizeof address.ipv4.sin_addr);
    }
    finish(args, result);
}

void udp_set_multicast_ttl(int args) {
    INT_TYPE ttl;
    get_all_args("set_multicast_ttl", args, "%d", &ttl);
    udp_storage *u = udp_this();
    int value = int(ttl);
    // The option must match the socket's family: IPv6 calls this limit hops and IPv4 time to live.
    // A value of 1 keeps multicast on the local network.
    int result = u->address_flags & UDP_IPV6
                     ? debug_fd_setsockopt(u->box.fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value)
                     : debug_fd_setsockopt(u->box.fd, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
    finish(args, result);
}

void udp_add_membership(int args) { change_membership("add_membership", args, true); }
void udp_drop_membership(int args) { change_membership("drop_membership", args, false); }

void udp_set_buffer(int args) {
    udp_storage *u = udp_this();
    if (u->box.fd < 0) Vesk_error("Stdio.UDP->set_buffer() on closed file.\n");
    INT_TYPE size;
    const char *directions = nullptr;
    get_all_args("set_buffer", args, "%+.%s", &size, &directions);
    // Without directions both buffers are set. "r" sets only the receive buffer, "w" only the send
    // buffer, and "rw" both.
    bool receive = !directions || strchr(directions, 'r');
    bool send = !directions || strchr(directions, 'w');
    int value = int(size);
    if (receive) debug_fd_setsockopt(u->box.fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    if (send) debug_fd_setsockopt(u->box.fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    pop_n_elems(args);
}
