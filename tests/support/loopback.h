// A connection whose socket is a real UDP socket on loopback, and a client peer socket that
// the connection's replies go to, so a test reads exactly the datagrams the server sent. The
// connection is the one entry of a table, as the server reserves it.
#pragma once

#include "state/transfer_table.h"
#include "support/udp_peer.h"

namespace sorvel::test {

struct LoopbackConnection {
    LoopbackConnection();
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // The next reply that reached the client, or nothing within the time limit.
    std::optional<Bytes> reply(int timeoutMs = 1000) const { return client.receive(timeoutMs); }

    // Puts a datagram into the connection's receive slot, as the loop leaves one it adopted.
    PacketSlot& receive(const Bytes& datagram);

    UdpPeer server; // owns the table's socket
    UdpPeer client;
    TransferTable table{};
    Connection* conn = nullptr;
};

// A table of `count` entries on a loopback socket, released with the fixture.
struct LoopbackTable {
    explicit LoopbackTable(std::uint32_t count);
    ~LoopbackTable();
    LoopbackTable(const LoopbackTable&) = delete;
    LoopbackTable& operator=(const LoopbackTable&) = delete;

    UdpPeer server;
    TransferTable table{};
};

} // namespace sorvel::test
