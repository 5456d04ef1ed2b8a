// The receive loop, four steps round: the nearest deadline, the wait for datagrams until
// then, each datagram routed to whose it is, and the timers it may have let run out. Every
// datagram is received straight into a spare slot and handed, where it lies, to the transfer
// whose peer sent it: the spare is swapped into that transfer's ring. A datagram from any
// other sender is handled as on an idle server.
//
// The timers are looked at after every datagram and before every receive, so no flood of
// datagrams can hold a retransmission back.
#include "server/serve.h"

#include "platform/clock.h"
#include "platform/console_output.h"
#include "platform/receive.h"
#include "protocol/session.h"
#include "protocol/transfer.h"
#include "server/stop.h"
#include "state/console.h"

#include <algorithm>

namespace sorvel {

namespace {

// While the console's reader takes nothing, its lines are offered again this often.
constexpr std::int64_t consoleRetryMs = 20;

// The lines of the datagrams just handled go out before the wait, as much of them as the
// console takes; what it left waits at most consoleRetryMs, so lines still appear promptly.
std::int64_t waitBeside(std::int64_t msLeft) {
    flushConsole();
    if (!consolePending()) {
        return msLeft;
    }
    return msLeft == noDeadline ? consoleRetryMs : std::min(msLeft, consoleRetryMs);
}

// Datagram `index` of the batch just received: routed, then the timers it may have let run
// out. False when a failed send ends the server.
bool handleReceived(TransferTable& table, const ReceiveBatch& batch, std::size_t index,
                    DecodedPacket& packet) {
    PacketSlot*& spare = table.spares[index];
    const std::size_t length = receivedLength(batch, index);
    spare->length = static_cast<std::uint32_t>(length);
    const PeerAddress& sender = batch.senders[index];
    // No reply can go to port 0: such a datagram is forged, and nothing looks at it; nor to a
    // sender the receive did not name, or one posing as another family's (platform/receive.h).
    if (portOf(sender) == 0) {
        return true;
    }
    // Before the owner is known, so it shows the sender of every datagram, and no prefix.
    if (traceLinesOn()) {
        char text[addressTextCapacity];
        formatAddress(sender, text, sizeof text);
        CONSOLE_LINE("< %15s: Got UDP packet. Size=%zu\n", text, length);
    }
    const std::uint32_t now = nowMs();
    if (isAllowedSender(table, *spare, sender, now)) {
        Connection* handler = routeDatagram(table, spare, sender, batch.locals[index], packet, now);
        if (handler != nullptr && settleFailedSend(*handler, now)) {
            return false;
        }
    }
    bool serverEnds = false;
    static_cast<void>(handleDueTimeouts(table, now, serverEnds));
    return !serverEnds;
}

// The worker stops: every transfer under way ends, each with its line where "-summary" asks,
// and a failure of its own stops every other worker too.
ServeEnd endServing(TransferTable& table, ServeEnd why) {
    const std::uint32_t now = nowMs();
    for (std::uint32_t i = 0; i < table.count; ++i) {
        endTransfer(table.entries[i], TransferEnd::Stopped, now);
    }
    if (why != ServeEnd::Stopped) {
        requestStop();
    }
    return why;
}

} // namespace

Connection* routeDatagram(TransferTable& table, PacketSlot*& spare, const PeerAddress& sender,
                          const LocalAddress& local, DecodedPacket& packet, std::uint32_t now) {
    if (Connection* owner = findTransferOf(table, sender)) {
        adoptDatagram(*owner, spare);
        handlePeerDatagram(*owner, packet, now);
        return owner;
    }
    // One client at a time: the sender is a stranger to the transfer under way.
    if (table.context->oneClientAtATime && table.count > 0 &&
        table.entries[0].state != ConnState::Closed) {
        handleStrangerDatagram(table.entries[0], spare, sender, local, packet, now);
        return &table.entries[0];
    }
    return handleNewcomer(table, spare, sender, local, packet, now);
}

bool settleFailedSend(Connection& conn, std::uint32_t now) {
    const int error = conn.failedSendError;
    if (error == 0) {
        return false;
    }
    conn.failedSendError = 0;
    endTransfer(conn, TransferEnd::SendError, now);
    // A destination that cannot be sent to is the peer's doing, which a forged datagram can
    // bring about at will: it costs that transfer, never the server.
    return isOwnSocketFailure(error);
}

// One scan does both: the table is small, and a scan costs less than a heap would.
std::int64_t handleDueTimeouts(TransferTable& table, std::uint32_t now, bool& serverEnds) {
    std::int64_t nearest = noDeadline;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        Connection& conn = table.entries[i];
        if (conn.state == ConnState::Closed) {
            continue;
        }
        if (isTimedOut(conn, now)) {
            handleTimeout(conn, now);
            if (settleFailedSend(conn, now)) {
                serverEnds = true;
                return noDeadline;
            }
        }
        if (conn.state != ConnState::Closed) {
            const std::int64_t left = msUntilTimeout(conn, now);
            nearest = nearest == noDeadline ? left : std::min(nearest, left);
        }
    }
    return nearest;
}

namespace {

ServeEnd serveUntilStopped(TransferTable& table) {
    DecodedPacket packet{};
    ReceiveBatch batch{};
    Receiver receiver = makeReceiver(table.sock);
    // As many as are queued, with one client at a time too: a client's final ACK and its next
    // request come together.
    const std::size_t capacity = maxReceiveBatch;
    for (;;) {
        // A stop asked for before the loop began only set the flag.
        if (stopRequested()) {
            return endServing(table, ServeEnd::Stopped);
        }
        bool serverEnds = false;
        const std::int64_t left = handleDueTimeouts(table, nowMs(), serverEnds);
        if (serverEnds) {
            return endServing(table, ServeEnd::SendFailed);
        }
        for (std::size_t i = 0; i < capacity; ++i) {
            setReceiveBuffer(batch, i, table.spares[i]->data, slotCapacity);
        }
        int count = 0;
        const Received received =
            waitAndReceive(receiver, waitBeside(left), batch, capacity, count);
        // Under a flood the receive never waits, so the stop flag is looked at after each.
        if (stopRequested()) {
            return endServing(table, ServeEnd::Stopped);
        }
        if (received == Received::Failed) {
            return endServing(table, ServeEnd::ReceiveFailed);
        }
        for (int i = 0; i < count; ++i) {
            if (!handleReceived(table, batch, static_cast<std::size_t>(i), packet)) {
                return endServing(table, ServeEnd::SendFailed);
            }
        }
    }
}

} // namespace

ServeEnd serve(TransferTable& table) {
    const std::size_t slot = enterLoop();
    const ServeEnd end = serveUntilStopped(table);
    leaveLoop(slot);
    return end;
}

} // namespace sorvel
