// The one send: how it counts and times the transmissions of a reply, over a real loopback
// socket.
#include "protocol/transmit.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sorvel {
namespace {

TEST(Transmit, FirstTransmissionCountsOneAndEachResendOneMore) {
    test::LoopbackConnection loop;
    Connection& conn = *loop.conn;
    PacketSlot& slot = claimReplySlot(conn);
    // The length of 10 is given because the reply holds zero bytes, at which a plain string
    // constructor would stop. The literal is split before the 5 because a hex escape takes every
    // hex digit after it, so one literal would merge the zero byte and the digit.
    const std::string reply("\x00\x06tsize\x00"
                            "5\x00",
                            10);
    std::memcpy(slot.data, reply.data(), reply.size());
    slot.length = static_cast<std::uint32_t>(reply.size());

    // A count left at 3 shows that a first transmission sets the count to 1; adding one would give
    // 4.
    conn.transmitCount = 3;
    transmitSlot(conn, slot, false, 100);
    EXPECT_EQ(conn.transmitCount, 1u);
    // The resends go out at 200, 201 and 202, which gives the count of 1 + 3 and the last time
    // checked below.
    for (std::uint32_t resend = 0; resend < 3; ++resend) {
        transmitSlot(conn, slot, true, 200 + resend);
    }
    EXPECT_EQ(conn.transmitCount, 4u);
    EXPECT_EQ(conn.firstSentMs, 100u) << "the first transmission's time";
    EXPECT_EQ(conn.lastSentMs, 202u) << "the latest transmission's time";
    for (int datagram = 0; datagram < 4; ++datagram) {
        EXPECT_EQ(loop.reply(), reply) << "datagram " << datagram;
    }
    EXPECT_TRUE(loop.noReply());
    EXPECT_EQ(conn.failedSendError, 0);
}

} // namespace
} // namespace sorvel
