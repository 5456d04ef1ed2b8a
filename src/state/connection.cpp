// The record's reset, the turning of its ring and the one send every reply goes through.
#include "state/connection.h"

#include "platform/clock.h"

#include <unistd.h>

#include <cstdlib>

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

void resetConnection(Connection& conn) {
    conn.transmitCount = 0;
    conn.state = ConnState::Closed;
    conn.slotIndex = 0;
    closeServedFile(conn);
    conn.blockNum = 1;
    conn.lastBlock = false;
    conn.blockSize = defaultBlockSize;
    conn.roundTripMs = noRoundTrip;
}

PacketSlot& receiveSlot(Connection& conn) {
    return conn.slots[(conn.slotIndex + 2) % slotCount];
}

PacketSlot& lastReplySlot(Connection& conn) {
    return conn.slots[(conn.slotIndex + 1) % slotCount];
}

PacketSlot& answeredSlot(Connection& conn) {
    return conn.slots[conn.slotIndex];
}

PacketSlot& claimReplySlot(Connection& conn) {
    conn.slotIndex = (conn.slotIndex + 2) % slotCount;
    return lastReplySlot(conn);
}

void makeReceiveSlot(Connection& conn, const PacketSlot& received) {
    const auto index = static_cast<std::uint32_t>(&received - conn.slots);
    conn.slotIndex = (index + 1) % slotCount;
}

void sendSlot(Connection& conn, const PacketSlot& slot, bool retransmit) {
    conn.transmitCount = retransmit ? conn.transmitCount + 1 : 1;
    conn.lastSentMs = nowMs();
    if (!retransmit) {
        conn.firstSentMs = conn.lastSentMs;
    }
    if (sendTo(conn.sock, slot.data, slot.length, 0, conn.peer, conn.peerLen) == -1) {
        printSocketError("sendto()");
        std::exit(exitSendFailed);
    }
}

} // namespace sorvel
