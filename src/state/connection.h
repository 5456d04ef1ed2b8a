// The one connection record: everything the server knows about the client it serves, and
// the ring of three packet slots through which every datagram passes without a copy. It sits
// in the state layer, below the protocol that drives it and above the platform it sends on.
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

enum class ConnState : std::int8_t {
    Closed = 0,
    OackSent = 1,
    DataSent = 2,
};

struct Connection {
    Socket sock = invalidSocket;
    PacketSlot slots[slotCount];
    std::uint32_t slotIndex;
    std::uint32_t transmitCount;
    ConnState state;
    Ipv4Address peer;
    std::int32_t peerLen;
    int file = noFile; // descriptor of the served file
    std::uint32_t blockSize;
    std::uint16_t blockNum;
    bool lastBlock;
    char filePath[filePathCapacity];
    // nowMs readings of the pending reply's first and latest transmissions, and the least
    // round trip the transfer has measured (noRoundTrip before its first sample).
    std::uint32_t firstSentMs;
    std::uint32_t lastSentMs;
    std::uint32_t roundTripMs;
    ReadAhead readAhead;
};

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

// Turns the ring so that `received` is the receive slot again. After a reset in the middle
// of handling a datagram, this makes that datagram the one a new reply answers, so its
// repetition is recognised, without copying it.
void makeReceiveSlot(Connection& conn, const PacketSlot& received);

// Sends the slot to the peer. A first transmission counts 1, a retransmission one more;
// both are timed for the round trip and the echo window. A failed send is fatal: the line
// "sendto(): ..." and exit status 4.
void sendSlot(Connection& conn, const PacketSlot& slot, bool retransmit);

} // namespace sorvel
