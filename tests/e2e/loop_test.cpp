// The receive loop against a raw client that does on demand what real clients only do by
// accident: stay silent, repeat itself, send stale or foreign datagrams, change address.
#include "e2e/raw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

namespace sorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client's repetition well past the server's echo window (50 ms on loopback), and one
// right behind a copy, well inside it.
constexpr milliseconds repeatGap{200};
constexpr milliseconds echoGap{10};

void pause(milliseconds gap) {
    std::this_thread::sleep_for(gap);
}

class Loop : public RawClientTest {};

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
        pause(repeatGap); // past the echo window: a request for the block again
        const auto sent = Clock::now();
        send(ack(1));
        EXPECT_EQ(client.receive(1000), block2) << "repetition " << repetition + 1;
        EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(900));
    }
    const auto before = mark();
    pause(repeatGap);
    send(ack(1)); // the fourth repetition: block 2 has gone out four times
    EXPECT_TRUE(consoleShows("Retransmit requested but transmit count exceeded. Resetting "
                             "connection\nIgnoring not RRQ/WRQ packet on closed connection\n",
                             before));
    EXPECT_FALSE(client.receive(200).has_value());
}

TEST_F(Loop, DuplicatedAcksDrawEveryBlockOnce) {
    start({"-rtimeout", "1"});
    const Bytes content = patternBytes(30 * 512 - 12);
    send(rrq("thirty"));
    std::map<std::uint16_t, int> copies;
    Bytes received;
    for (std::uint16_t expected = 1;;) {
        const auto data = client.receive(1500);
        ASSERT_TRUE(data.has_value()) << "waiting for block " << expected;
        ++copies[blockOf(*data)];
        if (blockOf(*data) != expected) {
            continue;
        }
        received += data->substr(4);
        send(ack(expected)); // every ACK twice, back to back, as a duplicating link does
        send(ack(expected));
        if (data->size() - 4 < 512) {
            break;
        }
        ++expected;
    }
    while (const auto late = client.receive(300)) {
        ++copies[blockOf(*late)];
    }
    EXPECT_EQ(received, content);
    EXPECT_EQ(copies.size(), 30u);
    for (const auto& [block, count] : copies) {
        EXPECT_EQ(count, 1) << "block " << block;
    }
    EXPECT_EQ(server->output().find("transmit count exceeded"), std::string::npos);
}

TEST_F(Loop, TheAckOfASecondCopyRightBehindTheFirstDrawsNothing) {
    for (const bool byTimeout : {false, true}) {
        SCOPED_TRACE(byTimeout ? "second copy by timeout" : "second copy by request");
        start({"-v", "-rtimeout", "1"});
        const Bytes content = patternBytes(10 * 512 + 7);
        send(rrq("ten"));
        ASSERT_EQ(blockOf(*client.receive(2000)), 1);
        send(ack(1));
        const Bytes block2 = *client.receive(2000);
        if (!byTimeout) {
            pause(repeatGap);
            send(ack(1));
        }
        EXPECT_EQ(client.receive(2000), block2) << "the second copy of block 2";

        send(ack(2));
        const Bytes block3 = *client.receive(1000);
        EXPECT_EQ(blockOf(block3), 3);
        const auto before = mark();
        pause(echoGap);
        send(ack(2)); // the ACK of the second copy: an echo
        EXPECT_FALSE(client.receive(150).has_value()) << "an echo drew a block";
        EXPECT_TRUE(consoleShows("Ignoring ackBlockNum=2 because last blockNum=3\n", before));
        pause(repeatGap);
        const auto asked = Clock::now();
        send(ack(2)); // block 3 lost: a request for it again
        EXPECT_EQ(client.receive(1000), block3);
        EXPECT_LT(Clock::now() - asked, milliseconds(500));

        const Bytes rest = downloadFrom(3, client);
        EXPECT_TRUE(block2.substr(4) + block3.substr(4) + rest == content.substr(512))
            << "the file differs";
        EXPECT_EQ(server->interrupt(), 0);
    }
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

    // The first client's late ACK is passed over, and the second download goes on to the end.
    before = mark();
    send(ack(2));
    std::snprintf(line, sizeof line,
                  "Ignoring datagram from 127.0.0.1:%u during a transfer to 127.0.0.2:%u\n",
                  unsigned{client.port()}, unsigned{second.port()});
    EXPECT_TRUE(consoleShows(line, before));
    EXPECT_FALSE(client.receive(200).has_value()) << "no reply to the stranger";
    EXPECT_EQ(downloadFrom(0, second, 64), patternBytes(100));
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

TEST_F(Loop, StrangersDatagramsOtherThanARequestArePassedOver) {
    start({"-rtimeout", "1"});
    UdpPeer otherPort("127.0.0.1");
    UdpPeer otherAddress("127.0.0.3");
    const struct {
        const char* what;
        Bytes datagram;
    } strays[] = {
        {"an ACK", ack(1)},
        {"an ERROR", errorPacket(0, "not yours")},
        {"a WRQ", wrq("upload")},
        {"an unknown opcode", Bytes("\x00\x09xyz", 5)},
    };
    send(rrq("ten"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    std::uint16_t block = 1;
    for (const UdpPeer* stranger : {&otherPort, &otherAddress}) {
        for (const auto& stray : strays) {
            SCOPED_TRACE(std::string(stray.what) + " from port " +
                         std::to_string(stranger->port()));
            const auto before = mark();
            send(stray.datagram, *stranger);
            char line[160];
            std::snprintf(line, sizeof line,
                          "Ignoring datagram from %s:%u during a transfer to 127.0.0.1:%u\n",
                          stranger == &otherPort ? "127.0.0.1" : "127.0.0.3",
                          unsigned{stranger->port()}, unsigned{client.port()});
            EXPECT_TRUE(consoleShows(line, before));
            EXPECT_FALSE(stranger->receive(100).has_value()) << "a reply to the stranger";
            EXPECT_EQ(server->output().find("not yours", before), std::string::npos)
                << "a stranger's datagram was decoded";
            // The transfer goes on: the peer's ACK gets the next block.
            send(ack(block));
            const auto next = client.receive(2000);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(blockOf(*next), ++block);
        }
    }
}

TEST_F(Loop, AStrangersBrokenRequestTakesNothingOver) {
    start({"-rtimeout", "1"});
    UdpPeer stranger("127.0.0.3");
    const struct {
        Bytes datagram;
        const char* decoderLine;
    } broken[] = {
        {Bytes("\x00\x01", 2), "Missing transfer type\n"},
        {rrq("small", "binary"), "Unknown transfer type: binary\n"},
        {rrq(std::string(80, 'n')), "Too long file name: 80 bytes\n"},
    };
    send(rrq("ten"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    std::uint16_t block = 1;
    for (const auto& request : broken) {
        SCOPED_TRACE(request.decoderLine);
        const auto before = mark();
        send(request.datagram, stranger);
        EXPECT_TRUE(consoleShows(request.decoderLine, before));
        EXPECT_FALSE(stranger.receive(100).has_value()) << "a reply to the stranger";
        send(ack(block));
        const auto next = client.receive(2000);
        ASSERT_TRUE(next.has_value()) << "the transfer was lost";
        EXPECT_EQ(blockOf(*next), ++block);
        EXPECT_EQ(server->output().substr(before), request.decoderLine) << "more than its line";
    }
    // Nor does one hold a silent peer's retransmission back.
    const auto sent = Clock::now();
    std::optional<Bytes> resent;
    while (!resent && Clock::now() - sent < std::chrono::seconds(3)) {
        send(broken[1].datagram, stranger);
        resent = client.receive(300);
    }
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(blockOf(*resent), block);
    EXPECT_LE(Clock::now() - sent, milliseconds(1500));
}

TEST_F(Loop, AStrangerDoesNotHoldTheRetransmissionBack) {
    start({"-rtimeout", "1"});
    UdpPeer stranger("127.0.0.3");
    send(rrq("three"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    const auto sent = Clock::now();
    std::optional<Bytes> resent;
    while (!resent && Clock::now() - sent < std::chrono::seconds(3)) {
        send(ack(1), stranger);
        resent = client.receive(300);
    }
    ASSERT_TRUE(resent.has_value()) << "the silent peer's block was never resent";
    EXPECT_EQ(blockOf(*resent), 1);
    const auto after = Clock::now() - sent;
    EXPECT_GE(after, milliseconds(900));
    EXPECT_LE(after, milliseconds(1500));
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
