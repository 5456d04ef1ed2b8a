// The store's reads: many blocks with one preadv into their cells, never over a cell still in
// flight, never past a failed read or the end of the file.
#include "protocol/window.h"

#include "protocol/packet.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace sorvel {

namespace {

struct BlocksRead {
    std::uint64_t bytes; // read into the parts in order, up to the end of the file
    bool failed;         // a read failed after those bytes
};

// Reads the file from `offset` into the parts, in order, with as few calls as the file
// gives: one, unless the file ends first (then one more finds the end) or a read fails.
// The parts are used up as they fill.
BlocksRead readBlocksAt(int file, iovec* parts, std::size_t count, std::uint64_t offset) {
    BlocksRead result{0, false};
    while (count > 0) {
        const ssize_t got =
            preadv(file, parts, static_cast<int>(count), static_cast<off_t>(offset + result.bytes));
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.failed = true;
            break;
        }
        result.bytes += static_cast<std::uint64_t>(got);
        // Past the parts filled, and into the one filled in part.
        auto left = static_cast<std::size_t>(got);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return result;
}

std::size_t cellOffset(const Connection& conn, std::uint64_t block) {
    const Window& window = conn.window;
    return static_cast<std::size_t>((block - 1) % window.cellCount) * window.cellSize;
}

// Reads blocks from storedEnd up to `until` into their cells, in one read: never past the
// file's size when it was opened, nor a failed read, nor over a cell of the window still in
// flight. A block the file no longer holds whole (it was cut since, or the read failed) is
// the first the transfer cannot send: it ends there with an ERROR, never with a short block
// that a client would keep as the end of a complete file.
void storeBlocks(Connection& conn, std::uint64_t until) {
    Window& window = conn.window;
    until = std::min({until, window.lastBlock + 1, window.first + window.cellCount,
                      window.storedEnd + blocksPerRead(conn.blockSize, window.size)});
    if (window.failedBlock != 0) {
        until = std::min(until, window.failedBlock);
    }
    if (until <= window.storedEnd) {
        return;
    }
    iovec parts[maxBlocksPerRead];
    std::size_t count = 0;
    std::uint64_t expected = 0;
    for (std::uint64_t block = window.storedEnd; block < until; ++block) {
        const std::size_t length = dataLengthOf(conn, block);
        if (length > 0) { // only the last block may be empty: it takes nothing of the file
            parts[count++] = {conn.cells + cellOffset(conn, block) + headerLength, length};
            expected += length;
        }
    }
    const std::uint64_t offset = (window.storedEnd - 1) * conn.blockSize;
    const BlocksRead read = readBlocksAt(conn.file, parts, count, offset);
    std::uint64_t taken = 0;
    for (; window.storedEnd < until; ++window.storedEnd) {
        taken += dataLengthOf(conn, window.storedEnd);
        if (taken > read.bytes) {
            break;
        }
        unsigned char* const cell = conn.cells + cellOffset(conn, window.storedEnd);
        writeDataHeader(cell, static_cast<std::uint16_t>(window.storedEnd));
    }
    if (read.bytes < expected) {
        window.failedBlock = window.storedEnd;
    }
}

// Whether every block from `from` to the window's size after it is stored, or to the file's
// last block.
bool isStored(const Window& window, std::uint64_t from) {
    return window.storedEnd >= std::min(from + window.size, window.lastBlock + 1);
}

void fillFreeCells(Connection& conn) {
    storeBlocks(conn, conn.window.first + conn.window.cellCount);
}

} // namespace

std::size_t blocksPerRead(std::uint32_t blockSize, std::uint16_t windowSize) {
    const std::size_t cellSize = headerLength + std::size_t{blockSize};
    const std::size_t byBytes = maxBytesPerRead / cellSize;
    const std::size_t wanted = std::max(byBytes, std::size_t{windowSize});
    const std::size_t cells = cellStoreCapacity / cellSize;
    return std::min({wanted, cells, maxBlocksPerRead});
}

void openWindow(Connection& conn) {
    Window& window = conn.window;
    const std::uint16_t size = window.size;
    window = Window{};
    window.size = size;
    window.cellSize = static_cast<std::uint32_t>(headerLength) + conn.blockSize;
    window.cellCount = static_cast<std::uint32_t>(cellStoreCapacity / window.cellSize);
    window.first = 1;
    window.end = 1;
    window.storedEnd = 1;
    // The transfer serves the size the file had when it was opened: the last block is known
    // before a byte is read, short or, for a size that is a multiple of the block, empty.
    window.lastBlock = conn.fileSize / conn.blockSize + 1;
    window.lastLength = static_cast<std::uint32_t>(conn.fileSize % conn.blockSize);
}

bool placeWindow(Connection& conn, std::uint64_t from) {
    Window& window = conn.window;
    window.first = from;
    if (!isStored(window, from)) {
        fillFreeCells(conn);
    }
    // Short of its end only where a block could not be read: the whole blocks before it
    // still go out, as they would one by one.
    const std::uint64_t end =
        std::min({from + window.size, window.lastBlock + 1, window.storedEnd});
    if (end <= from) {
        return false;
    }
    window.end = end;
    return true;
}

void readAhead(Connection& conn) {
    if (!isStored(conn.window, conn.window.end)) {
        fillFreeCells(conn);
    }
}

std::size_t dataLengthOf(const Connection& conn, std::uint64_t block) {
    return block == conn.window.lastBlock ? conn.window.lastLength : conn.blockSize;
}

DatagramRun windowRun(const Connection& conn) {
    const Window& window = conn.window;
    DatagramRun run{};
    run.datagramSize = window.cellSize;
    const std::uint64_t last = window.end - 1;
    const std::size_t firstOffset = cellOffset(conn, window.first);
    const std::size_t lastOffset = cellOffset(conn, last);
    const std::size_t lastLength = headerLength + dataLengthOf(conn, last);
    run.parts[0] = conn.cells + firstOffset;
    if (firstOffset <= lastOffset) {
        run.partCount = 1;
        run.partLengths[0] = lastOffset - firstOffset + lastLength;
        return run;
    }
    run.partCount = 2;
    run.partLengths[0] = std::size_t{window.cellCount} * window.cellSize - firstOffset;
    run.parts[1] = conn.cells;
    run.partLengths[1] = lastOffset + lastLength;
    return run;
}

} // namespace sorvel
