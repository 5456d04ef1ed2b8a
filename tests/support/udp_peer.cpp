/*
 * Builds TFTP packets byte by byte and exchanges them over a bound UDP socket. The packet builders
 * share two helpers, one for 16-bit fields and one for terminated strings, and return plain byte
 * strings that the sending methods pass on unchanged. The socket is opened and bound in the
 * constructor, which also asks for arrival stamps, and closed in the destructor. Receiving polls
 * first, so a time limit holds although the socket itself is blocking.
 */
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace sorvel::test {

namespace {

// High byte first, as TFTP puts its 16-bit fields on the wire: 300 becomes 01 2c. Block numbers
// and error codes go through here too.
Bytes opcode(std::uint16_t value) {
    return Bytes{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

Bytes cString(const std::string& text) {
    // The terminator is counted in the string's size, so it is sent with the text.
    return text + '\0';
}

} // namespace

Bytes rrq(const std::string& name, const std::string& mode,
          const std::vector<std::pair<std::string, std::string>>& options) {
    // rrq("a") gives 00 01, 61 00, then "octet" and its zero byte: ten bytes in all. Options
    // follow as name and value pairs, in the order given.
    Bytes bytes = opcode(1) + cString(name) + cString(mode);
    for (const auto& [option, value] : options) {
        bytes += cString(option) + cString(value);
    }
    return bytes;
}

Bytes wrq(const std::string& name) {
    return opcode(2) + cString(name) + cString("octet");
}
Bytes ack(std::uint16_t block) {
    return opcode(4) + opcode(block);
}
Bytes errorPacket(std::uint16_t code, const std::string& text) {
    return opcode(5) + opcode(code) + cString(text);
}
Bytes dataPacket(std::uint16_t block, const Bytes& payload) {
    // An empty payload leaves just the four header bytes, the DATA packet that ends a file whose
    // size is an exact multiple of the block size.
    return opcode(3) + opcode(block) + payload;
}
Bytes oack(const std::vector<std::pair<std::string, std::string>>& options) {
    Bytes bytes = opcode(6);
    for (const auto& [option, value] : options) {
        bytes += cString(option) + cString(value);
    }
    return bytes;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index before the start
        // of `digits`.
        const auto byte = static_cast<unsigned char>(c);
        if (!text.empty()) {
            text += ' ';
        }
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::uint16_t blockOf(const Bytes& datagram) {
    // The datagram must have at least four bytes. The unsigned casts keep a low byte such as 0xff
    // from sign-extending over the high one: 01 ff is block 511.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(datagram[2]) << 8 |
                                      static_cast<unsigned char>(datagram[3]));
}

std::string addressOf(const UdpPeer& peer) {
    const std::string port = ":" + std::to_string(peer.port());
    return peer.isIpv6() ? "[" + peer.host() + "]" + port : peer.host() + port;
}

sockaddr_in tftpServerAddress() {
    return loopbackAddress("127.0.0.1", 69);
}

sockaddr_in loopbackAddress(const char* address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

sockaddr_storage socketAddress(const char* host, std::uint16_t port, socklen_t& length) {
    sockaddr_storage address{};
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET6, host, &ipv6->sin6_addr) == 1) {
        ipv6->sin6_family = AF_INET6;
        ipv6->sin6_port = htons(port);
        length = sizeof *ipv6;
        return address;
    }
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    *ipv4 = loopbackAddress(host, port);
    length = sizeof *ipv4;
    return address;
}

UdpPeer::UdpPeer(const char* address, std::uint16_t port) {
    socklen_t length = 0;
    bound_ = socketAddress(address, port, length);
    fd_ = socket(bound_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&bound_), length) != 0) {
        throw std::runtime_error("cannot bind a UDP socket");
    }
    // The full storage size goes in again because getsockname treats it as the room available. Its
    // answer replaces port 0 with the port the kernel picked.
    length = sizeof bound_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound_), &length);
    // For an IPv6 peer address_ stays zeroed, which is why port() and host() read bound_ in that
    // case.
    if (bound_.ss_family == AF_INET) {
        std::memcpy(&address_, &bound_, sizeof address_);
    }
    const int on = 1;
    // Makes the kernel attach an arrival time to incoming datagrams, which receive() finds in the
    // control data.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::uint16_t UdpPeer::port() const {
    return ntohs(isIpv6() ? reinterpret_cast<const sockaddr_in6*>(&bound_)->sin6_port
                          : address_.sin_port);
}

std::string UdpPeer::host() const {
    char text[INET6_ADDRSTRLEN];
    // inet_ntop takes the bare address bytes, not the socket address around them, and their place
    // depends on the family.
    const void* bytes =
        isIpv6()
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&bound_)->sin6_addr)
            : static_cast<const void*>(&address_.sin_addr);
    inet_ntop(bound_.ss_family, bytes, text, sizeof text);
    return text;
}

void UdpPeer::sendTo(const char* host, std::uint16_t port, const Bytes& bytes) const {
    socklen_t length = 0;
    const sockaddr_storage to = socketAddress(host, port, length);
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               length) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("sendto failed");
    }
}

std::optional<Bytes> UdpPeer::receiveFrom(int timeoutMs, std::string& sourceHost) const {
    pollfd polled{fd_, POLLIN, 0};
    // A timeout and a poll error both end as nothing. A limit of 0 only looks at what is already
    // queued.
    if (poll(&polled, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    // Larger than any ordinary UDP payload, so nothing is cut off; the string shrinks to the
    // received size at the end. An empty datagram therefore gives an empty string, not nothing.
    Bytes bytes(65536, '\0');
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    const ssize_t got =
        recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (got < 0) {
        return std::nullopt;
    }
    char text[INET6_ADDRSTRLEN];
    const void* address =
        sender.ss_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&sender)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&sender)->sin_addr);
    inet_ntop(sender.ss_family, address, text, sizeof text);
    sourceHost = text;
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

void UdpPeer::sendTo(const sockaddr_in& to, const Bytes& bytes) const {
    if (sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("sendto failed");
    }
}

std::optional<Bytes> UdpPeer::receive(int timeoutMs, sockaddr_in* from,
                                      std::chrono::system_clock::time_point* arrived) const {
    pollfd polled{fd_, POLLIN, 0};
    if (poll(&polled, 1, timeoutMs) <= 0) {
        return std::nullopt;
    }
    Bytes bytes(65536, '\0');
    sockaddr_storage sender{}; // room for an IPv6 peer's sender too
    iovec buffer{bytes.data(), bytes.size()};
    // Room for one timestamp message with its header and padding, aligned because the CMSG macros
    // read a cmsghdr straight out of it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd_, &message, 0);
    if (got < 0) {
        return std::nullopt;
    }
    if (from != nullptr) {
        // Copies only as many bytes as a sockaddr_in has, so `from` is meaningful for an IPv4
        // sender only.
        std::memcpy(from, &sender, sizeof *from);
    }
    // The current time stands in when no kernel stamp came with the datagram.
    if (arrived != nullptr) {
        *arrived = std::chrono::system_clock::now();
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
            header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            // Copied out because CMSG_DATA is not guaranteed to be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            *arrived = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

bool askUntilAnswered(const UdpPeer& client, const char* host, std::uint16_t port,
                      const Bytes& request, const Bytes& firstData, int waitMs) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        client.sendTo(host, port, request);
        // Nothing received compares unequal to `firstData`, so a timeout and a different answer
        // each use up one attempt. With the default wait, 50 silent attempts take about ten
        // seconds. Answers to earlier requests may still be queued at the client after a success.
        if (client.receive(waitMs) == firstData) {
            return true;
        }
    }
    return false;
}

} // namespace sorvel::test
