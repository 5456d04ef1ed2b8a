// The table reserved in one piece at start-up, and the scans over it.
#include "state/transfer_table.h"

#include <cstdlib>

namespace sorvel {

namespace {

// Readies the next entry reserved: its socket, its ring of the pool's slots, its context.
Connection& readyNextEntry(TransferTable& table) {
    const std::uint32_t i = table.count++;
    PacketSlot* const first = &table.slotPool[spareSlotCount + std::size_t{i} * slotCount];
    PacketSlot* const ring[slotCount] = {first, first + 1, first + 2};
    initConnection(table.entries[i], table.sock, ring, *table.context);
    return table.entries[i];
}

} // namespace

bool createTransferTable(TransferTable& table, std::uint32_t capacity, Socket sock,
                         const ServeContext& context, std::uint32_t readied) {
    // calloc, not new: fresh pages from the system are zero already, so nothing is written
    // and nothing becomes resident until an entry is readied and a transfer uses it.
    auto* entries = static_cast<Connection*>(std::calloc(capacity, sizeof(Connection)));
    const std::size_t slots = spareSlotCount + std::size_t{capacity} * slotCount;
    auto* pool = static_cast<PacketSlot*>(std::calloc(slots, sizeof(PacketSlot)));
    if (entries == nullptr || pool == nullptr) {
        std::free(entries);
        std::free(pool);
        return false;
    }
    table = TransferTable{};
    for (std::size_t i = 0; i < spareSlotCount; ++i) {
        table.spares[i] = &pool[i];
    }
    table.context = &context;
    table.entries = entries;
    table.capacity = capacity;
    table.sock = sock;
    table.slotPool = pool;
    while (table.count < readied && table.count < capacity) {
        static_cast<void>(readyNextEntry(table));
    }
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
    return table.count < table.capacity ? &readyNextEntry(table) : nullptr;
}

bool isRefusalLineDue(TransferTable& table, const PeerAddress& sender, std::uint32_t now) {
    PeerAddress host = sender;
    setPort(host, 0);
    RefusedSender* slot = nullptr;
    for (RefusedSender& refused : table.refused) {
        if (refused.used && samePeer(refused.host, host)) {
            if (now - refused.lineMs < refusedLineEveryMs) {
                return false;
            }
            slot = &refused;
            break;
        }
        // A slot whose line is a second old or more is free for another address.
        if (slot == nullptr && (!refused.used || now - refused.lineMs >= refusedLineEveryMs)) {
            slot = &refused;
        }
    }
    if (slot == nullptr) {
        return false;
    }
    *slot = RefusedSender{host, now, true};
    return true;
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
