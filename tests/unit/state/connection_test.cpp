// The connection record's ring: which slot holds what as datagrams are received, adopted and
// answered.
#include "state/connection.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

using test::LoopbackConnection;

// The ring position of a slot, or -1 when the ring does not hold it.
int indexOf(const Connection& conn, const PacketSlot& slot) {
    // Compares addresses and not contents, because the ring holds pointers and two slots may hold
    // equal bytes.
    for (std::uint32_t i = 0; i < slotCount; ++i) {
        if (conn.slots[i] == &slot) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST(Ring, WorkedRotationKeepsEveryDatagramAndReplyInPlace) {
    LoopbackConnection loop;
    Connection* conn = loop.conn;
    auto put = [](PacketSlot& slot, unsigned char tag) {
        slot.data[0] = tag;
        slot.length = 1;
    };
    // Each claim moves the roles one position down the ring, wrapping from 0 to 2: replies go to
    // slot 0 and then 2, datagrams to slot 2, then 1, then 0. The tags show that no write lands on
    // a datagram or reply still needed.
    put(receiveSlot(*conn), 'D'); // D1 into slot 2
    put(claimReplySlot(*conn), 'R');
    EXPECT_EQ(conn->slots[0]->data[0], 'R');
    EXPECT_EQ(indexOf(*conn, receiveSlot(*conn)), 1); // D1 again lands in slot 1
    EXPECT_EQ(answeredSlot(*conn).data[0], 'D');      // and is compared with slot 2
    EXPECT_EQ(indexOf(*conn, lastReplySlot(*conn)), 0);
    put(receiveSlot(*conn), 'E'); // D2 into slot 1
    // This reply takes slot 2 and overwrites D1, which is no longer needed now that D2 is the
    // datagram being answered.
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
