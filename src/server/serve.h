// The receive loop: the server's only driver. It owns receiving, the table of transfers and
// their deadlines; what one datagram or one timeout does to a transfer is the protocol's.
#pragma once

#include "protocol/packet.h"
#include "state/transfer_table.h"

#include <cstdint>

namespace sorvel {

// Serves requests until a receive fails; then ends every transfer (closing every served
// file) and returns. Ctrl-C ends the process from here.
void serve(TransferTable& table);

// One datagram, received into the spare slot `spare`, at `now`: handed to the transfer whose
// peer sent it, or, from any other sender, handled as on an idle server. One step of serve.
void routeDatagram(TransferTable& table, PacketSlot*& spare, const Sender& sender,
                   DecodedPacket& packet, std::uint32_t now);

// Every transfer whose retransmission time ran out by `now` resends its pending reply or
// is given up. One step of serve, after every datagram and before every receive. Gives the
// milliseconds until the nearest deadline left, or -1 when no transfer runs.
std::int64_t handleDueTimeouts(TransferTable& table, std::uint32_t now);

} // namespace sorvel
