// A socket address of any family, as a receive fills it in: what a transfer keeps of its
// client, what the loop compares each sender with, and what every console line shows.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

struct PeerAddress {
    sockaddr_storage storage;
    socklen_t length; // as the receive reported it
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

// The port, in host byte order; 0 for a family without one.
[[nodiscard]] std::uint16_t portOf(const PeerAddress& address);

// Writes the address's text (dotted-decimal for IPv4) into the caller's `text`, cut to
// `capacity`; "?" for a family the server does not speak.
void formatAddress(const PeerAddress& address, char* text, std::size_t capacity);

// Writes "192.0.2.5:1234", or "[2001:db8::5]:1234", into the caller's `text`.
void formatAddressWithPort(const PeerAddress& address, char* text, std::size_t capacity);

// An IPv4 address and port, both in network byte order, as a receive from it would give it.
[[nodiscard]] PeerAddress ipv4Address(std::uint32_t addressNetworkOrder,
                                      std::uint16_t portNetworkOrder);

} // namespace sorvel
