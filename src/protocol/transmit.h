// The one way a reply leaves: every transmission of an OACK, an ERROR or a window of DATA,
// the first and every one after it, is counted, timed and sent here. A send that fails marks
// the transfer and prints its line; what it ends is the receive loop's decision.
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

} // namespace sorvel
