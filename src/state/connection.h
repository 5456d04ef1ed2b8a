// The connection record of one transfer: everything the server knows about one client it
// serves. Its file data lies in one store of cells, each a whole DATA datagram read once; its
// requests, OACK and ERROR pass through a ring of three packet slots without a copy. It sits
// in the state layer, below the protocol that drives it and above the platform it sends on.
#pragma once

#include "platform/address.h"
#include "platform/socket.h"
#include "state/config.h"
#include "state/console.h"
#include "state/serve_context.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

constexpr std::size_t slotCapacity = 65536; // the largest UDP payload, and then some
constexpr std::uint32_t slotCount = 3;
constexpr std::uint32_t defaultBlockSize = 512;
constexpr int noFile = -1;
// The longest requested name served is 79 bytes; a longer one is never cut and served.
constexpr std::size_t fileNameCapacity = 80;
// The served file's path, joined from the root, the client's own directory and the name
// looked up (as the rules of -map may make it, as long as a path). It holds every join whole,
// also one too long to open, so that the messages show what was asked for.
constexpr std::size_t filePathCapacity = pathCapacity + 1 + addressTextCapacity + 1 + pathCapacity;
// The cells of the file's DATA datagrams: the largest window in flight and the next one read
// ahead of it, so that each window is read with one call.
constexpr std::size_t cellStoreCapacity = 524288;
constexpr std::uint32_t noRoundTrip = UINT32_MAX;

struct PacketSlot {
    std::uint32_t length;
    unsigned char data[slotCapacity];
};

// What of the file a transfer sends and has read, in DATA blocks counted from 1 without
// wrapping (only a datagram's header carries the 16-bit number). Block b lies, header and
// data, in the store's cell (b - 1) mod cellCount, written once when it is read; every
// retransmission sends the stored bytes again, so the file is never read twice. A transfer
// that was granted no window sends windows of one block: lock-step is the same path.
struct Window {
    std::uint16_t size;        // blocks per window; 1 for a lock-step transfer
    std::uint32_t cellSize;    // a DATA datagram of a whole block: 4 + blockSize
    std::uint32_t cellCount;   // how many cells the store holds
    std::uint64_t first;       // the window's first block
    std::uint64_t end;         // just past the window's last block
    std::uint64_t storedEnd;   // just past the last block read into its cell
    std::uint64_t lastBlock;   // the file's last block, from its size when it was opened
    std::uint32_t lastLength;  // its data bytes
    std::uint64_t failedBlock; // the first block a read failed to give; 0 while none did
    RunSending sending;        // segmented, until the kernel refuses: then one send each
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
    const ServeContext* context; // the settings and the mode its rules follow
    // The ring, as pointers: a datagram received before its transfer is known lies in a spare
    // slot, which is swapped into the ring in place of its free slot (adoptDatagram).
    PacketSlot* slots[slotCount];
    std::uint32_t slotIndex;
    // How many times the pending reply went out, and how many of those its timer sent.
    std::uint32_t transmitCount;
    std::uint32_t timerTransmits;
    ConnState state;
    PeerAddress peer;
    LocalAddress local;     // where its request was sent to: every reply leaves from there
    LineClient client;      // the texts of lines about the peer
    int file;               // descriptor of the served file, or noFile
    std::uint64_t fileSize; // the served file's size when it was opened
    std::uint32_t blockSize;
    std::uint16_t blockNum; // the number of the DATA block last sent, as its header carries it
    char filePath[filePathCapacity];
    // The length and a fingerprint of the request that started the transfer: its repeat is
    // told from a new request of the same client.
    std::uint32_t requestLength;
    std::uint64_t requestFingerprint;
    // The transfer's own retransmission timeout, set when it starts.
    std::uint32_t retransmitTimeoutMs;
    // nowMs readings of the pending reply's first and latest transmissions, and the least
    // round trip the transfer has measured (noRoundTrip before its first sample).
    std::uint32_t firstSentMs;
    std::uint32_t lastSentMs;
    std::uint32_t roundTripMs;
    // The retransmission timer's start: the peer's latest datagram or the latest
    // retransmission, whichever came last.
    std::uint32_t timerStartMs;
    // When the transfer's first reply went out; whether its client has acknowledged anything
    // the server sent since (the OACK, or a block of the window in flight), and when it last
    // did. A datagram that moves nothing on proves nothing: a forger who never sees a reply
    // can send one at will. A new request may displace a transfer whose client never
    // answered, or stopped answering.
    std::uint32_t startedMs;
    bool peerAnswered;
    std::uint32_t lastProgressMs;
    // What "-summary" reports of the transfer: the file bytes its client acknowledged, and
    // the datagrams sent again.
    std::uint64_t acknowledgedBytes;
    std::uint32_t resentDatagrams;
    // Whether the transfer holds one of the server's places (ClientLimit).
    bool holdsPlace;
    // The errno of a send that failed, 0 while none did: the loop decides what it ends, and
    // clears it. A reset leaves it, so that it outlives the transfer it ended.
    int failedSendError;
    Window window;
    alignas(8) unsigned char cells[cellStoreCapacity];
};

// Readies a reserved record: its socket, its ring of three slots, the context its rules
// read, no file, Closed.
void initConnection(Connection& conn, Socket sock, PacketSlot* const ring[slotCount],
                    const ServeContext& context);

// Whether a transfer is under way: its file is open, from the request's open to its end.
[[nodiscard]] inline bool isUnderWay(const Connection& conn) {
    return conn.file != noFile;
}

// Ends whatever transfer is under way: closes the served file, gives its place back and
// returns to Closed with block 1 of 512 bytes next, a window of one and no round trip measured. The
// peer, the slots' bytes and a failed send's errno stay as they are.
void resetConnection(Connection& conn);

// Closes the served file, if one is open.
void closeServedFile(Connection& conn);

// Takes a place of the server's for a transfer; false when `most` are under way.
[[nodiscard]] bool takeClientPlace(ClientLimit& limit);
void giveClientPlaceBack(ClientLimit& limit);

// Takes one of the server's places for the transfer about to start; false when every place is
// taken. A transfer that holds one already keeps it.
[[nodiscard]] bool takePlace(Connection& conn);

// Gives the transfer's place back, if it holds one: at its end, or once its last block went
// out where the context says so.
void givePlaceBack(Connection& conn);

// The ring. Counted from slotIndex: the slot at slotIndex holds the datagram that drew the
// pending reply, the next one holds that reply as sent when it is an OACK or an ERROR, and
// the one after is free for the next datagram. Only answering moves the ring, so a repeated
// datagram can be recognised by comparing it with the answered one.
[[nodiscard]] PacketSlot& receiveSlot(Connection& conn);
[[nodiscard]] PacketSlot& lastReplySlot(Connection& conn);
[[nodiscard]] PacketSlot& answeredSlot(Connection& conn);

// The datagram in the receive slot becomes the answered one. Its reply lies elsewhere: the
// window's cells.
void answerReceived(Connection& conn);

// The same, and gives the old answered slot for the new reply.
[[nodiscard]] PacketSlot& claimReplySlot(Connection& conn);

// Puts a datagram received into a spare slot in the ring as the receive slot, and gives the
// ring's free slot back as the spare: the datagram is handled where it lies.
void adoptDatagram(Connection& conn, PacketSlot*& spare);

// Resets the connection while a datagram lies in its receive slot, and keeps it there: the
// datagram is then handled as one that arrived on a closed connection, and a reply to it
// answers it, so its repetition is recognised.
void resetKeepingDatagram(Connection& conn);

// Makes `sender` the transfer's peer and `local` the address it asked: every reply goes from
// that address to it, and every line about the transfer names it.
void setPeer(Connection& conn, const PeerAddress& sender, const LocalAddress& local);

} // namespace sorvel
