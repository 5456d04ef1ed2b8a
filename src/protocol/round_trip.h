// The transfer's round trip, and the echo window it gives: how a repeated ACK that asks for
// the pending reply again is told from the echo of a duplicate, which must draw nothing.
//
// Clients acknowledge every copy of a block they receive. Were each repetition of the ACK
// that drew DATA n answered, one extra copy of a block (a duplicating network, a late ACK
// crossing a retransmission) would double every later block, then triple them, until the
// transmit limit ended the transfer: the Sorcerer's Apprentice of RFC 1123, 4.2.3.1.
#pragma once

#include "state/connection.h"

#include <cstdint>

namespace sorvel {

constexpr std::uint32_t minEchoWindowMs = 50;

// An ACK moved the transfer on: the time since the acknowledged reply first went out is a
// sample of the round trip, unless that reply went out more than once, when the ACK may
// answer any of its copies (Karn's rule). The round trip is the least sample: a lost or
// re-sent ACK only makes a sample longer.
void sampleRoundTrip(Connection& conn, std::uint32_t now);

// Twice the round trip, at least minEchoWindowMs and at most half the transfer's
// retransmission timeout; minEchoWindowMs until the transfer has a sample.
[[nodiscard]] std::uint32_t echoWindowMs(const Connection& conn);

// Whether a repetition of the datagram answered, arriving at `now`, comes too soon after the
// pending reply's latest transmission to be a request for it again.
[[nodiscard]] bool isWithinEchoWindow(const Connection& conn, std::uint32_t now);

} // namespace sorvel
