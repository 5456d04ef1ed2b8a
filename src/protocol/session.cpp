// Why the rules are as they are:
// - A repetition of the datagram last answered is answered with the stored reply, never a
//   rebuilt one, unless it comes right behind that reply (the echo window), when it answers a
//   duplicate of the block before and must draw nothing.
// - Any datagram from the peer, even one that is ignored, restarts the timer: the peer is
//   there. A stranger's datagram does not, or a stranger could hold a lost block back for ever.
// - With one client at a time, only a stranger's read request that decodes takes the server
//   over; a late ACK of a client taken over, an ERROR or a broken request would end the
//   running transfer for nobody's gain.
#include "protocol/session.h"

#include "protocol/transfer.h"
#include "protocol/window.h"
#include "state/config.h"
#include "state/console.h"
#include "state/round_trip.h"

#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

// A reply goes out at most maxTransmits times, by timeout and by request together.
bool mayRetransmit(const Connection& conn) {
    return conn.transmitCount < serverConfig.maxTransmits;
}

std::uint16_t opcodeNumber(Opcode opcode) {
    return static_cast<std::uint16_t>(opcode);
}

// A send failed while several clients are served: that transfer ends, and nothing else.
void endIfSendFailed(Connection& conn) {
    if (conn.sendFailed) {
        resetConnection(conn);
    }
}

// The pending reply as it went out: the stored window of a windowed transfer's data, or the
// reply slot.
void resendPendingReply(Connection& conn, std::uint32_t now) {
    if (conn.state == ConnState::DataSent && isWindowed(conn)) {
        transmitWindow(conn, true, now);
        return;
    }
    sendSlot(conn, lastReplySlot(conn), true, now);
}

bool isRepetition(Connection& conn) {
    const PacketSlot& received = receiveSlot(conn);
    const PacketSlot& answered = answeredSlot(conn);
    return received.length == answered.length &&
           std::memcmp(received.data, answered.data, received.length) == 0;
}

// A repeated ACK right behind the pending reply answers a copy of the block before it (a
// duplicate, or a retransmission crossing the ACK), not a lost reply. A repeated request
// is always a request.
bool isEchoOfDuplicate(Connection& conn, std::uint32_t now) {
    return opcodeOf(receiveSlot(conn)) == opcodeNumber(Opcode::Ack) &&
           isWithinEchoWindow(conn, now);
}

// The peer's and the sender's dotted-decimal addresses, each copied out of the formatter's
// one buffer, for a line that shows both.
struct AddressTexts {
    char peer[ipv4TextCapacity];
    char sender[ipv4TextCapacity];
};

AddressTexts formatAddresses(const Connection& conn, const Sender& sender) {
    AddressTexts texts{};
    std::snprintf(texts.peer, sizeof texts.peer, "%s", formatIpv4(conn.peer.sin_addr.s_addr));
    std::snprintf(texts.sender, sizeof texts.sender, "%s",
                  formatIpv4(sender.address.sin_addr.s_addr));
    return texts;
}

void reportStranger(const Connection& conn, const Sender& sender) {
    const AddressTexts texts = formatAddresses(conn, sender);
    std::printf("Ignoring datagram from %s:%u during a transfer to %s:%u\n", texts.sender,
                unsigned{netToHost16(sender.address.sin_port)}, texts.peer,
                unsigned{netToHost16(conn.peer.sin_port)});
}

void reportAddressChange(const Connection& conn, const Sender& sender) {
    const AddressTexts texts = formatAddresses(conn, sender);
    std::printf("Unexpected remote address change %s:%u(%d) -> %s:%u(%d). Resetting connection\n",
                texts.peer, unsigned{netToHost16(conn.peer.sin_port)}, conn.peerLen, texts.sender,
                unsigned{netToHost16(sender.address.sin_port)}, sender.length);
}

void reportPeerError(const Connection& conn, const DecodedPacket& packet) {
    if (serverConfig.verbose) {
        CLIENT_LINE("<< %15s :Error rc = %d msger = %s\n", formatIpv4(conn.peer.sin_addr.s_addr),
                    static_cast<int>(packet.errCode), packet.errText);
    } else {
        CLIENT_LINE("                Error --> %s\n", packet.errText);
    }
}

// A decoded datagram from the peer: an ERROR ends the transfer; everything else goes to the
// state machine. After a reset at the transmit limit the connection is closed, and the
// datagram is handled as one that arrived on a closed connection.
void handleDecoded(Connection& conn, DecodedPacket& packet, std::uint32_t now) {
    if (packet.opcode == opcodeNumber(Opcode::Error)) {
        if (conn.state != ConnState::Closed) {
            reportPeerError(conn, packet);
            resetConnection(conn);
        }
        return;
    }
    if (conn.state != ConnState::Closed) {
        dispatchPacket(conn, packet, now);
        return;
    }
    const Sender peer{conn.peer, conn.peerLen};
    if (!passedOverWhenClosed(peer, packet)) {
        startTransfer(conn, peer, packet, now);
    }
}

} // namespace

void handlePeerDatagram(Connection& conn, DecodedPacket& packet, std::uint32_t now) {
    conn.timerStartMs = now;
    conn.peerAnswered = true;
    if (isRepetition(conn) && !isEchoOfDuplicate(conn, now)) {
        if (mayRetransmit(conn)) {
            VERBOSE_LINE(">> : retransmiting answer by request\n");
            resendPendingReply(conn, now);
            endIfSendFailed(conn);
            return;
        }
        CLIENT_LINE("Retransmit requested but transmit count exceeded. Resetting connection\n");
        resetKeepingDatagram(conn);
    }
    if (decodePacket(receiveSlot(conn), packet) == decodeAccepted) {
        handleDecoded(conn, packet, now);
    }
    endIfSendFailed(conn);
}

void startTransfer(Connection& conn, const Sender& sender, DecodedPacket& packet,
                   std::uint32_t now) {
    // Only a request names a new peer; every reply of the transfer goes to it.
    const auto copied = static_cast<std::size_t>(sender.length) < sizeof conn.peer
                            ? static_cast<std::size_t>(sender.length)
                            : sizeof conn.peer;
    std::memcpy(&conn.peer, &sender.address, copied);
    conn.peerLen = sender.length;
    dispatchPacket(conn, packet, now);
    conn.timerStartMs = now;
    conn.startedMs = now;
    conn.peerAnswered = false;
    endIfSendFailed(conn);
}

void handleStrangerDatagram(Connection& conn, PacketSlot*& spare, const Sender& sender,
                            DecodedPacket& packet, std::uint32_t now) {
    if (opcodeOf(*spare) != opcodeNumber(Opcode::Rrq)) {
        reportStranger(conn, sender);
        return;
    }
    if (decodePacket(*spare, packet) != decodeAccepted) {
        return;
    }
    reportAddressChange(conn, sender);
    resetConnection(conn);
    adoptDatagram(conn, spare);
    startTransfer(conn, sender, packet, now);
}

bool passedOverWhenClosed(const Sender& sender, const DecodedPacket& packet) {
    switch (static_cast<Opcode>(packet.opcode)) {
    case Opcode::Rrq:
        return false;
    case Opcode::Error: // nothing to end
        return true;
    case Opcode::Wrq: // logged as the state machine logs an ignored packet; no reply
        VERBOSE_LINE("<< %15s: Ignoring %s\n", formatIpv4(sender.address.sin_addr.s_addr),
                     packet.name);
        return true;
    default:
        CLIENT_LINE("Ignoring not RRQ/WRQ packet on closed connection\n");
        return true;
    }
}

bool isTimedOut(const Connection& conn, std::uint32_t now) {
    return msUntilTimeout(conn, now) == 0;
}

std::int64_t msUntilTimeout(const Connection& conn, std::uint32_t now) {
    // Wide arithmetic: a timeout near the 32-bit limit minus the time elapsed must not wrap.
    const std::int64_t left =
        std::int64_t{serverConfig.retransmitTimeoutMs} - (now - conn.timerStartMs);
    return left > 0 ? left : 0;
}

void handleTimeout(Connection& conn, std::uint32_t now) {
    if (mayRetransmit(conn)) {
        VERBOSE_LINE(">> : retransmiting answer by timeout\n");
        resendPendingReply(conn, now);
        conn.timerStartMs = now;
        endIfSendFailed(conn);
        return;
    }
    CLIENT_LINE("Timed out and transmit count exceeded. Resetting connection\n");
    resetConnection(conn);
}

} // namespace sorvel
