// Counting and timing a transmission, and sending it: one datagram with one call, a window
// segmented by the kernel or, where it refuses, each datagram with one call.
#include "protocol/transmit.h"

#include "platform/socket.h"
#include "protocol/window.h"
#include "state/console.h"

#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

void noteTransmission(Connection& conn, bool retransmit, std::uint32_t now) {
    conn.transmitCount = retransmit ? conn.transmitCount + 1 : 1;
    conn.lastSentMs = now;
    if (!retransmit) {
        conn.firstSentMs = now;
    }
}

// A run of several datagrams goes out segmented by the kernel, unless it refused to once for
// this transfer.
bool sendSeveral(Connection& conn, const DatagramRun& run) {
    Window& window = conn.window;
    if (!window.segmentationRefused) {
        if (sendSegmented(conn.sock, run, conn.peer, conn.local) != -1) {
            return true;
        }
        if (!segmentationRefused()) {
            return false;
        }
        window.segmentationRefused = true;
        VERBOSE_LINE(conn.client,
                     ">> : Segmentation refused (%s): each datagram of a window is sent on its "
                     "own\n",
                     std::strerror(errno));
    }
    return sendEachDatagram(conn.sock, run, conn.peer, conn.local) == 0;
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
    const bool one = run.partCount == 1 && run.partLengths[0] <= run.datagramSize;
    const bool sent =
        one ? sendTo(conn.sock, run.parts[0], run.partLengths[0], conn.peer, conn.local) != -1
            : sendSeveral(conn, run);
    if (!sent) {
        conn.failedSendError = errno;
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

} // namespace sorvel
