// The least round trip a transfer measured, and the echo window it gives.
#include "protocol/round_trip.h"

#include <algorithm>

namespace sorvel {

void sampleRoundTrip(Connection& conn, std::uint32_t now) {
    if (conn.transmitCount != 1) {
        return;
    }
    const std::uint32_t sample = now - conn.firstSentMs;
    conn.roundTripMs = std::min(conn.roundTripMs, sample);
}

std::uint32_t echoWindowMs(const Connection& conn) {
    if (conn.roundTripMs == noRoundTrip) {
        return minEchoWindowMs;
    }
    const std::uint32_t ceiling = conn.retransmitTimeoutMs / 2;
    // Capped before it is doubled, so the doubling cannot wrap.
    const std::uint32_t doubled = std::min(conn.roundTripMs, ceiling) * 2;
    return std::clamp(doubled, minEchoWindowMs, ceiling);
}

bool isWithinEchoWindow(const Connection& conn, std::uint32_t now) {
    return now - conn.lastSentMs < echoWindowMs(conn);
}

} // namespace sorvel
