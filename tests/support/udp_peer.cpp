#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace sorvel::test {

namespace {

Bytes opcode(std::uint16_t value) {
    return Bytes{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

Bytes cString(const std::string& text) {
    return text + '\0';
}

} // namespace

Bytes rrq(const std::string& name, const std::string& mode,
          const std::vector<std::pair<std::string, std::string>>& options) {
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
    return static_cast<std::uint16_t>(static_cast<unsigned char>(datagram[2]) << 8 |
                                      static_cast<unsigned char>(datagram[3]));
}

std::string addressOf(const UdpPeer& peer) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.address().sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(peer.port());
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

UdpPeer::UdpPeer(const char* address, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    address_ = loopbackAddress(address, port);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    socklen_t length = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::uint16_t UdpPeer::port() const {
    return ntohs(address_.sin_port);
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
    sockaddr_in sender{};
    iovec buffer{bytes.data(), bytes.size()};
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
        *from = sender;
    }
    if (arrived != nullptr) {
        *arrived = std::chrono::system_clock::now();
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_level == SOL_SOCKET &&
            header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            *arrived = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

} // namespace sorvel::test
