// The connection record: the roles of the ring of slots, the reset, and how sendSlot counts
// transmissions and fails.
#include "state/connection.h"

#include "support/loopback.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace sorvel {
namespace {

using test::LoopbackConnection;

// The ring position of a slot, or -1 when the ring does not hold it.
int indexOf(const Connection& conn, const PacketSlot& slot) {
    for (std::uint32_t i = 0; i < slotCount; ++i) {
        if (conn.slots[i] == &slot) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(Ring, ClaimsRotateThroughTheSlotsAndNeverGiveTheReceiveSlot) {
    LoopbackConnection loop;
    Connection* conn = loop.conn;
    // Successive claims from a reset: reply slot and the slotIndex left behind.
    const int expectedReply[] = {0, 2, 1, 0, 2, 1};
    const int expectedIndex[] = {2, 1, 0, 2, 1, 0};
    for (int step = 0; step < 6; ++step) {
        SCOPED_TRACE(step);
        const int received = indexOf(*conn, receiveSlot(*conn));
        const int reply = indexOf(*conn, claimReplySlot(*conn));
        EXPECT_EQ(reply, expectedReply[step]);
        EXPECT_EQ(conn->slotIndex, static_cast<std::uint32_t>(expectedIndex[step]));
        EXPECT_NE(reply, received);
        // The datagram just answered becomes the answered slot; the reply is the last reply.
        EXPECT_EQ(indexOf(*conn, answeredSlot(*conn)), received);
        EXPECT_EQ(indexOf(*conn, lastReplySlot(*conn)), reply);
    }
}

TEST(Ring, WorkedRotationKeepsEveryDatagramAndReplyInPlace) {
    LoopbackConnection loop;
    Connection* conn = loop.conn;
    auto put = [](PacketSlot& slot, unsigned char tag) {
        slot.data[0] = tag;
        slot.length = 1;
    };
    put(receiveSlot(*conn), 'D'); // D1 into slot 2
    put(claimReplySlot(*conn), 'R');
    EXPECT_EQ(conn->slots[0]->data[0], 'R');
    EXPECT_EQ(indexOf(*conn, receiveSlot(*conn)), 1); // D1 again lands in slot 1
    EXPECT_EQ(answeredSlot(*conn).data[0], 'D');      // and is compared with slot 2
    EXPECT_EQ(indexOf(*conn, lastReplySlot(*conn)), 0);
    put(receiveSlot(*conn), 'E'); // D2 into slot 1
    put(claimReplySlot(*conn), 'S');
    EXPECT_EQ(indexOf(*conn, lastReplySlot(*conn)), 2);
    EXPECT_EQ(answeredSlot(*conn).data[0], 'E');
    EXPECT_EQ(indexOf(*conn, receiveSlot(*conn)), 0);
}

TEST(Ring, AnAdoptedDatagramIsTheReceiveSlotAndItsSpareTheFreeSlot) {
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        PacketSlot* spare = loop.table.spares[0];
        PacketSlot* const datagram = spare;
        PacketSlot* const free = &receiveSlot(conn);
        adoptDatagram(conn, spare);
        EXPECT_EQ(&receiveSlot(conn), datagram);
        EXPECT_EQ(spare, free);
        loop.table.spares[0] = spare;
        static_cast<void>(claimReplySlot(conn));
        EXPECT_EQ(&answeredSlot(conn), datagram) << "the reply answers the adopted datagram";
    }
}

TEST(Ring, AResetKeepsTheDatagramInHandAsTheOneANewReplyAnswers) {
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    for (std::uint32_t claims = 0; claims < slotCount; ++claims) {
        SCOPED_TRACE(claims);
        resetConnection(conn);
        for (std::uint32_t i = 0; i < claims; ++i) {
            static_cast<void>(claimReplySlot(conn));
        }
        PacketSlot* const held = &receiveSlot(conn);
        resetKeepingDatagram(conn);
        EXPECT_EQ(conn.slotIndex, 0u);
        EXPECT_EQ(&receiveSlot(conn), held);
        static_cast<void>(claimReplySlot(conn));
        EXPECT_EQ(&answeredSlot(conn), held);
    }
}

TEST(Reset, ClosesTheFileAndKeepsPeerAndSlots) {
    test::TempDir dir;
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    conn.file = open(dir.write("f", "x").c_str(), O_RDONLY);
    const int fd = conn.file;
    conn.state = ConnState::DataSent;
    conn.transmitCount = 3;
    conn.slotIndex = 2;
    conn.blockNum = 70;
    conn.lastBlock = true;
    conn.blockSize = 1024;
    conn.slots[1]->length = 9;
    for (int time = 0; time < 2; ++time) {
        resetConnection(conn);
        EXPECT_EQ(conn.state, ConnState::Closed);
        EXPECT_EQ(conn.transmitCount, 0u);
        EXPECT_EQ(conn.slotIndex, 0u);
        EXPECT_EQ(conn.file, noFile);
        EXPECT_EQ(conn.blockNum, 1);
        EXPECT_FALSE(conn.lastBlock);
        EXPECT_EQ(conn.blockSize, 512u);
        EXPECT_EQ(conn.slots[1]->length, 9u);
        EXPECT_EQ(conn.peer.sin_port, loop.client.address().sin_port);
        EXPECT_EQ(conn.peerLen, 16);
    }
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the served file is closed";
}

TEST(SendSlot, FirstTransmissionCountsOneAndEachResendOneMore) {
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    PacketSlot& slot = claimReplySlot(conn);
    const std::string reply("\x00\x03\x00\x01hello", 9);
    std::memcpy(slot.data, reply.data(), reply.size());
    slot.length = static_cast<std::uint32_t>(reply.size());

    conn.transmitCount = 3;
    sendSlot(conn, slot, false, 100);
    EXPECT_EQ(conn.transmitCount, 1u);
    for (std::uint32_t resend = 0; resend < 3; ++resend) {
        sendSlot(conn, slot, true, 200 + resend);
    }
    EXPECT_EQ(conn.transmitCount, 4u);
    EXPECT_EQ(conn.firstSentMs, 100u) << "the first transmission's time";
    EXPECT_EQ(conn.lastSentMs, 202u) << "the latest transmission's time";
    for (int datagram = 0; datagram < 4; ++datagram) {
        EXPECT_EQ(loop.reply(), reply) << "datagram " << datagram;
    }
    EXPECT_FALSE(loop.reply(50).has_value());
}

TEST(SendSlotDeathTest, FailedSendEndsTheProcessWithStatus4) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setDefaultConfig(serverConfig); // one client at a time
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    conn.peerLen = 0; // no destination: sendto refuses
    PacketSlot& slot = claimReplySlot(conn);
    slot.length = 4;
    EXPECT_EXIT(sendSlot(conn, slot, false, 0), testing::ExitedWithCode(4), "^sendto\\(\\): ");
}

TEST(SendSlot, AFailedSendEndsOnlyItsTransferWhenSeveralClientsAreServed) {
    setDefaultConfig(serverConfig);
    serverConfig.clients = 2;
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    conn.peerLen = 0;
    PacketSlot& slot = claimReplySlot(conn);
    slot.length = 4;
    sendSlot(conn, slot, false, 0);
    EXPECT_TRUE(conn.sendFailed);
    resetConnection(conn);
    EXPECT_FALSE(conn.sendFailed);
    setDefaultConfig(serverConfig);
}

} // namespace
} // namespace sorvel
