// The receive loop. Every datagram is received straight into the ring's receive slot,
// checked against the peer of the running transfer, compared with the datagram last
// answered (a repetition is answered by sending the stored reply again, never rebuilt) and
// only then decoded and handed to the state machine.
//
// The wait for a datagram is the receive itself, with the retransmission timeout as its time
// limit. The retransmission timer restarts at the top of every iteration, so any datagram
// from the peer, even one that is ignored, postpones the next retransmission by a whole
// timeout; a stranger's datagram does not, or a stranger could hold a lost block back for
// ever. Nothing on this path formats a trace line unless "-v" asks for it.
#include "server/serve.h"

#include "platform/clock.h"
#include "protocol/packet.h"
#include "protocol/transfer.h"
#include "server/stop.h"
#include "state/config.h"
#include "state/console.h"
#include "state/round_trip.h"

#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

constexpr std::size_t addressTextCapacity = 16;
// The receive's limit before the loop first sets one: no real limit, so the first is set.
constexpr long limitNeverSet = -2;
// A receive limit of 0 would mean none to the socket; the least real wait is 1 ms.
constexpr long shortestWaitMs = 1;

// The retransmission timer, and the receive limit last set on the socket: a socket option,
// set only when it changes. While a transfer runs it is the whole timeout on every receive
// but the one after a stranger's datagram or an interrupted receive.
struct ReceiveTimer {
    std::uint32_t start;
    bool restart;
    long limitSet;
};

// What is left of the retransmission timeout since the timer's start; a closed connection
// has nothing to resend. Wide arithmetic: a timeout near the 32-bit limit minus a wrapped
// reading must not overflow.
long waitLimit(const Connection& conn, const ReceiveTimer& timer) {
    if (conn.state == ConnState::Closed) {
        return noTimeLimit;
    }
    if (timer.restart) {
        return serverConfig.retransmitTimeoutMs;
    }
    const auto elapsed = static_cast<std::int32_t>(nowMs() - timer.start);
    const std::int64_t left = std::int64_t{serverConfig.retransmitTimeoutMs} - elapsed;
    return left < shortestWaitMs ? shortestWaitMs : static_cast<long>(left);
}

// Restarts the timer if it is due and puts the limit it leaves on the socket.
bool armReceive(Connection& conn, ReceiveTimer& timer) {
    if (timer.restart) {
        timer.start = nowMs();
    }
    const long limit = waitLimit(conn, timer);
    if (limit != timer.limitSet) {
        if (setReceiveTimeout(conn.sock, limit) != 0) {
            return false;
        }
        timer.limitSet = limit;
    }
    return true;
}

void stopIfRequested(Connection& conn) {
    if (stopRequested()) {
        stopServer(conn);
    }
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

// The peer's and the sender's dotted-decimal addresses, each copied out of the formatter's
// one buffer, for a line that shows both.
struct AddressTexts {
    char peer[addressTextCapacity];
    char sender[addressTextCapacity];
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

bool isRepetition(Connection& conn, const PacketSlot& received) {
    const PacketSlot& answered = answeredSlot(conn);
    return received.length == answered.length &&
           std::memcmp(received.data, answered.data, received.length) == 0;
}

// A repeated ACK right behind the pending reply answers a copy of the block before it (a
// duplicate, or a retransmission crossing the ACK), not a lost reply. A repeated request
// is always a request.
bool isEchoOfDuplicate(const Connection& conn, const PacketSlot& received) {
    return opcodeOf(received) == static_cast<std::uint16_t>(Opcode::Ack) &&
           isWithinEchoWindow(conn);
}

// A reset while a datagram is in hand: the datagram is then handled as one that arrived on
// a closed connection, and the ring is turned so that it is the datagram its reply answers.
void resetKeeping(Connection& conn, const PacketSlot& received) {
    resetConnection(conn);
    makeReceiveSlot(conn, received);
}

PeerCheck checkRunningTransfer(Connection& conn, const PacketSlot& received, const Sender& sender) {
    if (!isFromPeer(conn, sender)) {
        // Only a new request takes the server over. Anything else from a stranger (a late
        // ACK of a client taken over, an ERROR, a stray) would end the running transfer for
        // nobody's gain, and no reply goes to it: an ERROR would bring a retrying client back
        // at once to take over the transfer under way.
        if (opcodeOf(received) != static_cast<std::uint16_t>(Opcode::Rrq)) {
            reportStranger(conn, sender);
            return PeerCheck::Stranger;
        }
        reportAddressChange(conn, sender);
        resetKeeping(conn, received);
        return PeerCheck::Handle;
    }
    if (!isRepetition(conn, received) || isEchoOfDuplicate(conn, received)) {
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

// A receive that gave no datagram: the time ran out (the pending reply goes out again, or the
// transfer is given up), or a signal other than Ctrl-C cut the wait short (a stop and a
// continue from the shell), after which the wait goes on for what is left. False for a real
// failure, which ends the loop.
bool handleFailedReceive(Connection& conn, ReceiveTimer& timer) {
    if (receiveTimedOut()) {
        handleTimeout(conn);
        timer.restart = true;
        return true;
    }
    if (receiveInterrupted()) {
        timer.restart = false;
        return true;
    }
    printSocketError("recvfrom()");
    return false;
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

PeerCheck handleDatagram(Connection& conn, PacketSlot& slot, const Sender& sender,
                         DecodedPacket& packet) {
    const PeerCheck check = conn.state == ConnState::Closed
                                ? PeerCheck::Handle
                                : checkRunningTransfer(conn, slot, sender);
    if (check == PeerCheck::Handle && decodePacket(slot, packet) == decodeAccepted) {
        handlePacket(conn, packet, sender);
    }
    return check;
}

void serve(Connection& conn) {
    resetConnection(conn);
    DecodedPacket packet{};
    ReceiveTimer timer{0, true, limitNeverSet};
    for (;;) {
        stopIfRequested(conn);
        PacketSlot& slot = receiveSlot(conn);
        if (!armReceive(conn, timer)) {
            printSocketError("setsockopt()");
            resetConnection(conn);
            return;
        }
        Sender sender{{}, ipv4AddressLength};
        const long received =
            receiveFrom(conn.sock, slot.data, slotCapacity, 0, sender.address, sender.length);
        // Under a flood the receive never waits, so the stop flag is looked at after each.
        stopIfRequested(conn);
        if (received == -1) {
            if (!handleFailedReceive(conn, timer)) {
                resetConnection(conn);
                return;
            }
            continue;
        }
        slot.length = static_cast<std::uint32_t>(received);
        VERBOSE_LINE("< %15s: Got UDP packet. Size=%zu\n",
                     formatIpv4(sender.address.sin_addr.s_addr),
                     static_cast<std::size_t>(received));
        timer.restart = handleDatagram(conn, slot, sender, packet) != PeerCheck::Stranger;
    }
}

} // namespace sorvel
