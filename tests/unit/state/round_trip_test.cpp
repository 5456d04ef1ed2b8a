// The round trip and the echo window: which samples count, and the window's bounds, which
// the end-to-end tests on loopback (round trips far below a millisecond) never reach.
#include "state/round_trip.h"

#include "platform/clock.h"
#include "state/config.h"

#include <gtest/gtest.h>

#include <memory>

namespace sorvel {
namespace {

TEST(EchoWindow, IsTwiceTheLeastRoundTripWithinItsBounds) {
    setDefaultConfig(serverConfig);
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
    auto conn = std::make_unique<Connection>();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeoutMs << " ms, round trip " << c.roundTripMs);
        serverConfig.retransmitTimeoutMs = c.timeoutMs;
        conn->roundTripMs = c.roundTripMs;
        EXPECT_EQ(echoWindowMs(*conn), c.windowMs);
    }
    setDefaultConfig(serverConfig);
}

TEST(RoundTrip, OnlyRepliesSentOnceGiveSamplesAndTheLeastStays) {
    auto conn = std::make_unique<Connection>();
    resetConnection(*conn);
    EXPECT_EQ(conn->roundTripMs, noRoundTrip);
    const std::uint32_t now = nowMs();
    conn->transmitCount = 2; // acknowledged after a retransmission: any copy may be answered
    conn->firstSentMs = now - 5;
    sampleRoundTrip(*conn);
    EXPECT_EQ(conn->roundTripMs, noRoundTrip);
    conn->transmitCount = 1;
    sampleRoundTrip(*conn);
    const std::uint32_t first = conn->roundTripMs;
    EXPECT_GE(first, 5u);
    EXPECT_LT(first, 1000u);
    conn->firstSentMs = nowMs() - 300; // a slower sample changes nothing
    sampleRoundTrip(*conn);
    EXPECT_EQ(conn->roundTripMs, first);
    resetConnection(*conn);
    EXPECT_EQ(conn->roundTripMs, noRoundTrip) << "a new transfer measures anew";
}

} // namespace
} // namespace sorvel
