// The record's reset, the turning of its ring, and the server's place it holds.
#include "state/connection.h"

#include <unistd.h>

#include <utility>

namespace sorvel {

namespace {

std::uint32_t receivePosition(const Connection& conn) {
    // From slotIndex 0, the reply is in slot 1 and slot 2 is free; answering moves slotIndex to 2,
    // making slot 0 the reply's and slot 1 free.
    return (conn.slotIndex + 2) % slotCount;
}

} // namespace

void closeServedFile(Connection& conn) {
    if (conn.file != noFile) {
        static_cast<void>(close(conn.file));
        // Forgotten at once, so a second reset cannot close a descriptor number since reused.
        conn.file = noFile;
    }
}

bool takeClientPlace(ClientLimit& limit) {
    if (limit.underWay.fetch_add(1, std::memory_order_relaxed) < limit.most) {
        return true;
    }
    limit.underWay.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void giveClientPlaceBack(ClientLimit& limit) {
    limit.underWay.fetch_sub(1, std::memory_order_relaxed);
}

bool takePlace(Connection& conn) {
    if (!conn.holdsPlace) {
        conn.holdsPlace = takeClientPlace(*conn.context->limit);
    }
    return conn.holdsPlace;
}

void givePlaceBack(Connection& conn) {
    if (conn.holdsPlace) {
        giveClientPlaceBack(*conn.context->limit);
        conn.holdsPlace = false;
    }
}

void initConnection(Connection& conn, Socket sock, PacketSlot* const ring[slotCount],
                    const ServeContext& context) {
    conn.sock = sock;
    conn.context = &context;
    for (std::uint32_t i = 0; i < slotCount; ++i) {
        conn.slots[i] = ring[i];
    }
    conn.file = noFile;
    conn.client = lineClientOf(conn.peer, !context.oneClientAtATime);
    resetConnection(conn);
}

void resetConnection(Connection& conn) {
    conn.transmitCount = 0;
    conn.timerTransmits = 0;
    conn.state = ConnState::Closed;
    conn.slotIndex = 0;
    closeServedFile(conn);
    givePlaceBack(conn);
    conn.blockNum = 1;
    conn.blockSize = defaultBlockSize;
    conn.roundTripMs = noRoundTrip;
    conn.acknowledgedBytes = 0;
    conn.resentDatagrams = 0;
    conn.window = Window{};
    conn.window.size = 1;
}

PacketSlot& receiveSlot(Connection& conn) {
    return *conn.slots[receivePosition(conn)];
}

PacketSlot& lastReplySlot(Connection& conn) {
    return *conn.slots[(conn.slotIndex + 1) % slotCount];
}

PacketSlot& answeredSlot(Connection& conn) {
    return *conn.slots[conn.slotIndex];
}

void answerReceived(Connection& conn) {
    conn.slotIndex = receivePosition(conn);
}

PacketSlot& claimReplySlot(Connection& conn) {
    // Moving the ring first turns the old answered slot into the reply slot; the earlier datagram
    // is then free to be overwritten.
    answerReceived(conn);
    return lastReplySlot(conn);
}

void adoptDatagram(Connection& conn, PacketSlot*& spare) {
    std::swap(conn.slots[receivePosition(conn)], spare);
}

void resetKeepingDatagram(Connection& conn) {
    // Taken before the reset rewinds slotIndex: from slotIndex 2 the datagram is in slot 1, but
    // afterwards slot 2 is the receive slot.
    const std::uint32_t held = receivePosition(conn);
    resetConnection(conn);
    // Only the datagram's place matters: the other two slots hold nothing needed any more.
    std::swap(conn.slots[held], conn.slots[receivePosition(conn)]);
}

void setPeer(Connection& conn, const PeerAddress& sender, const LocalAddress& local) {
    conn.peer = sender;
    conn.local = local;
    conn.client.formatted = false; // its texts are of the new peer's
}

} // namespace sorvel
