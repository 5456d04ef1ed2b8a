// The one way a reply leaves: every transmission of an OACK, an ERROR or a window of DATA,
// the first and every one after it, is counted, timed and sent here. A send that fails marks
// the transfer and prints its line; what it ends is the receive loop's decision.
//
// The times of the transmissions give the transfer's round trip, and the echo window: how a
// repeated ACK that asks for the pending reply again is told from the echo of a duplicate,
// which must draw nothing. Clients acknowledge every copy of a block they receive. Were each
// repetition of the ACK that drew DATA n answered, one extra copy of a block (a duplicating
// network, a late ACK crossing a retransmission) would double every later block, then triple
// them, until the transmit limit ended the transfer: the Sorcerer's Apprentice of RFC 1123,
// 4.2.3.1.
#pragma once

#include "state/connection.h"

#include <cstdint>

namespace sorvel {

// Sends the OACK or ERROR in `slot` to the peer, as a transmission of the pending reply at
// `now`: a first transmission counts 1, a retransmission one more.
void transmitSlot(Connection& conn, const PacketSlot& slot, bool retransmit, std::uint32_t now);

// The same for the window's stored DATA datagrams: one call for the whole window, or, where
// the kernel will not segment it, one call that sends each datagram.
void transmitWindow(Connection& conn, bool retransmit, std::uint32_t now);

// Sends the pending reply again as it went out: the window while data is in flight, the
// OACK before.
void retransmitPending(Connection& conn, std::uint32_t now);

constexpr std::uint32_t minEchoWindowMs = 50;

// The client acknowledged, at `now`, what the server sent up to `block` (0: the OACK): a sample
// of the round trip, proof that it is there and moves the transfer on, and the file bytes it
// has.
void noteProgress(Connection& conn, std::uint64_t block, std::uint32_t now);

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
