// The store's reads: many blocks with one preadv into their cells, never over a cell still in
// flight, never past a failed read or the end of the file.
#include "protocol/window.h"

#include "protocol/packet.h"
#include "protocol/served_file.h"

#include <sys/uio.h>

#include <algorithm>

namespace sorvel {

namespace {

// The most blocks one read fills: enough that a lock-step transfer of small blocks reads the
// whole store in a few calls, few enough for the vector of parts to sit on the stack.
constexpr std::size_t maxReadBlocks = 256;

std::size_t cellOffset(const Connection& conn, std::uint64_t block) {
    const Window& window = conn.window;
    return static_cast<std::size_t>((block - 1) % window.cellCount) * window.cellSize;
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
    // The size the file had when it was opened tells how many blocks a read need ask for,
    // the last one short or empty; a file that grew since is read on to its end all the same.
    const std::uint64_t blocksAtOpen = conn.fileSize / conn.blockSize + 1;
    if (window.storedEnd <= blocksAtOpen) {
        until = std::min(until, blocksAtOpen + 1);
    }
    until = std::min({until, window.first + window.cellCount, window.storedEnd + maxReadBlocks});
    if (until <= window.storedEnd) {
        return;
    }
    iovec parts[maxReadBlocks];
    std::size_t count = 0;
    for (std::uint64_t block = window.storedEnd; block < until; ++block, ++count) {
        parts[count].iov_base = conn.cells + cellOffset(conn, block) + headerLength;
        parts[count].iov_len = conn.blockSize;
    }
    const std::uint64_t offset = (window.storedEnd - 1) * conn.blockSize;
    const BlocksRead read = readBlocksAt(conn.file, parts, count, offset);
    const std::uint64_t whole = read.bytes / conn.blockSize;
    for (std::uint64_t block = window.storedEnd; block < window.storedEnd + whole; ++block) {
        writeHeader(conn.cells + cellOffset(conn, block), block);
    }
    const std::uint64_t next = window.storedEnd + whole;
    window.storedEnd = next;
    if (read.failed) {
        window.failedBlock = next;
    } else if (read.bytes < count * std::uint64_t{conn.blockSize}) {
        // The end of the file: the block after the whole ones is the last, short or empty.
        window.lastBlock = next;
        window.lastLength = static_cast<std::uint32_t>(read.bytes % conn.blockSize);
        writeHeader(conn.cells + cellOffset(conn, next), next);
        window.storedEnd = next + 1;
    }
}

// Whether every block from `from` to the window's size after it is stored, or the file ends
// among the stored ones.
bool isStored(const Window& window, std::uint64_t from) {
    const std::uint64_t end = from + window.size;
    return window.storedEnd >= end ||
           (window.lastBlock != 0 && window.storedEnd > window.lastBlock);
}

void fillFreeCells(Connection& conn) {
    storeBlocks(conn, conn.window.first + conn.window.cellCount);
}

} // namespace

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
}

bool placeWindow(Connection& conn, std::uint64_t from) {
    Window& window = conn.window;
    window.first = from;
    if (!isStored(window, from)) {
        fillFreeCells(conn);
    }
    std::uint64_t end = from + window.size;
    if (window.lastBlock != 0) {
        end = std::min(end, window.lastBlock + 1);
    }
    if (window.storedEnd < end) {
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
