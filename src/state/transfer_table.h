// A worker's table of transfers: a connection record for every transfer it may hold at once,
// and the spare slots that datagrams are received into before their transfer is known.
// Reserved once at start-up for as many as the whole server may serve, since the kernel's hash
// may give one worker every client; an entry is readied, and its memory touched, only when the
// worker first needs it, so what stays resident follows the transfers served, not the workers.
// The loop finds a datagram's transfer by a scan over the entries readied.
#pragma once

#include "platform/address.h"
#include "platform/receive.h"
#include "platform/socket.h"
#include "state/connection.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

// One spare for each datagram a receive may take at once.
constexpr std::size_t spareSlotCount = maxReceiveBatch;

// The senders of requests that -allow refused lately, one line each a second at most: a flood
// from one address must not fill the console, nor one from many, since no more than this many
// addresses get a line in any second.
constexpr std::size_t refusedSendersRemembered = 32;
constexpr std::uint32_t refusedLineEveryMs = 1000;

struct RefusedSender {
    PeerAddress host; // the sender with port 0
    std::uint32_t lineMs;
    bool used;
};

struct TransferTable {
    const ServeContext* context; // what every entry's rules read
    Connection* entries;
    std::uint32_t count;    // entries readied, the first ones reserved
    std::uint32_t capacity; // entries reserved
    Socket sock;            // the worker's, which every entry sends from
    // Adopting a datagram swaps its spare with the free slot of its transfer's ring, so the
    // count never changes.
    PacketSlot* spares[spareSlotCount];
    PacketSlot* slotPool; // every slot above, reserved in one block
    RefusedSender refused[refusedSendersRemembered];
};

// Whether a line about the refused request of `sender` is due at `now`; notes it if it is.
[[nodiscard]] bool isRefusalLineDue(TransferTable& table, const PeerAddress& sender,
                                    std::uint32_t now);

// Reserves `capacity` records and their slots, and readies `readied` of them, each Closed
// with the socket and the context in it. The memory stays untouched, and costs nothing
// resident, until an entry is readied and a transfer uses it. False when there is no memory
// for it.
[[nodiscard]] bool createTransferTable(TransferTable& table, std::uint32_t capacity, Socket sock,
                                       const ServeContext& context, std::uint32_t readied = 0);

// The running transfer whose peer sent this datagram, or none.
[[nodiscard]] Connection* findTransferOf(TransferTable& table, const PeerAddress& sender);

// An entry with no transfer, readied now if every entry readied so far has one; none when
// every entry reserved has one.
[[nodiscard]] Connection* findClosedEntry(TransferTable& table);

// Ends every transfer and gives the memory back. The server keeps its table to the end; a
// test or a fuzzer that makes tables releases them.
void releaseTransferTable(TransferTable& table);

} // namespace sorvel
