// The server's whole view of the network: thin calls over Linux's UDP sockets. Every call
// keeps the shape the rest of the server relies on (-1 or false on failure, errno left for
// printSocketError); what they use is Linux's own: batched receives (recvmmsg), segmented
// sends (UDP_SEGMENT), socket filters and SO_REUSEPORT.
#pragma once

#include "platform/address.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

using Socket = std::int32_t;
constexpr Socket invalidSocket = -1;

[[nodiscard]] Socket createUdpSocket(int family);

// Lets an IPv6 socket take IPv4 datagrams too, as IPv4-mapped addresses: one socket for both.
[[nodiscard]] bool acceptBothFamilies(Socket sock);

// Lets several sockets bind the same address and port (SO_REUSEPORT), set before the bind:
// the kernel then hands each datagram to one of them by a hash of its addresses and ports, so
// every datagram of one client reaches the same socket.
[[nodiscard]] bool sharePort(Socket sock);

// Has the kernel choose, for each datagram on the socket's port, among the first `count`
// sockets of the port's group only (those that joined it first), by a hash of the sender's
// address and port: every datagram of one client reaches the same socket, and a socket another
// program joins to the port later never gets one. Set on any socket of the group, once they are
// all bound.
[[nodiscard]] bool steerAmongFirst(Socket sock, std::uint32_t count);

// Has the socket drop every datagram the kernel hands it, until takeDatagrams: a port shared
// by several sockets takes nothing while some are still to bind, since the kernel's choice of
// socket for a client changes with each one that joins.
[[nodiscard]] bool dropDatagrams(Socket sock);
[[nodiscard]] bool takeDatagrams(Socket sock);

// The address a socket is bound to.
[[nodiscard]] bool boundAddress(Socket sock, PeerAddress& address);

// Has every receive report the local address its datagram was sent to.
[[nodiscard]] bool reportLocalAddresses(Socket sock, int family);

// The family of the address a socket is bound to, AF_UNSPEC when it cannot be told.
[[nodiscard]] int socketFamily(Socket sock);

[[nodiscard]] bool isDatagramSocket(Socket sock);

// What systemd's socket activation handed over: nothing (LISTEN_PID is not this process), a
// count that is not one (LISTEN_FDS not decimal digits from 1 to as many as can be taken),
// UDP sockets of IPv4 or IPv6 on the descriptors from 3 on, or among them one of another kind
// (a stream socket, or a datagram socket of another family).
enum class HandedSocket {
    None,
    BadCount,
    Datagram,
    NotDatagram,
    NotInternet,
};

// Takes the sockets systemd handed over, at most `capacity`, into `sockets` and their number
// into `count`, and clears the variables that told of them, so that nothing the server starts
// could take them for its own.
[[nodiscard]] HandedSocket takeHandedSockets(Socket* sockets, std::uint32_t capacity,
                                             std::uint32_t& count);

// Looks up a service in the services database; gives false when it has no such entry.
// The port comes back in network byte order, as the database stores it.
[[nodiscard]] bool lookupServicePort(const char* service, const char* protocol,
                                     std::uint16_t& portNetworkOrder);

[[nodiscard]] int bindSocket(Socket sock, const PeerAddress& local);

// Sends one datagram to the destination from the source address (any, when its family is
// AF_UNSPEC). Gives the bytes sent, or -1 on failure.
[[nodiscard]] long sendTo(Socket sock, const void* data, std::size_t length,
                          const PeerAddress& destination, const LocalAddress& source);

// A run of equal-sized datagrams lying back to back in memory, in at most two parts (where a
// ring of them wraps). Every datagram is `datagramSize` bytes but the last, which may be
// shorter; none is split between the parts.
struct DatagramRun {
    const unsigned char* parts[2];
    std::size_t partLengths[2];
    std::size_t partCount;
    std::size_t datagramSize;
};

// The most datagrams in one run.
constexpr std::size_t maxRunDatagrams = 32;

// The bytes of the run's datagrams, both parts together.
[[nodiscard]] std::size_t bytesOf(const DatagramRun& run);

// How a run goes out: segmented by the kernel (UDP segmentation offload), one call for each
// 64 KiB of it, unless the kernel refused that once for the destination (a path whose MTU is
// too small for a datagram, a kernel or device without it): then each datagram as a message
// of its own, in as few calls as the kernel takes.
struct RunSending {
    bool eachDatagram;
    int refusal; // why the kernel refused to segment, as errno gave it
};

// Sends the run to the destination from the source: a run of one datagram with one call, any
// other as `sending` says. A refused segmentation turns `sending` to each datagram and sends
// the run that way at once. Gives false, with errno set, when a send failed.
[[nodiscard]] bool sendRun(Socket sock, const DatagramRun& run, const PeerAddress& destination,
                           const LocalAddress& source, RunSending& sending);

// Whether a failed send's errno is the server's own socket failing (it is closed, not a
// socket, or no longer sends), rather than the destination refusing: an address or port that
// cannot be sent to, no route, a firewall.
[[nodiscard]] bool isOwnSocketFailure(int error);

// A spare socket that only looks up routes, of the service socket's family; invalidSocket
// when none could be had.
[[nodiscard]] Socket openRouteProbe(int family);

// Whether the kernel has a route to the address, so that a reply to it can leave; the
// reason, as errno, when it has none. Without a probe every address counts as reachable.
[[nodiscard]] bool hasRouteTo(Socket probe, const PeerAddress& destination);

void closeSocket(Socket sock);

// Writes "<prefix>: <description of errno>" on the error stream, as perror does, through the
// console's buffer, so that it keeps its place among the lines on standard output.
void printSocketError(const char* prefix);

} // namespace sorvel
