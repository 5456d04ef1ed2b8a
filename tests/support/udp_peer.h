// A real UDP socket on loopback playing a TFTP client, and the bytes of the packets it sends.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel::test {

using Bytes = std::string;

Bytes rrq(const std::string& name, const std::string& mode = "octet",
          const std::vector<std::pair<std::string, std::string>>& options = {});
Bytes wrq(const std::string& name);
Bytes ack(std::uint16_t block);
Bytes errorPacket(std::uint16_t code, const std::string& text);
Bytes dataPacket(std::uint16_t block, const Bytes& payload);
Bytes oack(const std::vector<std::pair<std::string, std::string>>& options);

std::string hex(const Bytes& bytes);

// The block number of a DATA or ACK datagram.
std::uint16_t blockOf(const Bytes& datagram);

class UdpPeer {
  public:
    // Binds to the given address, IPv4 or IPv6, and an ephemeral port (or the port given).
    explicit UdpPeer(const char* address = "127.0.0.1", std::uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    int fd() const { return fd_; }
    bool isIpv6() const { return bound_.ss_family == AF_INET6; }
    // The address of an IPv4 peer.
    const sockaddr_in& address() const { return address_; }
    std::uint16_t port() const;
    // The address alone, as text: "127.0.0.1", "::1".
    std::string host() const;

    void sendTo(const sockaddr_in& to, const Bytes& bytes) const;
    // Sends to an IPv4 or IPv6 literal and port.
    void sendTo(const char* host, std::uint16_t port, const Bytes& bytes) const;
    // The next datagram and the text of the address it came from, or nothing within the time
    // limit.
    std::optional<Bytes> receiveFrom(int timeoutMs, std::string& sourceHost) const;
    // The next datagram, with its sender, or nothing within the time limit. `arrived` is the
    // kernel's time of arrival, so a test that times the server is not misled by its own
    // wake-up.
    std::optional<Bytes> receive(int timeoutMs, sockaddr_in* from = nullptr,
                                 std::chrono::system_clock::time_point* arrived = nullptr) const;

  private:
    int fd_ = -1;
    sockaddr_in address_{};
    sockaddr_storage bound_{};
};

sockaddr_in loopbackAddress(const char* address, std::uint16_t port);

// "127.0.0.1:40123" or "[::1]:40123": how the console names a client.
std::string addressOf(const UdpPeer& peer);

// A socket address of an IPv4 or IPv6 literal and port.
sockaddr_storage socketAddress(const char* host, std::uint16_t port, socklen_t& length);

// Where the server under test listens: the TFTP port on loopback.
sockaddr_in tftpServerAddress();

// Sends `request` from `client` to host:port until `firstData` comes back, at most 50 times,
// each answer waited for `waitMs`: a server just started, or behind a socket systemd hands it
// at the first datagram, may miss the first requests. True once it came.
bool askUntilAnswered(const UdpPeer& client, const char* host, std::uint16_t port,
                      const Bytes& request, const Bytes& firstData, int waitMs = 200);

} // namespace sorvel::test
