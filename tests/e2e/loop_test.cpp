// The receive loop against a raw client that does on demand what real clients only do by
// accident: stay silent, repeat itself, send stale or foreign datagrams, change address.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sorvel::test {
namespace {

using Clock = std::chrono::steady_clock;

const sockaddr_in serverAddress = tftpServerAddress();

class Loop : public testing::Test {
  protected:
    void start(std::vector<std::string> args) {
        dir.write("small", patternBytes(100));
        dir.write("three", patternBytes(1500)); // blocks of 512, 512 and 476 bytes
        args.insert(args.end(), {"-root", dir.path()});
        server = std::make_unique<ServerProcess>(args);
        ASSERT_TRUE(server->waitUntilBound());
    }

    void send(const Bytes& datagram, const UdpPeer& from) const {
        from.sendTo(serverAddress, datagram);
    }
    void send(const Bytes& datagram) const { send(datagram, client); }

    // The console from `mark` on, once `text` has appeared there.
    bool consoleShows(const std::string& text, std::size_t mark = 0, int timeoutMs = 5000) {
        return server->waitForOutput(text, timeoutMs, mark);
    }
    std::size_t mark() { return server->output().size(); }

    TempDir dir;
    UdpPeer client{"127.0.0.1"};
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Loop, SilentPeerGetsFourTransmissionsThenTheTransferIsGivenUp) {
    start({"-rtimeout", "1"});
    send(rrq("small"));
    std::vector<Clock::time_point> arrivals;
    for (int transmission = 0; transmission < 4; ++transmission) {
        auto data = client.receive(3000);
        ASSERT_TRUE(data.has_value()) << "transmission " << transmission + 1;
        EXPECT_EQ(*data, dataPacket(1, patternBytes(100)));
        arrivals.push_back(Clock::now());
    }
    EXPECT_FALSE(client.receive(1500).has_value()) << "a fifth transmission";
    EXPECT_TRUE(consoleShows("Timed out and transmit count exceeded. Resetting connection\n"));
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        const auto gap =
            std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]);
        EXPECT_GE(gap.count(), 900);
        EXPECT_LE(gap.count(), 2500);
    }
    // Given up means closed: an ACK now is a stray.
    const auto before = mark();
    send(ack(1));
    EXPECT_TRUE(consoleShows("Ignoring not RRQ/WRQ packet on closed connection\n", before));
    EXPECT_FALSE(client.receive(100).has_value());
}

TEST_F(Loop, RepeatedAckIsAnsweredAtOnceUntilTheLimit) {
    start({});
    send(rrq("three"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    send(ack(1));
    const Bytes block2 = *client.receive(2000);
    ASSERT_EQ(blockOf(block2), 2);
    for (int repetition = 0; repetition < 3; ++repetition) {
        const auto sent = Clock::now();
        send(ack(1));
        EXPECT_EQ(client.receive(1000), block2) << "repetition " << repetition + 1;
        EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(900));
    }
    const auto before = mark();
    send(ack(1)); // the fourth repetition: block 2 has gone out four times
    EXPECT_TRUE(consoleShows("Retransmit requested but transmit count exceeded. Resetting "
                             "connection\nIgnoring not RRQ/WRQ packet on closed connection\n",
                             before));
    EXPECT_FALSE(client.receive(200).has_value());
}

TEST_F(Loop, RepeatedRequestAtTheLimitStartsTheTransferOver) {
    start({});
    send(rrq("small", "octet", {{"tsize", "0"}}));
    const Bytes oack = *client.receive(2000);
    for (int repetition = 0; repetition < 3; ++repetition) {
        send(rrq("small", "octet", {{"tsize", "0"}}));
        EXPECT_EQ(client.receive(1000), oack);
    }
    const auto before = mark();
    send(rrq("small", "octet", {{"tsize", "0"}}));
    EXPECT_EQ(client.receive(1000), oack) << "a new transfer's first reply";
    EXPECT_TRUE(consoleShows("transmit count exceeded. Resetting connection\nRRQ for file 'small'",
                             before));
    send(ack(0));
    EXPECT_EQ(client.receive(1000), dataPacket(1, patternBytes(100)));
}

TEST_F(Loop, TimeoutsAndRepetitionsShareOneCount) {
    start({"-rtimeout", "1"});
    send(rrq("small"));
    const Bytes block1 = *client.receive(2000);
    EXPECT_EQ(client.receive(2500), block1); // by timeout: transmission 2
    EXPECT_EQ(client.receive(2500), block1); // by timeout: transmission 3
    send(ack(0));                            // a stray: not the block, not a repetition
    send(rrq("small"));                      // the datagram answered: transmission 4
    EXPECT_EQ(client.receive(1000), block1);
    EXPECT_FALSE(client.receive(2000).has_value());
    EXPECT_TRUE(consoleShows("Timed out and transmit count exceeded. Resetting connection\n"));
}

TEST_F(Loop, AnyDatagramFromThePeerPostponesTheRetransmission) {
    start({"-rtimeout", "2"});
    send(rrq("three"));
    ASSERT_TRUE(client.receive(2000).has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto stray = Clock::now();
    send(ack(7)); // an ACK for another block changes nothing but the timer
    EXPECT_FALSE(client.receive(1600).has_value()) << "resent too early";
    ASSERT_EQ(blockOf(*client.receive(2500)), 1);
    EXPECT_GE(Clock::now() - stray, std::chrono::milliseconds(1900));
}

TEST_F(Loop, ErrorFromThePeerEndsTheTransferSilently) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        start(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
        send(rrq("three"));
        ASSERT_TRUE(client.receive(2000).has_value());
        const auto before = mark();
        send(errorPacket(3, "Disk full"));
        EXPECT_TRUE(consoleShows(verbose ? "<<       127.0.0.1 :Error rc = 3 msger = Disk full\n"
                                         : "                Error --> Disk full\n",
                                 before));
        send(ack(1));
        EXPECT_TRUE(consoleShows("Ignoring not RRQ/WRQ packet on closed connection\n", before));
        EXPECT_FALSE(client.receive(200).has_value());
        EXPECT_EQ(server->interrupt(), 0);
    }
}

TEST_F(Loop, SecondClientTakesOverAndItsRepeatedRequestIsRecognised) {
    start({"-v"});
    UdpPeer second("127.0.0.2");
    send(rrq("three"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    send(ack(1));
    ASSERT_EQ(blockOf(*client.receive(2000)), 2);

    auto before = mark();
    send(rrq("small", "octet", {{"blksize", "64"}}), second);
    const Bytes oack = *second.receive(2000);
    EXPECT_EQ(oack, test::oack({{"blksize", "64"}}));
    char line[160];
    std::snprintf(line, sizeof line,
                  "Unexpected remote address change 127.0.0.1:%u(16) -> 127.0.0.2:%u(16). "
                  "Resetting connection\n",
                  unsigned{client.port()}, unsigned{second.port()});
    EXPECT_TRUE(consoleShows(line, before));
    EXPECT_FALSE(client.receive(200).has_value()) << "nothing goes to the old peer";

    // The request that took over is the answered datagram: its repetition gets the OACK.
    before = mark();
    send(rrq("small", "octet", {{"blksize", "64"}}), second);
    EXPECT_EQ(second.receive(1000), oack);
    EXPECT_TRUE(consoleShows(">> : retransmiting answer by request\n", before));

    // The first client's late ACK ends the second transfer in turn.
    before = mark();
    send(ack(2));
    EXPECT_TRUE(consoleShows("-> 127.0.0.1:", before));
    EXPECT_TRUE(consoleShows("Ignoring not RRQ/WRQ packet on closed connection\n", before));
    EXPECT_FALSE(second.receive(200).has_value());
}

TEST_F(Loop, SameAddressFromAnotherPortIsAnotherPeer) {
    start({});
    UdpPeer otherPort("127.0.0.1");
    send(rrq("three"));
    ASSERT_TRUE(client.receive(2000).has_value());
    send(rrq("small"), otherPort);
    EXPECT_EQ(otherPort.receive(2000), dataPacket(1, patternBytes(100)));
    char line[160];
    std::snprintf(line, sizeof line, "127.0.0.1:%u(16) -> 127.0.0.1:%u(16). Resetting",
                  unsigned{client.port()}, unsigned{otherPort.port()});
    EXPECT_TRUE(consoleShows(line));
    send(ack(1), otherPort);
    EXPECT_FALSE(otherPort.receive(300).has_value()) << "the 100-byte file was complete";
}

TEST_F(Loop, ErrorFromAStrangerEndsTheTransferAndIsDropped) {
    start({});
    UdpPeer stranger("127.0.0.3");
    send(rrq("three"));
    ASSERT_TRUE(client.receive(2000).has_value());
    const auto before = mark();
    send(errorPacket(0, "not yours"), stranger);
    EXPECT_TRUE(consoleShows("-> 127.0.0.3:", before));
    send(rrq("small"), stranger); // a marker: the ERROR before it printed nothing
    ASSERT_TRUE(stranger.receive(2000).has_value());
    EXPECT_EQ(server->output().find("not yours", before), std::string::npos);
}

TEST_F(Loop, StraysOnAClosedConnectionGetNoReply) {
    start({"-v"});
    auto before = mark();
    send(wrq("upload"));
    EXPECT_TRUE(consoleShows("<<       127.0.0.1: Ignoring WRQ\n", before));
    send(ack(1));
    EXPECT_TRUE(consoleShows("Ignoring not RRQ/WRQ packet on closed connection\n", before));
    before = mark();
    send(errorPacket(1, "spurious"));
    send(oack({{"tsize", "1"}}));
    EXPECT_TRUE(consoleShows("Ignoring not RRQ/WRQ packet on closed connection\n", before));
    EXPECT_EQ(server->output().substr(before),
              "<       127.0.0.1: Got UDP packet. Size=13\n"
              "<       127.0.0.1: Got UDP packet. Size=10\n"
              "Ignoring not RRQ/WRQ packet on closed connection\n");
    EXPECT_FALSE(client.receive(200).has_value());
}

TEST_F(Loop, AckOnAClosedConnectionIsReportedWithoutVerbose) {
    start({});
    const auto before = mark();
    send(ack(5));
    EXPECT_TRUE(consoleShows("Ignoring not RRQ/WRQ packet on closed connection\n", before));
    EXPECT_FALSE(client.receive(200).has_value());
}

TEST_F(Loop, VerboseTraceOfOneRequestWithBothOptions) {
    start({"-v"});
    const auto before = mark();
    send(rrq("small", "octet", {{"blksize", "1024"}, {"tsize", "0"}}));
    ASSERT_TRUE(client.receive(2000).has_value());
    send(ack(0));
    ASSERT_TRUE(client.receive(2000).has_value());
    send(ack(1));
    ASSERT_TRUE(consoleShows("Transfer is finished\n", before));
    EXPECT_EQ(server->output().substr(before), "<       127.0.0.1: Got UDP packet. Size=35\n"
                                               "<<       127.0.0.1: Read small\n"
                                               "RRQ for file 'small' with mode 'B'\n"
                                               "Checking stat of '" +
                                                   dir.path() +
                                                   "/small'\n"
                                                   ">> : OACK: tsize=100\n"
                                                   "                   :blksize set to :1024\n"
                                                   ">> : OACK: blksize=1024\n"
                                                   "<       127.0.0.1: Got UDP packet. Size=4\n"
                                                   "<<       127.0.0.1 :Ack block :0\n"
                                                   ">> : Data block: 1. Data size: 100\n"
                                                   "<       127.0.0.1: Got UDP packet. Size=4\n"
                                                   "<<       127.0.0.1 :Ack block :1\n"
                                                   "Transfer is finished\n");
}

} // namespace
} // namespace sorvel::test
