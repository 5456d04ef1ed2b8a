// IPv6 beside IPv4 on the one socket: real clients of both families, their console lines,
// replies that leave from the address each request was sent to, -listen, -port without the
// right to bind port 69, a socket handed over as systemd hands one, and a system without IPv6.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sorvel::test {
namespace {

// Puts addresses on the namespace's loopback, so that the host has several of each family.
void addAddresses(const std::vector<std::string>& addresses) {
    for (const std::string& address : addresses) {
        const bool ipv6 = address.find(':') != std::string::npos;
        std::vector<std::string> command{"ip"};
        if (ipv6) {
            command.push_back("-6");
        }
        command.insert(command.end(), {"addr", "add", address, "dev", "lo"});
        if (ipv6) {
            // Without nodad the kernel may hold a new IPv6 address as tentative while it looks for
            // duplicates, and a bind to it would fail until then.
            command.push_back("nodad");
        }
        const CommandResult result = runCommand(command);
        // Tests run one after another in one namespace find the address there already.
        ASSERT_TRUE(result.status == 0 || result.output.find("File exists") != std::string::npos ||
                    result.output.find("already assigned") != std::string::npos)
            << result.output;
    }
}

// Each test gets a fresh directory holding "ten" and "small", and at most one server in `server`.
// The tests that need other start-up checks make their ServerProcess themselves.
class Families : public testing::Test {
  protected:
    // Appends the root to the caller's arguments and returns once the port is bound, so a test may
    // send at once. The new process is made before the assignment destroys the old one, so a test
    // that starts twice must first end the running server, which holds the port. It returns void
    // because ASSERT_TRUE needs that.
    void start(std::vector<std::string> args, const ServerOptions& options = {}) {
        args.insert(args.end(), {"-root", root.path()});
        server = std::make_unique<ServerProcess>(args, options);
        ASSERT_TRUE(server->waitUntilBound());
    }

    // Downloads "ten" from `host` lock-step, or with `windowsize`, acknowledging the last block
    // of every window; every reply must come from `host`. Gives the file's bytes.
    Bytes download(const UdpPeer& client, const char* host, const std::string& windowsize = "") {
        // With no options in the request the server's first reply is DATA 1; with windowsize it is
        // an OACK, which has to be acknowledged as block 0 before any data comes.
        const Bytes request =
            windowsize.empty() ? rrq("ten") : rrq("ten", "octet", {{"windowsize", windowsize}});
        client.sendTo(host, 69, request);
        Bytes received;
        std::string from;
        if (!windowsize.empty()) {
            const auto oack = client.receiveFrom(2000, from);
            EXPECT_TRUE(oack.has_value());
            EXPECT_EQ(from, host) << "the OACK came from elsewhere";
            client.sendTo(host, 69, ack(0));
        }
        // Lock-step is treated as a window of one block, so the same loop serves both ways.
        const std::size_t perWindow = windowsize.empty() ? 1 : std::stoul(windowsize);
        // `expected` runs on across windows. The file is 5127 bytes, 11 blocks: with windowsize 4
        // the ACKs sent are 4, 8 and 11, and in lock-step there is one for each block.
        for (std::uint16_t expected = 1;;) {
            std::uint16_t last = 0;
            bool ended = false;
            for (std::size_t i = 0; i < perWindow && !ended; ++i) {
                const auto data = client.receiveFrom(2000, from);
                if (!data.has_value()) {
                    ADD_FAILURE() << "block " << expected << " did not come";
                    // What came so far is returned, so the caller's comparison with the whole file
                    // fails as well.
                    return received;
                }
                EXPECT_EQ(from, host) << "block " << blockOf(*data) << " came from elsewhere";
                EXPECT_EQ(blockOf(*data), expected++);
                // The first four bytes are the opcode and the block number; the rest is file data.
                received += data->substr(4);
                last = blockOf(*data);
                // A block under 512 bytes is the last one, and it may cut a window short: here
                // block 11 carries 7 bytes and ends the third window after three blocks.
                ended = data->size() - 4 < 512;
            }
            // The final block is acknowledged too, before returning, so that the server can finish
            // the transfer instead of sending it again.
            client.sendTo(host, 69, ack(last));
            if (ended) {
                return received;
            }
        }
    }

    // The order of these members matters: `root` must exist before the initializer of `ten` writes
    // into it, and `server`, declared last, is destroyed first, while its directory is still
    // there.
    TempDir root;
    const Bytes ten = [this] {
        const Bytes bytes = patternBytes(10 * 512 + 7);
        root.write("ten", bytes);
        root.write("small", patternBytes(100));
        return bytes;
    }();
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Families, RealClientsOverIpv6GetTheirFilesWhole) {
    // tftp-hpa asks for IPv6 only where the host has an IPv6 address besides ::1.
    addAddresses({"2001:db8::1/128"});
    // At 512 bytes a block this is 2930 blocks, the last of 352 bytes; at 1468 it is 1022, which
    // windows of 16 carry in 64 windows, the last one not full.
    const Bytes image = patternBytes(1500000, 4);
    root.write("image", image);
    start({"-clients", "4"});
    TempDir out;
    // Each client writes a file of its own, named as its row, so none passes on another's.
    const struct {
        // Also the name of the output file, so it has to match the path given in the row's
        // command.
        const char* what;
        std::vector<std::string> command;
    } clients[] = {
        {"curl", {"curl", "-sS", "-o", out.file("curl"), "tftp://[::1]/image"}},
        {"curl with blksize",
         {"curl", "-sS", "--tftp-blksize", "1468", "-o", out.file("curl with blksize"),
          "tftp://[::1]/image"}},
        {"tftp-hpa",
         {"tftp", "-6", "2001:db8::1", "-m", "binary", "-c", "get", "image", out.file("tftp-hpa")}},
        {"atftp with windows of 16",
         {"atftp", "--option", "windowsize 16", "--option", "blksize 1468", "-g", "-r", "image",
          "-l", out.file("atftp with windows of 16"), "::1"}},
    };
    for (const auto& client : clients) {
        SCOPED_TRACE(client.what);
        const CommandResult result = runCommand(client.command);
        EXPECT_EQ(result.status, 0) << result.output;
        // Compared inside EXPECT_TRUE so that a failure doesn't print both files of 1.5 MB.
        EXPECT_TRUE(readWholeFile(out.file(client.what)) == image) << "the file differs";
    }
    EXPECT_EQ(server->interrupt(), 0);
}

TEST_F(Families, Ipv4AndIpv6ClientsShareTheTable) {
    std::vector<std::string> downloads;
    for (int i = 0; i < 8; ++i) {
        // Length and pattern both depend on i, from 400000 bytes for f0 to 407000 for f7, so data
        // that reached the wrong client shows as a difference.
        root.write("f" + std::to_string(i), patternBytes(400000 + 1000 * static_cast<unsigned>(i),
                                                         static_cast<unsigned>(i)));
        // Even downloads go over IPv4 and odd ones over IPv6, four of each, filling the eight
        // places at once.
        const std::string host = i % 2 == 0 ? "127.0.0.1" : "[::1]";
        downloads.push_back("curl -sS --max-time 60 -o " + root.file("out" + std::to_string(i)) +
                            " tftp://" + host + "/f" + std::to_string(i));
    }
    start({"-clients", "8"});
    const CommandResult result = runAtOnce(downloads, 90000);
    EXPECT_EQ(result.status, 0) << result.output;
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(readWholeFile(root.file("out" + std::to_string(i))) ==
                    readWholeFile(root.file("f" + std::to_string(i))))
            << "download " << i << " differs";
    }
    // This line is printed when one client takes over another's transfer, which must not happen
    // while each has an entry of its own.
    EXPECT_EQ(server->output().find("Unexpected remote address change"), std::string::npos);
}

TEST_F(Families, AnIpv6ClientsLinesAndAnIpv4OnesOnTheSameSocket) {
    start({"-v"});
    UdpPeer ipv6("::1");
    UdpPeer ipv4("127.0.0.1");
    auto before = server->output().size();
    // The 22 bytes shown below are the opcode's 2, then "small", "octet" and "tsize" at 6 each
    // with their terminators, and "0" at 2. A tsize of 0 asks for the size, and the OACK answers
    // 100.
    ipv6.sendTo("::1", 69, rrq("small", "octet", {{"tsize", "0"}}));
    ASSERT_TRUE(ipv6.receive(2000).has_value());
    ipv6.sendTo("::1", 69, ack(0));
    ASSERT_TRUE(ipv6.receive(2000).has_value());
    ipv6.sendTo("::1", 69, ack(1));
    // The console is read from another process, so the last line is awaited before the whole text
    // since `before` is compared exactly.
    ASSERT_TRUE(server->waitForOutput("Transfer is finished\n", 5000, before));
    EXPECT_EQ(server->output().substr(before), "<             ::1: Got UDP packet. Size=22\n"
                                               "<<             ::1: Read small\n"
                                               "RRQ for file 'small' with mode 'B'\n"
                                               "Checking stat of '" +
                                                   root.file("small") +
                                                   "'\n"
                                                   ">> : OACK: tsize=100\n"
                                                   "<             ::1: Got UDP packet. Size=4\n"
                                                   "<<             ::1 :Ack block :0\n"
                                                   ">> : Data block: 1. Data size: 100\n"
                                                   "<             ::1: Got UDP packet. Size=4\n"
                                                   "<<             ::1 :Ack block :1\n"
                                                   "Transfer is finished\n");

    // One client at a time: an IPv4 client takes an IPv6 one's transfer over, and each is
    // shown as its own family shows it.
    ipv6.sendTo("::1", 69, rrq("ten"));
    // Block 1 of "ten" is left unacknowledged, so this transfer is still under way when the IPv4
    // client asks.
    ASSERT_TRUE(ipv6.receive(2000).has_value());
    before = server->output().size();
    ipv4.sendTo(tftpServerAddress(), rrq("small"));
    ASSERT_TRUE(ipv4.receive(2000).has_value());
    EXPECT_TRUE(server->waitForOutput("Unexpected remote address change " + addressOf(ipv6) +
                                          "(28) -> " + addressOf(ipv4) +
                                          "(16). Resetting connection\n",
                                      5000, before));
    EXPECT_EQ(server->interrupt(), 0);

    // With several clients allowed, lines about a file carry the client's address in brackets.
    // `before` is taken again because the output now belongs to a new process.
    start({"-clients", "2"});
    before = server->output().size();
    ipv6.sendTo("::1", 69, rrq("missing"));
    ipv4.sendTo(tftpServerAddress(), rrq("missing"));
    EXPECT_TRUE(server->waitForOutput("[" + addressOf(ipv6) + "] File '" + root.file("missing") +
                                          "' is not opened\n",
                                      5000, before));
    // Searched from the same mark as the IPv6 line, so either may be printed first.
    EXPECT_TRUE(server->waitForOutput("[" + addressOf(ipv4) + "] File '" + root.file("missing") +
                                          "' is not opened\n",
                                      5000, before));
}

TEST_F(Families, EveryReplyLeavesFromTheAddressItsRequestWasSentTo) {
    addAddresses({"192.0.2.1/32", "192.0.2.2/32", "2001:db8::1/128", "2001:db8::2/128"});
    start({"-clients", "4"});
    // The client's own address is the host's first and the one asked is the second. A reply sent
    // from any address but the one asked fails the `from` checks in download().
    const struct {
        const char* what;
        const char* client;
        const char* asked; // the host's second address of the family
        std::string windowsize;
    } cases[] = {
        {"IPv4, lock-step", "192.0.2.1", "192.0.2.2", ""},
        {"IPv4, windows", "192.0.2.1", "192.0.2.2", "4"},
        {"IPv6, lock-step", "2001:db8::1", "2001:db8::2", ""},
        {"IPv6, windows", "2001:db8::1", "2001:db8::2", "4"},
        {"IPv4 to the loopback's second address", "127.0.0.1", "127.0.0.2", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const UdpPeer client(c.client);
        EXPECT_EQ(download(client, c.asked, c.windowsize), ten);
    }
}

TEST_F(Families, ListenServesOneAddressAlone) {
    addAddresses({"192.0.2.1/32", "192.0.2.2/32", "2001:db8::1/128", "2001:db8::2/128"});
    const struct {
        const char* listen;
        const char* served;
        const char* notServed;
    } cases[] = {
        {"192.0.2.2", "192.0.2.2", "192.0.2.1"},
        {"2001:db8::2", "2001:db8::2", "2001:db8::1"},
        {"0.0.0.0", "192.0.2.1", "2001:db8::1"}, // IPv4's wildcard takes no IPv6
        {"::", "2001:db8::1", "192.0.2.1"},      // and IPv6's takes both: the second is served
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen);
        start({"-listen", c.listen});
        // The peer must be of the same family as the address it sends to, here again told by the
        // colon.
        const UdpPeer toServed(std::string(c.served).find(':') != std::string::npos ? "::1"
                                                                                    : "127.0.0.1");
        toServed.sendTo(c.served, 69, rrq("small"));
        EXPECT_EQ(toServed.receive(2000), dataPacket(1, patternBytes(100)));
        // The 100 bytes fit in block 1, so this ACK ends the transfer before the second peer asks.
        toServed.sendTo(c.served, 69, ack(1));
        const bool bothFamilies = std::string(c.listen) == "::";
        const UdpPeer toOther(
            std::string(c.notServed).find(':') != std::string::npos ? "::1" : "127.0.0.1");
        toOther.sendTo(c.notServed, 69, rrq("small"));
        // An expected answer gets up to 2 seconds. Silence can only be shown by waiting the time
        // out, so the three rows that expect it wait just 300 ms.
        EXPECT_EQ(toOther.receive(bothFamilies ? 2000 : 300).has_value(), bothFamilies);
        EXPECT_EQ(server->interrupt(), 0);
    }
}

TEST_F(Families, AServerWithoutTheRightToBindPort69ServesOnAnotherPort) {
    ServerOptions options;
    options.withoutBindPrivilege = true;
    // Made directly, as start() would insist on a bound port and this server must exit instead.
    // Port 69 is below 1024, where Linux demands a privilege to bind; 6969 further down is not.
    ServerProcess refused({"-root", root.path()}, options);
    EXPECT_EQ(refused.waitExit(), 2);
    EXPECT_NE(refused.output().find("server bind(): Permission denied\n"), std::string::npos)
        << refused.output();

    ServerProcess served({"-port", "6969", "-root", root.path()}, options);
    ASSERT_TRUE(served.waitForOutput("\n\n"));
    const UdpPeer client("127.0.0.1");
    EXPECT_TRUE(askUntilAnswered(client, "127.0.0.1", 6969, rrq("small"),
                                 dataPacket(1, patternBytes(100))));
    EXPECT_EQ(served.interrupt(), 0);
}

TEST_F(Families, ASocketHandedOverAsSystemdHandsOne) {
    // systemd-socket-activate binds the port and starts the server at the first datagram,
    // on that socket, with LISTEN_FDS and LISTEN_PID set as systemd sets them.
    ServerOptions options;
    options.wrapper = {"systemd-socket-activate", "--datagram", "--listen=69"};
    start({"-clients", "2"}, options);
    // One socket has to serve both families: the IPv4 request starts the server and the IPv6 one
    // finds it running.
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        const UdpPeer client(host);
        EXPECT_TRUE(
            askUntilAnswered(client, host, 69, rrq("small"), dataPacket(1, patternBytes(100))));
        client.sendTo(host, 69, ack(1));
    }
    EXPECT_EQ(server->interrupt(), 0);

    // Where to listen is the socket's own: neither option goes with it.
    for (const char* option : {"-listen", "-port"}) {
        SCOPED_TRACE(option);
        // Both values are good ones that other tests here serve with, so it is the pairing with a
        // socket handed over that is refused.
        start({option, std::string(option) == "-port" ? "6969" : "::"}, options);
        const UdpPeer client("127.0.0.1");
        // The wrapper starts the server only when a datagram comes; without this one there would
        // be no exit to wait for.
        client.sendTo(tftpServerAddress(), rrq("small"));
        // Status 1 goes with the usage text, unlike the 2 of a failed bind.
        EXPECT_EQ(server->waitExit(), 1);
        EXPECT_NE(server->output().find("Usage: "), std::string::npos) << server->output();
    }
}

TEST_F(Families, ASocketHandedOverIsServedByOneWorker) {
    ServerOptions options;
    options.wrapper = {"systemd-socket-activate", "--datagram", "--listen=69"};
    start({"-clients", "4", "-workers", "2"}, options);
    const UdpPeer client("127.0.0.1");
    // The request has to come before the wait for the console line, since the server isn't running
    // until a datagram arrives.
    EXPECT_TRUE(
        askUntilAnswered(client, "127.0.0.1", 69, rrq("small"), dataPacket(1, patternBytes(100))));
    client.sendTo(tftpServerAddress(), ack(1));
    EXPECT_TRUE(server->waitForOutput("One worker serves the socket handed over\n"));
    EXPECT_EQ(server->interrupt(), 0);
}

TEST_F(Families, WithoutIpv6TheServerServesIpv4) {
    ServerOptions options;
    options.withoutIpv6 = true;
    start({"-v"}, options);
    // The text in parentheses is the system's own for EAFNOSUPPORT, the error a socket of a
    // missing family gives.
    EXPECT_TRUE(server->waitForOutput(
        "IPv6 is unavailable (Address family not supported by protocol): serving IPv4 only\n"));
    const UdpPeer client("127.0.0.1");
    client.sendTo(tftpServerAddress(), rrq("small"));
    EXPECT_EQ(client.receive(2000), dataPacket(1, patternBytes(100)));
    client.sendTo(tftpServerAddress(), ack(1));
    EXPECT_EQ(server->interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
