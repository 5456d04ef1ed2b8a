// The record's reset, the turning of its ring and the one send every reply goes through.
#include "state/connection.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace sorvel {

namespace {

constexpr int exitSendFailed = 4;

} // namespace

void closeServedFile(Connection& conn) {
    if (conn.file != noFile) {
        static_cast<void>(close(conn.file));
        conn.file = noFile;
    }
    conn.readAhead.next = 0;
    conn.readAhead.end = 0;
    conn.readAhead.atEndOfFile = false;
    conn.readAhead.failed = false;
    conn.readAhead.nextBlockReady = false;
}

void initConnection(Connection& conn, Socket sock, PacketSlot* const ring[slotCount]) {
    conn.sock = sock;
    for (std::uint32_t i = 0; i < slotCount; ++i) {
        conn.slots[i] = ring[i];
    }
    conn.file = noFile;
    resetConnection(conn);
}

void resetConnection(Connection& conn) {
    conn.transmitCount = 0;
    conn.state = ConnState::Closed;
    conn.slotIndex = 0;
    closeServedFile(conn);
    conn.blockNum = 1;
    conn.lastBlock = false;
    conn.blockSize = defaultBlockSize;
    conn.roundTripMs = noRoundTrip;
    conn.sendFailed = false;
    conn.window = Window{};
    conn.window.size = 1;
}

namespace {

std::uint32_t receivePosition(const Connection& conn) {
    return (conn.slotIndex + 2) % slotCount;
}

} // namespace

PacketSlot& receiveSlot(Connection& conn) {
    return *conn.slots[receivePosition(conn)];
}

PacketSlot& lastReplySlot(Connection& conn) {
    return *conn.slots[(conn.slotIndex + 1) % slotCount];
}

PacketSlot& answeredSlot(Connection& conn) {
    return *conn.slots[conn.slotIndex];
}

PacketSlot& claimReplySlot(Connection& conn) {
    conn.slotIndex = (conn.slotIndex + 2) % slotCount;
    return lastReplySlot(conn);
}

void adoptDatagram(Connection& conn, PacketSlot*& spare) {
    std::swap(conn.slots[receivePosition(conn)], spare);
}

void resetKeepingDatagram(Connection& conn) {
    const std::uint32_t held = receivePosition(conn);
    resetConnection(conn);
    // Only the datagram's place matters: the other two slots hold nothing needed any more.
    std::swap(conn.slots[held], conn.slots[receivePosition(conn)]);
}

bool isPeer(const Connection& conn, const Sender& sender) {
    return sender.length == conn.peerLen &&
           sender.address.sin_addr.s_addr == conn.peer.sin_addr.s_addr &&
           sender.address.sin_port == conn.peer.sin_port;
}

void noteTransmission(Connection& conn, bool retransmit, std::uint32_t now) {
    conn.transmitCount = retransmit ? conn.transmitCount + 1 : 1;
    conn.lastSentMs = now;
    if (!retransmit) {
        conn.firstSentMs = now;
    }
}

void reportFailedSend(Connection& conn) {
    printSocketError("sendto()");
    if (serverConfig.clients == 1) {
        std::exit(exitSendFailed);
    }
    conn.sendFailed = true;
}

void sendSlot(Connection& conn, const PacketSlot& slot, bool retransmit, std::uint32_t now) {
    noteTransmission(conn, retransmit, now);
    if (sendTo(conn.sock, slot.data, slot.length, 0, conn.peer, conn.peerLen) == -1) {
        reportFailedSend(conn);
    }
}

} // namespace sorvel
