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
//   anything, or stopped moving it on for two of the server's timeouts: forged requests and
//   forged ACKs, which cannot acknowledge what the forger never sees, can only displace each
//   other.
#include "protocol/session.h"

#include "platform/socket.h"
#include "protocol/transfer.h"
#include "protocol/transmit.h"
#include "state/console.h"

#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

const ServerConfig& settingsOf(const Connection& conn) {
    return *conn.context->settings;
}

// The server's own timer sends a reply at most maxTransmits times, the first included; the
// client may ask for more, up to maxTransmitsAsked in all.
bool mayResendOnTimeout(const Connection& conn) {
    return conn.timerTransmits < settingsOf(conn).maxTransmits &&
           conn.transmitCount < maxTransmitsAsked;
}

bool mayResendAsked(const Connection& conn) {
    return conn.transmitCount < maxTransmitsAsked;
}

bool isRepetition(Connection& conn) {
    const PacketSlot& received = receiveSlot(conn);
    const PacketSlot& answered = answeredSlot(conn);
    return received.length == answered.length &&
           std::memcmp(received.data, answered.data, received.length) == 0;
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

// Whether the datagram received is the request that started the transfer, again.
bool isRequestAgain(Connection& conn) {
    const PacketSlot& received = receiveSlot(conn);
    return received.length == conn.requestLength &&
           fingerprintOf(received) == conn.requestFingerprint;
}

// A repeated ACK right behind the pending reply answers a copy of the block before it (a
// duplicate, or a retransmission crossing the ACK), not a lost reply. A repeated request
// is always a request.
bool isEchoOfDuplicate(Connection& conn, std::uint32_t now) {
    return !isRequestAgain(conn) && isWithinEchoWindow(conn, now);
}

void reportPeerError(const Connection& conn, const DecodedPacket& packet) {
    if (traceLinesOn()) {
        CLIENT_LINE(conn.client, "<< %15s :Error rc = %d msger = %s\n", addressTextOf(conn.client),
                    static_cast<int>(packet.error.errCode), shownText(packet.error.errText).text());
    } else {
        CLIENT_LINE(conn.client, "                Error --> %s\n",
                    shownText(packet.error.errText).text());
    }
}

// With many clients, a read request from a running transfer's own peer that is not a repeat
// of the one that started it: a client that restarted on the same port asks anew, and its old
// transfer is of no use to it any more. With one client at a time it is ignored, as it always
// was.
bool isNewRequestFromPeer(Connection& conn, const DecodedPacket& packet) {
    return !conn.context->oneClientAtATime && packet.opcode == Opcode::Rrq && !isRequestAgain(conn);
}

// A decoded datagram from the peer: an ERROR ends the transfer; a new request starts over;
// everything else goes to the state machine. After a reset at the transmit limit the
// connection is closed, and the datagram is handled as one that arrived on a closed connection.
void handleDecoded(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    const bool running = conn.state != ConnState::Closed;
    const bool startsOver =
        running ? isNewRequestFromPeer(conn, packet) : !passedOverWhenClosed(conn.client, packet);
    // The peer is there, whatever it sent; but a request the running transfer passes over (with
    // one client at a time any, with many a repeat of the one that started it) proves nothing of
    // it: a client that asks anew more often than the timeout would otherwise keep a transfer it
    // no longer takes alive for ever.
    const bool request = packet.opcode == Opcode::Rrq || packet.opcode == Opcode::Wrq;
    if (!(running && request && !startsOver)) {
        conn.timerStartMs = now;
    }
    if (running && packet.opcode == Opcode::Error) {
        reportPeerError(conn, packet);
        endTransfer(conn, TransferEnd::ClientError, now);
        return;
    }
    if (startsOver) {
        startTransfer(conn, packet, now);
    } else if (running) {
        dispatchPacket(conn, packet, now);
    }
}

// Both judged on the server's own timeout, not on the one a client asked for: a forged request
// asking for 255 seconds, even with a forged ACK 0 behind it (an OACK's acknowledgement is
// always block 0), holds an entry no longer than any other.
std::uint32_t serverTimeoutMs(const Connection& conn) {
    return static_cast<std::uint32_t>(settingsOf(conn).retransmitTimeoutMs);
}

bool isNeverAnswered(const Connection& conn, std::uint32_t now) {
    return !conn.peerAnswered && now - conn.startedMs >= serverTimeoutMs(conn);
}

bool hasStoppedAnswering(const Connection& conn, std::uint32_t now) {
    return conn.peerAnswered &&
           std::uint64_t{now - conn.lastProgressMs} >= std::uint64_t{serverTimeoutMs(conn)} * 2;
}

// The transfer a new request may displace when every entry is busy: of those whose client
// never answered although their first reply went out at least one of the server's timeouts
// before `now`, the one that has waited longest; failing that, of those whose client answered
// but has moved nothing on for two of those timeouts, the one longest without progress. None
// when every client answers, so a request never displaces a transfer that is under way.
Connection* findEvictable(TransferTable& table, std::uint32_t now, bool& neverAnswered) {
    Connection* silent = nullptr;
    Connection* stalled = nullptr;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        Connection& conn = table.entries[i];
        // Displacing a transfer that holds no place would give the newcomer none.
        if (conn.state == ConnState::Closed || !conn.holdsPlace) {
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

// Ends the transfer in `conn` for another that takes its entry and its place at once: a place
// given back in between could go to another worker's request, and the new transfer would find
// none.
void endForSuccessor(Connection& conn, TransferEnd how, std::uint32_t now, bool keepDatagram) {
    const bool held = conn.holdsPlace;
    conn.holdsPlace = false;
    if (keepDatagram) {
        endTransferKeepingDatagram(conn, how, now);
    } else {
        endTransfer(conn, how, now);
    }
    conn.holdsPlace = held;
}

// No reply: boot firmware asks again, and by then a place may be free.
void reportNoPlace(const ServeContext& context, const PeerAddress& sender) {
    CONSOLE_LINE("Ignoring RRQ from %s: %u transfers under way\n", peerText(sender).text,
                 context.limit->most);
}

// With several workers, a transfer whose last block has gone out gives its place back but
// keeps its entry for the final ACK. When every entry of the worker holds one such or one with
// a place, the one whose last block went out first makes way.
Connection* reclaimFinished(TransferTable& table, const PeerAddress& sender, std::uint32_t now) {
    Connection* oldest = nullptr;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        Connection& conn = table.entries[i];
        if (conn.state != ConnState::Closed && !conn.holdsPlace &&
            (oldest == nullptr || now - conn.lastSentMs > now - oldest->lastSentMs)) {
            oldest = &conn;
        }
    }
    if (oldest != nullptr) {
        CONSOLE_LINE("Dropping transfer to %s, which has had its last block, for a request from "
                     "%s\n",
                     peerText(oldest->peer).text, peerText(sender).text);
        endTransfer(*oldest, TransferEnd::Dropped, now);
    }
    return oldest;
}

// The entry a read request from a newcomer gets, with one of the server's places: a free entry
// while the server has a place; failing that, the entry and the place of a transfer of this
// worker whose client never answered or stopped answering, displaced without a word to that
// client. None when neither.
Connection* entryForRequest(TransferTable& table, const PeerAddress& sender, std::uint32_t now) {
    ClientLimit& limit = *table.context->limit;
    const bool placed = takeClientPlace(limit);
    if (placed) {
        Connection* entry = findClosedEntry(table);
        entry = entry != nullptr ? entry : reclaimFinished(table, sender, now);
        if (entry != nullptr) {
            entry->holdsPlace = true;
            return entry;
        }
    }
    bool neverAnswered = false;
    Connection* displaced = findEvictable(table, now, neverAnswered);
    if (displaced != nullptr) {
        CONSOLE_LINE("Dropping transfer to %s, which %s, for a request from %s\n",
                     peerText(displaced->peer).text,
                     neverAnswered ? "never answered" : "stopped answering", peerText(sender).text);
        endForSuccessor(*displaced, TransferEnd::Dropped, now, false);
    }
    // The newcomer takes the displaced transfer's place, not a second one.
    if (placed) {
        giveClientPlaceBack(limit);
    }
    return displaced;
}

} // namespace

void handlePeerDatagram(Connection& conn, DecodedPacket& packet, std::uint32_t now) {
    if (isRepetition(conn) && !isEchoOfDuplicate(conn, now)) {
        conn.timerStartMs = now;
        if (mayResendAsked(conn)) {
            VERBOSE_LINE(conn.client, ">> : retransmiting answer by request\n");
            retransmitPending(conn, now);
            return;
        }
        CLIENT_LINE(conn.client,
                    "Retransmit requested but transmit count exceeded. Resetting connection\n");
        endTransferKeepingDatagram(conn, TransferEnd::GivenUp, now);
    }
    if (decodePacket(receiveSlot(conn), packet, conn.client) != Decode::Accepted) {
        conn.timerStartMs = now; // a broken datagram still shows the peer is there
        return;
    }
    handleDecoded(conn, packet, now);
}

void startTransfer(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    // Waiting for the old transfer to give up would make its client ask in vain.
    if (conn.state != ConnState::Closed) {
        endForSuccessor(conn, TransferEnd::TakenOver, now, true);
    }
    if (!takePlace(conn)) {
        reportNoPlace(*conn.context, conn.peer);
        return;
    }
    const PacketSlot& request = receiveSlot(conn);
    conn.requestLength = request.length;
    conn.requestFingerprint = fingerprintOf(request);
    // Before the request is handled: a transfer that ends at once is timed from its request.
    conn.timerStartMs = now;
    conn.startedMs = now;
    conn.peerAnswered = false;
    conn.lastProgressMs = now;
    dispatchPacket(conn, packet, now);
}

void handleStrangerDatagram(Connection& conn, PacketSlot*& spare, const PeerAddress& sender,
                            const LocalAddress& local, DecodedPacket& packet, std::uint32_t now) {
    if (opcodeOf(*spare) != Opcode::Rrq) {
        CONSOLE_LINE("Ignoring datagram from %s during a transfer to %s\n", peerText(sender).text,
                     peerText(conn.peer).text);
        return;
    }
    const LineClient stranger = lineClientOf(sender, false);
    if (decodePacket(*spare, packet, stranger) != Decode::Accepted) {
        return;
    }
    // A forged sender with no route back could not be served: taking over for it would end
    // the running transfer for nobody.
    if (!hasRouteTo(conn.context->routeProbe, sender)) {
        const char* reason = std::strerror(errno);
        CONSOLE_LINE("Ignoring RRQ from %s: %s\n", peerText(sender).text, reason);
        return;
    }
    // "192.0.2.7:1039(16)": an address with its port, "[2001:db8::7]:1039(28)" for IPv6, and
    // the length of its socket address.
    CONSOLE_LINE("Unexpected remote address change %s(%d) -> %s(%d). Resetting connection\n",
                 peerText(conn.peer).text, displayedLength(conn.peer), peerText(sender).text,
                 displayedLength(sender));
    endForSuccessor(conn, TransferEnd::TakenOver, now, false);
    adoptDatagram(conn, spare);
    setPeer(conn, sender, local);
    startTransfer(conn, packet, now);
}

Connection* handleNewcomer(TransferTable& table, PacketSlot*& spare, const PeerAddress& sender,
                           const LocalAddress& local, DecodedPacket& packet, std::uint32_t now) {
    const LineClient newcomer = lineClientOf(sender, !table.context->oneClientAtATime);
    if (decodePacket(*spare, packet, newcomer) != Decode::Accepted ||
        passedOverWhenClosed(newcomer, packet)) {
        return nullptr;
    }
    Connection* entry = entryForRequest(table, sender, now);
    if (entry == nullptr) {
        reportNoPlace(*table.context, sender);
        return nullptr;
    }
    adoptDatagram(*entry, spare);
    setPeer(*entry, sender, local);
    startTransfer(*entry, packet, now);
    return entry;
}

bool passedOverWhenClosed(const LineClient& sender, const DecodedPacket& packet) {
    switch (packet.opcode) {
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

bool isAllowedSender(TransferTable& table, const PacketSlot& datagram, const PeerAddress& sender,
                     std::uint32_t now) {
    const ServerConfig& settings = *table.context->settings;
    if (settings.allowedCount == 0) {
        return true;
    }
    for (std::uint32_t i = 0; i < settings.allowedCount; ++i) {
        if (isInNetwork(sender, settings.allowed[i])) {
            return true;
        }
    }
    if (opcodeOf(datagram) == Opcode::Rrq && isRefusalLineDue(table, sender, now)) {
        CONSOLE_LINE("Ignoring RRQ from %s: not allowed\n", peerText(sender).text);
    }
    return false;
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
    if (mayResendOnTimeout(conn)) {
        VERBOSE_LINE(conn.client, ">> : retransmiting answer by timeout\n");
        ++conn.timerTransmits;
        retransmitPending(conn, now);
        conn.timerStartMs = now;
        return;
    }
    CLIENT_LINE(conn.client, "Timed out and transmit count exceeded. Resetting connection\n");
    endTransfer(conn, TransferEnd::GivenUp, now);
}

} // namespace sorvel
