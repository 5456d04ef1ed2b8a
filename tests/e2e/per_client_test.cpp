// What each machine gets: a client's own directory below the root by its address or by its
// link-layer address, for clients across a real link of both families, and who may ask at all.
#include "e2e/raw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace sorvel::test {
namespace {

// A client across a veth pair, in a namespace of its own held open by a sleeping process, its
// link-layer address 02:00:00:00:00:02: it downloads each name given from each address given
// and prints "<address> <name> <content>", "<address> <name> ERROR <code>", or
// "<address> <name> none" when no answer came.
const char* linkClientScript = R"sh(
set -eu
link_to_far_end pc0 pc1 10.79.0 02:00:00:00:00:02
nsenter -t $holder -n python3 -c '
import socket, struct, sys
index = socket.if_nametoindex("pc1")
names = sys.argv[1].split(",")
for dest in sys.argv[2:]:
    for name in names:
        family = socket.AF_INET6 if ":" in dest else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        s.settimeout(3)
        where = (dest, 69, 0, index) if family == socket.AF_INET6 else (dest, 69)
        s.sendto(b"\0\1" + name.encode() + b"\0octet\0", where)
        data, block = b"", 1
        while True:
            try:
                reply, source = s.recvfrom(600)
            except socket.timeout:
                print(dest, name, "none")
                break
            opcode, number = struct.unpack("!HH", reply[:4])
            if opcode == 5:
                print(dest, name, "ERROR", number)
                break
            if number == block:
                data += reply[4:]
                s.sendto(struct.pack("!HH", 4, block), source)
                block += 1
            if len(reply) < 516:
                print(dest, name, data.decode())
                break
' "$@"
)sh";

CommandResult downloadAcrossTheLink(const std::string& names) {
    return runCommand({"bash", "-c", farEndShell + std::string(linkClientScript), "link", names,
                       "10.79.0.1", "fe80::1"},
                      60000);
}

class PerClient : public RawClientTest {};

// -client-root mac: the far client's link-layer address names its directory, over IPv4 and
// IPv6 alike; a client with no neighbour entry (on loopback) is served from the root.
TEST_F(PerClient, ALinkLayerAddressNamesTheClientsDirectory) {
    dir.write("cfg", "the root's");
    dir.write("02-00-00-00-00-02/cfg", "the machine's own");
    start({"-clients", "4", "-client-root", "mac", "-summary"});
    const CommandResult result = downloadAcrossTheLink("cfg");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("10.79.0.1 cfg the machine's own\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("fe80::1 cfg the machine's own\n"), std::string::npos)
        << result.output;
    send(rrq("cfg"));
    EXPECT_EQ(client.receive(2000), dataPacket(1, "the root's"));
    send(ack(1));
    EXPECT_TRUE(consoleShows("file='" + dir.file("02-00-00-00-00-02/cfg") + "'"));
    EXPECT_EQ(server->interrupt(), 0);
}

// -client-root ip: the far client's IPv4 address names a directory; its IPv6 address names
// none, and that request is served from the root.
TEST_F(PerClient, AnAddressNamesTheClientsDirectoryWhereThereIsOne) {
    dir.write("cfg", "the root's");
    dir.write("10.79.0.2/cfg", "10.79.0.2's own");
    start({"-clients", "4", "-client-root", "ip"});
    const CommandResult result = downloadAcrossTheLink("cfg");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("10.79.0.1 cfg 10.79.0.2's own\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("fe80::1 cfg the root's\n"), std::string::npos) << result.output;
    EXPECT_EQ(server->interrupt(), 0);
}

// -allow: the networks named are served, any other client's datagrams are passed over before
// they are decoded, with one line for a request, a second apart at most for one address.
TEST_F(PerClient, OnlyTheNetworksAllowedAreServed) {
    dir.write("cfg", "served");
    start({"-allow", "10.79.0.0/24", "-allow", "::1/128", "-summary"});
    const CommandResult result = downloadAcrossTheLink("cfg");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("10.79.0.1 cfg served\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("fe80::1 cfg served"), std::string::npos)
        << "fe80::2 is not allowed";
    EXPECT_TRUE(consoleShows("Ignoring RRQ from [fe80::2]:"));

    // ::1 is allowed, 127.0.0.1 is not: one client of each family on loopback.
    const UdpPeer allowed("::1");
    allowed.sendTo("::1", 69, rrq("cfg"));
    EXPECT_EQ(allowed.receive(2000), dataPacket(1, "served"));
    allowed.sendTo("::1", 69, ack(1));
    EXPECT_TRUE(consoleShows("result=finished"));

    // A refused client's request takes nothing over, with one client at a time: the transfer
    // under way goes on, and a flood of its requests gets one line a second.
    const UdpPeer running("::1");
    running.sendTo("::1", 69, rrq("thirty"));
    ASSERT_EQ(blockOf(*running.receive(2000)), 1);
    const auto before = mark();
    const auto flooded = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        send(rrq("thirty"));
        if (i % 100 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
    const auto floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - flooded)
                             .count();
    EXPECT_FALSE(client.receive(200).has_value()) << "a refused client was answered";
    running.sendTo("::1", 69, ack(1));
    EXPECT_EQ(blockOf(*running.receive(2000)), 2) << "the transfer under way was taken over";
    ASSERT_TRUE(waitForEmptyReceiveQueue(69));
    const std::string line = "Ignoring RRQ from " + addressOf(client) + ": not allowed\n";
    std::size_t lines = 0;
    const std::string console = server->output().substr(before);
    for (auto at = console.find(line); at != std::string::npos; at = console.find(line, at + 1)) {
        ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<std::size_t>(floodMs / 1000 + 1)) << console;
    EXPECT_EQ(console.find("Unexpected remote address change"), std::string::npos);
    EXPECT_EQ(server->interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
