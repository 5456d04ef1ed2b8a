// The rules for one datagram or one timeout of one transfer, driven in milliseconds: each
// case is the transfer's state, a datagram and the time since the pending reply went out,
// and what the client then receives and the state after. Nothing sleeps; replies are read
// from a real loopback socket over real files.
#include "protocol/session.h"

#include "protocol/transmit.h"

#include "server/serve.h"
#include "state/config.h"
#include "support/console_capture.h"
#include "support/loopback_transfer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace sorvel {
namespace {

using test::ack;
using test::Bytes;
using test::Datagrams;
using test::dataPacket;
using test::rrq;

constexpr std::uint32_t started = 1000;  // when the request came
constexpr std::uint32_t answered = 1010; // when ACK 1 drew DATA 2: a 10 ms round trip

// The fixture for one transfer of the file "ten", whose 5127 bytes make ten blocks of 512 and an
// eleventh of 7. Tests pass the time in as a number, so a timeout or an echo window is reached by
// choosing a later value.
class Session : public test::LoopbackTransfer {
  protected:
    void SetUp() override {
        // An overriding SetUp replaces the base's, so the base's has to be called here.
        LoopbackTransfer::SetUp();
        dir.write("ten", content);
    }

    // The transfer of "ten" (blocks of 512), with DATA 2 pending since `answered`.
    void startAtBlock2() {
        // The request must find the connection closed, which is why tests that loop over cases
        // call resetConnection at the end of every round.
        ASSERT_EQ(request(rrq("ten"), started), Datagrams{block(1)});
        // This leaves one transmission of DATA 2 and a round trip of 10 ms. Twice that is 20 ms,
        // below the echo window's floor, so the window in these tests is 50 ms.
        ASSERT_EQ(fromPeer(ack(1), answered, 1), Datagrams{block(2)});
    }

    // Blocks count from 1. Block 11 starts at byte 5120, where substr gives the 7 bytes left; a
    // number past 11 would start beyond the content and make substr throw.
    Bytes block(std::size_t number) const {
        return dataPacket(static_cast<std::uint16_t>(number),
                          content.substr((number - 1) * 512, 512));
    }

    const Bytes content = test::patternBytes(10 * 512 + 7);
};

// A datagram lying in a spare slot, as the loop receives one before it knows whose it is.
PacketSlot*& inSpare(TransferTable& table, const Bytes& datagram) {
    // A reference to the table's own pointer, not a copy of it: a handler that adopts the datagram
    // puts another slot in its place, and both the table and the test must see that.
    PacketSlot*& spare = table.spares[0];
    std::memcpy(spare->data, datagram.data(), datagram.size());
    spare->length = static_cast<std::uint32_t>(datagram.size());
    return spare;
}

TEST_F(Session, DatagramsFromThePeerWhileABlockIsPending) {
    const struct {
        const char* what;
        Bytes datagram;
        std::uint32_t msAfterTheBlock;
        std::optional<std::uint16_t> replyBlock; // the DATA block the client gets, if any
        ConnState after;
        std::uint32_t transmitsAfter;
        // A request passed over proves nothing of the client: a client re-asking more often
        // than the timeout would keep a transfer it no longer takes alive for ever.
        bool restartsTimer = true;
    } cases[] = {
        {"an echo of ACK 1, inside the echo window", ack(1), 10, {}, ConnState::DataSent, 1},
        {"the same, at its last millisecond", ack(1), 49, {}, ConnState::DataSent, 1},
        {"a repeat of ACK 1 past the window asks again", ack(1), 50, 2, ConnState::DataSent, 2},
        {"the ACK of the block moves on", ack(2), 5, 3, ConnState::DataSent, 1},
        {"an ACK of a block not sent", ack(5), 100, {}, ConnState::DataSent, 1},
        {"a new request from the peer",
         rrq("ten", "netascii"),
         100,
         {},
         ConnState::DataSent,
         1,
         false},
        {"the request that started it, again", rrq("ten"), 100, {}, ConnState::DataSent, 1, false},
        {"a datagram that does not decode", Bytes("\x00\x09", 2), 100, {}, ConnState::DataSent, 1},
        {"an ERROR whose message has no zero byte",
         Bytes("\x00\x05\x00\x01", 4),
         100,
         {},
         ConnState::DataSent,
         1},
        {"an ERROR ends the transfer", test::errorPacket(0, "stop"), 100, {}, ConnState::Closed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startAtBlock2();
        const std::uint32_t now = answered + c.msAfterTheBlock;
        const Datagrams replies = fromPeer(c.datagram, now, c.replyBlock.has_value() ? 1 : 0);
        EXPECT_EQ(replies,
                  c.replyBlock.has_value() ? Datagrams{block(*c.replyBlock)} : Datagrams{});
        EXPECT_EQ(conn().state, c.after);
        EXPECT_EQ(conn().transmitCount, c.transmitsAfter);
        if (c.after != ConnState::Closed) {
            EXPECT_EQ(conn().timerStartMs, c.restartsTimer ? now : answered)
                << "the peer's datagram restarts the timer";
            // Only an acknowledgement of the block in flight is progress.
            const bool movedOn = c.replyBlock.has_value() && *c.replyBlock == 3;
            EXPECT_EQ(conn().lastProgressMs, movedOn ? now : answered);
        }
        resetConnection(conn());
    }
}

// The server's own timer sends the pending block again three times, whatever the client
// asked for besides: a client that asked twice and then went silent is given up four timeouts
// after its last datagram, as one that never asked.
TEST_F(Session, TheTimerResendsThreeTimesWhateverTheClientAsked) {
    startAtBlock2();
    const std::uint32_t timeout = 3000;
    EXPECT_FALSE(isTimedOut(conn(), answered + timeout - 1));
    EXPECT_EQ(msUntilTimeout(conn(), answered + 1000), 2000);
    EXPECT_EQ(fromPeer(ack(1), answered + 200, 1), Datagrams{block(2)}); // asked: 2
    EXPECT_EQ(fromPeer(ack(1), answered + 400, 1), Datagrams{block(2)}); // asked: 3
    std::uint32_t now = answered + 400;
    for (int resend = 1; resend <= 3; ++resend) { // transmissions 4, 5, 6
        now += timeout;
        ASSERT_TRUE(isTimedOut(conn(), now));
        handleTimeout(conn(), now);
        EXPECT_EQ(received(1), Datagrams{block(2)}) << "resend " << resend;
        EXPECT_EQ(conn().timerStartMs, now);
    }
    test::ConsoleCapture console;
    handleTimeout(conn(), now + timeout);
    EXPECT_TRUE(loop.noReply());
    EXPECT_EQ(console.text(), "Timed out and transmit count exceeded. Resetting connection\n");
    EXPECT_EQ(conn().state, ConnState::Closed);
    EXPECT_EQ(conn().file, noFile);
}

// A client that keeps asking for the pending block, past the echo window each time, is
// answered until the block has gone out eight times in all, by its asking and by the timer;
// the next ask ends the transfer.
TEST_F(Session, AClientThatKeepsAskingGetsEightTransmissionsInAll) {
    startAtBlock2();
    std::uint32_t now = answered;
    handleTimeout(conn(), now += 3000); // the timer's: 2
    EXPECT_EQ(received(1), Datagrams{block(2)});
    for (std::uint32_t transmission = 3; transmission <= maxTransmitsAsked; ++transmission) {
        EXPECT_EQ(fromPeer(ack(1), now += 300, 1), Datagrams{block(2)}) << transmission;
    }
    EXPECT_EQ(conn().transmitCount, maxTransmitsAsked);
    test::ConsoleCapture console;
    EXPECT_EQ(fromPeer(ack(1), now += 300), Datagrams{});
    EXPECT_EQ(console.text(), "Retransmit requested but transmit count exceeded. Resetting "
                              "connection\n"
                              "Ignoring not RRQ/WRQ packet on closed connection\n");
    EXPECT_EQ(conn().state, ConnState::Closed);
}

// Copies 2, 3 and 4 go out at 4010, 7010 and 10010. The timeout at 13010 finds four transmissions
// made and closes instead of sending.
TEST_F(Session, TheFourthTimeoutGivesTheTransferUp) {
    startAtBlock2();
    std::uint32_t now = answered;
    for (int copy = 2; copy <= 4; ++copy) {
        now += 3000;
        handleTimeout(conn(), now);
        EXPECT_EQ(received(1), Datagrams{block(2)}) << "copy " << copy;
    }
    test::ConsoleCapture console;
    handleTimeout(conn(), now + 3000);
    EXPECT_TRUE(loop.noReply());
    EXPECT_EQ(conn().state, ConnState::Closed);
    // Given up means closed: the client's ACK now is a stray.
    EXPECT_EQ(fromPeer(ack(2), now + 3100), Datagrams{});
    EXPECT_EQ(console.text(), "Timed out and transmit count exceeded. Resetting connection\n"
                              "Ignoring not RRQ/WRQ packet on closed connection\n");
}

TEST_F(Session, ARepeatedRequestAtTheLimitStartsTheTransferOver) {
    const Bytes asked = rrq("ten", "octet", {{"tsize", "0"}});
    const Bytes oack = test::oack({{"tsize", std::to_string(content.size())}});
    ASSERT_EQ(request(asked, started), Datagrams{oack});
    for (std::uint32_t repetition = 1; repetition < maxTransmitsAsked; ++repetition) {
        EXPECT_EQ(fromPeer(asked, started + repetition, 1), Datagrams{oack});
    }
    test::ConsoleCapture console;
    EXPECT_EQ(fromPeer(asked, started + maxTransmitsAsked, 1), Datagrams{oack})
        << "a new transfer's first reply";
    EXPECT_EQ(conn().transmitCount, 1u);
    EXPECT_EQ(console.text().rfind("Retransmit requested but transmit count exceeded. Resetting "
                                   "connection\n<<       127.0.0.1: Read ten\n"
                                   "RRQ for file 'ten' with mode 'B'\n",
                                   0),
              0u);
    EXPECT_EQ(fromPeer(ack(0), started + maxTransmitsAsked + 1, 1), Datagrams{block(1)});
}

TEST_F(Session, AnErrorFromThePeerEndsTheTransferWithOneLine) {
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        startAtBlock2();
        // Set after the transfer has begun, so the setting bears on the ERROR alone. It is put
        // back at the end of the round.
        serverConfig.verbose = verbose;
        test::ConsoleCapture console;
        EXPECT_EQ(fromPeer(test::errorPacket(3, "Disk full"), answered + 5), Datagrams{});
        // The verbose form replaces the plain line and is not added to it, since the console is
        // compared whole.
        EXPECT_EQ(console.text(), verbose ? "<<       127.0.0.1 :Error rc = 3 msger = Disk full\n"
                                          : "                Error --> Disk full\n");
        EXPECT_EQ(conn().state, ConnState::Closed);
        EXPECT_EQ(conn().file, noFile);
        serverConfig.verbose = true;
    }
}

// With one client at a time, a stranger can end the running transfer, but only with a request that
// could be served. Whatever else it sends must leave the client's state, timer and next block
// untouched.
TEST_F(Session, AStrangersDatagramTakesTheTransferOverOnlyAsARequestThatDecodes) {
    const test::UdpPeer stranger("127.0.0.2");
    const PeerAddress from = test::peerAddressOf(stranger);
    const PeerAddress client = test::peerAddressOf(loop.client);
    const std::string ignored = "Ignoring datagram from " + test::addressOf(stranger) +
                                " during a transfer to " + test::addressOf(loop.client) + "\n";
    const struct {
        const char* what;
        Bytes datagram;
        // Other opcodes are turned away with the ignoring line. An RRQ is decoded first, so a
        // faulty one leaves the decoder's line instead and still takes nothing over.
        bool takesOver;
        std::string line; // the whole console, when nothing is taken over
    } cases[] = {
        {"an ACK", ack(2), false, ignored},
        {"an ERROR, not even decoded", test::errorPacket(0, "not yours"), false, ignored},
        {"a WRQ", test::wrq("upload"), false, ignored},
        {"an unknown opcode", Bytes("\x00\x09xyz", 5), false, ignored},
        {"an RRQ cut after its opcode", Bytes("\x00\x01", 2), false, "Missing transfer type\n"},
        {"an RRQ with an unknown mode", rrq("ten", "binary"), false,
         "Unknown transfer type: binary\n"},
        {"an RRQ with too long a name", rrq(std::string(80, 'n')), false,
         "Too long file name: 80 bytes\n"},
        {"an RRQ that decodes", rrq("ten"), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startAtBlock2();
        PacketSlot*& spare = inSpare(loop.table, c.datagram);
        // Keeps the old pointer value, because `spare` refers to the table's entry and changes
        // when the slot is adopted.
        PacketSlot* const held = spare;
        DecodedPacket packet{};
        test::ConsoleCapture console;
        handleStrangerDatagram(conn(), spare, from, LocalAddress{}, packet, answered + 100);
        EXPECT_EQ(console.text().find("Unexpected remote address change") != std::string::npos,
                  c.takesOver);
        if (!c.takesOver) {
            EXPECT_EQ(console.text(), c.line);
        }
        if (c.takesOver) {
            // The takeover begins a transfer of its own: the stranger gets block 1, not the block
            // 2 that was pending.
            EXPECT_EQ(stranger.receive(1000), block(1));
            EXPECT_EQ(spare == held, false) << "the request was adopted, not copied";
            EXPECT_TRUE(samePeer(conn().peer, from));
        } else {
            EXPECT_FALSE(stranger.receive(0).has_value());
            EXPECT_EQ(conn().transmitCount, 1u);
            EXPECT_EQ(conn().timerStartMs, answered) << "a stranger restarts no timer";
            // The client's transfer goes on as if nothing had come: its ACK 2 draws block 3.
            EXPECT_EQ(fromPeer(ack(2), answered + 200, 1), Datagrams{block(3)});
        }
        resetConnection(conn());
        // A takeover leaves the connection with the stranger as its peer, so the client is set
        // again before the next round.
        setPeer(conn(), client, LocalAddress{});
    }
}

// A datagram that opens no transfer must not take the connection or draw a reply. The WRQ line is
// shown in verbose mode alone, the ACK and OACK line in both modes, and an ERROR leaves no line in
// either.
TEST_F(Session, StraysOnAClosedConnectionGetALineAndNoReply) {
    const struct {
        const char* what;
        Bytes datagram;
        const char* verboseLine; // with -v; without it, only an always line stays
        bool always;
    } cases[] = {
        {"a WRQ", test::wrq("upload"), "<<       127.0.0.1: Ignoring WRQ\n", false},
        {"an ACK", ack(5), "Ignoring not RRQ/WRQ packet on closed connection\n", true},
        {"an OACK", test::oack({{"tsize", "1"}}),
         "Ignoring not RRQ/WRQ packet on closed connection\n", true},
        {"an ERROR", test::errorPacket(1, "spurious"), "", false},
    };
    const PeerAddress client = test::peerAddressOf(loop.client);
    for (const bool verbose : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? " with -v" : ""));
            serverConfig.verbose = verbose;
            PacketSlot*& spare = inSpare(loop.table, c.datagram);
            DecodedPacket packet{};
            test::ConsoleCapture console;
            // The null result tells the caller that no entry was given to this datagram.
            EXPECT_EQ(handleNewcomer(loop.table, spare, client, LocalAddress{}, packet, started),
                      nullptr);
            EXPECT_EQ(console.text(), verbose || c.always ? c.verboseLine : "");
            EXPECT_TRUE(loop.noReply());
            EXPECT_EQ(conn().state, ConnState::Closed);
        }
    }
}

TEST_F(Session, WithManyClientsANewRequestFromThePeerStartsOverAndItsRepeatDoesNot) {
    loop.setClients(4);
    const Bytes three = test::patternBytes(1500, 9);
    dir.write("three", three);
    const struct {
        const char* what;
        Bytes request;
        Datagrams replies; // none: the transfer goes on at block 2
    } cases[] = {
        {"the request that started it, repeated", rrq("ten"), {}},
        {"another file", rrq("three"), {dataPacket(1, three.substr(0, 512))}},
        {"the same file with another option",
         rrq("ten", "octet", {{"blksize", "1024"}}),
         {test::oack({{"blksize", "1024"}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        startAtBlock2();
        test::ConsoleCapture console;
        EXPECT_EQ(fromPeer(c.request, answered + 100, c.replies.size()), c.replies);
        if (c.replies.empty()) {
            EXPECT_EQ(conn().blockNum, 2) << "the transfer goes on";
        } else {
            EXPECT_NE(console.text().find("RRQ for file"), std::string::npos)
                << "the new request's lines";
        }
        resetConnection(conn());
    }
}

TEST_F(Session, AClientsTimeoutIsItsTransfersTimerButNotTheEvictionRule) {
    serverConfig.retransmitTimeoutMs = 3000;
    ASSERT_EQ(request(rrq("ten", "octet", {{"timeout", "1"}}), started),
              Datagrams{test::oack({{"timeout", "1"}})});
    EXPECT_EQ(msUntilTimeout(conn(), started), 1000);
    EXPECT_FALSE(isTimedOut(conn(), started + 999));
    EXPECT_TRUE(isTimedOut(conn(), started + 1000));
    conn().roundTripMs = 2000; // a slow path: the echo window is capped at half the timeout
    EXPECT_EQ(echoWindowMs(conn()), 500u);

    // A forged request asking for 255 s holds an entry no longer than any other: the
    // newcomer's eviction reads the server's own 3 s.
    serverConfig.clients = 2;
    test::LoopbackConnection table(1);
    const test::UdpPeer forger("127.0.0.1");
    const test::UdpPeer newcomer("127.0.0.9");
    DecodedPacket packet{};
    ASSERT_NE(handleNewcomer(table.table,
                             inSpare(table.table, rrq("ten", "octet", {{"timeout", "255"}})),
                             test::peerAddressOf(forger), LocalAddress{}, packet, started),
              nullptr);
    EXPECT_EQ(table.conn->retransmitTimeoutMs, 255000u);
    EXPECT_EQ(handleNewcomer(table.table, inSpare(table.table, rrq("ten")),
                             test::peerAddressOf(newcomer), LocalAddress{}, packet, started + 2999),
              nullptr);
    EXPECT_EQ(handleNewcomer(table.table, inSpare(table.table, rrq("ten")),
                             test::peerAddressOf(newcomer), LocalAddress{}, packet, started + 3000),
              table.conn)
        << "the forger's entry is the newcomer's after the server's timeout";

    // Nor with a forged ACK 0 behind it, the OACK's acknowledgement, which the forger knows
    // without seeing the OACK: that transfer has answered, and has stopped answering after two
    // of the server's timeouts, not two of its own.
    serverConfig.clients = 2;
    test::LoopbackConnection forged(1);
    ASSERT_NE(handleNewcomer(forged.table,
                             inSpare(forged.table, rrq("ten", "octet", {{"timeout", "255"}})),
                             test::peerAddressOf(forger), LocalAddress{}, packet, started),
              nullptr);
    adoptDatagram(*forged.conn, inSpare(forged.table, ack(0)));
    handlePeerDatagram(*forged.conn, packet, started + 1);
    ASSERT_TRUE(forged.conn->peerAnswered);
    EXPECT_EQ(handleNewcomer(forged.table, inSpare(forged.table, rrq("ten")),
                             test::peerAddressOf(newcomer), LocalAddress{}, packet, started + 6000),
              nullptr);
    EXPECT_EQ(handleNewcomer(forged.table, inSpare(forged.table, rrq("ten")),
                             test::peerAddressOf(newcomer), LocalAddress{}, packet, started + 6001),
              forged.conn);
}

// A full table of four transfers, each told by what its client did, and the entry a newcomer's
// request then gets, at a timeout of one second.
TEST_F(Session, ANewcomerDisplacesATransferWhoseClientNeverAnsweredOrStoppedAnswering) {
    enum class Client {
        Young,         // asked 500 ms ago and has not answered yet
        NeverAnswered, // asked 1500 ms ago and sent only stale ACKs since
        Answering,     // acknowledged a block 100 ms ago
        Stalled,       // acknowledged a block 2500 ms ago, and only repeated that ACK since
        LongStalled,   // the same from 3000 ms ago
    };
    using enum Client;
    const struct {
        const char* what;
        std::vector<Client> clients;
        // A client that never answered goes before one that stalled, even if the stalled one has
        // waited longer: 1500 ms without any answer loses to 2500 ms without progress. Among
        // stalled clients the longest goes, so 3000 ms is chosen over two at 2500.
        int displaced; // the entry dropped for the newcomer, or -1 for none
        const char* why;
    } cases[] = {
        {"every client answers or is young", {Young, Answering, Young, Answering}, -1, ""},
        {"stale ACKs are no answer",
         {Answering, NeverAnswered, Young, Answering},
         1,
         "never answered"},
        {"a client that stopped answering",
         {Answering, Young, Stalled, Answering},
         2,
         "stopped answering"},
        {"the never-answered first",
         {Stalled, NeverAnswered, Answering, Answering},
         1,
         "never answered"},
        {"the longest without progress first",
         {Stalled, LongStalled, Answering, Stalled},
         1,
         "stopped answering"},
    };
    constexpr std::uint32_t now = 10000;
    serverConfig.retransmitTimeoutMs = 1000;
    serverConfig.clients = 4;
    const test::UdpPeer newcomer("127.0.0.9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for every case, so no entry carries over. Each case lists four clients,
        // which fill it.
        test::LoopbackConnection table(4);
        std::vector<std::unique_ptr<test::UdpPeer>> peers;
        for (std::size_t i = 0; i < c.clients.size(); ++i) {
            // A socket of its own gives every client its own port, which tells apart peers that
            // share an address.
            peers.push_back(std::make_unique<test::UdpPeer>("127.0.0.1"));
            Connection& entry = table.table.entries[i];
            // Passes a datagram the way the server loop does for a known peer: the entry adopts
            // the slot first, and handlePeerDatagram then reads it from the entry.
            const auto fromClient = [&](const Bytes& datagram, std::uint32_t at) {
                adoptDatagram(entry, inSpare(table.table, datagram));
                DecodedPacket packet{};
                handlePeerDatagram(entry, packet, at);
            };
            const Client client = c.clients[i];
            // The requests come at 9500, 8500 or 6500. With a timeout of 1000, the first is still
            // within it at 10000 and the second is past it.
            const std::uint32_t asked = client == Young           ? now - 500
                                        : client == NeverAnswered ? now - 1500
                                                                  : now - 3500;
            DecodedPacket packet{};
            // A free entry is used before anyone is displaced, so client i lands in entry i. The
            // checks below depend on that match.
            ASSERT_EQ(handleNewcomer(table.table, inSpare(table.table, rrq("ten")),
                                     test::peerAddressOf(*peers[i]), LocalAddress{}, packet, asked),
                      &entry);
            if (client == NeverAnswered) {
                fromClient(ack(0), now - 1000); // block 1 is in flight: ACK 0 moves nothing
                fromClient(ack(0), now - 100);
            } else if (client == Answering) {
                // ACK 1 acknowledges the block in flight, so this client has both answered and
                // made progress 100 ms before the newcomer comes.
                fromClient(ack(1), now - 100);
            } else if (client == Stalled || client == LongStalled) {
                // The last progress is at 7500 or 7000. The repeat that follows restarts the
                // timer, so eviction by the timer would wrongly spare this client.
                fromClient(ack(1), client == Stalled ? now - 2500 : now - 3000);
                fromClient(ack(1), now - 100); // its repetition asks again, and moves nothing
            }
        }
        std::string lines;
        Connection* taken = nullptr;
        {
            // The capture ends with this block, before the checks, so their failure messages reach
            // the real console.
            test::ConsoleCapture console;
            DecodedPacket packet{};
            taken = handleNewcomer(table.table, inSpare(table.table, rrq("ten")),
                                   test::peerAddressOf(newcomer), LocalAddress{}, packet, now);
            lines = console.text();
        }
        const std::string newcomerText = test::addressOf(newcomer);
        if (c.displaced < 0) {
            EXPECT_EQ(taken, nullptr);
            // A refusal is the whole output, and the newcomer gets no entry.
            EXPECT_EQ(lines, "Ignoring RRQ from " + newcomerText + ": 4 transfers under way\n");
            continue;
        }
        const auto displaced = static_cast<std::size_t>(c.displaced);
        EXPECT_EQ(taken, &table.table.entries[displaced]);
        // Just the first line is compared, because the lines of the newcomer's own request follow
        // it.
        EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
                  "Dropping transfer to " + test::addressOf(*peers[displaced]) + ", which " +
                      c.why + ", for a request from " + newcomerText + "\n");
    }
}

// The fields of a "Summary:" line, by key; the file's quotes are taken off.
std::map<std::string, std::string> summaryFields(const std::string& console) {
    std::map<std::string, std::string> fields;
    const auto at = console.find("Summary: ");
    // Without a summary the map is empty and the comparison with the expected fields fails, so no
    // separate check is needed.
    if (at == std::string::npos) {
        return fields;
    }
    std::string line = console.substr(at + 9, console.find('\n', at) - at - 9);
    std::size_t start = 0;
    while (start < line.size()) {
        const auto equals = line.find('=', start);
        // A quoted value runs to its closing quote, so a space in a file name does not split it; a
        // plain value runs to the next space.
        std::size_t end =
            line[equals + 1] == '\'' ? line.find('\'', equals + 2) + 1 : line.find(' ', equals);
        // The last plain value has no space after it and ends with the line.
        end = end == std::string::npos ? line.size() : end;
        std::string value = line.substr(equals + 1, end - equals - 1);
        if (!value.empty() && value.front() == '\'') {
            value = value.substr(1, value.size() - 2);
        }
        fields[line.substr(start, equals - start)] = value;
        start = end + 1;
    }
    return fields;
}

// Every way a transfer of "ten" (blocks of 512, DATA 2 pending since `answered`) can end,
// and the line -summary prints for it, field by field.
TEST_F(Session, ASummaryLineForEveryWayATransferEnds) {
    serverConfig.summary = true;
    const test::UdpPeer stranger("127.0.0.2");
    const PeerAddress client = test::peerAddressOf(loop.client);
    const struct {
        const char* what;
        std::uint32_t clients;
        std::function<std::uint32_t()> end; // ends the transfer; gives the time it ended
        const char* result;
        const char* bytes;
        const char* resent;
    } cases[] = {
        {"the last block acknowledged", 1,
         [&] {
             for (std::uint16_t block = 2; block <= 11; ++block) {
                 static_cast<void>(fromPeer(ack(block), answered + block, block < 11 ? 1 : 0));
             }
             return answered + 11;
         },
         "finished", "5127", "0"},
        {"four transmissions by timeout", 1,
         [&] {
             for (std::uint32_t copy = 1; copy <= 4; ++copy) {
                 handleTimeout(conn(), answered + 3000 * copy);
                 static_cast<void>(received(copy < 4 ? 1 : 0));
             }
             return answered + 12000;
         },
         "given-up", "512", "3"},
        {"repeated requests past the limit", 1,
         [&] {
             for (std::uint32_t copy = 1; copy <= maxTransmitsAsked; ++copy) {
                 static_cast<void>(
                     fromPeer(ack(1), answered + 100 * copy, copy < maxTransmitsAsked ? 1 : 0));
             }
             return answered + 100 * maxTransmitsAsked;
         },
         "given-up", "512", "7"},
        {"an ERROR from the client", 1,
         [&] {
             static_cast<void>(fromPeer(test::errorPacket(0, "stop"), answered + 5));
             return answered + 5;
         },
         "client-error", "512", "0"},
        {"a stranger's request, one client at a time", 1,
         [&] {
             DecodedPacket packet{};
             handleStrangerDatagram(conn(), inSpare(loop.table, rrq("ten")),
                                    test::peerAddressOf(stranger), LocalAddress{}, packet,
                                    answered + 7);
             static_cast<void>(stranger.receive(1000));
             return answered + 7;
         },
         "taken-over", "512", "0"},
        {"the same client's new request, many clients", 4,
         [&] {
             static_cast<void>(fromPeer(rrq("small"), answered + 8, 1));
             return answered + 8;
         },
         "taken-over", "512", "0"},
        {"the entry dropped for a newcomer", 4,
         [&] {
             conn().peerAnswered = false; // a client that never answered
             DecodedPacket packet{};
             static_cast<void>(handleNewcomer(loop.table, inSpare(loop.table, rrq("ten")),
                                              test::peerAddressOf(stranger), LocalAddress{}, packet,
                                              answered + 4000));
             static_cast<void>(stranger.receive(1000));
             return answered + 4000;
         },
         "dropped", "512", "0"},
        {"a read error", 1,
         [&] {
             const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
             dup2(directory, conn().file);
             close(directory);
             conn().window.storedEnd = 3; // the rest of the file is to be read again
             static_cast<void>(fromPeer(ack(2), answered + 9, 1));
             return answered + 9;
         },
         "read-error", "1024", "0"},
        {"a failed send", 4,
         [&] {
             conn().peer.length = 0; // sendto refuses a destination without a length
             static_cast<void>(fromPeer(ack(2), answered + 10));
             static_cast<void>(settleFailedSend(conn(), answered + 10));
             return answered + 10;
         },
         "send-error", "1024", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loop.setClients(c.clients);
        startAtBlock2();
        std::string console;
        std::uint32_t ended = 0;
        {
            test::ConsoleCapture capture;
            ended = c.end();
            console = capture.text();
        }
        const std::map<std::string, std::string> expected = {
            {"client", test::addressOf(loop.client)},
            {"file", dir.file("ten")},
            {"result", c.result},
            {"bytes", c.bytes},
            {"blksize", "512"},
            {"windowsize", "1"},
            {"ms", std::to_string(ended - started)},
            {"resent", c.resent},
        };
        EXPECT_EQ(summaryFields(console), expected) << console;
        EXPECT_EQ(console.find("] Summary:"), std::string::npos) << "the line carries no prefix";
        resetConnection(conn());
        setPeer(conn(), client, LocalAddress{});
    }
    // A request that never became a transfer has its own line, and no summary.
    test::ConsoleCapture capture;
    static_cast<void>(request(rrq("missing"), started));
    EXPECT_EQ(capture.text().find("Summary:"), std::string::npos);
}

TEST_F(Session, AFailedSendEndsTheServerOnlyWhenItsOwnSocketFailed) {
    const struct {
        const char* what;
        std::uint32_t clients;
        bool breakSocket; // the server's socket is no socket; else the destination refuses
        bool serverEnds;
    } cases[] = {
        {"a destination refused, one client at a time", 1, false, false},
        {"a destination refused, many clients", 4, false, false},
        {"the server's own socket, one client at a time", 1, true, true},
        {"the server's own socket, many clients", 4, true, true},
    };
    dir.write("f", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serverConfig.clients = c.clients;
        test::LoopbackConnection table(c.clients);
        Connection& entry = *table.conn;
        static_cast<void>(table.receive(rrq("f")));
        DecodedPacket packet{};
        ASSERT_EQ(decodePacket(receiveSlot(entry), packet, entry.client), Decode::Accepted);
        PeerAddress destination = entry.peer;
        if (c.breakSocket) {
            entry.sock = -1;
        } else {
            destination.length = 0; // sendto refuses a destination without a length
        }
        setPeer(entry, destination, LocalAddress{});
        startTransfer(entry, packet, started);
        EXPECT_NE(entry.failedSendError, 0);
        EXPECT_EQ(settleFailedSend(entry, started), c.serverEnds);
        EXPECT_EQ(entry.failedSendError, 0);
        if (!c.serverEnds) {
            EXPECT_EQ(entry.state, ConnState::Closed) << "the transfer ended";
            EXPECT_EQ(entry.file, noFile);
        }
        resetConnection(entry);
    }
}

} // namespace
} // namespace sorvel
