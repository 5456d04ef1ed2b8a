// The receive loop: the server's only driver. It owns receiving, the table of transfers and
// their deadlines, and decides what a failed send ends; what one datagram or one timeout does
// to a transfer is the protocol's.
#pragma once

#include "platform/address.h"
#include "protocol/packet.h"
#include "state/transfer_table.h"

#include <cstdint>

namespace sorvel {

// Why serve returned.
enum class ServeEnd {
    Stopped,       // Ctrl-C
    ReceiveFailed, // the wait or a receive failed; its line is printed
    SendFailed,    // the server's own socket failed to send; its line is printed
};

// Serves requests until a stop (Ctrl-C, or another worker's failure), a failed receive or a
// failure of the socket's sends; then ends every transfer (closing every served file) and
// returns why. A failure of its own stops every other worker too.
[[nodiscard]] ServeEnd serve(TransferTable& table);

// One datagram, received into the spare slot `spare` for the local address `local`, at `now`:
// handed to the transfer whose peer sent it, or, from any other sender, handled as on an idle
// server. One step of serve; gives the entry that handled it, or none.
Connection* routeDatagram(TransferTable& table, PacketSlot*& spare, const PeerAddress& sender,
                          const LocalAddress& local, DecodedPacket& packet, std::uint32_t now);

// What a send that failed in `conn` ends, at `now`: the server (true) when the server's own
// socket failed, only that transfer when its destination refused. Clears the mark; false when no
// send failed.
[[nodiscard]] bool settleFailedSend(Connection& conn, std::uint32_t now);

// Every transfer whose retransmission time ran out by `now` resends its pending reply or
// is given up. One step of serve, after every datagram and before every receive. Gives the
// milliseconds until the nearest deadline left, or noDeadline when no transfer runs; sets
// `serverEnds` when a failed send ends the server.
std::int64_t handleDueTimeouts(TransferTable& table, std::uint32_t now, bool& serverEnds);

} // namespace sorvel
