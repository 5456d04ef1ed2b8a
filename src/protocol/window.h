// The data path of every transfer: its DATA datagrams lie back to back in the record's store
// as cells, in a ring (state/connection.h). Blocks are read ahead of need, many with one
// call, each into its cell with its header; a window is the run of cells from its first
// block, sent with one call. A lock-step transfer is a window of one block.
#pragma once

#include "platform/socket.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// The most blocks one read fills: enough that a lock-step transfer of small blocks reads
// many at a time, few enough for the vector of parts to sit on the stack.
constexpr std::size_t maxBlocksPerRead = 256;

// The most bytes one read fills, unless a window takes more: what a read stores goes out
// soon after, and a larger read pushes its first blocks out of the CPU's cache before they
// are sent: reads of 376 KiB at blksize 1468 cost windows on two CPUs up to a sixth more CPU
// time per block than reads of 128 KiB.
constexpr std::size_t maxBytesPerRead = 131072;

// The blocks one read stores, the first read of a transfer too: 128 KiB of them or one
// window, whichever is more, within the store and maxBlocksPerRead.
[[nodiscard]] std::size_t blocksPerRead(std::uint32_t blockSize, std::uint16_t windowSize = 1);

// Readies the store for windows of conn.window.size blocks of conn.blockSize bytes, the first
// window starting at block 1.
void openWindow(Connection& conn);

// Makes the window the blocks from `from` on, as many as the window holds unless the file
// ends first, reading those not stored yet. A block that cannot be read whole ends the window
// before it; false when it is the first, so the blocks before it all go out whole.
[[nodiscard]] bool placeWindow(Connection& conn, std::uint64_t from);

// Reads what the next window will need while the client is busy with this one, so the read
// leaves the round trip: when the next window is not stored whole, the free cells after the
// stored ones are filled, one read's worth (blocksPerRead), with one call.
void readAhead(Connection& conn);

// The data bytes of a stored block: the block size, or fewer for the file's last block.
[[nodiscard]] std::size_t dataLengthOf(const Connection& conn, std::uint64_t block);

// The window's stored datagrams as they lie: one run, or two where the ring wraps.
[[nodiscard]] DatagramRun windowRun(const Connection& conn);

} // namespace sorvel
