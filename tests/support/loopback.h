// A connection whose socket is a real UDP socket on loopback, and a client peer socket that
// the connection's replies go to, so a test reads exactly the datagrams the server sent. The
// connection is the first entry of a table, as the server reserves it.
#pragma once

#include "platform/address.h"
#include "state/serve_context.h"
#include "state/transfer_table.h"
#include "support/udp_peer.h"

#include <optional>

namespace sorvel::test {

// The address of a test socket, as a receive from it gives it to the server.
PeerAddress peerAddressOf(const UdpPeer& peer);

struct LoopbackConnection {
    explicit LoopbackConnection(std::uint32_t entries = 1);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    // The next reply that reached the client, or nothing within the time limit.
    std::optional<Bytes> reply(int timeoutMs = 1000) const { return client.receive(timeoutMs); }

    // Whether no reply reached the client. A datagram sent on loopback is queued at the client
    // before the send returns, so this looks without waiting.
    bool noReply() const { return !client.receive(0).has_value(); }

    // Puts a datagram into the connection's receive slot, as the loop leaves one it adopted.
    PacketSlot& receive(const Bytes& datagram);

    // Serves as "-clients N" does, whatever the table's size: the settings' count, and the
    // mode the rules follow and the lines show.
    void setClients(std::uint32_t clients);

    UdpPeer server; // owns the table's socket
    UdpPeer client;
    // The rules read the process-wide settings, which the tests set; the mode and the number of
    // places are the context's.
    ClientLimit limit{};
    ServeContext context = makeServeContext(serverConfig, limit);
    TransferTable table{};
    Connection* conn = nullptr;
};

} // namespace sorvel::test
