// Why the rules are as they are:
// - A repetition of the datagram last answered is answered with the stored reply, never a
//   rebuilt one, unless it comes right behind that reply (the echo window), when it answers a
//   duplicate of the block before and must draw nothing.
// - Any datagram from the peer, even one that is ignored, restarts the timer: the peer is
//   there. A stranger's datagram does not, or a stranger could hold a lost block back for ever.
// - With one client at a time, only a stranger's read request that decodes, from an address
//   with a route back, takes the server over; a late ACK of a client taken over, an ERROR, a
//   broken request or one that could not be answered would end the running transfer for
//   nobody's gain.
// - With many, a newcomer may displace only a transfer whose client never acknowledged
//   anything, or stopped moving it on for two of its timeouts: forged requests and forged
//   ACKs, which cannot acknowledge what the forger never sees, can only displace each other.
#include "protocol/session.h"

#include "platform/socket.h"

#include "protocol/round_trip.h"
#include "protocol/summary.h"
#include "protocol/transfer.h"
#include "protocol/transmit.h"
#include "state/config.h"
#include "state/console.h"

#include <cerrno>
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

void reportStranger(const Connection& conn, const PeerAddress& sender) {
    char stranger[addressWithPortCapacity];
    char peer[addressWithPortCapacity];
    formatAddressWithPort(sender, stranger, sizeof stranger);
    formatAddressWithPort(conn.peer, peer, sizeof peer);
    CONSOLE_LINE("Ignoring datagram from %s during a transfer to %s\n", stranger, peer);
}

// "192.0.2.7:1039(16)": an address with its port, "[2001:db8::7]:1039(28)" for IPv6, and the
// length of its socket address.
void reportAddressChange(const Connection& conn, const PeerAddress& sender) {
    char peer[addressWithPortCapacity];
    char stranger[addressWithPortCapacity];
    formatAddressWithPort(conn.peer, peer, sizeof peer);
    formatAddressWithPort(sender, stranger, sizeof stranger);
    CONSOLE_LINE("Unexpected remote address change %s(%d) -> %s(%d). Resetting connection\n", peer,
                 displayedLength(conn.peer), stranger, displayedLength(sender));
}

void reportUnreachable(const PeerAddress& sender) {
    const char* reason = std::strerror(errno);
    char text[addressWithPortCapacity];
    formatAddressWithPort(sender, text, sizeof text);
    CONSOLE_LINE("Ignoring RRQ from %s: %s\n", text, reason);
}

void reportPeerError(const Connection& conn, const DecodedPacket& packet) {
    if (serverConfig.verbose) {
        CLIENT_LINE(conn.client, "<< %15s :Error rc = %d msger = %s\n", addressTextOf(conn.client),
                    static_cast<int>(packet.errCode), packet.errText);
    } else {
        CLIENT_LINE(conn.client, "                Error --> %s\n", packet.errText);
    }
}

// A fingerprint of a request's bytes (FNV-1a), so that a transfer can tell a repeat of the
// request that started it from a new one without keeping the request.
std::uint64_t fingerprintOf(const PacketSlot& slot) {
    std::uint64_t hash = 14695981039346656037u;
    for (std::uint32_t i = 0; i < slot.length; ++i) {
        hash = (hash ^ slot.data[i]) * 1099511628211u;
    }
    return hash;
}

// With many clients, a read request from a running transfer's own peer that is not a repeat
// of the one that started it. With one client at a time it is ignored, as it always was.
bool isNewRequestFromPeer(Connection& conn, const DecodedPacket& packet) {
    if (serverConfig.clients == 1 || packet.opcode != opcodeNumber(Opcode::Rrq)) {
        return false;
    }
    const PacketSlot& request = receiveSlot(conn);
    return request.length != conn.requestLength ||
           fingerprintOf(request) != conn.requestFingerprint;
}

// A decoded datagram from the peer: an ERROR ends the transfer; everything else goes to the
// state machine. After a reset at the transmit limit the connection is closed, and the
// datagram is handled as one that arrived on a closed connection.
void handleDecoded(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    if (packet.opcode == opcodeNumber(Opcode::Error)) {
        if (conn.state != ConnState::Closed) {
            reportPeerError(conn, packet);
            summarizeEnd(conn, TransferEnd::ClientError, now);
            resetConnection(conn);
        }
        return;
    }
    if (conn.state != ConnState::Closed && isNewRequestFromPeer(conn, packet)) {
        // A client that restarted on the same port asks anew: its old transfer is of no use
        // to it any more, and waiting for that one to give up would make it ask in vain.
        summarizeEnd(conn, TransferEnd::TakenOver, now);
        resetKeepingDatagram(conn);
    }
    if (conn.state != ConnState::Closed) {
        dispatchPacket(conn, packet, now);
        return;
    }
    if (!passedOverWhenClosed(conn.client, packet)) {
        startTransfer(conn, conn.peer, conn.local, packet, now);
    }
}

void reportIgnoredRequest(const TransferTable& table, const PeerAddress& sender) {
    char text[addressWithPortCapacity];
    formatAddressWithPort(sender, text, sizeof text);
    CONSOLE_LINE("Ignoring RRQ from %s: %u transfers under way\n", text, table.count);
}

void reportDropped(const Connection& conn, const PeerAddress& sender, bool neverAnswered) {
    char dropped[addressWithPortCapacity];
    char newcomer[addressWithPortCapacity];
    formatAddressWithPort(conn.peer, dropped, sizeof dropped);
    formatAddressWithPort(sender, newcomer, sizeof newcomer);
    CONSOLE_LINE("Dropping transfer to %s, which %s, for a request from %s\n", dropped,
                 neverAnswered ? "never answered" : "stopped answering", newcomer);
}

// The server's own timeout, not the one a client asked for: forged requests asking for 255
// seconds hold an entry no longer than any other.
bool isNeverAnswered(const Connection& conn, std::uint32_t now) {
    const auto timeout = static_cast<std::uint32_t>(serverConfig.retransmitTimeoutMs);
    return !conn.peerAnswered && now - conn.startedMs >= timeout;
}

bool hasStoppedAnswering(const Connection& conn, std::uint32_t now) {
    return conn.peerAnswered &&
           std::uint64_t{now - conn.lastProgressMs} >= std::uint64_t{conn.retransmitTimeoutMs} * 2;
}

// The transfer a new request may displace when every entry is busy: of those whose client
// never answered although their first reply went out at least one of their timeouts before
// `now`, the one that has waited longest; failing that, of those whose client answered but
// has moved nothing on for two of their timeouts, the one longest without progress. None
// when every client answers, so a request never displaces a transfer that is under way.
Connection* findEvictable(TransferTable& table, std::uint32_t now, bool& neverAnswered) {
    Connection* silent = nullptr;
    Connection* stalled = nullptr;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        Connection& conn = table.entries[i];
        if (conn.state == ConnState::Closed) {
            continue;
        }
        if (isNeverAnswered(conn, now)) {
            if (silent == nullptr || now - conn.startedMs > now - silent->startedMs) {
                silent = &conn;
            }
        } else if (hasStoppedAnswering(conn, now)) {
            if (stalled == nullptr || now - conn.lastProgressMs > now - stalled->lastProgressMs) {
                stalled = &conn;
            }
        }
    }
    neverAnswered = silent != nullptr;
    return silent != nullptr ? silent : stalled;
}

// The entry a read request from a newcomer gets: a free one, or one whose client never
// answered or stopped answering, displaced without a word to that client. None when every
// client answers.
Connection* entryForRequest(TransferTable& table, const PeerAddress& sender, std::uint32_t now) {
    if (Connection* free = findClosedEntry(table)) {
        return free;
    }
    bool neverAnswered = false;
    Connection* displaced = findEvictable(table, now, neverAnswered);
    if (displaced != nullptr) {
        reportDropped(*displaced, sender, neverAnswered);
        summarizeEnd(*displaced, TransferEnd::Dropped, now);
        resetConnection(*displaced);
    }
    return displaced;
}

} // namespace

void handlePeerDatagram(Connection& conn, DecodedPacket& packet, std::uint32_t now) {
    conn.timerStartMs = now;
    if (isRepetition(conn) && !isEchoOfDuplicate(conn, now)) {
        if (mayRetransmit(conn)) {
            VERBOSE_LINE(conn.client, ">> : retransmiting answer by request\n");
            retransmitPending(conn, now);
            return;
        }
        CLIENT_LINE(conn.client,
                    "Retransmit requested but transmit count exceeded. Resetting connection\n");
        summarizeEnd(conn, TransferEnd::GivenUp, now);
        resetKeepingDatagram(conn);
    }
    if (decodePacket(receiveSlot(conn), packet, conn.client) == decodeAccepted) {
        handleDecoded(conn, packet, now);
    }
}

void startTransfer(Connection& conn, const PeerAddress& sender, const LocalAddress& local,
                   const DecodedPacket& packet, std::uint32_t now) {
    // Only a request names a new peer; every reply of the transfer goes to it.
    if (&sender != &conn.peer) {
        setPeer(conn, sender, local);
    }
    const PacketSlot& request = receiveSlot(conn);
    conn.requestLength = request.length;
    conn.requestFingerprint = fingerprintOf(request);
    dispatchPacket(conn, packet, now);
    conn.timerStartMs = now;
    conn.startedMs = now;
    conn.peerAnswered = false;
    conn.lastProgressMs = now;
}

void handleStrangerDatagram(Connection& conn, PacketSlot*& spare, const PeerAddress& sender,
                            const LocalAddress& local, DecodedPacket& packet, std::uint32_t now) {
    if (opcodeOf(*spare) != opcodeNumber(Opcode::Rrq)) {
        reportStranger(conn, sender);
        return;
    }
    const LineClient stranger = lineClientOf(sender);
    if (decodePacket(*spare, packet, stranger) != decodeAccepted) {
        return;
    }
    // A forged sender with no route back could not be served: taking over for it would end
    // the running transfer for nobody.
    if (!hasRouteTo(sender)) {
        reportUnreachable(sender);
        return;
    }
    reportAddressChange(conn, sender);
    summarizeEnd(conn, TransferEnd::TakenOver, now);
    resetConnection(conn);
    adoptDatagram(conn, spare);
    startTransfer(conn, sender, local, packet, now);
}

Connection* handleNewcomer(TransferTable& table, PacketSlot*& spare, const PeerAddress& sender,
                           const LocalAddress& local, DecodedPacket& packet, std::uint32_t now) {
    const LineClient newcomer = lineClientOf(sender);
    if (decodePacket(*spare, packet, newcomer) != decodeAccepted ||
        passedOverWhenClosed(newcomer, packet)) {
        return nullptr;
    }
    Connection* entry = entryForRequest(table, sender, now);
    if (entry == nullptr) {
        // No reply: boot firmware asks again, and by then an entry may be free.
        reportIgnoredRequest(table, sender);
        return nullptr;
    }
    adoptDatagram(*entry, spare);
    startTransfer(*entry, sender, local, packet, now);
    return entry;
}

bool passedOverWhenClosed(const LineClient& sender, const DecodedPacket& packet) {
    switch (static_cast<Opcode>(packet.opcode)) {
    case Opcode::Rrq:
        return false;
    case Opcode::Error: // nothing to end
        return true;
    case Opcode::Wrq: // logged as the state machine logs an ignored packet; no reply
        VERBOSE_LINE(sender, "<< %15s: Ignoring %s\n", addressTextOf(sender), packet.name);
        return true;
    default:
        CLIENT_LINE(sender, "Ignoring not RRQ/WRQ packet on closed connection\n");
        return true;
    }
}

bool isTimedOut(const Connection& conn, std::uint32_t now) {
    return msUntilTimeout(conn, now) == 0;
}

std::int64_t msUntilTimeout(const Connection& conn, std::uint32_t now) {
    // Wide arithmetic: a timeout near the 32-bit limit minus the time elapsed must not wrap.
    const std::int64_t left =
        std::int64_t{conn.retransmitTimeoutMs} - std::int64_t{now - conn.timerStartMs};
    return left > 0 ? left : 0;
}

void handleTimeout(Connection& conn, std::uint32_t now) {
    if (mayRetransmit(conn)) {
        VERBOSE_LINE(conn.client, ">> : retransmiting answer by timeout\n");
        retransmitPending(conn, now);
        conn.timerStartMs = now;
        return;
    }
    CLIENT_LINE(conn.client, "Timed out and transmit count exceeded. Resetting connection\n");
    summarizeEnd(conn, TransferEnd::GivenUp, now);
    resetConnection(conn);
}

} // namespace sorvel
