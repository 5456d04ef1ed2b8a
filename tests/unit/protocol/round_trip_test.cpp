// The round trip and the echo window: which samples count, and the window's bounds, which
// the end-to-end tests on loopback (round trips far below a millisecond) never reach.
#include "protocol/transmit.h"

#include "support/loopback.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

TEST(EchoWindow, IsTwiceTheLeastRoundTripWithinItsBounds) {
    const struct {
        std::int32_t timeoutMs;
        std::uint32_t roundTripMs;
        std::uint32_t windowMs;
    } cases[] = {
        {3000, noRoundTrip, 50}, // no sample yet
        {3000, 0, 50},           // loopback
        {3000, 40, 80},
        {3000, 1000, 1500}, // at most half the timeout
        {1000, 400, 500},
        {maxRetransmitTimeoutMs, 4000000000u, maxRetransmitTimeoutMs / 2}, // no wrap
    };
    test::LoopbackConnection loop;
    Connection* conn = loop.conn;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " ms, round trip " << c.roundTripMs);
        conn->retransmitTimeoutMs = static_cast<std::uint32_t>(c.timeoutMs);
        conn->roundTripMs = c.roundTripMs;
        EXPECT_EQ(echoWindowMs(*conn), c.windowMs);
    }
}

TEST(RoundTrip, OnlyRepliesSentOnceGiveSamplesAndTheLeastStays) {
    test::LoopbackConnection loop;
    Connection& conn = *loop.conn;
    EXPECT_EQ(conn.roundTripMs, noRoundTrip);
    conn.transmitCount = 2; // acknowledged after a retransmission: any copy may be answered
    conn.firstSentMs = 1000;
    sampleRoundTrip(conn, 1005);
    EXPECT_EQ(conn.roundTripMs, noRoundTrip);
    conn.transmitCount = 1;
    sampleRoundTrip(conn, 1007);
    EXPECT_EQ(conn.roundTripMs, 7u);
    conn.firstSentMs = 2000;
    sampleRoundTrip(conn, 2300); // a slower sample changes nothing
    EXPECT_EQ(conn.roundTripMs, 7u);
    conn.firstSentMs = 0xfffffffeu;
    sampleRoundTrip(conn, 1); // across the clock's wrap
    EXPECT_EQ(conn.roundTripMs, 3u);
    resetConnection(conn);
    EXPECT_EQ(conn.roundTripMs, noRoundTrip) << "a new transfer measures anew";
}

TEST(EchoWindow, CoversTheTimeJustAfterTheLatestTransmission) {
    test::LoopbackConnection loop;
    Connection& conn = *loop.conn;
    conn.retransmitTimeoutMs = 3000;
    conn.lastSentMs = 5000; // the window is 50 ms without a sample
    EXPECT_TRUE(isWithinEchoWindow(conn, 5000));
    EXPECT_TRUE(isWithinEchoWindow(conn, 5049));
    EXPECT_FALSE(isWithinEchoWindow(conn, 5050));
}

} // namespace
} // namespace sorvel
