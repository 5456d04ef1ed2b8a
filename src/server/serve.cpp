// The receive loop. Every datagram is received straight into the ring's receive slot,
// checked against the peer of the running transfer, compared with the datagram last
// answered (a repetition is answered by sending the stored reply again, never rebuilt) and
// only then decoded and handed to the state machine.
//
// The retransmission timer restarts at the top of every iteration, so any datagram from
// the peer, even one that is ignored, postpones the next retransmission by a whole timeout.
// Nothing on this path formats a trace line unless "-v" asks for it.
#include "server/serve.h"

#include "platform/clock.h"
#include "protocol/packet.h"
#include "protocol/transfer.h"
#include "server/stop.h"
#include "state/config.h"
#include "state/console.h"

#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

constexpr long noTimeLimit = -1;
constexpr std::size_t addressTextCapacity = 16;

// What is left of the retransmission timeout since the timer's start; a closed connection
// has nothing to resend. Wide arithmetic: a timeout near the 32-bit limit minus a wrapped
// reading must not overflow.
long waitLimit(const Connection& conn, std::uint32_t timerStart) {
    if (conn.state == ConnState::Closed) {
        return noTimeLimit;
    }
    const auto elapsed = static_cast<std::int32_t>(nowMs() - timerStart);
    const std::int64_t left = std::int64_t{serverConfig.retransmitTimeoutMs} - elapsed;
    return left < 0 ? 0 : static_cast<long>(left);
}

// A reply goes out at most maxTransmits times, by timeout and by request together.
bool mayRetransmit(const Connection& conn) {
    return conn.transmitCount < serverConfig.maxTransmits;
}

bool isFromPeer(const Connection& conn, const Sender& sender) {
    return sender.length == conn.peerLen &&
           sender.address.sin_addr.s_addr == conn.peer.sin_addr.s_addr &&
           sender.address.sin_port == conn.peer.sin_port;
}

void reportAddressChange(const Connection& conn, const Sender& sender) {
    char peerText[addressTextCapacity];
    char senderText[addressTextCapacity];
    std::snprintf(peerText, sizeof peerText, "%s", formatIpv4(conn.peer.sin_addr.s_addr));
    std::snprintf(senderText, sizeof senderText, "%s", formatIpv4(sender.address.sin_addr.s_addr));
    std::printf("Unexpected remote address change %s:%u(%d) -> %s:%u(%d). Resetting connection\n",
                peerText, unsigned{netToHost16(conn.peer.sin_port)}, conn.peerLen, senderText,
                unsigned{netToHost16(sender.address.sin_port)}, sender.length);
}

bool isRepetition(Connection& conn, const PacketSlot& received) {
    const PacketSlot& answered = answeredSlot(conn);
    return received.length == answered.length &&
           std::memcmp(received.data, answered.data, received.length) == 0;
}

// A reset while a datagram is in hand: the datagram is then handled as one that arrived on
// a closed connection, and the ring is turned so that it is the datagram its reply answers.
void resetKeeping(Connection& conn, const PacketSlot& received) {
    resetConnection(conn);
    makeReceiveSlot(conn, received);
}

enum class PeerCheck {
    Handle,   // decode and handle the datagram
    Answered, // a repetition, answered with the stored reply
};

PeerCheck checkRunningTransfer(Connection& conn, const PacketSlot& received, const Sender& sender) {
    if (!isFromPeer(conn, sender)) {
        reportAddressChange(conn, sender);
        resetKeeping(conn, received);
        return PeerCheck::Handle;
    }
    if (!isRepetition(conn, received)) {
        return PeerCheck::Handle;
    }
    if (mayRetransmit(conn)) {
        VERBOSE_LINE(">> : retransmiting answer by request\n");
        sendSlot(conn, lastReplySlot(conn), true);
        return PeerCheck::Answered;
    }
    std::printf("Retransmit requested but transmit count exceeded. Resetting connection\n");
    resetKeeping(conn, received);
    return PeerCheck::Handle;
}

void reportPeerError(const Sender& sender, const DecodedPacket& packet) {
    if (serverConfig.verbose) {
        std::printf("<< %15s :Error rc = %d msger = %s\n",
                    formatIpv4(sender.address.sin_addr.s_addr), static_cast<int>(packet.errCode),
                    packet.errText);
    } else {
        std::printf("                Error --> %s\n", packet.errText);
    }
}

bool isRequest(const DecodedPacket& packet) {
    return packet.opcode == static_cast<std::uint16_t>(Opcode::Rrq) ||
           packet.opcode == static_cast<std::uint16_t>(Opcode::Wrq);
}

void handlePacket(Connection& conn, DecodedPacket& packet, const Sender& sender) {
    if (packet.opcode == static_cast<std::uint16_t>(Opcode::Error)) {
        if (conn.state != ConnState::Closed) {
            reportPeerError(sender, packet);
            resetConnection(conn);
        }
        return;
    }
    if (conn.state != ConnState::Closed) {
        dispatchPacket(conn, packet);
        return;
    }
    if (!isRequest(packet)) {
        std::printf("Ignoring not RRQ/WRQ packet on closed connection\n");
        return;
    }
    // Only a request names a new peer; every reply of the transfer goes to it.
    const auto copied = static_cast<std::size_t>(sender.length) < sizeof conn.peer
                            ? static_cast<std::size_t>(sender.length)
                            : sizeof conn.peer;
    std::memcpy(&conn.peer, &sender.address, copied);
    conn.peerLen = sender.length;
    dispatchPacket(conn, packet);
}

} // namespace

void handleTimeout(Connection& conn) {
    if (mayRetransmit(conn)) {
        VERBOSE_LINE(">> : retransmiting answer by timeout\n");
        sendSlot(conn, lastReplySlot(conn), true);
        return;
    }
    std::printf("Timed out and transmit count exceeded. Resetting connection\n");
    resetConnection(conn);
}

void handleDatagram(Connection& conn, PacketSlot& slot, const Sender& sender,
                    DecodedPacket& packet) {
    if (conn.state != ConnState::Closed &&
        checkRunningTransfer(conn, slot, sender) == PeerCheck::Answered) {
        return;
    }
    if (decodePacket(slot, packet) != decodeAccepted) {
        return;
    }
    handlePacket(conn, packet, sender);
}

void serve(Connection& conn) {
    resetConnection(conn);
    DecodedPacket packet{};
    for (;;) {
        PacketSlot& slot = receiveSlot(conn);
        const std::uint32_t timerStart = nowMs();
        Socket waited[1] = {conn.sock};
        const int ready = os2_select(waited, 1, 0, 0, waitLimit(conn, timerStart));
        if (ready < 0) {
            if (stopRequested()) {
                stopServer(conn);
            }
            printSocketError("os2_select()");
            resetConnection(conn);
            return;
        }
        if (ready == 0) {
            // Back to the top after a timeout: a reset there turned the ring back, and the
            // receive slot is taken anew from it.
            handleTimeout(conn);
            continue;
        }
        Sender sender{{}, ipv4AddressLength};
        const long received =
            receiveFrom(conn.sock, slot.data, slotCapacity, 0, sender.address, sender.length);
        if (received == -1) {
            printSocketError("recvfrom()");
            resetConnection(conn);
            return;
        }
        slot.length = static_cast<std::uint32_t>(received);
        VERBOSE_LINE("< %15s: Got UDP packet. Size=%zu\n",
                     formatIpv4(sender.address.sin_addr.s_addr),
                     static_cast<std::size_t>(received));
        handleDatagram(conn, slot, sender, packet);
    }
}

} // namespace sorvel
