// Addresses of the two families the server speaks, IPv4 and IPv6; one of any other family
// matches no sender and is shown as "?".
#include "platform/address.h"

#include "platform/decimal.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

// Reads the storage in place without checking it, so the caller must have established that
// ss_family is AF_INET. The reference is valid only as long as the address behind it.
const sockaddr_in& asIpv4(const PeerAddress& address) {
    return *reinterpret_cast<const sockaddr_in*>(&address.storage);
}

const sockaddr_in6& asIpv6(const PeerAddress& address) {
    return *reinterpret_cast<const sockaddr_in6*>(&address.storage);
}

bool isMappedIpv4(const PeerAddress& address) {
    return address.storage.ss_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&asIpv6(address).sin6_addr);
}

} // namespace

bool isIpv4(const PeerAddress& address) {
    return address.storage.ss_family == AF_INET || isMappedIpv4(address);
}

// On Linux a mapped client shows 16, the size of sockaddr_in, rather than the 28 of the
// sockaddr_in6 it arrived in.
int displayedLength(const PeerAddress& address) {
    return isMappedIpv4(address) ? static_cast<int>(sizeof(sockaddr_in))
                                 : static_cast<int>(address.length);
}

bool samePeer(const PeerAddress& a, const PeerAddress& b) {
    if (a.storage.ss_family != b.storage.ss_family) {
        return false;
    }
    switch (a.storage.ss_family) {
    case AF_INET:
        return asIpv4(a).sin_port == asIpv4(b).sin_port &&
               asIpv4(a).sin_addr.s_addr == asIpv4(b).sin_addr.s_addr;
    case AF_INET6:
        // The scope id counts because a link-local address such as fe80::1 can belong to different
        // hosts on different interfaces.
        return asIpv6(a).sin6_port == asIpv6(b).sin6_port &&
               std::memcmp(&asIpv6(a).sin6_addr, &asIpv6(b).sin6_addr, sizeof(in6_addr)) == 0 &&
               asIpv6(a).sin6_scope_id == asIpv6(b).sin6_scope_id;
    default:
        return false;
    }
}

std::uint16_t portOf(const PeerAddress& address) {
    switch (address.storage.ss_family) {
    case AF_INET:
        return ntohs(asIpv4(address).sin_port);
    case AF_INET6:
        return ntohs(asIpv6(address).sin6_port);
    default:
        return 0;
    }
}

void formatAddress(const PeerAddress& address, char* text, std::size_t capacity) {
    int family = address.storage.ss_family;
    const void* bytes = nullptr;
    if (family == AF_INET) {
        bytes = &asIpv4(address).sin_addr;
    } else if (isMappedIpv4(address)) {
        family = AF_INET;
        bytes = &asIpv6(address).sin6_addr.s6_addr[12]; // the IPv4 address behind ::ffff:
    } else if (family == AF_INET6) {
        bytes = &asIpv6(address).sin6_addr;
    }
    // The capacity check keeps the cast to the 32-bit socklen_t from losing high bits. A buffer
    // too short for the whole address makes inet_ntop fail, so it gets "?" rather than part of an
    // address.
    if (bytes == nullptr || capacity > UINT32_MAX ||
        inet_ntop(family, bytes, text, static_cast<socklen_t>(capacity)) == nullptr) {
        std::snprintf(text, capacity, "?");
    }
}

void formatAddressWithPort(const PeerAddress& address, char* text, std::size_t capacity) {
    char host[addressTextCapacity];
    formatAddress(address, host, sizeof host);
    // Brackets keep an IPv6 address's colons apart from the port's.
    const unsigned port = portOf(address);
    // A mapped client takes the branch without brackets, matching its dotted text. An unknown
    // family takes this one and reads "[?]:0".
    if (!isIpv4(address)) {
        std::snprintf(text, capacity, "[%s]:%u", host, port);
    } else {
        std::snprintf(text, capacity, "%s:%u", host, port);
    }
}

PeerText peerText(const PeerAddress& address) {
    PeerText shown;
    formatAddressWithPort(address, shown.text, sizeof shown.text);
    return shown;
}

PeerAddress ipv4Address(std::uint32_t addressNetworkOrder, std::uint16_t portNetworkOrder) {
    PeerAddress address{};
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = portNetworkOrder;
    ipv4.sin_addr.s_addr = addressNetworkOrder;
    // The storage was zeroed above, so the bytes past the sockaddr_in stay zero.
    std::memcpy(&address.storage, &ipv4, sizeof ipv4);
    address.length = sizeof ipv4;
    return address;
}

PeerAddress ipv6AnyAddress(std::uint16_t portNetworkOrder) {
    PeerAddress address{};
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = portNetworkOrder;
    ipv6.sin6_addr = in6addr_any;
    std::memcpy(&address.storage, &ipv6, sizeof ipv6);
    address.length = sizeof ipv6;
    return address;
}

namespace {

// The address literal of `text`, up to `stop` or its end, into `literal` (of
// addressTextCapacity bytes); `stopAt` where `stop` stands, or nullptr. False when it does not
// fit: no address is that long.
bool copyLiteral(const char* text, char stop, char* literal, const char*& stopAt) {
    stopAt = std::strchr(text, stop);
    const std::size_t length =
        stopAt != nullptr ? static_cast<std::size_t>(stopAt - text) : std::strlen(text);
    if (length >= addressTextCapacity) {
        return false;
    }
    std::memcpy(literal, text, length);
    literal[length] = '\0';
    return true;
}

// The interface an IPv6 scope names, as ip and ping write it after the "%": a name, or its
// index in decimal digits. 0 for none.
unsigned scopeOf(const char* scope) {
    const unsigned index = if_nametoindex(scope);
    if (index != 0) {
        return index;
    }
    std::uint32_t number = 0;
    return parseDecimal(scope, UINT32_MAX, number) ? number : 0;
}

} // namespace

bool parseAddressLiteral(const char* text, PeerAddress& address) {
    in_addr ipv4{};
    if (inet_pton(AF_INET, text, &ipv4) == 1) {
        address = ipv4Address(ipv4.s_addr, 0);
        return true;
    }
    // A link-local address needs the interface it is on: "fe80::1%eth0".
    char literal[addressTextCapacity];
    const char* percent = nullptr;
    if (!copyLiteral(text, '%', literal, percent)) {
        return false;
    }
    in6_addr ipv6{};
    if (inet_pton(AF_INET6, literal, &ipv6) != 1) {
        return false;
    }
    const unsigned scope = percent != nullptr ? scopeOf(percent + 1) : 0;
    if (percent != nullptr && scope == 0) {
        return false;
    }
    address = ipv6AnyAddress(0);
    auto& bound = *reinterpret_cast<sockaddr_in6*>(&address.storage);
    bound.sin6_addr = ipv6;
    bound.sin6_scope_id = scope;
    return true;
}

namespace {

// The address's own bytes and family: an IPv4-mapped one's are the IPv4 address's.
const unsigned char* familyBytes(const PeerAddress& address, int& family) {
    family = address.storage.ss_family;
    if (family == AF_INET) {
        return reinterpret_cast<const unsigned char*>(&asIpv4(address).sin_addr);
    }
    if (isMappedIpv4(address)) {
        family = AF_INET;
        return &asIpv6(address).sin6_addr.s6_addr[12];
    }
    return family == AF_INET6 ? asIpv6(address).sin6_addr.s6_addr : nullptr;
}

// Whether the first `bits` bits of the two byte strings are the same.
bool samePrefix(const unsigned char* a, const unsigned char* b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (std::memcmp(a, b, whole) != 0) {
        return false;
    }
    const unsigned rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

bool parseNetwork(const char* text, Network& network) {
    char literal[addressTextCapacity];
    const char* slash = nullptr;
    if (!copyLiteral(text, '/', literal, slash)) {
        return false;
    }
    network = Network{};
    unsigned most = 0;
    if (inet_pton(AF_INET, literal, network.bytes) == 1) {
        network.family = AF_INET;
        most = 32;
    } else if (inet_pton(AF_INET6, literal, network.bytes) == 1) {
        network.family = AF_INET6;
        most = 128;
    } else {
        return false;
    }
    std::uint32_t bits = most;
    if (slash != nullptr && !parseDecimal(slash + 1, most, bits)) {
        return false;
    }
    network.prefixBits = bits;
    // A host part left in the network is most likely a mistyped prefix: refused, not guessed.
    unsigned char masked[16];
    std::memcpy(masked, network.bytes, sizeof masked);
    for (unsigned bit = network.prefixBits; bit < most; ++bit) {
        masked[bit / 8] = static_cast<unsigned char>(masked[bit / 8] & ~(0x80u >> (bit % 8)));
    }
    return std::memcmp(masked, network.bytes, most / 8) == 0;
}

bool isInNetwork(const PeerAddress& address, const Network& network) {
    int family = AF_UNSPEC;
    const unsigned char* bytes = familyBytes(address, family);
    return bytes != nullptr && family == network.family &&
           samePrefix(bytes, network.bytes, network.prefixBits);
}

// An address of any other family is left as it is.
void setPort(PeerAddress& address, std::uint16_t portNetworkOrder) {
    if (address.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = portNetworkOrder;
    } else if (address.storage.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = portNetworkOrder;
    }
}

bool isWildcard(const PeerAddress& address) {
    if (address.storage.ss_family == AF_INET) {
        return asIpv4(address).sin_addr.s_addr == INADDR_ANY;
    }
    return address.storage.ss_family == AF_INET6 &&
           IN6_IS_ADDR_UNSPECIFIED(&asIpv6(address).sin6_addr);
}

} // namespace sorvel
