#include "protocol/window.h"

#include "protocol/packet.h"
#include "protocol/served_file.h"
#include "state/config.h"
#include "state/console.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvel {

namespace {

// A window and the next one read ahead, each at most the largest window granted.
constexpr std::size_t maxReadBlocks = maxRunDatagrams;

unsigned char* cellOf(Connection& conn, std::uint64_t block) {
    const Window& window = conn.window;
    return conn.readAhead.data + (block - 1) % window.cellCount * window.cellSize;
}

void writeHeader(unsigned char* cell, std::uint64_t block) {
    const auto number = static_cast<std::uint16_t>(block); // rolls over from 65535 to 0
    cell[0] = 0;
    cell[1] = static_cast<unsigned char>(Opcode::Data);
    cell[2] = static_cast<unsigned char>(number >> 8);
    cell[3] = static_cast<unsigned char>(number);
}

// Reads blocks from storedEnd up to `until` into their cells, in one read: never past the
// file's end or a failed read, and never over a cell of the window still unacknowledged.
void storeBlocks(Connection& conn, std::uint64_t until) {
    Window& window = conn.window;
    if (window.lastBlock != 0) {
        until = std::min(until, window.lastBlock + 1);
    }
    if (window.failedBlock != 0) {
        until = std::min(until, window.failedBlock);
    }
    until = std::min({until, window.first + window.cellCount, window.storedEnd + maxReadBlocks});
    if (until <= window.storedEnd) {
        return;
    }
    iovec parts[maxReadBlocks];
    std::size_t count = 0;
    for (std::uint64_t block = window.storedEnd; block < until; ++block, ++count) {
        parts[count].iov_base = cellOf(conn, block) + headerLength;
        parts[count].iov_len = conn.blockSize;
    }
    const std::uint64_t offset = (window.storedEnd - 1) * conn.blockSize;
    const BlocksRead read = readBlocksAt(conn.file, parts, count, offset);
    const std::uint64_t whole = read.bytes / conn.blockSize;
    for (std::uint64_t block = window.storedEnd; block < window.storedEnd + whole; ++block) {
        writeHeader(cellOf(conn, block), block);
    }
    const std::uint64_t next = window.storedEnd + whole;
    window.storedEnd = next;
    if (read.failed) {
        window.failedBlock = next;
    } else if (read.bytes < count * std::uint64_t{conn.blockSize}) {
        // The end of the file: the block after the whole ones is the last, short or empty.
        window.lastBlock = next;
        window.lastLength = static_cast<std::uint32_t>(read.bytes % conn.blockSize);
        writeHeader(cellOf(conn, next), next);
        window.storedEnd = next + 1;
    }
}

std::size_t datagramLengthOf(const Connection& conn, std::uint64_t block) {
    return headerLength + dataLengthOf(conn, block);
}

// The window's cells as they lie: one run, or two where the ring wraps.
DatagramRun runOf(Connection& conn) {
    const Window& window = conn.window;
    DatagramRun run{};
    run.datagramSize = window.cellSize;
    const std::uint64_t last = window.end - 1;
    const std::uint64_t firstCell = (window.first - 1) % window.cellCount;
    const std::uint64_t lastCell = (last - 1) % window.cellCount;
    const std::size_t lastLength = datagramLengthOf(conn, last);
    run.parts[0] = cellOf(conn, window.first);
    if (firstCell <= lastCell) {
        run.partCount = 1;
        run.partLengths[0] = (lastCell - firstCell) * window.cellSize + lastLength;
        return run;
    }
    run.partCount = 2;
    run.partLengths[0] = (window.cellCount - firstCell) * window.cellSize;
    run.parts[1] = conn.readAhead.data;
    run.partLengths[1] = lastCell * window.cellSize + lastLength;
    return run;
}

// Sends the run, segmented by the kernel unless it refused to once for this transfer.
bool sendRun(Connection& conn, const DatagramRun& run) {
    Window& window = conn.window;
    if (!window.segmentationRefused) {
        if (sendSegmented(conn.sock, run, conn.peer, conn.peerLen) != -1) {
            return true;
        }
        if (!segmentationRefused()) {
            return false;
        }
        window.segmentationRefused = true;
        VERBOSE_LINE(">> : Segmentation refused (%s): each datagram of a window is sent on its "
                     "own\n",
                     std::strerror(errno));
    }
    return sendEachDatagram(conn.sock, run, conn.peer, conn.peerLen) == 0;
}

} // namespace

void openWindow(Connection& conn, std::uint16_t size) {
    Window& window = conn.window;
    window = Window{};
    window.size = size;
    window.cellSize = static_cast<std::uint32_t>(headerLength) + conn.blockSize;
    window.cellCount = static_cast<std::uint32_t>(readAheadCapacity / window.cellSize);
    window.first = 1;
    window.end = 1;
    window.storedEnd = 1;
}

bool placeWindow(Connection& conn, std::uint64_t from) {
    Window& window = conn.window;
    window.first = from;
    std::uint64_t end = from + window.size;
    storeBlocks(conn, end);
    if (window.lastBlock != 0) {
        end = std::min(end, window.lastBlock + 1);
    }
    if (window.storedEnd < end) {
        return false;
    }
    window.end = end;
    return true;
}

std::size_t dataLengthOf(const Connection& conn, std::uint64_t block) {
    return block == conn.window.lastBlock ? conn.window.lastLength : conn.blockSize;
}

void transmitWindow(Connection& conn, bool retransmit, std::uint32_t now) {
    noteTransmission(conn, retransmit, now);
    const Window& window = conn.window;
    bool sent = false;
    if (window.end - window.first == 1) {
        const unsigned char* cell = cellOf(conn, window.first);
        sent = sendTo(conn.sock, cell, datagramLengthOf(conn, window.first), 0, conn.peer,
                      conn.peerLen) != -1;
    } else {
        sent = sendRun(conn, runOf(conn));
    }
    if (!sent) {
        reportFailedSend(conn);
    }
}

void readNextWindowAhead(Connection& conn) {
    storeBlocks(conn, conn.window.end + conn.window.size);
}

} // namespace sorvel
