// Hosts set up otherwise than the test machines: requests sent to a broadcast address over a
// real link, net.ipv6.bindv6only set, an IPv6 sender posing as an IPv4 client, and a
// link-local address to listen on.
#include "e2e/raw_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace sorvel::test {
namespace {

// The client's side of a link: a namespace of its own behind a veth pair, held open by a
// sleeping process; from there a client asks for "small" at each address given and prints
// the address each answer came from, acknowledging it.
const char* broadcastScript = R"sh(
set -eu
link_to_far_end hv0 hv1 10.78.0
nsenter -t $holder -n ip route add default dev hv1
nsenter -t $holder -n python3 -c '
import socket, sys
index = socket.if_nametoindex("hv1")
for dest in sys.argv[1:]:
    family = socket.AF_INET6 if ":" in dest else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.settimeout(3)
    where = (dest, 69, 0, index) if family == socket.AF_INET6 else (dest, 69)
    s.sendto(b"\0\1small\0octet\0", where)
    try:
        data, source = s.recvfrom(600)
        print(dest, source[0], data[:4].hex())
        s.sendto(b"\0\4\0\1", source)
    except socket.timeout:
        print(dest, "none", "-")
' "$@"
)sh";

// Every request is answered, and every answer comes from this host's unicast address on
// the link: to a broadcast request as to a unicast one, over IPv6 as over IPv4.
TEST(Link, ARequestToABroadcastAddressIsAnsweredFromTheUnicastOne) {
    TempDir root;
    root.write("small", patternBytes(100));
    ServerProcess server({"-root", root.path()});
    ASSERT_TRUE(server.waitUntilBound());
    const CommandResult result =
        runCommand({"bash", "-c", farEndShell + std::string(broadcastScript), "link", "10.78.0.1",
                    "10.78.0.255", "255.255.255.255", "fe80::1", "ff02::1"},
                   60000);
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string data1 = "00030001";
    EXPECT_NE(result.output.find("10.78.0.1 10.78.0.1 " + data1), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("10.78.0.255 10.78.0.1 " + data1), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("255.255.255.255 10.78.0.1 " + data1), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("fe80::1 fe80::1 " + data1), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("ff02::1 fe80::1 " + data1), std::string::npos) << result.output;
    EXPECT_EQ(server.interrupt(), 0);
}

class Hosts : public RawClientTest {};

// With net.ipv6.bindv6only=1 new IPv6 sockets take no IPv4; the served socket and the route
// probe both turn it off, so a stranger's IPv4 request still takes one client at a time over.
TEST_F(Hosts, WithBindv6onlyAStrangersRequestTakesTheServerOver) {
    {
        std::ofstream setting("/proc/sys/net/ipv6/bindv6only");
        setting << "1\n";
    }
    std::ifstream check("/proc/sys/net/ipv6/bindv6only");
    int value = 0;
    ASSERT_TRUE(check >> value);
    ASSERT_EQ(value, 1) << "the namespace keeps its own setting";
    start({});
    send(rrq("thirty"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    const UdpPeer stranger("127.0.0.2");
    const auto before = mark();
    send(rrq("small"), stranger);
    EXPECT_EQ(stranger.receive(2000), dataPacket(1, patternBytes(100)));
    EXPECT_TRUE(consoleShows("Unexpected remote address change", before));
}

// The UDP checksum of an IPv6 datagram, over its pseudo-header.
std::uint16_t udpChecksum(const in6_addr& source, const in6_addr& destination, const Bytes& udp) {
    Bytes summed(reinterpret_cast<const char*>(&source), sizeof source);
    summed.append(reinterpret_cast<const char*>(&destination), sizeof destination);
    const std::uint32_t length = htonl(static_cast<std::uint32_t>(udp.size()));
    summed.append(reinterpret_cast<const char*>(&length), 4);
    summed.append("\0\0\0\x11", 4);
    summed += udp;
    if (summed.size() % 2 != 0) {
        summed.push_back('\0');
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < summed.size(); i += 2) {
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(summed[i]) << 8 |
                                          static_cast<unsigned char>(summed[i + 1]));
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    const auto checksum = static_cast<std::uint16_t>(~sum);
    return checksum == 0 ? 0xffff : checksum;
}

// Sends `payload` to [::1]:69 as an IPv6 datagram whose source is the IPv4-mapped address of
// 127.0.0.1 and `port`, written whole on a raw socket.
void sendPosing(std::uint16_t port, const Bytes& payload) {
    in6_addr source{};
    in6_addr destination{};
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &source);
    inet_pton(AF_INET6, "::1", &destination);
    const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
    const auto field = [](std::uint16_t value) {
        return Bytes{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
    };
    Bytes udp = field(port) + field(69) + field(udpLength) + field(0) + payload;
    const Bytes checksum = field(udpChecksum(source, destination, udp));
    udp.replace(6, 2, checksum);
    Bytes packet{'\x60', '\0', '\0', '\0'};
    packet += field(udpLength) + Bytes{'\x11', '\x40'};
    packet.append(reinterpret_cast<const char*>(&source), sizeof source);
    packet.append(reinterpret_cast<const char*>(&destination), sizeof destination);
    packet += udp;
    const int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(raw, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_addr = destination;
    EXPECT_EQ(
        sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(packet.size()));
    close(raw);
}

// An IPv6 host sending from the IPv4-mapped address of a client's address and port reaches
// the dual-stack socket as that client would; it is dropped unread, and the client's transfer
// goes on untouched.
TEST_F(Hosts, AnIpv6SenderPosingAsAnIpv4ClientIsDroppedUnread) {
    start({"-v"});
    send(rrq("ten"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    ASSERT_TRUE(consoleShows("Data block: 1."));
    const auto before = mark();
    sendPosing(client.port(), ack(1));
    EXPECT_FALSE(client.receive(500).has_value()) << "the posing ACK moved the transfer on";
    send(ack(1));
    EXPECT_EQ(blockOf(*client.receive(2000)), 2);
    ASSERT_TRUE(consoleShows("Data block: 2.", before));
    EXPECT_EQ(server->output().substr(before).find("Got UDP packet"),
              server->output().substr(before).rfind("Got UDP packet"))
        << "the posing datagram was read:\n"
        << server->output().substr(before);
}

// A link-local address is bound with the interface of its scope, as ip and ping write it.
TEST_F(Hosts, ALinkLocalAddressWithItsScopeIsListenedOn) {
    const CommandResult link = runCommand(
        {"sh", "-c",
         "ip link add lv0 type veth peer name lv1 && ip link set lv0 addrgenmode none && "
         "ip -6 addr add fe80::1/64 dev lv0 nodad && ip link set lv0 up && ip link set lv1 up"});
    ASSERT_EQ(link.status, 0) << link.output;
    start({"-listen", "fe80::1%lv0"});
    const int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(69);
    to.sin6_scope_id = if_nametoindex("lv0");
    inet_pton(AF_INET6, "fe80::1", &to.sin6_addr);
    const Bytes request = rrq("small");
    ASSERT_EQ(sendto(sock, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(request.size()));
    timeval limit{2, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char reply[600];
    const ssize_t got = recv(sock, reply, sizeof reply, 0);
    close(sock);
    ASSERT_GT(got, 0);
    EXPECT_EQ(Bytes(reply, static_cast<std::size_t>(got)), dataPacket(1, patternBytes(100)));
    EXPECT_EQ(server->interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
