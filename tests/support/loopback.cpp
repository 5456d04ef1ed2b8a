#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sorvel::test {

PeerAddress peerAddressOf(const UdpPeer& peer) {
    const sockaddr_in& address = peer.address();
    return ipv4Address(address.sin_addr.s_addr, address.sin_port);
}

LoopbackConnection::LoopbackConnection(std::uint32_t entries) {
    if (!createTransferTable(table, entries, server.fd(), context, entries)) {
        ADD_FAILURE() << "no memory for the table";
        return;
    }
    conn = &table.entries[0];
    setPeer(*conn, peerAddressOf(client), LocalAddress{});
}

// Members are destroyed after this body, so the table goes while its socket is open.
LoopbackConnection::~LoopbackConnection() {
    releaseTransferTable(table);
}

void LoopbackConnection::setClients(std::uint32_t clients) {
    serverConfig.clients = clients;
    context.oneClientAtATime = clients == 1;
    limit.most = clients;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        table.entries[i].client = lineClientOf(table.entries[i].peer, clients != 1);
    }
}

PacketSlot& LoopbackConnection::receive(const Bytes& datagram) {
    PacketSlot& slot = receiveSlot(*conn);
    std::memcpy(slot.data, datagram.data(), datagram.size());
    slot.length = static_cast<std::uint32_t>(datagram.size());
    return slot;
}

} // namespace sorvel::test
