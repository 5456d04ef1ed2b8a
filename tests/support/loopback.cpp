/*
 * Puts a transfer table on the server peer's socket, aims its first entry at the client peer, and
 * fills that entry's receive slot without going through the network.
 */
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sorvel::test {

PeerAddress peerAddressOf(const UdpPeer& peer) {
    const sockaddr_in& address = peer.address();
    return ipv4Address(address.sin_addr.s_addr, address.sin_port);
}

LoopbackConnection::LoopbackConnection(std::uint32_t entries) {
    if (!createTransferTable(table, entries, server.fd())) {
        ADD_FAILURE() << "no memory for the table";
        // conn stays null here, so a test must not use it.
        return;
    }
    conn = &table.entries[0];
    setPeer(*conn, peerAddressOf(client), LocalAddress{});
}

// Members are destroyed after this body, so the table goes while its socket is open.
LoopbackConnection::~LoopbackConnection() {
    releaseTransferTable(table);
}

PacketSlot& LoopbackConnection::receive(const Bytes& datagram) {
    PacketSlot& slot = receiveSlot(*conn);
    std::memcpy(slot.data, datagram.data(), datagram.size());
    slot.length = static_cast<std::uint32_t>(datagram.size());
    return slot;
}

} // namespace sorvel::test
