// The receive loop against a raw client that does on demand what real clients only do by
// accident: duplicate its ACKs, repeat itself right behind a copy, change address. The rules
// for each datagram are tables in tests/unit/protocol/session_test.cpp; these show them
// holding through the real loop, its routing and its clock.
#include "e2e/raw_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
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

// With one client at a time, a client that restarted on the port of its transfer and asks
// again every half second, more often than the timeout, is passed over until that transfer
// gives up, four timeouts after the client's last ACK, and then gets its file.
TEST_F(Loop, AClientReAskingFromThePortOfItsDeadTransferIsServedOnceThatGivesUp) {
    start({"-rtimeout", "1"});
    send(rrq("ten"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    send(ack(1));
    ASSERT_EQ(blockOf(*client.receive(2000)), 2);
    const auto restarted = Clock::now();
    std::optional<Bytes> first;
    while (Clock::now() - restarted < std::chrono::seconds(10)) {
        send(rrq("three"));
        const auto end = Clock::now() + milliseconds(500);
        while (Clock::now() < end) {
            const auto reply = client.receive(50);
            if (reply.has_value() && blockOf(*reply) == 1 && reply->size() == 516 &&
                reply->substr(4) == patternBytes(1500).substr(0, 512)) {
                first = reply;
                break;
            }
        }
        if (first.has_value()) {
            break;
        }
    }
    ASSERT_TRUE(first.has_value()) << "the dead transfer never gave up";
    EXPECT_GE(Clock::now() - restarted, milliseconds(3000)) << "served before it gave up";
    EXPECT_TRUE(consoleShows("Timed out and transmit count exceeded. Resetting connection\n"));
    EXPECT_EQ(downloadFrom(1, client), patternBytes(1500).substr(512));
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
