// The rules for one datagram or one timeout of one transfer, in one place: the repetition
// and the echo window, the transmit limit, an ERROR from the peer, the state machine, with
// one client at a time what a stranger's datagram does to the transfer under way, and with
// many which entry a newcomer's request may take. Each takes the nowMs reading at which it
// runs, so the rules can be driven in milliseconds without waiting; the receive loop above
// only finds whose datagram it is.
#pragma once

#include "platform/address.h"
#include "protocol/packet.h"
#include "state/connection.h"
#include "state/transfer_table.h"

#include <cstdint>

namespace sorvel {

// A datagram from the peer of the running transfer, adopted as its receive slot: a
// repetition of the datagram answered draws the pending reply again; anything else is
// decoded and handled. Restarts the transfer's timer, whatever the datagram.
void handlePeerDatagram(Connection& conn, DecodedPacket& packet, std::uint32_t now);

// What a closed connection does with a decoded datagram other than a read request: an
// ERROR is dropped, a write request is logged, anything else gets its line; none gets a
// reply. True when the datagram was such one, false for a read request.
[[nodiscard]] bool passedOverWhenClosed(const LineClient& sender, const DecodedPacket& packet);

// A decoded read request from the entry's peer (setPeer), adopted as its receive slot: the
// state machine starts a transfer or refuses the request. A transfer still under way in the
// entry, its own client's older one, ends as taken over.
void startTransfer(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

// With one client at a time: a datagram from another sender while the one transfer runs,
// still in its spare slot. Only a read request that decodes takes the server over; the
// spare is then adopted. Anything else leaves the transfer and its timer as they are.
void handleStrangerDatagram(Connection& conn, PacketSlot*& spare, const PeerAddress& sender,
                            const LocalAddress& local, DecodedPacket& packet, std::uint32_t now);

// A datagram, still in its spare slot, from a sender that no running transfer has as its
// peer, handled as on an idle server: a read request takes a free entry, or the entry of a
// transfer whose client never answered, and its spare is adopted there. Gives the entry that
// took it, or none.
Connection* handleNewcomer(TransferTable& table, PacketSlot*& spare, const PeerAddress& sender,
                           const LocalAddress& local, DecodedPacket& packet, std::uint32_t now);

// With -allow, whether the sender may be served at all: a datagram from an address outside
// every network allowed is passed over before it is decoded, with no reply, no takeover and
// no entry, and for a request one line, at most one a second for an address.
[[nodiscard]] bool isAllowedSender(TransferTable& table, const PacketSlot& datagram,
                                   const PeerAddress& sender, std::uint32_t now);

// Whether the running transfer's retransmission time ran out at `now`.
[[nodiscard]] bool isTimedOut(const Connection& conn, std::uint32_t now);

// How long after `now` the running transfer's retransmission time runs out; 0 when it has.
[[nodiscard]] std::int64_t msUntilTimeout(const Connection& conn, std::uint32_t now);

// The retransmission time ran out: the pending reply goes out again, or, at the transmit
// limit, the transfer is given up.
void handleTimeout(Connection& conn, std::uint32_t now);

} // namespace sorvel
