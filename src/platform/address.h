// A socket address of any family, as a receive fills it in: what a transfer keeps of its
// client, what the loop compares each sender with, and what every console line shows. On the
// dual-stack socket an IPv4 client arrives as an IPv4-mapped IPv6 address; every line shows
// it as the IPv4 address it is.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

struct PeerAddress {
    sockaddr_storage storage;
    socklen_t length; // as the receive reported it
};

// The local address a datagram was sent to, as the receive reports it, which every reply to
// it leaves from: on a host with several addresses the kernel would otherwise pick one, and
// firmware drops replies from any address but the one it asked.
struct LocalAddress {
    sa_family_t family; // AF_INET, AF_INET6, or AF_UNSPEC when the receive did not say
    in_addr ipv4;
    in6_addr ipv6;
    int interfaceIndex; // the interface it came in on; 0 when the receive did not say
};

// The longest text of an address of any family, and its terminating zero.
constexpr std::size_t addressTextCapacity = 46;
// "[" address "]:" five port digits, and the terminating zero.
constexpr std::size_t addressWithPortCapacity = addressTextCapacity + 8;

[[nodiscard]] inline const sockaddr* asSockaddr(const PeerAddress& address) {
    return reinterpret_cast<const sockaddr*>(&address.storage);
}
[[nodiscard]] inline sockaddr* asSockaddr(PeerAddress& address) {
    return reinterpret_cast<sockaddr*>(&address.storage);
}

// Whether two addresses name the same sender: the same family, address and port. Nothing
// else of the record counts, so padding the kernel leaves as it likes cannot tell two
// datagrams of one client apart.
[[nodiscard]] bool samePeer(const PeerAddress& a, const PeerAddress& b);

// Whether the address is IPv4, also as an IPv4-mapped IPv6 address of the dual-stack socket.
[[nodiscard]] bool isIpv4(const PeerAddress& address);

// The length a console line shows for the address: an IPv4 address's own, also when it came
// mapped, so that IPv4 clients read the same on every socket.
[[nodiscard]] int displayedLength(const PeerAddress& address);

// The port, in host byte order; 0 for a family without one.
[[nodiscard]] std::uint16_t portOf(const PeerAddress& address);

// Writes the address's text (dotted-decimal for IPv4, mapped or not; RFC 5952 for IPv6)
// into the caller's `text`, cut to `capacity`; "?" for a family the server does not speak.
void formatAddress(const PeerAddress& address, char* text, std::size_t capacity);

// Writes "192.0.2.5:1234", or "[2001:db8::5]:1234", into the caller's `text`.
void formatAddressWithPort(const PeerAddress& address, char* text, std::size_t capacity);

// An address with its port as a line shows it, in a buffer of its own, for a line that names
// a client once: CONSOLE_LINE("... %s ...", peerText(sender).text).
struct PeerText {
    char text[addressWithPortCapacity];
};

[[nodiscard]] PeerText peerText(const PeerAddress& address);

// An IPv4 address and port, both in network byte order, as a receive from it would give it.
[[nodiscard]] PeerAddress ipv4Address(std::uint32_t addressNetworkOrder,
                                      std::uint16_t portNetworkOrder);

// The IPv6 wildcard address, "::", on a port in network byte order.
[[nodiscard]] PeerAddress ipv6AnyAddress(std::uint16_t portNetworkOrder);

// Reads an IPv4 or IPv6 literal ("192.0.2.1", "2001:db8::1", "::", "fe80::1%eth0" with the
// interface of its scope) into an address with port 0. False for anything else: a name, a
// prefix, brackets, a port, an interface that does not exist.
[[nodiscard]] bool parseAddressLiteral(const char* text, PeerAddress& address);

// A network of either family, as -allow names it: an address and how many of its leading
// bits count.
struct Network {
    sa_family_t family; // AF_INET or AF_INET6
    unsigned char bytes[16];
    unsigned prefixBits;
};

// Reads "192.0.2.0/24", "2001:db8::/32", or an address alone (one host) into `network`.
// False for anything else: a name, a prefix longer than the family's address, a host part
// that is not zero.
[[nodiscard]] bool parseNetwork(const char* text, Network& network);

// Whether the address lies in the network: an IPv4-mapped address of the dual-stack socket
// as the IPv4 address it is.
[[nodiscard]] bool isInNetwork(const PeerAddress& address, const Network& network);

// The same address on another port, in network byte order.
void setPort(PeerAddress& address, std::uint16_t portNetworkOrder);

// Whether the address is the wildcard of its family (0.0.0.0 or ::).
[[nodiscard]] bool isWildcard(const PeerAddress& address);

} // namespace sorvel
