// The datagram socket UDP: binds a port (or takes a descriptor), sends and
// receives single datagrams with their sender's address, joins multicast
// groups, and calls a read callback from the backend while datagrams wait.
//
// Unlike Fd, most failures of the system are raised; the error number of
// the last recorded failure is kept for the errno method.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

#include "io/fd_callback_box.h"
#include "values/svalue.h"
#include "runtime/errors.h"

struct object;
struct program;
union inet_address;

// Bits of udp_storage::address_flags; the first two are the flags of
// resolve_inet_address.
constexpr int UDP_DATAGRAM = 1;    // always set: datagram services
constexpr int UDP_IPV6 = 2;        // the last bind resolved to an IPv6 address
constexpr int UDP_NONBLOCKING = 4; // the socket is in non-blocking mode

struct udp_storage {
    fd_callback_box box;  // the socket, -1 when none; only the read event is used
    int32_t my_errno;     // the error number of the last recorded failure
    int32_t address_flags;
    int32_t type;         // socket type and protocol for the next bind
    int32_t protocol;
    svalue read_callback; // the script variable _read_callback
};

// The storage and object of the running UDP method.
udp_storage *udp_this();
object *udp_this_object();
// Resolves a host (and a service or port, as resolve_inet_address takes
// them) with the socket's address flags; the cached time is marked stale.
int udp_resolve(udp_storage *u, inet_address *address, const char *host, const char *service, int port);
// The text of an address's host, "::ffff:" dropped before a dotted IPv4
// address; null when it cannot be written.
const char *udp_address_text(const inet_address *address, char *buf, size_t size);

// Methods defined beside the class: datagrams and their waiting, and the
// options of broadcast, multicast and buffers.
void udp_read(int args);
void udp_send(int args);
void udp_wait(int args);
void udp_connect(int args);
void udp_enable_broadcast(int args);
void udp_enable_multicast(int args);
void udp_set_multicast_ttl(int args);
void udp_add_membership(int args);
void udp_drop_membership(int args);
void udp_set_buffer(int args);

extern "C" {
// Builds the class as the constant UDP of the program being built.
void init_udp_class(void);
}
