// The receive loop. Every datagram is received straight into a spare slot and handed, where
// it lies, to the transfer whose peer sent it: the spare is swapped into that transfer's ring.
// A datagram from any other sender is handled as on an idle server: a read request starts a
// transfer in a free entry, or in the entry of a transfer whose client never answered.
//
// Timers are the loop's: after every datagram and before every receive, every transfer whose
// retransmission time ran out is handled, so no flood of datagrams can hold a retransmission
// back. The wait for a datagram is the receive itself, with a time limit that ends before the
// nearest deadline; the last stretch before it is waited on the kernel's precise timers,
// since the receive's limit runs on a coarse wheel that rounds a long wait up. Nothing on
// this path formats a trace line unless "-v" asks for it.
#include "server/serve.h"

#include "platform/clock.h"
#include "protocol/session.h"
#include "server/stop.h"
#include "state/config.h"
#include "state/console.h"

#include <algorithm>
#include <cstdio>

namespace sorvel {

namespace {

constexpr std::int64_t noDeadline = -1;
// The receive's limit before the loop first sets one: no real limit, so the first is set.
constexpr long limitNeverSet = -2;
// Within this much of the nearest deadline, the wait is on the precise timers.
constexpr std::int64_t preciseWaitMs = 50;
// The coarse wheel adds up to an eighth of a wait, and two ticks; the limit is cut so that
// even then the receive returns this far before the deadline.
constexpr std::int64_t coarseMarginMs = 25;
// A limit already set this much above the one wanted still returns before the deadline.
constexpr std::int64_t limitSlackMs = 5;

void stopIfRequested(TransferTable& table) {
    if (stopRequested()) {
        stopServer(table);
    }
}

// The receive's time limit for a deadline `left` ms away, or no limit when none is. While the
// limit set still fits, it stays: with several transfers the nearest deadline moves with
// every datagram, and each new limit would cost a system call.
bool armReceiveLimit(Socket sock, std::int64_t left, long& limitSet) {
    long wanted = noTimeLimit;
    if (left != noDeadline) {
        wanted = static_cast<long>((left - coarseMarginMs) * 8 / 9);
        const bool fits =
            limitSet > 0 && limitSet >= wanted / 2 && limitSet <= wanted + limitSlackMs;
        if (fits) {
            return true;
        }
    }
    if (wanted == limitSet) {
        return true;
    }
    if (setReceiveTimeout(sock, wanted) != 0) {
        return false;
    }
    limitSet = wanted;
    return true;
}

void reportIgnoredRequest(const TransferTable& table, const Sender& sender) {
    std::printf("Ignoring RRQ from %s:%u: %u transfers under way\n",
                formatIpv4(sender.address.sin_addr.s_addr),
                unsigned{netToHost16(sender.address.sin_port)}, table.count);
}

void reportDropped(const Connection& conn, const Sender& sender) {
    char peer[ipv4TextCapacity];
    std::snprintf(peer, sizeof peer, "%s", formatIpv4(conn.peer.sin_addr.s_addr));
    std::printf("Dropping transfer to %s:%u, which never answered, for a request from %s:%u\n",
                peer, unsigned{netToHost16(conn.peer.sin_port)},
                formatIpv4(sender.address.sin_addr.s_addr),
                unsigned{netToHost16(sender.address.sin_port)});
}

// The entry a read request from a newcomer gets: a free one, or one whose client never
// answered, displaced without a word to that client. None when every client has answered.
Connection* entryForRequest(TransferTable& table, const Sender& sender, std::uint32_t now) {
    if (Connection* free = findClosedEntry(table)) {
        return free;
    }
    const auto timeout = static_cast<std::uint32_t>(serverConfig.retransmitTimeoutMs);
    Connection* displaced = findNeverAnswered(table, now, timeout);
    if (displaced != nullptr) {
        reportDropped(*displaced, sender);
        resetConnection(*displaced);
    }
    return displaced;
}

// A datagram from a sender that no running transfer has as its peer.
void handleNewcomer(TransferTable& table, PacketSlot*& spare, const Sender& sender,
                    DecodedPacket& packet, std::uint32_t now) {
    if (decodePacket(*spare, packet) != decodeAccepted || passedOverWhenClosed(sender, packet)) {
        return;
    }
    Connection* entry = entryForRequest(table, sender, now);
    if (entry == nullptr) {
        // No reply: boot firmware asks again, and by then an entry may be free.
        reportIgnoredRequest(table, sender);
        return;
    }
    adoptDatagram(*entry, spare);
    startTransfer(*entry, sender, packet, now);
}

// Datagram `index` of the batch just received: routed, then the timers it may have let run
// out.
void handleReceived(TransferTable& table, const ReceiveBatch& batch, std::size_t index,
                    DecodedPacket& packet) {
    PacketSlot*& spare = table.spares[index];
    const std::size_t length = receivedLength(batch, index);
    spare->length = static_cast<std::uint32_t>(length);
    const Sender sender{batch.senders[index], senderLengthOf(batch, index)};
    // Before the owner is known, so it shows the sender of every datagram, and no prefix.
    if (serverConfig.verbose) {
        std::printf("< %15s: Got UDP packet. Size=%zu\n",
                    formatIpv4(sender.address.sin_addr.s_addr), length);
    }
    const std::uint32_t now = nowMs();
    routeDatagram(table, spare, sender, packet, now);
    handleDueTimeouts(table, now);
}

enum class Received {
    Datagrams, // the count is in `count`
    Nothing,   // the time ran out, or a signal cut the wait short: the loop goes round
    Failed,    // the line is printed; the loop ends
};

// Waits for datagrams until the nearest deadline and takes them: on the receive's own time
// limit while the deadline is far, on the precise timers for its last stretch.
Received receive(TransferTable& table, std::int64_t left, ReceiveBatch& batch, long& limitSet,
                 int& count) {
    const Socket sock = table.entries[0].sock;
    const bool precise = left != noDeadline && left <= preciseWaitMs;
    if (precise) {
        const int ready = waitForDatagram(sock, static_cast<long>(std::max<std::int64_t>(left, 1)));
        if (ready <= 0) {
            if (ready == 0 || receiveInterrupted()) {
                return Received::Nothing;
            }
            printSocketError("poll()");
            return Received::Failed;
        }
    } else if (!armReceiveLimit(sock, left, limitSet)) {
        printSocketError("setsockopt()");
        return Received::Failed;
    }
    const std::size_t capacity = std::min<std::size_t>(table.count, maxReceiveBatch);
    for (std::size_t i = 0; i < capacity; ++i) {
        setReceiveBuffer(batch, i, table.spares[i]->data, slotCapacity);
    }
    count = receiveBatch(sock, batch, capacity, !precise);
    if (count >= 0) {
        return Received::Datagrams;
    }
    // A datagram that poll saw may still be dropped by the receive (a bad checksum).
    if (receiveTimedOut() || receiveInterrupted()) {
        return Received::Nothing;
    }
    printSocketError("recvfrom()");
    return Received::Failed;
}

} // namespace

void routeDatagram(TransferTable& table, PacketSlot*& spare, const Sender& sender,
                   DecodedPacket& packet, std::uint32_t now) {
    setLineClient(sender.address);
    if (Connection* owner = findTransferOf(table, sender)) {
        adoptDatagram(*owner, spare);
        handlePeerDatagram(*owner, packet, now);
        return;
    }
    // One client at a time: the sender is a stranger to the transfer under way.
    if (table.count == 1 && table.entries[0].state != ConnState::Closed) {
        handleStrangerDatagram(table.entries[0], spare, sender, packet, now);
        return;
    }
    handleNewcomer(table, spare, sender, packet, now);
}

// One scan does both: the table is small, and a scan costs less than a heap would.
std::int64_t handleDueTimeouts(TransferTable& table, std::uint32_t now) {
    std::int64_t nearest = noDeadline;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        Connection& conn = table.entries[i];
        if (conn.state == ConnState::Closed) {
            continue;
        }
        if (isTimedOut(conn, now)) {
            setLineClient(conn.peer);
            handleTimeout(conn, now);
        }
        if (conn.state != ConnState::Closed) {
            const std::int64_t left = msUntilTimeout(conn, now);
            nearest = nearest == noDeadline ? left : std::min(nearest, left);
        }
    }
    return nearest;
}

void serve(TransferTable& table) {
    DecodedPacket packet{};
    ReceiveBatch batch{};
    long limitSet = limitNeverSet;
    for (;;) {
        stopIfRequested(table);
        const std::int64_t left = handleDueTimeouts(table, nowMs());
        int count = 0;
        const Received received = receive(table, left, batch, limitSet, count);
        // Under a flood the receive never waits, so the stop flag is looked at after each.
        stopIfRequested(table);
        if (received == Received::Failed) {
            resetAll(table);
            return;
        }
        for (int i = 0; i < count; ++i) {
            handleReceived(table, batch, static_cast<std::size_t>(i), packet);
        }
    }
}

} // namespace sorvel
