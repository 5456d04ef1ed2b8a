// The kernel's neighbour table, asked over one netlink socket opened at start-up for the
// link-layer address of a client on a local network, so that the client can have a root of
// its own. Each lookup asks for one entry and never dumps the table, so its cost does not
// grow with the number of hosts the server's networks hold.
#pragma once

#include "platform/address.h"
#include "platform/socket.h"

#include <cstddef>

namespace sorvel {

// An IEEE 802 address (Ethernet, Wi-Fi, a veth or a bridge): the one kind of link whose
// clients are told apart by their hardware address.
constexpr std::size_t linkAddressLength = 6;

struct LinkAddress {
    unsigned char bytes[linkAddressLength];
};

// "01-02-03-04-aa-bb" and its terminating zero.
constexpr std::size_t linkAddressTextCapacity = 18;

// A netlink socket of the routing family for the lookups; invalidSocket, with errno set,
// when none can be had. A socket serves one thread: two threads asking on one socket could
// each take the other's answer.
[[nodiscard]] Socket openNeighbourTable();

// The link-layer address the table holds for `address` (IPv4, IPv6, or IPv4-mapped IPv6,
// which is asked as the IPv4 address it is) on interface `interfaceIndex`: true with `link`
// filled when the entry is usable; false when there is none, it is unresolved or failed, it
// is of another link type, or the kernel does not answer within a few milliseconds. errno then
// says why, for a caller that tells of it once: ENOENT for no usable entry, ENODEV for no
// such interface, ETIMEDOUT for no answer, EOPNOTSUPP from a kernel older than 5.0, which
// cannot get one entry.
[[nodiscard]] bool lookupNeighbour(Socket table, int interfaceIndex, const PeerAddress& address,
                                   LinkAddress& link);

// Writes "01-02-03-04-aa-bb", lower-case hex and dashes, into the caller's `text`, cut to
// `capacity`: the form a client's directory below the root is named in.
void formatLinkAddress(const LinkAddress& link, char* text, std::size_t capacity);

} // namespace sorvel
