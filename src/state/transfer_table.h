// The table of transfers: one connection record for every client that may be served at
// once, and the spare slots that datagrams are received into before their transfer is
// known. Sized once at start-up; the loop finds a datagram's transfer by a scan over it.
#pragma once

#include "platform/address.h"
#include "platform/receive.h"
#include "platform/socket.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// One spare for each datagram a receive may take at once.
constexpr std::size_t spareSlotCount = maxReceiveBatch;

struct TransferTable {
    const ServeContext* context; // what every entry's rules read
    Connection* entries;
    std::uint32_t count;
    // Adopting a datagram swaps its spare with the free slot of its transfer's ring, so the
    // count never changes.
    PacketSlot* spares[spareSlotCount];
    PacketSlot* slotPool; // every slot above, reserved in one block
};

// Reserves `count` records and their slots, each record Closed with the socket and the context
// in it. The memory stays untouched, and costs nothing resident, until a transfer uses it.
// False when there is no memory for it.
[[nodiscard]] bool createTransferTable(TransferTable& table, std::uint32_t count, Socket sock,
                                       const ServeContext& context);

// The running transfer whose peer sent this datagram, or none.
[[nodiscard]] Connection* findTransferOf(TransferTable& table, const PeerAddress& sender);

// An entry with no transfer, or none.
[[nodiscard]] Connection* findClosedEntry(TransferTable& table);

// Ends every transfer and gives the memory back. The server keeps its table to the end; a
// test or a fuzzer that makes tables releases them.
void releaseTransferTable(TransferTable& table);

} // namespace sorvel
