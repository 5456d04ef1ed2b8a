/*
 * Sends one IPv4 UDP datagram with a source address and port of the caller's choosing, by writing
 * both headers itself and passing the whole packet to a raw socket. Each call opens and closes its
 * own socket, so no state is kept between calls. Failure to open or send throws.
 */
#include "support/forged_sender.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace sorvel::test {

void sendForged(const char* sourceAddress, std::uint16_t sourcePort, const sockaddr_in& to,
                const Bytes& payload) {
    // IPPROTO_RAW means the caller supplies the IP header. Opening such a socket needs root or
    // CAP_NET_RAW.
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0) {
        throw std::runtime_error("cannot open a raw socket");
    }
    std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    iphdr ip{};
    ip.version = 4;
    // Counted in 32-bit words: 5 * 4 = 20 bytes, a header without options.
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    inet_pton(AF_INET, sourceAddress, &ip.saddr);
    ip.daddr = to.sin_addr.s_addr;
    // The kernel fills in the total length and the header's checksum; a UDP checksum of 0
    // means none.
    udphdr udp{};
    udp.source = htons(sourcePort);
    udp.dest = to.sin_port;
    // Covers the UDP header too: a 4-byte payload gives 12.
    udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    const ssize_t sent = sendto(raw, packet.data(), packet.size(), 0,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // Closed before the check, so the throw leaks no descriptor.
    close(raw);
    if (sent != static_cast<ssize_t>(packet.size())) {
        throw std::runtime_error("cannot send a forged datagram");
    }
}

} // namespace sorvel::test
