// The connection record's ring: which slot holds what as datagrams are received, adopted and
// answered.
#include "state/connection.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

using test::LoopbackConnection;

TEST(Ring, WorkedRotationKeepsEveryDatagramAndReplyInPlace) {
    LoopbackConnection loop;
    Connection* conn = loop.conn;
    auto put = [](PacketSlot& slot, unsigned char tag) {
        slot.data[0] = tag;
        slot.length = 1;
    };
    for (const auto& [datagram, reply] : {std::pair{'D', 'R'}, {'E', 'S'}, {'F', 'T'}}) {
        SCOPED_TRACE(datagram);
        put(receiveSlot(*conn), static_cast<unsigned char>(datagram));
        put(claimReplySlot(*conn), static_cast<unsigned char>(reply));
        EXPECT_EQ(answeredSlot(*conn).data[0], datagram) << "a repeat is compared with it";
        EXPECT_EQ(lastReplySlot(*conn).data[0], reply) << "a resend sends it";
        // The next datagram lands in the third slot, over neither of them.
        EXPECT_NE(&receiveSlot(*conn), &answeredSlot(*conn));
        EXPECT_NE(&receiveSlot(*conn), &lastReplySlot(*conn));
    }
}

TEST(Ring, AnAdoptedDatagramIsTheReceiveSlotAndItsSpareTheFreeSlot) {
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        PacketSlot* spare = loop.table.spares[0];
        // Both addresses are noted before the call, because adoptDatagram exchanges the two
        // pointers and changes spare itself.
        PacketSlot* const datagram = spare;
        PacketSlot* const free = &receiveSlot(conn);
        adoptDatagram(conn, spare);
        EXPECT_EQ(&receiveSlot(conn), datagram);
        EXPECT_EQ(spare, free);
        // Hands the slot that left the ring back to the table. Without this the next step would
        // adopt a slot that the ring already holds.
        loop.table.spares[0] = spare;
        static_cast<void>(claimReplySlot(conn));
        EXPECT_EQ(&answeredSlot(conn), datagram) << "the reply answers the adopted datagram";
    }
}

TEST(Ring, AResetKeepsTheDatagramInHandAsTheOneANewReplyAnswers) {
    LoopbackConnection loop;
    Connection& conn = *loop.conn;
    // Each claim moves the receive slot, so the different numbers of claims put the datagram in
    // hand at different ring positions before the reset.
    for (std::uint32_t claims = 0; claims < slotCount; ++claims) {
        SCOPED_TRACE(claims);
        resetConnection(conn);
        for (std::uint32_t i = 0; i < claims; ++i) {
            static_cast<void>(claimReplySlot(conn));
        }
        // The slot is remembered by address, since the reset sets slotIndex to 0 and the datagram
        // has to be found from there without its slot changing.
        PacketSlot* const held = &receiveSlot(conn);
        resetKeepingDatagram(conn);
        EXPECT_EQ(conn.slotIndex, 0u);
        EXPECT_EQ(&receiveSlot(conn), held);
        static_cast<void>(claimReplySlot(conn));
        EXPECT_EQ(&answeredSlot(conn), held);
    }
}

} // namespace
} // namespace sorvel
