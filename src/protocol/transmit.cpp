// Counting and timing a transmission, and sending it: one datagram with one call, a window
// segmented by the kernel or, where it refuses, each datagram with one call. The least round
// trip the transfer measured, and the echo window it gives.
#include "protocol/transmit.h"

#include "platform/socket.h"
#include "protocol/window.h"
#include "state/console.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

void noteTransmission(Connection& conn, bool retransmit, std::uint32_t now) {
    conn.transmitCount = retransmit ? conn.transmitCount + 1 : 1;
    conn.lastSentMs = now;
    if (!retransmit) {
        conn.timerTransmits = 1;
        conn.firstSentMs = now;
    }
}

// The datagrams of a run: its bytes in whole datagrams, and the last, shorter one.
std::uint32_t datagramsOf(const DatagramRun& run) {
    return static_cast<std::uint32_t>((bytesOf(run) + run.datagramSize - 1) / run.datagramSize);
}

void transmit(Connection& conn, const DatagramRun& run, bool retransmit, std::uint32_t now) {
    noteTransmission(conn, retransmit, now);
    if (retransmit) {
        conn.resentDatagrams += datagramsOf(run);
    }
    RunSending& sending = conn.window.sending;
    const bool segmenting = !sending.eachDatagram;
    const bool sent = sendRun(conn.sock, run, conn.peer, conn.local, sending);
    const int error = errno;
    if (segmenting && sending.eachDatagram) {
        VERBOSE_LINE(conn.client,
                     ">> : Segmentation refused (%s): each datagram of a window is sent on its "
                     "own\n",
                     std::strerror(sending.refusal));
    }
    if (!sent) {
        conn.failedSendError = error;
        errno = error;
        // The console has always named a failed send "sendto()", whatever call sends.
        printSocketError("sendto()");
    }
}

} // namespace

void transmitSlot(Connection& conn, const PacketSlot& slot, bool retransmit, std::uint32_t now) {
    DatagramRun run{};
    run.parts[0] = slot.data;
    run.partLengths[0] = slot.length;
    run.partCount = 1;
    run.datagramSize = slot.length;
    transmit(conn, run, retransmit, now);
}

void transmitWindow(Connection& conn, bool retransmit, std::uint32_t now) {
    transmit(conn, windowRun(conn), retransmit, now);
}

void retransmitPending(Connection& conn, std::uint32_t now) {
    if (conn.state == ConnState::DataSent) {
        transmitWindow(conn, true, now);
    } else {
        transmitSlot(conn, lastReplySlot(conn), true, now);
    }
}

void sampleRoundTrip(Connection& conn, std::uint32_t now) {
    if (conn.transmitCount != 1) {
        return;
    }
    const std::uint32_t sample = now - conn.firstSentMs;
    conn.roundTripMs = std::min(conn.roundTripMs, sample);
}

void noteProgress(Connection& conn, std::uint64_t block, std::uint32_t now) {
    sampleRoundTrip(conn, now);
    conn.peerAnswered = true;
    conn.lastProgressMs = now;
    conn.acknowledgedBytes =
        block >= conn.window.lastBlock ? conn.fileSize : block * std::uint64_t{conn.blockSize};
}

std::uint32_t echoWindowMs(const Connection& conn) {
    if (conn.roundTripMs == noRoundTrip) {
        return minEchoWindowMs;
    }
    const std::uint32_t ceiling = conn.retransmitTimeoutMs / 2;
    // Capped before it is doubled, so the doubling cannot wrap.
    const std::uint32_t doubled = std::min(conn.roundTripMs, ceiling) * 2;
    return std::clamp(doubled, minEchoWindowMs, ceiling);
}

bool isWithinEchoWindow(const Connection& conn, std::uint32_t now) {
    return now - conn.lastSentMs < echoWindowMs(conn);
}

} // namespace sorvel
