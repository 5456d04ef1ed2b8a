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

// Serves requests one datagram at a time until the wait on the socket or a receive fails;
// then resets the connection (closing a served file) and returns.
void serve(Connection& conn);

// One datagram, received into the receive slot `slot`: the checks against the running
// transfer, decoding, and the state machine. One step of serve.
void handleDatagram(Connection& conn, PacketSlot& slot, const Sender& sender,
                    DecodedPacket& packet);

// The retransmission time ran out: the pending reply goes out again, or, at the transmit
// limit, the transfer is given up. One step of serve.
void handleTimeout(Connection& conn);

} // namespace sorvel
