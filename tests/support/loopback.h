// A Connection whose socket is a real UDP socket on loopback, and a client peer socket that
// the connection's replies go to, so a test reads exactly the datagrams the server sent.
#pragma once

#include "state/connection.h"
#include "support/udp_peer.h"

#include <memory>

namespace sorvel::test {

struct LoopbackConnection {
    LoopbackConnection();
    ~LoopbackConnection();

    // The next reply that reached the client, or nothing within the time limit.
    std::optional<Bytes> reply(int timeoutMs = 1000) const { return client.receive(timeoutMs); }

    std::unique_ptr<Connection> conn;
    UdpPeer server; // owns conn->sock
    UdpPeer client;
};

} // namespace sorvel::test
