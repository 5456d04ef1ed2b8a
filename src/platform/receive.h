// Waiting for datagrams until a deadline, and taking every one that is queued in the same
// call. How long the kernel really waits is this layer's knowledge: the receive's own time
// limit runs on a coarse timer wheel that rounds a long wait up by as much as an eighth, so
// the limit is set short of the deadline and the last stretch is waited on precise timers.
#pragma once

#include "platform/address.h"
#include "platform/socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace sorvel {

// The most datagrams one receive takes: while several clients are served, several datagrams
// are often waiting at once, and one call takes them all.
constexpr std::size_t maxReceiveBatch = 8;

// No deadline: the wait lasts until a datagram comes.
constexpr std::int64_t noDeadline = -1;

// Room for every control message the socket is asked for: the dual-stack socket gives an IPv4
// datagram both IPV6_PKTINFO and IP_PKTINFO, and only the second says where a reply to a
// broadcast may come from.
struct ReceiveControl {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) +
                                         CMSG_SPACE(sizeof(in_pktinfo))];
};

// The buffers of one batched receive and, after it, each datagram's byte count, sender and
// the local address it was sent to.
struct ReceiveBatch {
    mmsghdr messages[maxReceiveBatch];
    iovec buffers[maxReceiveBatch];
    PeerAddress senders[maxReceiveBatch];
    ReceiveControl controls[maxReceiveBatch];
    LocalAddress locals[maxReceiveBatch];
};

// Where the next receive puts datagram `index` of the batch.
void setReceiveBuffer(ReceiveBatch& batch, std::size_t index, void* data, std::size_t capacity);

[[nodiscard]] inline std::size_t receivedLength(const ReceiveBatch& batch, std::size_t index) {
    return batch.messages[index].msg_len;
}

// The socket being waited on, and the time limit its receive has now, so that a limit that
// still fits is not set again: with several transfers the nearest deadline moves with every
// datagram, and each new limit would cost a system call.
struct Receiver {
    Socket sock;
    long limitSetMs;
};

[[nodiscard]] Receiver makeReceiver(Socket sock);

enum class Received {
    Datagrams, // `count` datagrams lie in the batch
    Nothing,   // the deadline came, or a signal cut the wait short
    Failed,    // the line naming the failed call is printed
};

// Waits for datagrams until `msLeft` from now (noDeadline: no limit) and takes up to
// `capacity` of them, each into its buffer of the batch. A datagram whose sender cannot be
// answered (none named, or an IPv4-mapped one that came over IPv6) has the sender AF_UNSPEC.
// A socket shut for reading fails, with its line.
[[nodiscard]] Received waitAndReceive(Receiver& receiver, std::int64_t msLeft, ReceiveBatch& batch,
                                      std::size_t capacity, int& count);

} // namespace sorvel
