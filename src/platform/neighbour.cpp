// A lookup is one get of one entry (RTM_GETNEIGH without NLM_F_DUMP), which the kernel answers
// within the send itself; the answer is then read without blocking and waited for a few
// milliseconds at most, so a lost answer costs one client its own root, never the loop its
// time. Messages are read field by field through memcpy, never by casting the buffer.
#include "platform/neighbour.h"

#include "platform/clock.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

// Netlink aligns every header, payload and attribute to four bytes.
constexpr std::size_t netlinkAlign(std::size_t length) {
    return (length + 3U) & ~std::size_t{3U};
}

constexpr std::size_t messageHeaderLength = netlinkAlign(sizeof(nlmsghdr));
constexpr std::size_t entryHeaderLength = netlinkAlign(sizeof(ndmsg));
constexpr std::size_t attributeHeaderLength = netlinkAlign(sizeof(rtattr));
constexpr std::size_t maxKeyLength = sizeof(in6_addr);
// The request: its header, the entry's header, and NDA_DST holding an IPv6 address at most.
constexpr std::size_t requestCapacity =
    messageHeaderLength + entryHeaderLength + attributeHeaderLength + maxKeyLength;
// An entry comes back in about a hundred bytes (its address, link-layer address, cache times
// and probes), an error with the request it refuses; the rest is room for what later kernels
// add.
constexpr std::size_t replyCapacity = 1024;

// How long a lookup waits for its answer. The kernel answers within the send, so the wait
// runs out only when something is badly wrong, and the client is then served from the root
// rather than every other transfer held up.
constexpr std::uint32_t replyWaitMs = 5;

// The states in which an entry holds an address its host has shown: confirmed (REACHABLE);
// not confirmed for a while, or being confirmed again (STALE, DELAY, PROBE), as a client
// that has only just sent a request often is; or set by hand (PERMANENT). NOARP is left out:
// the kernel gives it where nothing is resolved (an interface without ARP, a multicast or
// broadcast address), and the address it holds then is the interface's own or a multicast
// one, never the client's.
constexpr unsigned usableStates = NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT;

// The sequence number of the last request, across every table, so that a late answer to an
// earlier lookup is never taken for the answer to this one.
std::atomic<std::uint32_t> lastSequence{0};

// An address as the neighbour table keys it: the family of its table and its bytes.
struct NeighbourKey {
    unsigned char family;
    unsigned char bytes[maxKeyLength];
    std::size_t length;
};

bool keyOf(const PeerAddress& address, NeighbourKey& key) {
    if (address.storage.ss_family == AF_INET) {
        sockaddr_in ipv4{};
        std::memcpy(&ipv4, &address.storage, sizeof ipv4);
        key.family = AF_INET;
        key.length = sizeof ipv4.sin_addr;
        std::memcpy(key.bytes, &ipv4.sin_addr, key.length);
        return true;
    }
    if (address.storage.ss_family != AF_INET6) {
        return false;
    }
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, &address.storage, sizeof ipv6);
    // An IPv4 client on the dual-stack socket: the table that knows it is ARP's, keyed by the
    // IPv4 address behind ::ffff:.
    if (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr)) {
        key.family = AF_INET;
        key.length = sizeof(in_addr);
        std::memcpy(key.bytes, &ipv6.sin6_addr.s6_addr[12], key.length);
    } else {
        key.family = AF_INET6;
        key.length = sizeof ipv6.sin6_addr;
        std::memcpy(key.bytes, &ipv6.sin6_addr, key.length);
    }
    return true;
}

struct Request {
    alignas(nlmsghdr) unsigned char bytes[requestCapacity];
    std::size_t length;
};

Request encodeRequest(const NeighbourKey& key, int interfaceIndex, std::uint32_t sequence) {
    Request request{};
    const std::size_t attributeLength = attributeHeaderLength + key.length;
    request.length = messageHeaderLength + entryHeaderLength + netlinkAlign(attributeLength);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.length);
    header.nlmsg_type = RTM_GETNEIGH;
    // Without NLM_F_DUMP the request names one entry; without NLM_F_ACK the entry found is
    // the whole answer.
    header.nlmsg_flags = NLM_F_REQUEST;
    header.nlmsg_seq = sequence;
    // The kernel refuses a get whose state, flags or type are anything but zero.
    ndmsg entry{};
    entry.ndm_family = key.family;
    entry.ndm_ifindex = interfaceIndex;
    rtattr destination{};
    destination.rta_len = static_cast<unsigned short>(attributeLength);
    destination.rta_type = NDA_DST;
    unsigned char* at = request.bytes;
    std::memcpy(at, &header, sizeof header);
    at += messageHeaderLength;
    std::memcpy(at, &entry, sizeof entry);
    at += entryHeaderLength;
    std::memcpy(at, &destination, sizeof destination);
    std::memcpy(at + attributeHeaderLength, key.bytes, key.length);
    return request;
}

bool portIdOf(Socket table, std::uint32_t& portId) {
    sockaddr_nl local{};
    socklen_t length = sizeof local;
    if (getsockname(table, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return false;
    }
    portId = local.nl_pid;
    return true;
}

enum class Answer {
    NotOurs, // another request's answer, or something that cannot be read as one
    Found,   // `link` holds the entry's address
    Refused, // the kernel's error, or an entry without a usable address
};

// Finds NDA_LLADDR among an entry's attributes.
bool findLinkAddress(const unsigned char* attributes, std::size_t length, LinkAddress& link) {
    std::size_t offset = 0;
    while (offset + attributeHeaderLength <= length) {
        rtattr attribute{};
        std::memcpy(&attribute, attributes + offset, sizeof attribute);
        const std::size_t attributeLength = attribute.rta_len;
        if (attributeLength < attributeHeaderLength || attributeLength > length - offset) {
            return false;
        }
        if (attribute.rta_type == NDA_LLADDR) {
            // An address of another length is of another kind of link: InfiniBand's has 20
            // bytes, a tunnel's the 4 or 16 of an IP address.
            if (attributeLength - attributeHeaderLength != linkAddressLength) {
                return false;
            }
            std::memcpy(link.bytes, attributes + offset + attributeHeaderLength, linkAddressLength);
            return true;
        }
        offset += netlinkAlign(attributeLength);
    }
    return false;
}

Answer readEntry(const unsigned char* payload, std::size_t length, const NeighbourKey& key,
                 int interfaceIndex, LinkAddress& link) {
    if (length < entryHeaderLength) {
        return Answer::Refused;
    }
    ndmsg entry{};
    std::memcpy(&entry, payload, sizeof entry);
    if (entry.ndm_family != key.family || entry.ndm_ifindex != interfaceIndex ||
        (static_cast<unsigned>(entry.ndm_state) & usableStates) == 0) {
        errno = ENOENT;
        return Answer::Refused;
    }
    if (!findLinkAddress(payload + entryHeaderLength, length - entryHeaderLength, link)) {
        errno = ENOENT;
        return Answer::Refused;
    }
    return Answer::Found;
}

Answer readError(const unsigned char* payload, std::size_t length) {
    nlmsgerr error{};
    if (length < sizeof error.error) {
        errno = EPROTO;
        return Answer::Refused;
    }
    std::memcpy(&error.error, payload, sizeof error.error);
    // The error is the negative errno; zero, an acknowledgement, was never asked for.
    errno = error.error < 0 ? -error.error : EPROTO;
    return Answer::Refused;
}

// The answer to request `sequence` from port `portId` among the messages of one datagram.
Answer readAnswer(const unsigned char* bytes, std::size_t length, std::uint32_t sequence,
                  std::uint32_t portId, const NeighbourKey& key, int interfaceIndex,
                  LinkAddress& link) {
    std::size_t offset = 0;
    while (offset + messageHeaderLength <= length) {
        nlmsghdr header{};
        std::memcpy(&header, bytes + offset, sizeof header);
        const std::size_t messageLength = header.nlmsg_len;
        if (messageLength < messageHeaderLength || messageLength > length - offset) {
            return Answer::NotOurs;
        }
        if (header.nlmsg_seq == sequence && header.nlmsg_pid == portId) {
            const unsigned char* payload = bytes + offset + messageHeaderLength;
            const std::size_t payloadLength = messageLength - messageHeaderLength;
            if (header.nlmsg_type == NLMSG_ERROR) {
                return readError(payload, payloadLength);
            }
            if (header.nlmsg_type == RTM_NEWNEIGH) {
                return readEntry(payload, payloadLength, key, interfaceIndex, link);
            }
            errno = EPROTO;
            return Answer::Refused;
        }
        offset += netlinkAlign(messageLength);
    }
    return Answer::NotOurs;
}

// Reads datagrams until the answer to `sequence` comes, for replyWaitMs at most; answers
// to earlier lookups that gave up waiting are read and passed over on the way.
bool awaitAnswer(Socket table, std::uint32_t sequence, std::uint32_t portId,
                 const NeighbourKey& key, int interfaceIndex, LinkAddress& link) {
    const std::uint32_t asked = nowMs();
    for (;;) {
        alignas(nlmsghdr) unsigned char reply[replyCapacity];
        sockaddr_nl sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_TRUNC gives a datagram's whole length, so one cut short is told apart.
        const ssize_t got = recvfrom(table, reply, sizeof reply, MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (got >= 0) {
            // Only the kernel, port 0, answers a lookup.
            if (sender.nl_pid == 0 && static_cast<std::size_t>(got) <= sizeof reply) {
                const Answer answer = readAnswer(reply, static_cast<std::size_t>(got), sequence,
                                                 portId, key, interfaceIndex, link);
                if (answer != Answer::NotOurs) {
                    return answer == Answer::Found;
                }
            }
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const std::uint32_t waited = nowMs() - asked;
        if (waited >= replyWaitMs) {
            errno = ETIMEDOUT;
            return false;
        }
        if (got < 0) {
            pollfd polled{table, POLLIN, 0};
            static_cast<void>(poll(&polled, 1, static_cast<int>(replyWaitMs - waited)));
        }
    }
}

} // namespace

Socket openNeighbourTable() {
    // Non-blocking, so that neither the send nor a receive ever waits on the socket.
    const Socket table = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (table == invalidSocket) {
        return invalidSocket;
    }
    // Bound at once, so that the kernel gives the socket its port id now, and every answer
    // is addressed to it.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(table, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int reason = errno;
        close(table);
        errno = reason;
        return invalidSocket;
    }
    return table;
}

bool lookupNeighbour(Socket table, int interfaceIndex, const PeerAddress& address,
                     LinkAddress& link) {
    // Index 0 names no interface: the receive did not say where the request came in.
    if (interfaceIndex <= 0) {
        errno = ENODEV;
        return false;
    }
    NeighbourKey key{};
    if (!keyOf(address, key)) {
        errno = EAFNOSUPPORT;
        return false;
    }
    std::uint32_t portId = 0;
    if (!portIdOf(table, portId)) {
        return false;
    }
    const std::uint32_t sequence = lastSequence.fetch_add(1, std::memory_order_relaxed) + 1;
    const Request request = encodeRequest(key, interfaceIndex, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = sendto(table, request.bytes, request.length, 0,
                                reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    if (sent != static_cast<ssize_t>(request.length)) {
        return false;
    }
    return awaitAnswer(table, sequence, portId, key, interfaceIndex, link);
}

void formatLinkAddress(const LinkAddress& link, char* text, std::size_t capacity) {
    std::snprintf(text, capacity, "%02x-%02x-%02x-%02x-%02x-%02x", unsigned{link.bytes[0]},
                  unsigned{link.bytes[1]}, unsigned{link.bytes[2]}, unsigned{link.bytes[3]},
                  unsigned{link.bytes[4]}, unsigned{link.bytes[5]});
}

} // namespace sorvel
