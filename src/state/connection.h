// The connection record of one transfer: everything the server knows about one client it
// serves, and the ring of three packet slots through which every datagram passes without a
// copy. It sits in the state layer, below the protocol that drives it and above the platform
// it sends on.
#pragma once

#include "platform/socket.h"
#include "state/config.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

constexpr std::size_t slotCapacity = 65536; // the largest UDP payload, and then some
constexpr std::uint32_t slotCount = 3;
constexpr std::uint32_t defaultBlockSize = 512;
constexpr int noFile = -1;
// The longest requested name served is 79 bytes; a longer one is never cut and served.
constexpr std::size_t fileNameCapacity = 80;
// The served file's path, joined from the root and the requested name. It holds every join
// whole, also one too long to open, so that the messages show what was asked for.
constexpr std::size_t filePathCapacity = rootDirCapacity + 1 + fileNameCapacity;
// The served file is read in pieces of this size, so a transfer of small blocks makes one
// read for many blocks.
constexpr std::size_t readAheadCapacity = 65536;
constexpr std::uint32_t noRoundTrip = UINT32_MAX;

struct PacketSlot {
    std::uint32_t length;
    unsigned char data[slotCapacity];
};

// The sender of a received datagram, as the receive filled it in.
struct Sender {
    Ipv4Address address;
    std::int32_t length;
};

// The part of the served file read but not yet sent: bytes [next, end) of data. A read
// that failed is remembered, not reported, until a block needs the bytes it did not give.
// The next DATA block may also be read already, into the slot that will carry it: then
// nextBlockReady is set and nextBlockLength is its byte count, or -1 for a read error.
struct ReadAhead {
    unsigned char data[readAheadCapacity];
    std::uint32_t next;
    std::uint32_t end;
    bool atEndOfFile;
    bool failed;
    bool nextBlockReady;
    long nextBlockLength;
};

// A windowed transfer (RFC 7440): several DATA blocks go out per ACK. Its DATA datagrams,
// header and data, are stored back to back as cells in the read-ahead's buffer, which such a
// transfer uses for nothing else. Each is written once, when its block is read, and every
// retransmission sends the stored bytes again. Blocks are counted from 1 without wrapping;
// only their headers carry the 16-bit number.
struct Window {
    std::uint16_t size;        // blocks per window; 1 for a lock-step transfer
    std::uint32_t cellSize;    // a DATA datagram of a whole block: 4 + blockSize
    std::uint32_t cellCount;   // how many cells the buffer holds
    std::uint64_t first;       // the window's first block
    std::uint64_t end;         // just past the window's last block
    std::uint64_t storedEnd;   // just past the last block read into its cell
    std::uint64_t lastBlock;   // the file's last block, once a read found the end; 0 before
    std::uint32_t lastLength;  // its data bytes
    std::uint64_t failedBlock; // the first block a read failed to give; 0 while none did
    bool segmentationRefused;  // the kernel refused to segment a window: one send each
};

enum class ConnState : std::int8_t {
    Closed = 0,
    OackSent = 1,
    DataSent = 2,
};

// A plain record with no constructor, so a table of them can be reserved at start-up with
// the memory untouched until a transfer uses it; initConnection gives it its socket and ring.
struct Connection {
    Socket sock;
    // The ring, as pointers: a datagram received before its transfer is known lies in a spare
    // slot, which is swapped into the ring in place of its free slot (adoptDatagram).
    PacketSlot* slots[slotCount];
    std::uint32_t slotIndex;
    std::uint32_t transmitCount;
    ConnState state;
    Ipv4Address peer;
    std::int32_t peerLen;
    int file; // descriptor of the served file, or noFile
    std::uint32_t blockSize;
    std::uint16_t blockNum;
    bool lastBlock;
    char filePath[filePathCapacity];
    // nowMs readings of the pending reply's first and latest transmissions, and the least
    // round trip the transfer has measured (noRoundTrip before its first sample).
    std::uint32_t firstSentMs;
    std::uint32_t lastSentMs;
    std::uint32_t roundTripMs;
    // The retransmission timer's start: the peer's latest datagram or the latest
    // retransmission, whichever came last.
    std::uint32_t timerStartMs;
    // When the transfer's first reply went out, and whether its peer has sent anything since:
    // a transfer whose client never answered is the one a new request may displace.
    std::uint32_t startedMs;
    bool peerAnswered;
    // A send failed while several clients are served: the transfer ends once the datagram or
    // timeout under way is handled.
    bool sendFailed;
    Window window;
    ReadAhead readAhead;
};

// Readies a reserved record: its socket, its ring of three slots, no file, Closed.
void initConnection(Connection& conn, Socket sock, PacketSlot* const ring[slotCount]);

// Ends whatever transfer is under way: closes the served file and returns to Closed with
// block 1 of 512 bytes next and no round trip measured. The peer and the slots' bytes stay
// as they are.
void resetConnection(Connection& conn);

// Closes the served file, if one is open, and drops what was read ahead of it.
void closeServedFile(Connection& conn);

// The ring. Counted from slotIndex: the slot at slotIndex holds the datagram that drew the
// pending reply, the next one holds that reply as sent, and the one after is free for the
// next datagram. Only a claim moves the ring, so a repeated datagram can be recognised by
// comparing it with the answered one and answered by sending the stored reply again.
[[nodiscard]] PacketSlot& receiveSlot(Connection& conn);
[[nodiscard]] PacketSlot& lastReplySlot(Connection& conn);
[[nodiscard]] PacketSlot& answeredSlot(Connection& conn);

// Turns the receive slot into the answered-datagram slot and gives the old answered slot
// for the new reply.
[[nodiscard]] PacketSlot& claimReplySlot(Connection& conn);

// Puts a datagram received into a spare slot in the ring as the receive slot, and gives the
// ring's free slot back as the spare: the datagram is handled where it lies.
void adoptDatagram(Connection& conn, PacketSlot*& spare);

// Resets the connection while a datagram lies in its receive slot, and keeps it there: the
// datagram is then handled as one that arrived on a closed connection, and a reply to it
// answers it, so its repetition is recognised.
void resetKeepingDatagram(Connection& conn);

// Whether the datagram's sender is the transfer's peer: the same address length, address and
// port, compared as stored.
[[nodiscard]] bool isPeer(const Connection& conn, const Sender& sender);

// Counts and times a transmission of the pending reply at `now`: a first transmission counts
// 1, a retransmission one more; both are timed for the round trip and the echo window.
void noteTransmission(Connection& conn, bool retransmit, std::uint32_t now);

// A send that failed: the line "sendto(): ...". With one client at a time it ends the
// process with exit status 4; otherwise only this transfer ends (sendFailed).
void reportFailedSend(Connection& conn);

// Sends the slot to the peer, as a transmission of the pending reply at `now`.
void sendSlot(Connection& conn, const PacketSlot& slot, bool retransmit, std::uint32_t now);

} // namespace sorvel
