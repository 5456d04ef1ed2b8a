// The table reserved in one piece at start-up, and the scans over it.
#include "state/transfer_table.h"

#include <cstdlib>

namespace sorvel {

bool createTransferTable(TransferTable& table, std::uint32_t count, Socket sock,
                         const ServeContext& context) {
    // calloc, not new: fresh pages from the system are zero already, so nothing is written
    // and nothing becomes resident until a transfer uses its entry.
    auto* entries = static_cast<Connection*>(std::calloc(count, sizeof(Connection)));
    const std::size_t slots = std::size_t{count} * slotCount + spareSlotCount;
    auto* pool = static_cast<PacketSlot*>(std::calloc(slots, sizeof(PacketSlot)));
    if (entries == nullptr || pool == nullptr) {
        std::free(entries);
        std::free(pool);
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        PacketSlot* const first = &pool[std::size_t{i} * slotCount];
        PacketSlot* const ring[slotCount] = {first, first + 1, first + 2};
        initConnection(entries[i], sock, ring, context);
    }
    for (std::size_t i = 0; i < spareSlotCount; ++i) {
        table.spares[i] = &pool[std::size_t{count} * slotCount + i];
    }
    table.context = &context;
    table.entries = entries;
    table.count = count;
    table.slotPool = pool;
    return true;
}

Connection* findTransferOf(TransferTable& table, const PeerAddress& sender) {
    for (std::uint32_t i = 0; i < table.count; ++i) {
        Connection& conn = table.entries[i];
        if (conn.state != ConnState::Closed && samePeer(conn.peer, sender)) {
            return &conn;
        }
    }
    return nullptr;
}

Connection* findClosedEntry(TransferTable& table) {
    for (std::uint32_t i = 0; i < table.count; ++i) {
        if (table.entries[i].state == ConnState::Closed) {
            return &table.entries[i];
        }
    }
    return nullptr;
}

void releaseTransferTable(TransferTable& table) {
    for (std::uint32_t i = 0; i < table.count; ++i) {
        resetConnection(table.entries[i]);
    }
    std::free(table.entries);
    std::free(table.slotPool);
    table = TransferTable{};
}

} // namespace sorvel
