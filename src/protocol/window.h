// The store of a windowed transfer (RFC 7440): the window's DATA datagrams lie back to back
// in the transfer's read-ahead buffer as cells, in a ring. A window's blocks are read with
// one call into their cells, each written once with its header, and sent with one call;
// every retransmission sends the stored cells again, so the file is never read twice.
#pragma once

#include "state/connection.h"

#include <cstdint>

namespace sorvel {

// Readies the store for windows of `size` blocks of conn.blockSize bytes, the first window
// starting at block 1.
void openWindow(Connection& conn, std::uint16_t size);

[[nodiscard]] inline bool isWindowed(const Connection& conn) {
    return conn.window.size > 1;
}

// Makes the window the blocks from `from` on, as many as the window holds unless the file
// ends first, and reads those not stored yet. False when the window needs bytes that a read
// failed to give; blocks before them went out whole in earlier windows.
[[nodiscard]] bool placeWindow(Connection& conn, std::uint64_t from);

// The data bytes of a stored block: the block size, or fewer for the file's last block.
[[nodiscard]] std::size_t dataLengthOf(const Connection& conn, std::uint64_t block);

// Sends the window's stored datagrams to the peer as a transmission of the pending reply:
// one call for the whole window, or, where the kernel will not segment it, one call that
// sends each datagram.
void transmitWindow(Connection& conn, bool retransmit, std::uint32_t now);

// Reads the blocks of the next window into the cells the window leaves free, so they are
// ready when its ACK comes.
void readNextWindowAhead(Connection& conn);

} // namespace sorvel
