#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sorvel::test {

LoopbackConnection::LoopbackConnection() {
    if (!createTransferTable(table, 1, server.fd())) {
        ADD_FAILURE() << "no memory for the table";
        return;
    }
    conn = &table.entries[0];
    conn->peer = client.address();
    conn->peerLen = sizeof conn->peer;
}

LoopbackConnection::~LoopbackConnection() {
    releaseTransferTable(table);
}

PacketSlot& LoopbackConnection::receive(const Bytes& datagram) {
    PacketSlot& slot = receiveSlot(*conn);
    std::memcpy(slot.data, datagram.data(), datagram.size());
    slot.length = static_cast<std::uint32_t>(datagram.size());
    return slot;
}

LoopbackTable::LoopbackTable(std::uint32_t count) {
    if (!createTransferTable(table, count, server.fd())) {
        ADD_FAILURE() << "no memory for the table";
    }
}

LoopbackTable::~LoopbackTable() {
    releaseTransferTable(table);
}

} // namespace sorvel::test
