// The receive loop: the server's only driver.
#pragma once

#include "protocol/packet.h"
#include "state/connection.h"

namespace sorvel {

// The sender of a received datagram, as the receive filled it in.
struct Sender {
    Ipv4Address address;
    std::int32_t length;
};

// What the checks against the running transfer made of a datagram.
enum class PeerCheck {
    Handle,   // decoded and handled
    Answered, // a repetition, answered with the stored reply
    Stranger, // from another sender and no request: passed over, the timer left running
};

// Serves requests one datagram at a time until a receive fails; then resets the connection
// (closing a served file) and returns. Ctrl-C ends the process from here.
void serve(Connection& conn);

// One datagram, received into the receive slot `slot`: the checks against the running
// transfer, decoding, and the state machine. One step of serve.
PeerCheck handleDatagram(Connection& conn, PacketSlot& slot, const Sender& sender,
                         DecodedPacket& packet);

// The retransmission time ran out: the pending reply goes out again, or, at the transmit
// limit, the transfer is given up. One step of serve.
void handleTimeout(Connection& conn);

} // namespace sorvel
